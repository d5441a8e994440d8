/*
 * Checks how a mail pair, an envelope (.hdr) and its data file (.eml), is named and moved between
 * spool folders, using real files in a temporary tree. The move tests inject failures through the
 * platform layer's process-wide hooks, run one verb, then compare the returned result with what
 * the folders list. FailMoves and FlushesAndMoves both install the move hook and clear it when
 * destroyed, so the two must not be alive at the same time. The name tests work on path strings,
 * apart from the ones that look for taken names or list held files.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "spool/held_names.h"
#include "spool/pair_journal.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"
#include "support/temp_dir.h"

using namespace spool;
using platform::ListFiles;

namespace {

using Files = std::vector<std::string>;

// Makes the nth move attempt (and with `andAfter` every later one) fail with EIO.
struct FailMoves {
    // Attempts count from 1, so an nth of 0 matches none, and the `nth != 0` test keeps `andAfter`
    // from then failing them all. With (2, true), attempt 1 goes through and 2, 3 and later fail.
    explicit FailMoves(int nth, bool andAfter = false)
        : FailMoves([nth, andAfter](int n) { return n == nth || (andAfter && nth != 0 && n > nth); }) {}
    // The hook captures `this` to reach the counter, so the object has to stay where it was built
    // for as long as the hook is set.
    explicit FailMoves(std::function<bool(int n)> failsAttempt) {
        platform::SetMoveFailHook([this, failsAttempt](std::string_view, std::string_view) {
            return failsAttempt(++count);
        });
    }
    // Clears the hook instead of restoring an earlier one: an outer instance would stop working
    // once an inner one ends.
    ~FailMoves() { platform::SetMoveFailHook(nullptr); }
    int count = 0;
};

// The folder flushes and the move attempts of the file layer, in order.
struct FlushesAndMoves {
    // Holds its own strings, because the views handed to the hooks need not outlive the call.
    std::vector<std::string> seen;
    FlushesAndMoves() {
        platform::SetFolderFlushHook([this](std::string_view folder) { seen.push_back("flush " + std::string(folder)); });
        // The failure hook serves as an observer here: it notes the source path and returns false,
        // so the move itself goes ahead.
        platform::SetMoveFailHook([this](std::string_view from, std::string_view) {
            seen.push_back("move " + std::string(from));
            return false;
        });
    }
    ~FlushesAndMoves() {
        platform::SetFolderFlushHook(nullptr);
        platform::SetMoveFailHook(nullptr);
    }
};

// A fresh tree for each use, with one complete pair in work and an empty error folder. The
// different contents, "data" and "env", let a test tell which file ended up where.
struct Spool {
    TempDir t;
    Spool() {
        t.Write("root/proc/work/m.eml", "data");
        t.Write("root/proc/work/m.hdr", "env");
        platform::CreateDirs(t / "root/proc/error");
    }
    std::string Work() const { return t / "root/proc/work"; }
    std::string Root() const { return t / "root"; }
    // Envelope first, then data. Both members are plain strings, so swapping them would compile
    // and silently turn the pair round.
    PairFiles InWork() const { return {Work() + "/m.hdr", Work() + "/m.eml"}; }
};

}  // namespace

TEST(SpoolNames, EveryFolderHangsOffTheSpoolRoot) {
    const SpoolFolders f = SpoolFoldersOf("/s");
    EXPECT_EQ(f.proc, "/s/proc");
    EXPECT_EQ(f.work, "/s/proc/work");
    EXPECT_EQ(f.review, "/s/proc/review");
    EXPECT_EQ(f.error, "/s/proc/error");
    EXPECT_EQ(ErrorFolderOf("/s"), f.error);
    EXPECT_EQ(SpamHoldBaseOf("/s"), "/s/spam");
    EXPECT_EQ(CharsetFolderOf("/s"), "/s/charset");
    EXPECT_EQ(ConfirmFolderOf("/s"), "/s/confirm");
    // These take the hold base, not the spool root, unlike the helpers above.
    EXPECT_EQ(BannedIpFolderIn("/s/spam"), "/s/spam/bandip");
    EXPECT_EQ(HijackHoldFolderIn("/s/spam", 1), "/s/spam/hold1");
    EXPECT_EQ(HijackHoldFolderIn("/s/spam", 2), "/s/spam/hold2");
    EXPECT_EQ(EngineTempFolderIn(f.work), "/s/proc/work/EngineTemp");
    EXPECT_EQ(TempLogFolderIn(f.work), "/s/proc/work/TempLogs");
    // The last path part is compared without regard to case.
    EXPECT_TRUE(IsWorkFolderName("/s/proc/WORK"));
    EXPECT_FALSE(IsWorkFolderName("/s/proc/review"));
    // Each worker's own folder in work, and the folders above it.
    EXPECT_EQ(WorkFolderIn(f.proc, 0), "/s/proc/work/w1");
    // The worker index starts at 0 but the folder names start at 1, so index 14 gives w15.
    EXPECT_EQ(WorkFolderIn(f.proc, 14), "/s/proc/work/w15");
    // A worker's name is a w in either case followed by one to six digits, and a full path is
    // judged by its last part. w123456 passes, while w1234567 has a digit too many.
    for (const char* name : {"w1", "W15", "/s/proc/work/w123456"}) EXPECT_TRUE(IsWorkerFolderName(name)) << name;
    for (const char* name : {"w", "w1a", "x1", "w1.eml", "TempLogs", "EngineTemp", "w1234567", "/s/proc/work"})
        EXPECT_FALSE(IsWorkerFolderName(name)) << name;
    EXPECT_EQ(ProcFolderAbove("/s/proc/work/w3"), "/s/proc");
    EXPECT_EQ(ProcFolderAbove("/s/proc/work"), "/s/proc");
    EXPECT_EQ(SharedWorkFolderOf("/s/proc/work/w3"), "/s/proc/work");
    EXPECT_EQ(SharedWorkFolderOf("/s/proc/work"), "/s/proc/work");
    // A folder that only looks like a worker's, outside work, is its own.
    EXPECT_EQ(SharedWorkFolderOf("/s/proc/review/w3"), "/s/proc/review/w3");
    // Without a known spool there is no folder, rather than one relative to
    // wherever the process runs.
    for (const std::string& folder :
         {ErrorFolderOf(""), SpamHoldBaseOf(""), CharsetFolderOf(""), ConfirmFolderOf("")})
        EXPECT_EQ(folder, "");
}

TEST(SpoolNames, OnlyAnAbsoluteFolderBelowTheRootServesAsTheSpool) {
    struct Case {
        const char* configured;
        // The limit is inclusive: "/var/spool" has 10 characters, so it is accepted at 10 and
        // refused at 9. A refusal is an empty root.
        std::size_t longest;
        const char* root;
    } cases[] = {
        {"/var/spool/", 20, "/var/spool"},
        {"\\var\\spool\\", 20, "/var/spool"},
        {"/var/spool", 10, "/var/spool"},
        {"/var/spool", 9, ""},
        {"spool", 20, ""},
        {"/", 20, ""},
        {"//", 20, ""},
        {"", 20, ""},
    };
    // Backslashes come back as slashes and trailing separators are dropped. "/" and "//" are
    // refused because nothing is left below the file system root.
    for (const Case& c : cases) EXPECT_EQ(UsableSpoolRoot(c.configured, c.longest), c.root) << c.configured;
}

TEST(SpoolNames, ATakenNameInTheErrorFolderGetsANumber) {
    TempDir t;
    platform::CreateDirs(t / "e");
    // A free name is returned as it is, without a number.
    EXPECT_EQ(NumberedNameIn(t / "e", "m.eml"), t / "e/m.eml");
    t.Write("e/m.eml", "1");
    // With both the plain name and .1 taken, the search has to go on to .2.
    t.Write("e/m.eml.1", "2");
    EXPECT_EQ(NumberedNameIn(t / "e", "m.eml"), t / "e/m.eml.2");
}

TEST(HeldNames, WrittenAndReadBack) {
    // The number is written in lowercase hexadecimal without 0x: 0x2a becomes "2a" between the IP
    // marker and the file's own name.
    EXPECT_EQ(HeldFileName("10.0.0.1", 0x2a, "M1.eml"), "10.0.0.1IP.2a.M1.eml");
    struct Case {
        const char* name;
        bool held;
        const char* ip;
        const char* prefix;
        const char* own;
    } cases[] = {
        {"10.0.0.1IP.2a.M1.eml", true, "10.0.0.1", "10.0.0.1IP.2a.", "M1.eml"},
        {"10.0.0.1ip.2a.M1.hdr", true, "10.0.0.1", "10.0.0.1ip.2a.", "M1.hdr"},
        {"M1.eml", false, "", "", ""},
        {"1.2.3.4IP.7", false, "", "", ""},
        {"1.2.3.4IP.7.", false, "", "", ""},
        {"1.2.3.4IP.7...", false, "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto held = ParseHeldName(c.name);
        ASSERT_EQ(held.has_value(), c.held);
        // Refused names have no parsed value to look into, so their empty expectations are not
        // compared.
        if (!held) continue;
        EXPECT_EQ(held->ipText, c.ip);
        EXPECT_EQ(held->prefix, c.prefix);
        EXPECT_EQ(held->ownName, c.own);
    }
}

TEST(HeldNames, GroupsListTheDataFileFirstAndSkipFolders) {
    TempDir t;
    t.Write("h/1.2.3.4IP.1.A.hdr", "e");
    t.Write("h/1.2.3.4IP.1.A.eml", "d");
    t.Write("h/5.6.7.8IP.2.B.eml", "d");
    // Lacks the address and number prefix, so it belongs to no group.
    t.Write("h/other.eml", "d");
    // A folder whose name would parse as a held file; just its being a folder keeps it out of the
    // list.
    platform::CreateDirs(t / "h/9.9.9.9IP.3.C.eml");
    const std::vector<HeldGroup> groups = ListHeldGroups(t / "h");
    // Stops the test on a wrong count, since the lines below index both groups.
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].ipText, "1.2.3.4");
    // `ownNames` has the prefix removed, while `names` below keeps the full name on disk.
    EXPECT_EQ(groups[0].ownNames, (Files{"A.eml", "A.hdr"}));
    EXPECT_EQ(groups[1].names, Files{"5.6.7.8IP.2.B.eml"});
}

// Every verb's outcomes: moved, first move failed, second failed and
// undone, and split reported when the undo fails too.
TEST(SpoolMoves, EveryVerbReportsEachOutcomeAndLeavesThePairInOnePlace) {
    struct Case {
        const char* name;
        int failMove;  // the nth move attempt fails (0 none)
        bool andAfter;
        bool ok;
        // Which move of the pair failed, 1 or 2, and 0 when both went through. A failed undo does
        // not change it: in the split case attempt 3 fails as well, yet this stays 2.
        int failedMove;
        bool split;
        // Left empty for the split case, which is checked separately because the outcome there
        // depends on the verb.
        Files work, target;
    } cases[] = {
        {"moved", 0, false, true, 0, false, {}, {"m.eml", "m.hdr"}},
        {"first move failed", 1, false, false, 1, false, {"m.eml", "m.hdr"}, {}},
        {"second failed and undone", 2, false, false, 2, false, {"m.eml", "m.hdr"}, {}},
        {"split reported", 2, true, false, 2, true, {}, {}},
    };
    enum Verb { kWithin, kForMailServer, kHandBack, kToError, kHoldStepwise, kMoveHeld };
    for (Verb verb : {kWithin, kForMailServer, kHandBack, kToError, kHoldStepwise, kMoveHeld}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " verb " + std::to_string(verb));
            Spool s;
            const std::string target = verb == kHandBack ? s.Root() : s.t / "root/proc/error";
            // A hand-back goes to the spool root and puts an x before the name, so m.eml arrives
            // as xm.eml. The other verbs keep the names they are given.
            const std::string prefix = verb == kHandBack ? "x" : "";
            const PairFiles to{target + "/" + prefix + "m.hdr", target + "/" + prefix + "m.eml"};
            PairMoveResult r;
            bool envelopeFollowed = false;
            {
                // The inner scope limits the failures to the one verb and clears the hook before
                // the folders are examined.
                FailMoves fail(c.failMove, c.andAfter);
                switch (verb) {
                    case kWithin: r = MoveWithinFilter(s.InWork(), to); break;
                    case kForMailServer: r = MoveForMailServer(s.InWork(), to); break;
                    case kHandBack: {
                        const HandBackResult h = HandBack(s.InWork(), s.Root());
                        EXPECT_EQ(h.to.data, to.data);
                        r = h.moved;
                        envelopeFollowed = h.followed;
                        break;
                    }
                    case kToError: {
                        const ErrorMoveResult e = ToError(s.InWork(), to);
                        EXPECT_TRUE(e.asPair);
                        // Both flags follow the outcome of the pair as a whole: after a split they
                        // are false, although the envelope is then in the error folder.
                        EXPECT_EQ(e.envelopeMoved, c.ok);
                        EXPECT_EQ(e.dataMoved, c.ok);
                        r = e.pair;
                        break;
                    }
                    // `kOnce` rules out retries, so attempt 2 really is the pair's second move and
                    // not another try at the first.
                    case kHoldStepwise: r = HoldStepwise(s.InWork(), to, kOnce, nullptr); break;
                    case kMoveHeld:
                        // The list puts the data file first, and the files are moved in list
                        // order, so a split leaves the data file at the target.
                        r = MoveHeld({s.InWork().data, s.InWork().envelope}, {to.data, to.envelope}, kOnce);
                        break;
                }
            }
            EXPECT_EQ(r.ok, c.ok);
            EXPECT_EQ(r.failedMove, c.failedMove);
            EXPECT_EQ(r.split, c.split);
            if (c.failMove) {
                EXPECT_EQ(r.err, EIO);
            }
            const Files inTarget = ListFiles(target, prefix + "m.*");
            if (!c.split) {
                Files expected;
                for (const std::string& name : c.target) expected.push_back(prefix + name);
                EXPECT_EQ(ListFiles(s.Work(), "m.*"), c.work);
                EXPECT_EQ(inTarget, expected);
                continue;
            }
            // A split leaves one file at its target, the other at its source:
            // which one depends on the verb's order. A hand-back then has the
            // envelope follow its data file, unless that fails too.
            EXPECT_FALSE(envelopeFollowed);
            // Two files in total show that none was lost or left in both places.
            EXPECT_EQ(ListFiles(s.Work(), "m.*").size() + inTarget.size(), 2u);
            // The file moved first is the one stranded at the target. For `kToError`, attempt 1
            // moves m.hdr, attempt 2 fails on m.eml and attempt 3 fails to bring m.hdr back.
            const bool envelopeFirst = verb == kWithin || verb == kToError;
            EXPECT_EQ(inTarget, Files{prefix + (envelopeFirst ? "m.hdr" : "m.eml")});
        }
    }
}

TEST(SpoolMoves, HalfAPairGoesToErrorFileByFileAndAHandBackSplitIsFinished) {
    {
        Spool s;
        // Without its envelope the pair cannot move as one, so ToError takes the files singly and
        // reports each by its own flag.
        platform::DeleteFile(s.InWork().envelope);
        const PairFiles to{s.t / "root/proc/error/m.hdr", s.t / "root/proc/error/m.eml"};
        const ErrorMoveResult e = ToError(s.InWork(), to);
        EXPECT_FALSE(e.asPair);
        EXPECT_FALSE(e.envelopeMoved);
        EXPECT_TRUE(e.dataMoved);
        EXPECT_EQ(ListFiles(s.t / "root/proc/error", "*"), Files{"m.eml"});
    }
    {
        Spool s;
        HandBackResult h;
        {
            // The envelope's move and the data file's way back fail; the
            // envelope then follows.
            FailMoves fail([](int n) { return n == 2 || n == 3; });
            // Attempt 1 moves the data file, 2 fails on the envelope, 3 fails to undo the first,
            // and 4 brings the envelope after it.
            h = HandBack(s.InWork(), s.Root());
        }
        // `split` still tells how the pair move ended, even though both files are now in the root.
        // A caller has to read `followed` as well to know the pair is whole again.
        EXPECT_TRUE(h.moved.split);
        EXPECT_TRUE(h.followed);
        EXPECT_EQ(ListFiles(s.Root(), "xm.*"), (Files{"xm.eml", "xm.hdr"}));
        EXPECT_EQ(ListFiles(s.Work(), "*"), Files{});
    }
}

TEST(SpoolMoves, RetriesAreCountedAndEveryFailureHeard) {
    Spool s;
    const PairFiles to{s.t / "root/proc/error/m.hdr", s.t / "root/proc/error/m.eml"};
    std::vector<int> heard;
    PairMoveResult r;
    {
        FailMoves fail([](int n) { return n <= 2; });
        // The first policy number counts retries after the first try. The data file fails twice
        // and moves on attempt 3, within its two retries, and the envelope moves on attempt 4.
        r = HoldStepwise(s.InWork(), to, RetryPolicy{2, 1}, [&](int err) { heard.push_back(err); });
    }
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(heard, (std::vector<int>{EIO, EIO}));
    // A file under a policy that gives up: every attempt fails and is heard.
    s.t.Write("root/proc/work/n.eml", "x");
    // The first part's errors are still in the list and would spoil the count below.
    heard.clear();
    int err = 0;
    {
        FailMoves fail(1, true);
        EXPECT_FALSE(MoveFileRetrying(s.Work() + "/n.eml", s.Root() + "/n.eml", RetryPolicy{3, 1},
                                      [&](int e) { heard.push_back(e); }, &err));
    }
    // One first try plus three retries makes four failures, the last one included.
    EXPECT_EQ(heard.size(), 4u);
    EXPECT_EQ(err, EIO);
    // File by file: a group that is not a pair stops at the first failure,
    // or (spoolback) goes through every file.
    for (bool everyFile : {false, true}) {
        SCOPED_TRACE(everyFile);
        s.t.Write("h/a.txt", "a");
        s.t.Write("h/b.txt", "b");
        platform::CreateDirs(s.t / "out");
        // Built anew in each pass, so the count restarts and a.txt, the first in the list, is the
        // file that fails.
        FailMoves fail(1);
        const PairMoveResult held =
            MoveHeld({s.t / "h/a.txt", s.t / "h/b.txt"}, {s.t / "out/a.txt", s.t / "out/b.txt"}, kOnce, everyFile);
        // The result stays a failure even when b.txt gets through in the pass that tries every
        // file.
        EXPECT_FALSE(held.ok);
        EXPECT_EQ(held.failedMove, 1);
        // Stopping at a.txt means b.txt is never tried, so the folder stays empty.
        EXPECT_EQ(ListFiles(s.t / "out", "*"), everyFile ? Files{"b.txt"} : Files{});
        platform::RemoveTree(s.t / "out");
    }
}

TEST(SpoolMoves, FileToErrorNeverReplacesAFile) {
    Spool s;
    s.t.Write("root/proc/error/m.eml", "earlier");
    // The call takes a folder, not a full target path. The name is chosen inside and returned in
    // `to`, here with .1 because m.eml is taken.
    const FileMoveResult r = FileToError(s.InWork().data, s.t / "root/proc/error", kOnce);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.to, s.t / "root/proc/error/m.eml.1");
    EXPECT_EQ(s.t.Read("root/proc/error/m.eml"), "earlier");
    EXPECT_EQ(s.t.Read("root/proc/error/m.eml.1"), "data");
}

TEST(SpoolMoves, ARewrittenPairLeavesItsFolderOnlyAfterOneFlushOfIt) {
    // The rewrites in a worker's folder leave the folder flush to the move
    // out of it: every verb that takes a pair out flushes the folder once
    // before its first move, so the pair never reaches another folder on
    // disk without its rewrites.
    struct Case {
        const char* verb;
        const char* target;  // folder below the spool root
        // One signature for verbs that take different arguments: HandBack ignores `to` because it
        // makes its own names, and Hold also needs the root.
        std::function<bool(const PairFiles& from, const PairFiles& to, const std::string& root)> move;
    } cases[] = {
        {"HandBack", "",
         [](const PairFiles& from, const PairFiles&, const std::string& root) { return HandBack(from, root).moved.ok; }},
        {"Hold", "spam",
         [](const PairFiles& from, const PairFiles& to, const std::string& root) {
             return Hold(root, from, to).moved.ok;
         }},
        {"HoldStepwise", "charset",
         [](const PairFiles& from, const PairFiles& to, const std::string&) {
             return HoldStepwise(from, to, kOnce, {}).ok;
         }},
        {"ToError", "proc/error",
         [](const PairFiles& from, const PairFiles& to, const std::string&) {
             const ErrorMoveResult r = ToError(from, to);
             return r.asPair && r.envelopeMoved && r.dataMoved;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.verb);
        Spool s;
        // An empty target stands for the spool root itself, which keeps a doubled slash out of the
        // path.
        const std::string folder = *c.target ? s.Root() + "/" + c.target : s.Root();
        platform::CreateDirs(folder);
        const PairFiles to{folder + "/m.hdr", folder + "/m.eml"};
        // Starts recording before the rewrites, so a flush made by a rewrite would also be counted
        // and break the total of one.
        FlushesAndMoves events;
        ASSERT_TRUE(platform::AtomicReplace(s.InWork().envelope, "env\r\nmailvetWt: 5\r\n", nullptr,
                                            platform::FolderFlush::kByCaller));
        ASSERT_TRUE(platform::AtomicReplace(s.InWork().data, "rewritten data", nullptr, platform::FolderFlush::kByCaller));
        ASSERT_TRUE(c.move(s.InWork(), to, s.Root()));
        // One flush and two moves are the least a pair needs; the check also guards the index
        // below.
        ASSERT_GE(events.seen.size(), 3u);
        // The hook reports the resolved folder, so the expected path is resolved too.
        EXPECT_EQ(events.seen[0], "flush " + platform::Resolve(s.Work()));
        int flushes = 0;
        for (const std::string& e : events.seen) flushes += e.starts_with("flush ") ? 1 : 0;
        EXPECT_EQ(flushes, 1);
        // With the flush in first place and nothing but moves after it, no file can have left
        // before the flush.
        for (std::size_t i = 1; i < events.seen.size(); ++i) EXPECT_TRUE(events.seen[i].starts_with("move ")) << events.seen[i];
        const std::string handed = *c.target ? folder + "/m.hdr" : folder + "/" + HandBackName("m.hdr");
        // Reads the envelope at its destination to show that the rewritten text travelled with it.
        // A missing file reads as empty and fails the comparison.
        EXPECT_EQ(platform::ReadFile(handed).value_or(""), "env\r\nmailvetWt: 5\r\n");
    }
}
