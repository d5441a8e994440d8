// Workers open instances of the shared engine, load the one database folder
// and scan at the same time, while a signature file is added.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "engines/engine_fixture.h"

TEST_F(EngineFixture, WorkersShareTheEngineWhileTheFolderChanges) {
    const std::string eicar = MakeEicar();
    const std::string infected = dir.Write("sample.com", eicar);
    const std::string clean = dir.Write("clean.txt", "Nothing here.\r\n");
    const std::string logPath = dir / "virus.log";
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            Ctx().log.virusLogPath = logPath;
            Ctx().log.virusLevel = LOG_DEBUG;
            for (int i = 0; i < 15; ++i) {
                std::unique_ptr<AvInstance> instance;
                if (OpenAvInstance(&instance) != 0 || instance->LoadDatabase(db) != 0) {
                    ++wrong;
                    continue;
                }
                if (Scan(*instance, infected).first != kAvInfected) ++wrong;
                if (Scan(*instance, clean).first != kAvClean) ++wrong;
                // And from memory, as a message's parts kept there are scanned.
                const AvScanResult* found = nullptr;
                if (instance->ScanBytes(eicar, "sample.txt", &found) != kAvInfected) ++wrong;
                if (instance->ScanBytes("Nothing here.\r\n", "clean.txt", &found) != kAvClean) ++wrong;
            }
        });
    }
    // Written beside, under a name the library does not load, and renamed in.
    std::filesystem::rename(dir.Write("db/local.hdb.tmp", kHashSignature), dir / "db/local.hdb");
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong.load(), 0) << Log();
}
