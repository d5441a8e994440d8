// Start-up recovery: whatever instant a run was killed at, every pair ends
// whole in one place, as it arrived, and temp files are swept.
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "message/context.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/spool_binding.h"
#include "message/worker.h"
#include "platform/fs.h"
#include "support/temp_dir.h"

namespace {

using Names = std::vector<std::string>;

// Each test lays out a spool in a temp folder as a killed run would have left it, calls Recover,
// and compares the folder listings and file contents with what must be there. The public members
// let the arranging lambdas in the case tables reach the folders.
class PairJournalTest : public ::testing::Test {
public:
    void SetUp() override {
        ResetContext();
        f = SpoolFoldersOf(dir / "spool");
        // proc, work, review and error exist from the start. Hold folders such as spam are created
        // by the tests that need them, because recovery is also tested without them.
        for (const std::string* folder : {&f.proc, &f.work, &f.review, &f.error}) platform::CreateDirs(*folder);
        w = f.work;
        LogSettings().spamLogPath.Set(dir / "spam.log");
        // Move notes name the spool's folders by kind, against this spool.
        MailServer().SpoolDirectory.Set(f.root);
        // This flag, the spool directory and the log path are process-wide settings, so TearDown
        // puts them back for the tests that follow.
        Dispatch().ServiceRunning = 1;
    }
    void TearDown() override {
        MailServer().SpoolDirectory.Set("");
        LogSettings().spamLogPath.Set("");
        Dispatch().ServiceRunning = 0;
    }
    // Gives back the full path, which lets Claimed build a pair directly from two calls.
    std::string Put(const std::string& folder, const std::string& name, const std::string& content) const {
        std::string path = folder + "/" + name;
        TempDir::WriteFile(path, content);
        return path;
    }
    // A pair as the dispatch loop leaves it in work: both files with their originals.
    void Claimed(const std::string& stem, const std::string& data = "original data",
                 const std::string& envelope = "original envelope") const {
        // The envelope comes first and the data file second, here and in the pairs handed to
        // WriteMoveNote and WriteDeleteNote. Swapping them would exchange the two files' roles.
        platform::PairFiles pair{Put(w, stem + ".hdr", envelope), Put(w, stem + ".eml", data)};
        // The originals lie beside the pair with .orig added to the name. They let recovery
        // restore the default texts after a test has rewritten or deleted a file.
        ASSERT_TRUE(KeepOriginals(pair, OriginalsOf(pair)));
    }
    // Folders are listed along with files, so callers that want files alone filter with IsDir.
    // TempLogs is left out because it stays in work after a recovery.
    Names Files(const std::string& folder) const {
        Names out;
        for (const auto& n : platform::ListFiles(folder, "*"))
            if (n != "TempLogs") out.push_back(n);
        return out;
    }
    std::string Log() const { return TempDir::Slurp(dir / "spam.log"); }
    // The note of a hold of the pair `stem` of work to `folder` outside the spool.
    std::string ElsewhereNote(const std::string& folder, const std::string& stem) const {
        // The identity is the pair of device and file number, which stays with a file that is
        // renamed within one file system. It has to be taken while both files are still in work.
        const auto data = platform::RegularFileIdentity(f.work + "/" + stem + ".eml");
        const auto envelope = platform::RegularFileIdentity(f.work + "/" + stem + ".hdr");
        // An empty text means that a half is missing or is no regular file; the callers then fail
        // their comparison or assertion.
        if (!data || !envelope) return "";
        // The lines are: the verb, the kind, the folder, the data file's name, the envelope's
        // name, then the identity of the data file and that of the envelope. A note for a folder
        // inside the spool ends after the names.
        return "hold\nelsewhere\n" + folder + "\n" + stem + ".eml\n" + stem + ".hdr\n" + std::to_string(data->device) +
               " " + std::to_string(data->file) + "\n" + std::to_string(envelope->device) + " " +
               std::to_string(envelope->file) + "\n";
    }
    // Two steps, in this order. RecoverSpool first settles half-done moves, notes and leftovers;
    // after that, pairs that lie whole in a work folder go to review. The other way round, a pair
    // with a pending note could be moved away before the note was looked at.
    void Recover() const {
        RecoverSpool(f);
        for (const std::string& folder : spool::WorkFoldersIn(f.work)) MoveWholePairs(folder, f.review, true);
    }

    TempDir dir;
    SpoolFolders f;
    // Where the pairs are claimed to: work itself (as earlier versions did) or a worker's folder in it.
    std::string w;
};

// Each case builds the state of one instant and names the files that may be left in each folder.
// The listings are exact, so a leftover original, note or duplicate fails the case as surely as a
// lost file.
TEST_F(PairJournalTest, EveryInterruptedStepEndsWithThePairWholeInOnePlace) {
    struct Case {
        const char* name;
        std::function<void(PairJournalTest&)> arrange;
        // Expected file names after recovery; hold stands for the spam folder in the spool root.
        Names root, proc, review, error, hold;
    };
    const Case cases[] = {
        {"killed between the claim's two moves: the pair is back in proc",
         [](PairJournalTest& t) {
             // The claim is rebuilt backwards: both files are claimed and the data file is then
             // put back in proc. With one half still there, recovery returns the other half
             // instead of going on with the claim.
             t.Claimed("a");
             platform::MoveFile(t.w + "/a.eml", t.f.proc + "/a.eml");
         },
         {}, {"a.eml", "a.hdr"}, {}, {}, {}},
        {"killed after rewrites: the originals go to review",
         [](PairJournalTest& t) {
             // Both files are whole but changed. The content check at the end of the loop demands
             // the original texts, so the names in review alone are not enough.
             t.Claimed("b");
             platform::AtomicReplace(t.w + "/b.eml", "rewritten data");
             platform::AtomicReplace(t.w + "/b.hdr", "rewritten envelope\r\nmailvetWt: 5\r\n");
         },
         {}, {}, {"b.eml", "b.hdr"}, {}, {}},
        {"killed between the hand-back's two moves: the envelope follows its data",
         [](PairJournalTest& t) {
             // No note is written for a hand-back. The data file in the root under its new name,
             // xc.eml, is what tells recovery to bring c.hdr there as xc.hdr.
             t.Claimed("c");
             platform::MoveFile(t.w + "/c.eml", t.f.root + "/xc.eml");
         },
         {"xc.eml", "xc.hdr"}, {}, {}, {}, {}},
        {"killed between a hold's two moves: the hold is finished",
         [](PairJournalTest& t) {
             t.Claimed("d");
             const std::string hold = t.f.root + "/spam";
             platform::CreateDirs(hold);
             // The note is written before the first move. From then on recovery can tell a hold
             // that was under way from a data file that was lost.
             WriteMoveNote({t.w + "/d.hdr", t.w + "/d.eml"}, {hold + "/d.hdr", hold + "/d.eml"});
             platform::MoveFile(t.w + "/d.eml", hold + "/d.eml");
         },
         {}, {}, {}, {}, {"d.eml", "d.hdr"}},
        {"killed between a deletion's two steps: the deletion is finished",
         [](PairJournalTest& t) {
             // A missing data file would otherwise be restored from its original, as in case "i"
             // below. The delete note makes the difference: envelope and originals have to go as
             // well.
             t.Claimed("e");
             WriteDeleteNote({t.w + "/e.hdr", t.w + "/e.eml"});
             platform::DeleteFile(t.w + "/e.eml");
         },
         {}, {}, {}, {}, {}},
        {"killed between the review move's two moves: the data follows its envelope",
         [](PairJournalTest& t) {
             // Here the envelope moves first, unlike in a hold, where the data file does. No
             // originals are left at this point, so the data file itself has to follow.
             t.Put(t.f.review, "g.hdr", "original envelope");
             t.Put(t.w, "g.eml", "original data");
         },
         {}, {}, {"g.eml", "g.hdr"}, {}, {}},
        {"a spare file of a stopped run is removed",
         [](PairJournalTest& t) { t.Put(t.w, "0123456789abcdef.spare", "an old message"); },
         {}, {}, {}, {}, {}},
        {"a half whose partner is gone goes to the error folder",
         [](PairJournalTest& t) { t.Put(t.w, "h.eml", "original data"); },
         {}, {}, {}, {"h.eml"}, {}},
        {"a data file rewritten away mid-run comes back from its original",
         [](PairJournalTest& t) {
             // There is no note and no data file, so only the original can supply the text, and
             // the pair goes to review.
             t.Claimed("i");
             platform::DeleteFile(t.w + "/i.eml");
         },
         {}, {}, {"i.eml", "i.hdr"}, {}, {}},
        {"an envelope that went to the error folder takes its data with it",
         [](PairJournalTest& t) {
             // Of a pair split this way, the half in the error folder decides, and the data file
             // joins it there.
             t.Claimed("j");
             platform::MoveFile(t.w + "/j.hdr", t.f.error + "/j.hdr");
         },
         {}, {}, {}, {"j.eml", "j.hdr"}, {}},
    };
    // Every case runs for pairs claimed to work itself and to two worker folders in it. Work has
    // to come first: its listing is expected to be empty, and the worker folders, once created,
    // stay for the rounds that follow.
    for (const std::string& claimFolder : {f.work, spool::WorkFolderIn(f.proc, 0), spool::WorkFolderIn(f.proc, 14)})
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SCOPED_TRACE(claimFolder);
        w = claimFolder;
        platform::CreateDirs(w);
        // SetUp runs only once for the whole table, so each case clears the folders itself.
        // Directories are kept, except spam, which a hold case creates and which would show in the
        // next case's listing.
        for (const std::string* folder : {&f.root, &f.proc, &f.work, &w, &f.review, &f.error})
            for (const auto& n : platform::ListFiles(*folder, "*"))
                if (!platform::IsDir(*folder + "/" + n) || n == "spam") platform::RemoveTree(*folder + "/" + n);
        c.arrange(*this);
        Recover();
        Names root;
        // The root also holds proc and perhaps spam, so only plain files are compared with the
        // expected names.
        for (const auto& n : Files(f.root))
            if (!platform::IsDir(f.root + "/" + n)) root.push_back(n);
        EXPECT_EQ(root, c.root);
        Names proc;
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) proc.push_back(n);
        EXPECT_EQ(proc, c.proc);
        // No original, note, spare or scan leftover may remain beside the pair either.
        EXPECT_EQ(Files(w), Names{});
        // When the pair was claimed to a worker folder, these folders are all that work itself may
        // contain.
        for (const auto& n : Files(f.work)) EXPECT_TRUE(spool::IsWorkerFolderName(n)) << n;
        EXPECT_EQ(Files(f.review), c.review);
        EXPECT_EQ(Files(f.error), c.error);
        // In cases without a hold the spam folder does not exist, and listing it has to give an
        // empty result.
        EXPECT_EQ(Files(f.root + "/spam"), c.hold);
        // Whatever is kept is the message as it arrived.
        for (const std::string& folder : {f.review, f.proc, f.error, f.root + "/spam"}) {
            for (const auto& n : Files(folder)) {
                if (platform::IsDir(folder + "/" + n)) continue;
                // The extension tells which text is due. Rewritten contents, such as those of case
                // "b", would be found here.
                EXPECT_EQ(TempDir::Slurp(folder + "/" + n),
                          n.find(".eml") != std::string::npos ? "original data" : "original envelope")
                    << n;
            }
        }
    }
}

// One run leaves every kind of leftover at once: half-written rewrites, a scan folder, generated
// mails and a temp log. Only the pair m is a message that arrived, so it alone goes to review.
TEST_F(PairJournalTest, LeftoversOfAnInterruptedRunAreSweptAndLinksNeverFollowed) {
    const std::string outside = dir.Write("outside/keep", "keep");
    Claimed("m");
    Put(f.work, "m.em$", "half a rewrite");
    Put(f.work, "m.hdr.tmp3.abcdef", "half an envelope");
    dir.Write("spool/proc/work/m.vir/1.txt", "part");
    // The link has the form of a scan folder's name. Clearing it must remove the link and not the
    // contents of the folder it leads to, which the check on outside/keep confirms.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (f.work + "/n.vir").c_str()), 0);
    // A notification half written: body, envelope and data.
    Put(f.work, "X1m.eml", "body");
    // No part of X1m has reached the spool root, so the mail was never sent and all three files
    // are removed.
    Put(f.work, "X1m.hdr", "Written\r\n");
    Put(f.work, "X1m.xxx", "data");
    // A notification whose data file reached the spool root.
    Put(f.root, "X2m.eml", "sent data");
    // The data file of X2m is already in the root, so the mail is completed by sending its
    // envelope after it.
    Put(f.work, "X2m.hdr", "Written\r\n");
    dir.Write("spool/proc/work/TempLogs/SW_m.LOG", "lines\r\n");
    Recover();
    EXPECT_EQ(Files(f.work), Names{});
    EXPECT_EQ(Files(f.review), (Names{"m.eml", "m.hdr"}));
    // Files lists folders too, which is why proc appears among the names.
    EXPECT_EQ(Files(f.root), (Names{"X2m.eml", "X2m.hdr", "proc"}));
    // The worker's temp log is kept but renamed from .LOG to .DONE. Files would have hidden the
    // folder, so it is listed directly.
    EXPECT_EQ(platform::ListFiles(f.work + "/TempLogs", "*"), Names{"SW_m.DONE"});
    EXPECT_EQ(dir.Read("outside/keep"), "keep");
    // Each kind of leftover has its own log line, so a sweep that skipped one kind is noticed
    // here.
    const std::string log = Log();
    for (const char* line : {"scan folder of an interrupted run", "rewrite of an interrupted run",
                             "temp file of an interrupted rewrite", "part of an unsent generated mail",
                             "finishing a generated mail", "put back as it arrived"})
        EXPECT_NE(log.find(line), std::string::npos) << line;
}

// Pairs lie in work itself and in two worker folders, each in another state, and a single recovery
// has to deal with all of them.
TEST_F(PairJournalTest, WorkAndEveryWorkersFolderAreRecoveredAndALinkedFolderIsNotWalked) {
    const std::string outside = dir.Write("outside/o.eml", "outside data");
    dir.Write("outside/o.hdr", "outside envelope");
    // A pair an earlier version left in work, rewritten before the kill.
    Claimed("old");
    platform::AtomicReplace(f.work + "/old.eml", "rewritten data");
    // Pairs of two workers: one rewritten, one between a hold's two moves,
    // with a scan folder and what the engine was unpacking.
    w = spool::WorkFolderIn(f.proc, 0);
    // Index 0 is the folder w1, as the paths written out below show.
    platform::CreateDirs(w);
    Claimed("one");
    platform::AtomicReplace(w + "/one.hdr", "rewritten envelope\r\nmailvetWt: 5\r\n");
    dir.Write("spool/proc/work/w1/one.vir/1.txt", "part");
    // What lies in EngineTemp is removed, but the empty folder itself may stay, which the listing
    // check near the end allows for.
    dir.Write("spool/proc/work/w1/EngineTemp/clamav-tmp", "unpacked");
    w = spool::WorkFolderIn(f.proc, 2);
    platform::CreateDirs(w);
    Claimed("two");
    const std::string hold = f.root + "/spam";
    platform::CreateDirs(hold);
    ASSERT_TRUE(WriteMoveNote({w + "/two.hdr", w + "/two.eml"}, {hold + "/two.hdr", hold + "/two.eml"}));
    // The hold is left between its two moves: the data file is in spam, the envelope still in the
    // worker folder with the note.
    ASSERT_TRUE(platform::MoveFile(w + "/two.eml", hold + "/two.eml"));
    // A link in a worker folder's place leads outside: never walked.
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (f.work + "/w9").c_str()), 0);
    Recover();
    // Both pairs come back with their original texts into the one review folder. The pair o behind
    // the link is not among them.
    EXPECT_EQ(Files(f.review), (Names{"old.eml", "old.hdr", "one.eml", "one.hdr"}));
    for (const std::string& n : Files(f.review))
        EXPECT_EQ(TempDir::Slurp(f.review + "/" + n),
                  n.find(".eml") != std::string::npos ? "original data" : "original envelope")
            << n;
    EXPECT_EQ(Files(hold), (Names{"two.eml", "two.hdr"}));
    for (const std::string& folder : {f.work, spool::WorkFolderIn(f.proc, 0), spool::WorkFolderIn(f.proc, 2)})
        for (const std::string& n : Files(folder))
            EXPECT_TRUE(spool::IsWorkerFolderName(n) || (n == "EngineTemp" && Files(folder + "/" + n).empty()))
                << folder << "/" << n;
    EXPECT_EQ(dir.Read("outside/o.eml"), "outside data");
    EXPECT_EQ(dir.Read("outside/o.hdr"), "outside envelope");
    EXPECT_TRUE(Files(f.error).empty());
}

// In each case both halves are in work with a rewritten data file, and only the note is unusable.
// The pair must then start over from proc with its original texts, whereas without any note it
// would go to review.
TEST_F(PairJournalTest, AMoveNoteNamesNoPathAndAnyOtherNotePutsThePairBackInProc) {
    // Work is open to other local accounts: whatever they write into a note,
    // recovery moves nothing outside the spool and creates nothing there.
    const std::string outside = dir / "outside";
    dir.Write("outside/keep", "keep");
    // A well-formed note for the spam folder. The empty third line is the place of a subfolder,
    // and the last two lines are the data file's name and the envelope's.
    const std::string goodNote = "hold\nspam\n\np.eml\np.hdr\n";
    // Kept outside the spool and reached only through a link. The text would be accepted in a real
    // note, so it is the link that must be refused.
    dir.Write("note-elsewhere", goodNote);
    struct Case {
        const char* what;
        // Writes or links the note at the path it is given, after the pair has been claimed and
        // rewritten.
        std::function<void(PairJournalTest&, const std::string& note)> plant;
    } cases[] = {
        {"paths, as notes once held them",
         [&](PairJournalTest&, const std::string& note) {
             TempDir::WriteFile(note, "hold\n" + outside + "/evil.eml\n" + outside + "/sub/evil.hdr\n");
         }},
        {"a folder that climbs out",
         [](PairJournalTest&, const std::string& note) {
             TempDir::WriteFile(note, "hold\nspam\n../../../outside\np.eml\np.hdr\n");
         }},
        {"a name that climbs out",
         [](PairJournalTest&, const std::string& note) {
             TempDir::WriteFile(note, "hold\nspam\n\n../../../outside/p.eml\np.hdr\n");
         }},
        {"a kind the filter does not know",
         [](PairJournalTest&, const std::string& note) { TempDir::WriteFile(note, "hold\netc\n\np.eml\np.hdr\n"); }},
        {"a hold elsewhere", [](PairJournalTest&, const std::string& note) { TempDir::WriteFile(note, "hold\nelsewhere\n"); }},
        {"a note that is a link",
         [&](PairJournalTest&, const std::string& note) {
             ASSERT_EQ(::symlink((dir / "note-elsewhere").c_str(), note.c_str()), 0);
         }},
        {"a hold folder that is a link",
         [&](PairJournalTest& t, const std::string& note) {
             // The note is correct here, but spam leads outside. Following it would put the pair
             // into that folder, which must still hold nothing but keep.
             ASSERT_EQ(::symlink(outside.c_str(), (t.f.root + "/spam").c_str()), 0);
             TempDir::WriteFile(note, goodNote);
         }},
        {"a hold folder that is not there",
         [](PairJournalTest&, const std::string& note) {
             // Recovery does not create the folders a note names; the last check of the loop looks
             // for spam/new.
             TempDir::WriteFile(note, "hold\nspam\nnew/deep\np.eml\np.hdr\n");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The listing of proc includes its standard folders, which have to survive, so only other
        // names are removed.
        for (const std::string* folder : {&f.proc, &f.work, &f.error})
            for (const auto& n : Files(*folder))
                if (n != "work" && n != "review" && n != "error") platform::RemoveTree(*folder + "/" + n);
        // May be a folder or the link of an earlier case; only what stands at this path is to go.
        platform::RemoveTree(f.root + "/spam");
        Claimed("p");
        // Makes the restored text distinguishable: "original data" in proc can only come from the
        // original.
        platform::AtomicReplace(f.work + "/p.eml", "rewritten data");
        c.plant(*this, f.work + "/p.eml.move");
        Recover();
        Names proc;
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) proc.push_back(n);
        EXPECT_EQ(proc, (Names{"p.eml", "p.hdr"}));
        EXPECT_EQ(TempDir::Slurp(f.proc + "/p.eml"), "original data");
        EXPECT_EQ(TempDir::Slurp(f.proc + "/p.hdr"), "original envelope");
        EXPECT_EQ(Files(f.work), Names{});
        EXPECT_EQ(Files(f.error), Names{});
        EXPECT_EQ(platform::ListFiles(outside, "*"), Names{"keep"});
        EXPECT_EQ(dir.Read("outside/keep"), "keep");
        EXPECT_FALSE(platform::Exists(f.root + "/spam/new"));
    }
    // The file behind the linked note must be neither changed nor removed when the note is cleared
    // away.
    EXPECT_EQ(dir.Read("note-elsewhere"), goodNote);
    EXPECT_NE(Log().find("put back in " + f.proc + " as it arrived"), std::string::npos) << Log();
}

// Checks both sides of the note: the exact text written before a hold, and that recovery finishes
// the hold from it. The spam, error and confirm folders are named by kind with an optional
// subfolder; a folder elsewhere is given by its path with the files' identities.
TEST_F(PairJournalTest, HoldNotesNameTheSpoolsFoldersByKind) {
    // What the filter writes before a hold, and what recovery makes of it.
    const std::string spam = f.root + "/spam";
    struct Case {
        const char* what;
        std::string target;   // the held data file; its envelope beside it
        std::string note;     // the note's text
        bool finished;        // recovery finishes the hold (else: back in proc)
    } cases[] = {
        {"the spam folder", spam + "/q.eml", "hold\nspam\n\nq.eml\nq.hdr\n", true},
        {"a folder below it", spam + "/hold1/IP.1.q.eml", "hold\nspam\nhold1\nIP.1.q.eml\nIP.1.q.hdr\n", true},
        {"the error folder's hold folder", f.error + "/hold2/q.eml", "hold\nerror\nhold2\nq.eml\nq.hdr\n", true},
        {"the confirm folder", f.root + "/confirm/Dq.xxx", "hold\nconfirm\n\nDq.xxx\nq.hdr\n", true},
        // Also the folder, the names and which files move: what recovery
        // needs to prove the half already there is the filter's own.
        {"a folder outside the spool", dir / "virus/q.eml", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(f.proc + "/q.eml");
        platform::RemoveTree(f.proc + "/q.hdr");
        Claimed("q");
        const std::string folder = platform::DirName(c.target);
        ASSERT_TRUE(platform::CreateDirs(folder));
        // The envelope's name is the data file's with its four-character extension replaced, so
        // IP.1.q.eml gives IP.1.q.hdr. The confirm case is the exception: the data file becomes
        // Dq.xxx while the envelope stays q.hdr.
        const std::string envelope =
            folder + "/" + (c.target.find("Dq.xxx") != std::string::npos ? "q.hdr" : platform::BaseName(c.target).substr(0, platform::BaseName(c.target).size() - 4) + ".hdr");
        ASSERT_TRUE(WriteMoveNote({f.work + "/q.hdr", f.work + "/q.eml"}, {envelope, c.target}));
        // An empty text in the table stands for the hold outside the spool. Its note holds device
        // and file numbers, which are not known beforehand, so it is built here while both files
        // are still in work.
        EXPECT_EQ(TempDir::Slurp(f.work + "/q.eml.move"), c.note.empty() ? ElsewhereNote(folder, "q") : c.note);
        // Killed after the data file's move.
        ASSERT_TRUE(platform::MoveFile(f.work + "/q.eml", c.target));
        Recover();
        EXPECT_EQ(Files(f.work), Names{});
        if (c.finished) {
            EXPECT_EQ(TempDir::Slurp(c.target), "original data");
            EXPECT_EQ(TempDir::Slurp(envelope), "original envelope");
        } else {
            EXPECT_EQ(TempDir::Slurp(f.proc + "/q.eml"), "original data");
            EXPECT_EQ(TempDir::Slurp(f.proc + "/q.hdr"), "original envelope");
        }
        // Empties the target again, so a file found there in the next case has been put there by
        // that case.
        platform::RemoveTree(folder);
    }
}

// A finished hold keeps the rewritten texts, "held data" and "held envelope", while a pair put
// back in proc has its original ones. The contents thus show which way recovery went, and the
// listings that the pair is in one place only.
TEST_F(PairJournalTest, AHoldOutsideTheSpoolKilledAtAnyStepEndsWholeInOnePlace) {
    // The hold folder lies outside the spool (the install folder's virus
    // folder): the held pair is rewritten, noted, then moved data file first.
    const std::string held = dir / "virus";
    struct Case {
        const char* when;
        // Carries out the steps that were done before the kill; the note has already been written.
        std::function<void(PairJournalTest&, const std::string& held)> kill;
        bool inHold;  // else back in proc as it arrived
    } cases[] = {
        {"before the first move", [](PairJournalTest&, const std::string&) {}, false},
        {"between the two moves",
         [](PairJournalTest& t, const std::string& held) {
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.eml", held + "/v.eml"));
         },
         true},
        {"after both moves, the note and the originals still there",
         [](PairJournalTest& t, const std::string& held) {
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.eml", held + "/v.eml"));
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.hdr", held + "/v.hdr"));
         },
         true},
        {"after both moves, while the originals were dropped",
         [](PairJournalTest& t, const std::string& held) {
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.eml", held + "/v.eml"));
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.hdr", held + "/v.hdr"));
             // One original is gone and the other still there. The remaining one must be cleared
             // away and not taken for a message to restore.
             ASSERT_TRUE(platform::DeleteFile(t.f.work + "/v.hdr.orig"));
         },
         true},
        {"after both moves, under a note that names no folder",
         [](PairJournalTest& t, const std::string& held) {
             // The same short note sends a pair that is still in work back to proc, as tested
             // above. Here both files have left work, so the hold counts as done and the originals
             // must not bring the message back a second time.
             TempDir::WriteFile(t.f.work + "/v.eml.move", "hold\nelsewhere\n");
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.eml", held + "/v.eml"));
             ASSERT_TRUE(platform::MoveFile(t.f.work + "/v.hdr", held + "/v.hdr"));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.when);
        platform::RemoveTree(held);
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) platform::DeleteFile(f.proc + "/" + n);
        ASSERT_TRUE(platform::CreateDirs(held));
        Claimed("v");
        // The note comes after these rewrites, because it records the identity of the files as
        // they stand at that moment.
        platform::AtomicReplace(f.work + "/v.eml", "held data");
        platform::AtomicReplace(f.work + "/v.hdr", "held envelope");
        ASSERT_TRUE(WriteMoveNote({f.work + "/v.hdr", f.work + "/v.eml"}, {held + "/v.hdr", held + "/v.eml"}));
        c.kill(*this, held);
        Recover();
        Names proc;
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) proc.push_back(n);
        EXPECT_EQ(Files(f.work), Names{});
        EXPECT_EQ(Files(f.review), Names{});
        // Empty listings of work, review and error rule out a second copy beside the one in the
        // hold folder or proc.
        EXPECT_EQ(Files(f.error), Names{});
        if (c.inHold) {
            EXPECT_EQ(proc, Names{});
            EXPECT_EQ(Files(held), (Names{"v.eml", "v.hdr"}));
            EXPECT_EQ(TempDir::Slurp(held + "/v.eml"), "held data");
            EXPECT_EQ(TempDir::Slurp(held + "/v.hdr"), "held envelope");
        } else {
            EXPECT_EQ(proc, (Names{"v.eml", "v.hdr"}));
            EXPECT_EQ(TempDir::Slurp(f.proc + "/v.eml"), "original data");
            EXPECT_EQ(TempDir::Slurp(f.proc + "/v.hdr"), "original envelope");
            EXPECT_EQ(Files(held), Names{});
        }
    }
    // Two messages for two situations: a hold that recovery completes with the second move, and
    // one whose moves had both been made.
    EXPECT_NE(Log().find("finishing a hold"), std::string::npos) << Log();
    EXPECT_NE(Log().find("its hold is finished"), std::string::npos) << Log();
}

// For a folder outside the spool, the note's word is not enough. The data file found there has to
// be the one that was to move, and the envelope in work has to be the one noted; otherwise the
// pair is restored to proc and the folder stays as it was.
TEST_F(PairJournalTest, ANoteOfAHoldOutsideTheSpoolMovesNothingThereThatTheFolderDoesNotProve) {
    // Another account writes a note naming its own folder, which holds files
    // of the pair's names; the envelope is still in work and the data file
    // gone (here: rewritten away mid-run).
    const std::string planted = dir / "planted";
    struct Case {
        const char* what;
        // Gets the correct note and returns the text to write, after placing its file in the
        // folder. An empty text means the case cannot be set up.
        std::function<std::string(PairJournalTest&, const std::string& note)> plant;  // the note's text
    } cases[] = {
        {"a data file that is not the one that was to move",
         [&](PairJournalTest&, const std::string& note) {
             // The name fits but the identity does not: the note still carries that of the file
             // deleted from work.
             TempDir::WriteFile(planted + "/w.eml", "planted data");
             return note;
         }},
        {"a link to the filter's own file",
         [&](PairJournalTest& t, const std::string& note) {
             // The link leads to a file the filter itself owns. It is a link and not the moved
             // file, so it proves nothing.
             EXPECT_EQ(::symlink((t.f.work + "/w.eml.orig").c_str(), (planted + "/w.eml").c_str()), 0);
             return note;
         }},
        {"the identity of the planted file, the envelope not the one that was to move",
         [&](PairJournalTest&, const std::string& note) {
             TempDir::WriteFile(planted + "/w.eml", "planted data");
             const auto id = platform::RegularFileIdentity(planted + "/w.eml");
             // Finds the start of the first identity line: the search goes from ".hdr" to the end
             // of the envelope's line and one further. The five lines before it are kept and both
             // identities replaced.
             const std::size_t line = note.find('\n', note.find(".hdr\n")) + 1;
             // The data file's identity now fits the planted file. The envelope's "1 1" is what
             // does not fit the envelope in work.
             return note.substr(0, line) + std::to_string(id->device) + " " + std::to_string(id->file) + "\n" +
                    "1 1\n";
         }},
        {"another account's file with the identities the note claims",
         [&](PairJournalTest& t, const std::string& note) {
             TempDir::WriteFile(planted + "/w.eml", "planted data");
             // Only a privileged test run can give a file away.
             if (::chown((planted + "/w.eml").c_str(), 65534, 65534) != 0) return std::string();
             // Both identities are made to fit, so the file's owner is the only thing left that
             // tells it from the filter's own.
             const auto id = platform::RegularFileIdentity(planted + "/w.eml");
             const auto envelope = platform::RegularFileIdentity(t.f.work + "/w.hdr");
             const std::size_t line = note.find('\n', note.find(".hdr\n")) + 1;
             return note.substr(0, line) + std::to_string(id->device) + " " + std::to_string(id->file) + "\n" +
                    std::to_string(envelope->device) + " " + std::to_string(envelope->file) + "\n";
         }},
        {"identities that are no numbers",
         [&](PairJournalTest&, const std::string& note) {
             TempDir::WriteFile(planted + "/w.eml", "planted data");
             // The 5 is the length of ".hdr\n", so the text is cut right after the envelope's name
             // and goes on with identities that cannot be read as numbers.
             return note.substr(0, note.find(".hdr\n") + 5) + "a b\nc d\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(planted);
        // A case may have been left by the continue below with its pair still in work, so this
        // folder is cleared as well.
        for (const auto& n : Files(f.work)) platform::RemoveTree(f.work + "/" + n);
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) platform::DeleteFile(f.proc + "/" + n);
        ASSERT_TRUE(platform::CreateDirs(planted));
        Claimed("w");
        // Built before the data file is deleted, since afterwards its identity could no longer be
        // read and the note would be empty.
        const std::string note = ElsewhereNote(planted, "w");
        ASSERT_FALSE(note.empty());
        ASSERT_TRUE(platform::DeleteFile(f.work + "/w.eml"));
        const std::string text = c.plant(*this, note);
        if (text.empty()) continue;
        TempDir::WriteFile(f.work + "/w.eml.move", text);
        // Taken after planting, so the comparison covers exactly what recovery does to the folder.
        const Names before = Files(planted);
        Recover();
        EXPECT_EQ(Files(planted), before);
        // Finishing the hold would have brought the envelope here, beside the planted file.
        EXPECT_FALSE(platform::Exists(planted + "/w.hdr"));
        // The link case plants no text of its own, so the contents are compared only for a regular
        // file.
        if (platform::IsRegularFile(planted + "/w.eml")) {
            EXPECT_EQ(TempDir::Slurp(planted + "/w.eml"), "planted data");
        }
        Names proc;
        for (const auto& n : Files(f.proc))
            if (!platform::IsDir(f.proc + "/" + n)) proc.push_back(n);
        EXPECT_EQ(proc, (Names{"w.eml", "w.hdr"}));
        // The data file had been deleted from work, so this text comes from its original and not
        // from the planted file.
        EXPECT_EQ(TempDir::Slurp(f.proc + "/w.eml"), "original data");
        EXPECT_EQ(TempDir::Slurp(f.proc + "/w.hdr"), "original envelope");
        EXPECT_EQ(Files(f.work), Names{});
        EXPECT_EQ(Files(f.error), Names{});
    }
}

}  // namespace
