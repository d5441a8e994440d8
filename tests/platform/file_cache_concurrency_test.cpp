#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_cache.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

// Every version has the same length, so that only the stamp's file identity
// and nanoseconds tell them apart; a value cut short or made of two shows.
std::string Version(int n) {
    std::string number = std::to_string(n);
    return "version " + std::string(4 - number.size(), '0') + number + "|" + std::string(200, 'x') + "|";
}

int VersionOf(const std::string& text) {
    if (text.size() != Version(0).size() || text.compare(0, 8, "version ") != 0) return -1;
    const int n = std::stoi(text.substr(8, 4));
    return text == Version(n) ? n : -1;
}

}  // namespace

// Workers read a configuration file through the cache while another thread
// replaces it: each gets a whole version, never an older one than it saw
// before, and the last one once the writer is done.
TEST(FileCacheConcurrency, ReadersGetWholeVersionsWhileTheFileIsReplaced) {
    const std::int64_t saved = SetFileCacheTrustMargin(0);
    TempDir t;
    const std::string path = t / "Mailvet/Hijack.CFG";
    ASSERT_TRUE(CreateDirs(t / "Mailvet"));
    ASSERT_TRUE(AtomicReplace(path, Version(0)));
    constexpr int kVersions = 150;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0}, backwards{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < 6; ++r) {
        readers.emplace_back([&] {
            int seen = 0;
            while (!done.load()) {
                Cached<std::string> found = CachedFileText(t / "mailvet/hijack.cfg");
                const int n = found.value ? VersionOf(*found.value) : -1;
                if (n < 0) {
                    wrong++;
                } else {
                    if (n < seen) backwards++;
                    seen = n;
                }
            }
        });
    }
    for (int i = 1; i <= kVersions; ++i) {
        ASSERT_TRUE(AtomicReplace(path, Version(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    done = true;
    for (auto& th : readers) th.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    Cached<std::string> last = CachedFileText(t / "mailvet/hijack.cfg");
    ASSERT_TRUE(last.value);
    EXPECT_EQ(*last.value, Version(kVersions));
    SetFileCacheTrustMargin(saved);
}
