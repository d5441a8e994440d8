#include <gtest/gtest.h>

#include <thread>

#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace platform;

TEST(Fs, ResolveFindsExistingComponentsWithoutRegardToCase) {
    TempDir t;
    t.Write("Mailvet/Logs/a.LOG", "x");
    EXPECT_EQ(Resolve(t / "mailvet/logs/A.log"), t / "Mailvet/Logs/a.LOG");
    // A new file lands in the existing folder, never in a second one.
    EXPECT_EQ(Resolve(t / "MAILVET/diags.txt"), t / "Mailvet/diags.txt");
    EXPECT_EQ(Resolve(t / "mailvet\\logs\\new\\x"), t / "Mailvet/Logs/new/x");
    ASSERT_TRUE(WriteFile(t / "mailvet/diags.txt", "d"));
    EXPECT_EQ(t.Read("Mailvet/diags.txt"), "d");
}

TEST(Fs, MoveNeverOverwritesAndRetryGivesUp) {
    TempDir t;
    t.Write("a", "A");
    t.Write("b", "B");
    int err = 0;
    EXPECT_FALSE(MoveFile(t / "a", t / "b", &err));
    EXPECT_EQ(err, EEXIST);
    EXPECT_EQ(t.Read("b"), "B");
    EXPECT_TRUE(MoveFile(t / "A", t / "c"));  // source found without regard to case
    EXPECT_FALSE(Exists(t / "a"));
    EXPECT_EQ(t.Read("c"), "A");
    EXPECT_FALSE(MoveFileRetry(t / "missing", t / "d", 3, 1));
    // A new name lands in the existing folder of another case.
    t.Write("Work/e", "E");
    EXPECT_TRUE(MoveFile(t / "c", t / "WORK/c2"));
    EXPECT_EQ(t.Read("Work/c2"), "A");
    EXPECT_TRUE(CreateExclusive(t / "work/new", "n"));
    EXPECT_EQ(t.Read("Work/new"), "n");
}

TEST(Fs, MoveFailHookMakesMovesFailOnDemand) {
    TempDir t;
    t.Write("a", "A");
    int calls = 0;
    SetMoveFailHook([&](std::string_view, std::string_view) { return ++calls <= 2; });
    EXPECT_TRUE(MoveFileRetry(t / "a", t / "b", 5, 1));
    EXPECT_EQ(calls, 3);
    SetMoveFailHook(nullptr);
}

TEST(Fs, ListFilesMatchesWildcardWithoutRegardToCaseSorted) {
    TempDir t;
    for (const char* n : {"b.EML", "a.eml", "c.hdr", "x.eml.tmp", ".hidden.eml"}) t.Write(n, "");
    EXPECT_EQ(ListFiles(t.path(), "*.eml"), (std::vector<std::string>{"a.eml", "b.EML"}));
    EXPECT_EQ(ListFiles(t / "nowhere", "*"), std::vector<std::string>{});
}

TEST(Fs, CopyNoReplaceCreateExclusiveAndAtomicReplace) {
    TempDir t;
    t.Write("src", std::string("a\0b", 3));
    EXPECT_TRUE(CopyFileNoReplace(t / "src", t / "dst"));
    EXPECT_EQ(t.Read("dst"), std::string("a\0b", 3));
    EXPECT_FALSE(CopyFileNoReplace(t / "src", t / "dst"));
    EXPECT_TRUE(CreateExclusive(t / "lock", "boo"));
    EXPECT_FALSE(CreateExclusive(t / "lock", "again"));
    EXPECT_EQ(t.Read("lock"), "boo");
    EXPECT_TRUE(AtomicReplace(t / "dst", "new"));
    EXPECT_EQ(t.Read("dst"), "new");
    // No temp file is left beside it.
    EXPECT_EQ(ListFiles(t.path(), "dst*").size(), 1u);
}

TEST(Fs, CreateDirsMakesParentsAndJoinReadsBackslashes) {
    TempDir t;
    EXPECT_TRUE(CreateDirs(t / "a/b/c"));
    EXPECT_TRUE(IsDir(t / "A/B/C"));
    EXPECT_EQ(JoinPath("/x/", "\\y\\z"), "/x/y/z");
    EXPECT_EQ(DirName("/a/b/c.eml"), "/a/b");
    EXPECT_EQ(BaseName("C:\\spool\\proc\\m.eml"), "m.eml");
    EXPECT_TRUE(IsAbsolutePath("/etc"));
    EXPECT_FALSE(IsAbsolutePath("logs/x.log"));
}

TEST(Fs, FileReadsSequentiallyAndSeeks) {
    TempDir t;
    t.Write("f", "0123456789");
    File f;
    ASSERT_TRUE(f.Open(t / "F"));
    char buf[4];
    EXPECT_EQ(f.Read(buf, 4), 4);
    EXPECT_EQ(f.Tell(), 4u);
    EXPECT_TRUE(f.Seek(8));
    EXPECT_EQ(f.Read(buf, 4), 2);
    EXPECT_EQ(f.Read(buf, 4), 0);
    File dir;
    EXPECT_FALSE(dir.Open(t.path()));
}
