/*
 * Runs six readers against one writer to test Resolve, which turns a path in any case into the
 * name on disk. The threads share two counters: written tells the readers which files must exist,
 * wrong collects their misses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace platform;

// Workers look names up in a folder while another thread adds files to it:
// every file added before a look-up starts is found under any case.
TEST(ResolveConcurrency, LookUpsWhileTheFolderChanges) {
    TempDir t;
    t.Write("Cfg/keep.txt", "k");
    constexpr int kFiles = 200;
    std::atomic<int> written{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            for (int round = 0; round < 400; ++round) {
                // Read before the look-up, and stored only after the file is written: with known =
                // 3, files 0 to 2 must be found.
                const int known = written.load();
                if (known > 0) {
                    const int n = round % known;
                    const std::string asked = t / ("cfg/FILE" + std::to_string(n) + ".TXT");
                    if (Resolve(asked) != t / ("Cfg/file" + std::to_string(n) + ".txt")) wrong++;
                }
                // A missing file keeps its name as asked; only the folder's case is corrected.
                if (Resolve(t / "CFG/absent.cfg") != t / "Cfg/absent.cfg") wrong++;
            }
        });
    }
    for (int i = 0; i < kFiles; ++i) {
        t.Write("Cfg/file" + std::to_string(i) + ".txt", "x");
        written.store(i + 1);
    }
    for (auto& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(Resolve(t / ("CFG/File" + std::to_string(i) + ".Txt")), t / ("Cfg/file" + std::to_string(i) + ".txt"));
}
