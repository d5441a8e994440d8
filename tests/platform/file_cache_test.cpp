/*
 * Checks that look-ups through the file cache notice a file that was rewritten, made, deleted or
 * shadowed by another spelling, and that an unchanged file is not read again. The tests on changes
 * share one path: look a name up so that an answer could be kept, let the clock tick, change the
 * disk, then look up again and compare. The trust margin is state outside the fixture that
 * outlives a test, so whoever sets it puts the old value back. The last test compares line reading
 * from cached text with line reading from the file.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "platform/file_cache.h"
#include "platform/file_stamp.h"
#include "platform/textfile.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

// Stamps are relied on as soon as they are older than the look-up, so that
// what the stamps alone tell is what the tests see.
class FileCacheTest : public ::testing::Test {
protected:
    // The setter hands back the margin that was in force; TearDown needs it, since a margin of 0
    // left behind would change what later tests in the same run see.
    void SetUp() override { saved_ = SetFileCacheTrustMargin(0); }
    void TearDown() override { SetFileCacheTrustMargin(saved_); }
    // Lets the file system's clock step on, so that the next write gets
    // another time (it steps by a tick of a few milliseconds).
    static void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }

    std::int64_t saved_ = 0;
};

// Folds ASCII letters only, by adding 32: 'U' (85) becomes 'u' (117), while digits, dots and
// slashes stay as they are.
std::string ToLowerForTest(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text;
}

// A missing file yields a text of its own, so that a failed comparison tells it apart from an
// empty file.
std::string TextOf(const std::string& path) {
    Cached<std::string> found = CachedFileText(path);
    return found.value ? *found.value : std::string("(none)");
}

TEST_F(FileCacheTest, ASameSizeRewriteWithinTheSameSecondCounts) {
    TempDir t;
    const std::string path = t / "Hijack.CFG";
    bool tried = false;
    // The second of the two writes must be the same: a rewrite that crosses
    // a second's edge is tried again.
    for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
        TempDir::WriteFile(path, "LOGLEVEL LOW\r\n");
        // This look-up gives the cache the old text to hold; without it the check after the
        // rewrite would be a plain first read.
        ASSERT_EQ(TextOf(path), "LOGLEVEL LOW\r\n");
        const std::optional<FileStamp> before = StampOfExact(path);
        NextTick();
        TempDir::WriteFile(path, "LOGLEVEL MID\r\n");
        const std::optional<FileStamp> after = StampOfExact(path);
        ASSERT_TRUE(before && after);
        // Whole seconds are compared: 5999999999 gives 5 and 6000000001 gives 6, so such a pair is
        // dropped although it lies only 2 ns apart.
        if (before->modifiedNs / 1000000000 != after->modifiedNs / 1000000000) continue;
        ASSERT_EQ(before->size, after->size);
        ASSERT_EQ(before->identity, after->identity);
        tried = true;
        EXPECT_EQ(TextOf(path), "LOGLEVEL MID\r\n");
    }
    EXPECT_TRUE(tried) << "no two writes within one second";
}

TEST_F(FileCacheTest, NewAndDeletedFilesCountFromTheNextLookUp) {
    struct Case {
        const char* name;
        const char* file;  // under the temp folder
        const char* made;  // folder made before the file, if any
    };
    const Case cases[] = {
        {"in a folder that is there", "example.test/user0.spamward", "example.test"},
        {"in a folder made later", "partner.test/someone.spamward", nullptr},
        {"two folders down, both made later", "a.test/b/user.spamward", nullptr},
        {"spelt otherwise than asked for", "Example.Test/User1.Spamward", "Example.Test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        if (c.made) {
            ASSERT_TRUE(CreateDirs(t / c.made));
        }
        const std::string asked = t / ToLowerForTest(c.file);
        EXPECT_EQ(TextOf(asked), "(none)");
        // Asked again once the absence has been seen, so that a remembered "not there" would show
        // when the file appears.
        EXPECT_EQ(TextOf(asked), "(none)");
        NextTick();
        t.Write(c.file, "SPF IGNORE\r\n");
        EXPECT_EQ(TextOf(asked), "SPF IGNORE\r\n");
        // The path reported is the spelling on disk: example.test/user1.spamward is asked for,
        // Example.Test/User1.Spamward comes back.
        EXPECT_EQ(CachedFileText(asked).path, t / c.file);
        NextTick();
        ASSERT_TRUE(DeleteFile(t / c.file));
        EXPECT_EQ(TextOf(asked), "(none)");
    }
}

TEST_F(FileCacheTest, TheNameAsSpeltWinsOnceItIsThere) {
    TempDir t;
    t.Write("Mailvet/Confirm.CFG", "CONFIRM ON\r\n");
    const std::string asked = t / "mailvet/confirm.cfg";
    EXPECT_EQ(TextOf(asked), "CONFIRM ON\r\n");
    EXPECT_EQ(ResolveCached(asked), t / "Mailvet/Confirm.CFG");
    NextTick();
    // Made as spelt (CreateDirs would find the folder of the other spelling).
    ASSERT_EQ(::mkdir((t / "mailvet").c_str(), 0755), 0);
    TempDir::WriteFile(asked, "CONFIRM OFF\r\n");
    EXPECT_EQ(TextOf(asked), "CONFIRM OFF\r\n");
    EXPECT_EQ(ResolveCached(asked), asked);
    // The uncached resolver is the yardstick: both must pick the same one of the two files now
    // there.
    EXPECT_EQ(ResolveCached(asked), Resolve(asked));
}

TEST_F(FileCacheTest, AFileIsReadOncePerChange) {
    TempDir t;
    const std::string path = t.Write("domainlist.xml", "<DomainList>\n");
    FileCache<int> cache;
    int reads = 0;
    auto read = [&reads](const std::string& resolved) {
        ++reads;
        return std::make_shared<const int>(static_cast<int>(TempDir::Slurp(resolved).size()));
    };
    // The stamp has to be older than the first look-up for the value to be kept, even with a
    // margin of 0.
    NextTick();
    // The value is the file's length: 12 characters of tag and a line feed make 13; after the
    // rewrite 12 + 13 + 1 make 26.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*cache.Get(path, read).value, 13);
    EXPECT_EQ(reads, 1);
    NextTick();
    TempDir::WriteFile(path, "<DomainList></DomainList>\n");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(*cache.Get(path, read).value, 26);
    EXPECT_EQ(reads, 2);
}

TEST(FileCacheMargin, AYoungFileIsReadAgainUntilItsStampIsOldEnough) {
    const std::int64_t saved = SetFileCacheTrustMargin(kDefaultFileCacheTrustMarginNs);
    TempDir t;
    const std::string path = t.Write("Confirm.CFG", "CONFIRM ON\r\n");
    FileCache<std::string> cache;
    int reads = 0;
    auto read = [&reads](const std::string& resolved) {
        ++reads;
        return std::make_shared<const std::string>(TempDir::Slurp(resolved));
    };
    // Both look-ups follow the write at once, while the file is younger than the margin, so the
    // reader runs each time.
    cache.Get(path, read);
    cache.Get(path, read);
    EXPECT_EQ(reads, 2);
    SetFileCacheTrustMargin(saved);
}

TEST(TextReaderCached, ReadsKeptTextAsTheFileWouldBeRead) {
    TempDir t;
    // The length is given because the text holds a zero byte; taken from the literal alone it
    // would end after 10 of its 13 bytes.
    const std::string path = t.Write("f", std::string("ab\r\ncd\rX\nl\0st", 13));
    TextReader fromFile, kept;
    ASSERT_TRUE(fromFile.Open(path));
    ASSERT_TRUE(kept.OpenCached(path));
    for (std::size_t max : {1024, 1024, 2, 1024, 1024}) {
        EXPECT_EQ(kept.ReadLine(max), fromFile.ReadLine(max));
    }
    // The reader still has the earlier text open here; a failed open must leave it closed, not on
    // the old content.
    EXPECT_FALSE(kept.OpenCached(t / "missing"));
    EXPECT_FALSE(kept.IsOpen());
}

}  // namespace
