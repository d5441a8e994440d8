// Workers look addresses up in the one shared country database while the
// file is replaced under them: each lookup answers from the old file or the
// new one, never from a mixture, and the new file is read once it is there.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "spamtests/country.h"
#include "support/country_record.h"
#include "support/temp_dir.h"

TEST(CountryConcurrency, LookupsWhileTheFileIsReplaced) {
    TempDir dir;
    const std::string path = dir / "all_list.dat";
    // Old file: 10/8 is US. New file: 10.1/16 is DE beside it (another size).
    const std::string oldFile = CountryRecord(0x0A000000u, 8, "US");
    const std::string newFile = oldFile + CountryRecord(0x0A010000u, 16, "DE");
    ASSERT_TRUE(platform::AtomicReplace(path, oldFile));
    ForgetCountryDatabase();

    constexpr int kWorkers = 4, kLookups = 400;
    std::atomic<int> wrong{0};
    std::atomic<bool> replaced{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&] {
            for (int i = 0; i < kLookups; ++i) {
                const bool afterReplace = replaced.load();
                const CountryResult r = LookupCountry("10.1.2.3", path);
                const bool ok = r.code == "DE" || (!afterReplace && r.code == "US");
                if (!ok || CountryRecordCount() < 1) ++wrong;
            }
        });
    }
    ASSERT_TRUE(platform::AtomicReplace(path, newFile));
    replaced = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(LookupCountry("10.1.2.3", path).code, "DE");
    ForgetCountryDatabase();
}
