#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/file_stamp.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/pair_move.h"
#include "platform/textfile.h"
#include "platform/write_fault.h"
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

// Each operation on a name spelled otherwise than on disk reaches the file
// that is there (an exact spelling is tried first, and only its success
// stands), and a file of the exact spelling, once there, wins.
TEST(Fs, OperationsReachTheFileOfAnotherSpellingAndTheExactOneOnceThere) {
    TempDir t;
    t.Write("Mailvet/Logs/Day.LOG", "a");
    t.Write("Mailvet/Env.HDR", "e");
    const std::string day = t / "mailvet/logs/day.log";
    auto writeText = [](const std::string& path, const char* mode, const std::string& text) {
        TextWriter w;
        return w.Open(path, mode) && w.Write(text) && w.Close();
    };
    EXPECT_TRUE(Exists(day));
    EXPECT_EQ(KindOf(day), FileKind::kRegular);
    EXPECT_TRUE(IsDir(t / "MAILVET/LOGS"));
    EXPECT_EQ(FileSize(day), 1u);
    EXPECT_TRUE(FileMTime(day).has_value());
    EXPECT_TRUE(RegularFileIdentity(day).has_value());
    EXPECT_EQ(ListFiles(t / "MAILVET/logs", "*"), std::vector<std::string>{"Day.LOG"});
    File f;
    ASSERT_TRUE(f.Open(day));
    f.Close();
    // Writers of an existing file: no second file of the other spelling.
    ASSERT_TRUE(AppendFile(day, "b"));
    ASSERT_TRUE(AppendFile(t / "Mailvet/Logs/day.log", "c"));
    EXPECT_TRUE(writeText(t / "mailvet/logs/DAY.log", "a", "d"));
    EXPECT_EQ(ListFiles(t / "Mailvet/Logs", "*"), std::vector<std::string>{"Day.LOG"});
    EXPECT_EQ(t.Read("Mailvet/Logs/Day.LOG"), "abcd");
    ASSERT_TRUE(WriteFile(t / "Mailvet/env.hdr", "w"));
    EXPECT_TRUE(writeText(t / "MAILVET/ENV.hdr", "w", "t"));
    EXPECT_EQ(ListFiles(t / "Mailvet", "*.hdr"), std::vector<std::string>{"Env.HDR"});
    EXPECT_EQ(t.Read("Mailvet/Env.HDR"), "t");
    // New names land in the folder that is there.
    EXPECT_TRUE(writeText(t / "mailvet/logs/part.1", "x", ""));
    ASSERT_TRUE(CreateDirExclusive(t / "MAILVET/m.vir"));
    EXPECT_EQ(ListFiles(t.path(), "*"), std::vector<std::string>{"Mailvet"});
    EXPECT_TRUE(IsRegularFile(t / "Mailvet/Logs/part.1"));
    EXPECT_TRUE(IsDir(t / "Mailvet/m.vir"));
    // The exact spelling, once there, is the one reached.
    t.Write("Mailvet/Logs/day.log", "x");
    ASSERT_TRUE(AppendFile(day, "y"));
    EXPECT_EQ(t.Read("Mailvet/Logs/day.log"), "xy");
    EXPECT_EQ(t.Read("Mailvet/Logs/Day.LOG"), "abcd");
    EXPECT_EQ(FileSize(day), 2u);
}

// A look-up of a missing name is answered from what the folder holds now:
// files added, renamed or removed since an earlier look-up count at once,
// whether the folder just changed or has been quiet long enough for its
// listing to be kept.
TEST(Fs, ResolveSeesEveryChangeOfTheFolder) {
    for (bool settled : {false, true}) {
        SCOPED_TRACE(settled ? "settled folder" : "fresh folder");
        TempDir t;
        t.Write("Cfg/Other.txt", "o");
        if (settled) {
            // A folder unchanged for a while has its listing kept between look-ups.
            std::this_thread::sleep_for(std::chrono::milliseconds(3100));
        }
        EXPECT_EQ(Resolve(t / "cfg/GLOBAL.cfg"), t / "Cfg/GLOBAL.cfg");
        EXPECT_EQ(Resolve(t / "CFG/other.TXT"), t / "Cfg/Other.txt");
        t.Write("Cfg/Global.CFG", "g");
        EXPECT_EQ(Resolve(t / "cfg/GLOBAL.cfg"), t / "Cfg/Global.CFG");
        ASSERT_EQ(::rename((t / "Cfg/Global.CFG").c_str(), (t / "Cfg/global.cfg").c_str()), 0);
        EXPECT_EQ(Resolve(t / "cfg/GLOBAL.cfg"), t / "Cfg/global.cfg");
        ASSERT_EQ(::unlink((t / "Cfg/global.cfg").c_str()), 0);
        EXPECT_EQ(Resolve(t / "cfg/GLOBAL.cfg"), t / "Cfg/GLOBAL.cfg");
        // A folder put in the place of another is listed afresh.
        ASSERT_EQ(::rename((t / "Cfg").c_str(), (t / "Old").c_str()), 0);
        t.Write("Cfg/GLOBAL.CFG", "n");
        EXPECT_EQ(Resolve(t / "cfg/global.cfg"), t / "Cfg/GLOBAL.CFG");
        EXPECT_EQ(Resolve(t / "cfg/other.txt"), t / "Cfg/other.txt");
    }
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
    TextWriter w;
    ASSERT_TRUE(w.Open(t / "WORK/part", "x"));
    EXPECT_TRUE(w.Write("p"));
    EXPECT_TRUE(w.Close());
    EXPECT_EQ(t.Read("Work/part"), "p");
    EXPECT_FALSE(w.Open(t / "work/part", "x"));
    EXPECT_EQ(t.Read("Work/part"), "p");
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

// WriteFile rewrites the file it finds without making a new one, and what
// it leaves is exactly the new content, shorter or longer than the old.
TEST(Fs, WriteFileRewritesInPlaceToTheNewLength) {
    TempDir t;
    const std::string path = t / "console.txt";
    ASSERT_TRUE(WriteFile(path, std::string(10000, 'o')));
    const auto before = RegularFileIdentity(path);
    ASSERT_TRUE(before.has_value());
    for (const std::string& text : {std::string("short\r\n"), std::string(9000, 'n'), std::string(), std::string("end")}) {
        ASSERT_TRUE(WriteFile(path, text));
        EXPECT_EQ(t.Read("console.txt"), text);
        EXPECT_EQ(FileSize(path), text.size());
    }
    EXPECT_EQ(RegularFileIdentity(path), before);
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

// Every way the filter writes refuses to go through a planted link, and a
// name is free only when nothing holds it.
TEST(FsSafety, WritersNeverFollowALinkAndNewFilesAreExclusive) {
    TempDir t;
    const std::string outside = t.Write("outside/target", "outside");
    ASSERT_EQ(::symlink(outside.c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(::symlink((t / "outside/missing").c_str(), (t / "dangling").c_str()), 0);
    int err = 0;
    for (const char* name : {"link", "dangling"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(Exists(t / name));
        EXPECT_EQ(KindOf(t / name), FileKind::kLink);
        EXPECT_FALSE(CreateExclusive(t / name, "x", &err));
        EXPECT_FALSE(WriteFileSynced(t / name, "x", &err));
        EXPECT_EQ(err, EEXIST);
        EXPECT_FALSE(WriteFile(t / name, "x"));
        EXPECT_FALSE(AppendFile(t / name, "x"));
        TextWriter w;
        EXPECT_FALSE(w.Open(t / name, "a"));
        EXPECT_FALSE(w.Open(t / name, "w"));
        EXPECT_FALSE(w.Open(t / name, "x"));
    }
    EXPECT_EQ(t.Read("outside/target"), "outside");
    EXPECT_FALSE(Exists(t / "outside/missing"));
    // A rewrite replaces the link itself, never its target.
    ASSERT_TRUE(AtomicReplace(t / "link", "new"));
    EXPECT_EQ(KindOf(t / "link"), FileKind::kRegular);
    EXPECT_EQ(t.Read("outside/target"), "outside");
    EXPECT_TRUE(ListFiles(t.path(), "*.tmp*").empty());
}

TEST(FsSafety, ReadersOpenOnlyRegularFilesAndNeverBlock) {
    TempDir t;
    const std::string outside = t.Write("outside", "secret");
    ASSERT_EQ(::symlink(outside.c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    CreateDirs(t / "dir.eml");
    EXPECT_FALSE(ReadFile(t / "fifo").has_value());  // would block for ever if opened as a file
    EXPECT_FALSE(ReadFile(t / "dir.eml").has_value());
    EXPECT_FALSE(ReadFile(t / "link", Links::kNoFollow).has_value());
    EXPECT_EQ(ReadFile(t / "link").value_or(""), "secret");  // configuration files may be links
    TextReader r;
    EXPECT_FALSE(r.Open(t / "fifo"));
    EXPECT_FALSE(r.Open(t / "link", Links::kNoFollow));
    EXPECT_FALSE(IsRegularFile(t / "link"));
    EXPECT_TRUE(IsRegularFile(t / "outside"));
}

TEST(FsSafety, RemoveTreeRemovesALinkInTheFolderPlaceNotWhatItPointsAt) {
    TempDir t;
    t.Write("outside/keep", "k");
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "scan.vir").c_str()), 0);
    EXPECT_TRUE(RemoveTree((t / "scan.vir") + "/"));
    EXPECT_FALSE(Exists(t / "scan.vir"));
    EXPECT_EQ(t.Read("outside/keep"), "k");
    // Inside a real folder, links are removed as links too.
    t.Write("real.vir/a", "a");
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "real.vir/inner").c_str()), 0);
    EXPECT_TRUE(RemoveTree(t / "real.vir"));
    EXPECT_EQ(t.Read("outside/keep"), "k");
    int err = 0;
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "new.vir").c_str()), 0);
    EXPECT_FALSE(CreateDirExclusive(t / "new.vir", &err));
    EXPECT_EQ(err, EEXIST);
}

TEST(FsSafety, AShortWriteIsReportedAtClose) {
    // A full disk, through the file layer's hook: part of a write is taken, the rest refused.
    TempDir t;
    SetWriteFailHook([](std::string_view path) { return path.find("full") != std::string_view::npos; });
    TextWriter w;
    ASSERT_TRUE(w.Open(t / "full.log", "a"));
    w.WriteRaw(std::string(100000, 'x'));
    EXPECT_FALSE(w.Close());
    EXPECT_TRUE(w.Failed());
    int err = 0;
    EXPECT_FALSE(AppendFile(t / "full2.log", "x", &err));
    EXPECT_EQ(err, ENOSPC);
    SetWriteFailHook(nullptr);
}

TEST(FsSafety, WritersOpenOnlyRegularFilesAndNeverBlock) {
    // A device, a FIFO without a reader or with one, a folder and a link in a
    // file's place: no writer opens them, and none waits for a reader.
    TempDir t;
    t.Write("outside", "outside");
    ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((t / "read-fifo").c_str(), 0644), 0);
    const int reader = ::open((t / "read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "link").c_str()), 0);
    ASSERT_TRUE(CreateDirs(t / "folder"));
    for (const std::string& path : {std::string("/dev/full"), t / "fifo", t / "read-fifo", t / "folder", t / "link"}) {
        SCOPED_TRACE(path);
        int err = 0;
        EXPECT_FALSE(AppendFile(path, "x", &err));
        EXPECT_NE(err, 0);
        EXPECT_FALSE(WriteFile(path, "x", &err));
        TextWriter w;
        EXPECT_FALSE(w.Open(path, "a"));
        EXPECT_FALSE(w.Open(path, "w"));
        FileLock lock;
        EXPECT_FALSE(lock.TryLock(path, "boo"));
    }
    ::close(reader);
    EXPECT_EQ(t.Read("outside"), "outside");
    EXPECT_EQ(KindOf(t / "link"), FileKind::kLink);
}

TEST(FsSafety, FoldersBeneathAKnownOneAreNeverReachedThroughALink) {
    TempDir t;
    t.Write("outside/keep", "k");
    ASSERT_TRUE(CreateDirs(t / "spool"));
    EXPECT_EQ(CreateDirsBeneath(t / "spool", t / "spool/spam/hold1"), 0);
    EXPECT_EQ(CheckDirsBeneath(t / "spool", t / "spool/SPAM/hold1"), 0);
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "spool/charset").c_str()), 0);
    t.Write("spool/file", "f");
    struct Case {
        const char* path;
        int err;
    } cases[] = {
        {"spool/charset", ELOOP},          {"spool/charset/new", ELOOP}, {"spool/file/new", ENOTDIR},
        {"spool/../outside/new", EINVAL}, {"outside/new", EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CheckDirsBeneath(t / "spool", t / c.path), c.err);
        EXPECT_EQ(CreateDirsBeneath(t / "spool", t / c.path), c.err);
    }
    EXPECT_EQ(ListFiles(t / "outside", "*"), std::vector<std::string>{"keep"});
}

TEST(FsSafety, APinnedFolderIsReachedThroughItsPathWhateverTakesItsName) {
    TempDir t;
    t.Write("outside/keep", "k");
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "temp").c_str()), 0);
    PinnedFolder pinned;
    ASSERT_TRUE(pinned.Pin(t / "temp"));
    EXPECT_EQ(KindOf(t / "temp"), FileKind::kDir);
    ASSERT_TRUE(CreateExclusive(JoinPath(pinned.Path(), "one"), "1"));
    EXPECT_EQ(t.Read("temp/one"), "1");
    // Renamed away and a link put in its place: the path still leads to the folder pinned.
    ASSERT_TRUE(ReplaceFile(t / "temp", t / "moved"));
    ASSERT_EQ(::symlink((t / "outside").c_str(), (t / "temp").c_str()), 0);
    ASSERT_TRUE(CreateExclusive(JoinPath(pinned.Path(), "two"), "2"));
    EXPECT_EQ(t.Read("moved/two"), "2");
    EXPECT_EQ(ListFiles(t / "outside", "*"), std::vector<std::string>{"keep"});
    // Pinned again, the same path leads to a new folder under the name.
    const std::string path = pinned.Path();
    ASSERT_TRUE(pinned.Refresh());
    EXPECT_EQ(pinned.Path(), path);
    EXPECT_EQ(KindOf(t / "temp"), FileKind::kDir);
    ASSERT_TRUE(CreateExclusive(JoinPath(pinned.Path(), "three"), "3"));
    EXPECT_EQ(t.Read("temp/three"), "3");
    EXPECT_EQ(ListFiles(t / "outside", "*"), std::vector<std::string>{"keep"});
}

TEST(FsSafety, MovePairOrdersChecksAndUndoes) {
    TempDir t;
    struct Case {
        const char* name;
        int failMove;        // the nth move attempt fails (0 none)
        bool undoFails;      // the undo of the first move fails too
        bool ok;
        bool split;
        std::vector<std::string> inA, inB;
    } cases[] = {
        {"both move, envelope first", 0, false, true, false, {}, {"m.eml", "m.hdr"}},
        {"first fails: nothing moves", 1, false, false, false, {"m.eml", "m.hdr"}, {}},
        {"second fails: first undone", 2, false, false, false, {"m.eml", "m.hdr"}, {}},
        {"undo fails: split reported", 2, true, false, true, {"m.eml"}, {"m.hdr"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemoveTree(t / "a");
        RemoveTree(t / "b");
        t.Write("a/m.eml", "data");
        t.Write("a/m.hdr", "env");
        CreateDirs(t / "b");
        std::vector<std::string> order;
        SetMoveFailHook([&](std::string_view from, std::string_view to) {
            order.push_back(BaseName(from) + ">" + BaseName(DirName(to)));
            const int n = static_cast<int>(order.size());
            return n == c.failMove || (c.undoFails && n > c.failMove && c.failMove != 0);
        });
        PairMoveResult r = MovePair({t / "a/m.hdr", t / "a/m.eml"}, {t / "b/m.hdr", t / "b/m.eml"},
                                    PairOrder::kEnvelopeFirst);
        SetMoveFailHook(nullptr);
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.split, c.split);
        EXPECT_EQ(r.failedMove, c.failMove);
        if (c.failMove) {
            EXPECT_EQ(r.err, EIO);
        }
        EXPECT_EQ(order.front(), "m.hdr>b");
        EXPECT_EQ(ListFiles(t / "a", "*"), c.inA);
        EXPECT_EQ(ListFiles(t / "b", "*"), c.inB);
    }
    // A link in a message file's place never moves as a message.
    RemoveTree(t / "a");
    t.Write("a/m.eml", "data");
    ASSERT_EQ(::symlink((t / "a/m.eml").c_str(), (t / "a/m.hdr").c_str()), 0);
    PairMoveResult r = MovePair({t / "a/m.hdr", t / "a/m.eml"}, {t / "b/x.hdr", t / "b/x.eml"}, PairOrder::kDataFirst);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.err, EINVAL);
    EXPECT_FALSE(Exists(t / "b/x.eml"));
}
