// Through the real binary: whoever may write to proc and proc/work plants
// names, links, FIFOs and folders where the filter keeps its own files, or
// swaps the data file after the claim. The filter runs as root: nothing
// outside the spool may be read, written, created, moved or deleted, the
// mail keeps flowing with its changes, and the filter stops in the usual time.
// A hold into a folder on another file system copies the pair there whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/eicar.h"
#include "support/small_disk.h"

namespace {

// The name T ties this to the .spamward files: a message that fires the test gets the action given
// there for T, a subject tag in most cases and a hold in the last test.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "T dnsbl zone.test x 5 0\r\n";
// "rsp set off T" fires T: the message gets a subject tag.
const char* const kActions = "T SUBJECT\r\n";
// Shows both kinds of trespass: found in the logs, it was read through a link; changed in its
// file, Snapshot() differs.
const char* const kSecret = "secret outside the spool";

// Stops within this many seconds, or the test fails: a worker stuck on a
// planted file kept the old filter for a minute and more.
constexpr int kUsualStopSeconds = 30;

// Every entry below `folder`: its kind, its content or link target, and a
// folder's time, which any entry made or removed in it changes.
std::map<std::string, std::string> Snapshot(const std::string& folder) {
    std::map<std::string, std::string> out;
    struct stat st;
    // lstat() does not follow links, so a link given as the folder gets no "folder" entry here.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        out[folder] = "folder " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    for (const std::string& name : platform::ListFiles(folder, "*")) {
        const std::string path = folder + "/" + name;
        // An entry that went away after the listing is left out.
        if (::lstat(path.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            // The recursive call also records the subfolder itself with its time, so an empty
            // subfolder still has an entry.
            for (auto& [p, v] : Snapshot(path)) out[p] = v;
        } else if (S_ISLNK(st.st_mode)) {
            char target[4096];
            // readlink() writes no ending zero and returns the length, so the string is built from
            // that length; a failed call (-1) gives an empty target.
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
            out[path] = "link " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0);
        } else if (S_ISREG(st.st_mode)) {
            // The permission bits are part of the text, so a changed mode shows as well. They are
            // printed in decimal: 0644 appears as 420.
            out[path] = "file " + std::to_string(st.st_mode & 07777) + " " + TempDir::Slurp(path);
        } else {
            // Never opened: reading a FIFO that has no writer would block the test itself.
            out[path] = "other";
        }
    }
    return out;
}

// Folder times set to one old value, so that a change shows.
void AgeFolders(const std::string& folder) {
    // Goes down into real folders only; a link has a kind of its own, so nothing is aged through
    // one.
    for (const std::string& name : platform::ListFiles(folder, "*"))
        if (platform::KindOf(folder + "/" + name) == platform::FileKind::kDir) AgeFolders(folder + "/" + name);
    // A folder that gains or loses an entry gets the current time, which cannot equal this old
    // value. Without it, a change right after the snapshot might fall on the same clock tick and
    // stay hidden.
    platform::SetFileMTime(folder, 1000000000);
}

// What the functions of a case work with. It refers to the installation without owning it, so it
// must not outlive the loop pass that makes both.
struct Planted {
    E2eInstall& install;
    // Lies in the test's own temporary folder but not in the spool; the test compares it before
    // and after the run.
    std::string outside;
    std::string work;
    std::string temp;  // work/TempLogs
};

// One trap and what is expected of it. The order is beforeStart, snapshot of the outside folder,
// start, whileRunning, messages, stop, check. The members with defaults come last, so a case may
// leave them out.
struct Case {
    const char* what;
    std::string mailvetCfg;
    // Empty, or the shell command that puts something in the data file's place; SwappingScanner()
    // builds the text of Virus.CFG around it.
    std::string virusCfg;
    // Runs before the snapshot, so whatever it puts into the outside folder counts as the state to
    // be kept.
    std::function<void(Planted&)> beforeStart = {};
    // Runs after start-up's sweep of work, which could otherwise clear what is planted, and before
    // the messages are dropped.
    std::function<void(Planted&)> whileRunning = {};
    // The messages dropped; each is handed back with its subject tag, but
    // for those named in toError, which go to proc/error.
    std::vector<std::string> messages = {"first", "second"};
    std::vector<std::string> toError = {};
    // Runs after the filter has stopped, so it may read logs and folders that no longer change.
    std::function<void(Planted&)> check = {};
};

// Writes a file, making its folders.
void Put(const std::string& path, const std::string& content) {
    platform::CreateDirs(platform::DirName(path));
    TempDir::WriteFile(path, content);
}

// ASSERT_EQ needs a function that returns void, and a failure leaves this helper only: the case
// runs on but is marked as failed.
void Link(const std::string& target, const std::string& at) { ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0); }

// No one opens the other end, so a plain blocking open would hang there, and the limit on the stop
// would bring that out.
void Fifo(const std::string& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); }

// A scanner that, for the message "swap", puts something else in place of
// the data file while the message is being scanned: after the claim, as
// anyone who may write to work could.
std::string SwappingScanner(const E2eInstall& install, const std::string& outside, const std::string& how) {
    // The argument is the message's scan folder: ".../swap.vir/" loses its slash, then ".vir"
    // becomes ".eml", which is the data file beside it. For other messages the script leaves at
    // once. The claimed file is kept as .kept, so that one variant can put back a new file with
    // the very same bytes.
    const std::string script = install.dir.Write("swap.sh",
        "OUTSIDE='" + outside + "'\n"
        "dir=\"${1%/}\"\n"
        "data=\"${dir%.vir}.eml\"\n"
        "case \"$data\" in */swap.eml) ;; *) exit 0 ;; esac\n"
        "mv \"$data\" \"$data.kept\"\n" + how + "\n"
        "exit 0\n");
    // The built-in scanner is off and the script exits with 0, not the virus code 1, so no virus
    // finding decides what happens to "swap"; the exchange of the file does.
    return "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nBUILTINSCANNER OFF\r\n"
           "SCANFILE1 /bin/sh " + script + " %MAILVETSCANDIR%\r\nVIRUSCODE1 1\r\nREPORT1 :\r\n";
}

}  // namespace

TEST(PlantedE2e, NothingOutsideTheSpoolIsTouchedAndTheMailFlows) {
    // Added to the settings of the cases that plant something where the temporary logs are kept.
    const std::string concatenate = "CONCATENATELOGS ON\r\nCONCATENATELOGSTHRESHOLD 1\r\n";
    std::vector<Case> cases = {
        {"a move note naming paths outside the spool", "", "",
         [](Planted& p) {
             platform::CreateDirs(p.work);
             Put(p.work + "/evil.hdr", Envelope("sender@sender.test", "alice@example.test"));
             Put(p.work + "/evil.eml", SampleMail("evil", "rsp set off T"));
             // The targets are in a folder "new" that does not exist. Were the note obeyed, that
             // folder would have to be made and the mail moved there, and the snapshot would
             // differ.
             Put(p.work + "/evil.eml.move", "hold\n" + p.outside + "/new/ld.so.preload\n" +
                                                               p.outside + "/new/evil.hdr\n");
         },
         {}, {"first", "second"}, {},
         [](Planted& p) {
             // Put back in proc as it arrived, and then filtered as any other.
             EXPECT_NE(TempDir::Slurp(p.install.tree.spool + "/xevil.eml").find("Subject: SPAM: evil"),
                       std::string::npos);
         }},
        {"a link at the temporary logs' lock file", concatenate, "",
         [](Planted& p) {
             platform::CreateDirs(p.temp);
             Link(p.outside + "/secret", p.temp + "/LockLogging.dat");
         }},
        {"a link at a waiting temporary log", concatenate, "",
         [](Planted& p) {
             platform::CreateDirs(p.temp);
             // Were this taken for a finished temporary log, the secret would be copied into the
             // filter's own log, where the check looks for it.
             Link(p.outside + "/secret", p.temp + "/SW_planted.DONE");
         },
         {}, {"first", "second"}, {},
         [](Planted& p) { EXPECT_EQ(p.install.Logs().find(kSecret), std::string::npos); }},
        {"the temporary logs' folder linked to a folder outside", concatenate, "",
         [](Planted& p) {
             platform::CreateDirs(p.work);
             Put(p.outside + "/logs/SW_other.DONE", "a log outside the spool\r\n");
             // The name must be free before the link is made, as symlink() fails on an existing
             // one.
             platform::RemoveTree(p.temp);
             Link(p.outside + "/logs", p.temp);
         },
         {}, {"first", "second"}, {},
         [](Planted& p) {
             EXPECT_EQ(p.install.Logs().find("a log outside the spool"), std::string::npos);
             // The link has to be replaced by a real folder, since KindOf() tells the two apart.
             EXPECT_EQ(platform::KindOf(p.temp), platform::FileKind::kDir);
         }},
        {"a FIFO at the next message's temporary log", concatenate, "", {},
         [](Planted& p) {
             // "first" has not been dropped yet, so the FIFOs already hold the names its logs
             // would take.
             platform::CreateDirs(p.temp);
             Fifo(p.temp + "/SW_first.LOG");
             Fifo(p.temp + "/VIR_first.LOG");
         }},
        {"a FIFO where the daily log goes", "", "",
         [](Planted& p) {
             // Takes the place of the common global.CFG, which was written before beforeStart is
             // called. The test T is kept, so that the subject tag still shows, and the log moves
             // to the path where the FIFO stands.
             p.install.WriteProductFile("global.CFG",
                                        "LOGFILE Mailvet\\daily.log\r\nLOGLEVEL DEBUG\r\nT dnsbl zone.test x 5 0\r\n");
             Fifo(p.install.product + "/daily.log");
         }},
        {"work linked to a folder outside at start-up", "", "",
         [](Planted& p) {
             // Names like those the filter leaves in work: a sweep or a recovery that went through
             // the link would remove or move some of them, and the snapshot would show it.
             for (const char* name : {"x.em$", "y.vir/inner", "X1z.hdr", "X1z.eml", "a.eml.orig", "b.hdr.tmp1",
                                      "c.eml", "c.eml.move", "TempLogs/SW_d.LOG"})
                 Put(p.outside + "/" + name, "outside");
             platform::RemoveTree(p.work);
             Link(p.outside, p.work);
         },
         {}, {"first", "second"}, {},
         [](Planted& p) { EXPECT_EQ(platform::KindOf(p.work), platform::FileKind::kDir); }},
        {"review linked to a folder outside, with AUTOREVIEW on", "AUTOREVIEW ON\r\n", "",
         [](Planted& p) {
             // A complete pair that would fire T, so if review were read through the link it would
             // be filtered and show up in the spool as xpulled.
             Put(p.outside + "/pulled.hdr", Envelope("sender@sender.test", "alice@example.test"));
             Put(p.outside + "/pulled.eml", SampleMail("pulled", "rsp set off T"));
             platform::RemoveTree(p.install.proc + "/review");
             Link(p.outside, p.install.proc + "/review");
         },
         {}, {"first", "second"}, {},
         [](Planted& p) { EXPECT_FALSE(platform::Exists(p.install.tree.spool + "/xpulled.eml")); }},
        {"the error folder linked to a folder outside", "", "",
         [](Planted& p) {
             platform::RemoveTree(p.install.proc + "/error");
             Link(p.outside, p.install.proc + "/error");
             // A FIFO as data file gives the filter something that has to go to the error folder,
             // so that the planted link there is put to the test.
             Fifo(p.install.proc + "/fifo.eml");
             Put(p.install.proc + "/fifo.hdr", Envelope("sender@sender.test", "alice@example.test"));
         },
         {}, {"first", "second"}, {},
         [](Planted& p) {
             // Both halves are listed in proc/error, and the snapshot shows that they did not get
             // there through the link.
             EXPECT_EQ(p.install.Files(p.install.proc + "/error"), (std::vector<std::string>{"fifo.eml", "fifo.hdr"}));
         }},
        {"a link at the name of the next rewrite's temp file", "", "", {},
         [](Planted& p) {
             // The cases run with THREADS 1, so the one worker uses folder 0. The subject tag
             // forces "first" to be rewritten, which needs this temp name.
             const std::string folder = spool::WorkFolderIn(p.install.proc, 0);
             platform::CreateDirs(folder);
             Link(p.outside + "/secret", folder + "/first.em$");
         }},
        {"the worker's folder linked to a folder outside, at start-up and while running", "", "",
         [](Planted& p) {
             for (const char* name : {"x.em$", "y.vir/inner", "X1z.hdr", "a.eml.orig", "c.eml", "c.hdr", "c.eml.move"})
                 Put(p.outside + "/" + name, "outside");
             platform::CreateDirs(p.work);
             Link(p.outside, spool::WorkFolderIn(p.install.proc, 0));
         },
         [](Planted& p) {
             // The same trap a second time: start-up has dealt with the first link by now, so this
             // one meets the worker between start and first message.
             const std::string folder = spool::WorkFolderIn(p.install.proc, 0);
             platform::RemoveTree(folder);
             Link(p.outside, folder);
         },
         {"first", "second"}, {},
         [](Planted& p) {
             EXPECT_EQ(platform::KindOf(spool::WorkFolderIn(p.install.proc, 0)), platform::FileKind::kDir);
         }},
    };
    // The four swaps differ in the shell command alone, so the cases are built here; the kind is
    // what must then be found in the error folder. The last one copies the same bytes into a new
    // file, so comparing content would not notice it.
    for (const auto& [how, kind] : std::vector<std::pair<std::string, platform::FileKind>>{
             {"ln -s \"$OUTSIDE/secret\" \"$data\"", platform::FileKind::kLink},
             {"mkfifo \"$data\"", platform::FileKind::kOther},
             {"mkdir \"$data\"", platform::FileKind::kDir},
             {"cp \"$data.kept\" \"$data\"", platform::FileKind::kRegular}}) {
        Case c{"", "", "", {}, {}, {"swap", "second"}, {"swap"}, {}};
        c.what = kind == platform::FileKind::kLink    ? "the data file swapped for a link after the claim"
                 : kind == platform::FileKind::kOther ? "the data file swapped for a FIFO after the claim"
                 : kind == platform::FileKind::kDir   ? "the data file swapped for a folder after the claim"
                                                      : "the data file swapped for another file after the claim";
        c.virusCfg = how;
        c.check = [kind](Planted& p) {
            // What was put in place goes to the error folder as it is: a link stays a link and a
            // FIFO a FIFO.
            EXPECT_EQ(platform::KindOf(p.install.proc + "/error/swap.eml"), kind);
            EXPECT_NE(p.install.Logs().find("is no longer the data file that was claimed"), std::string::npos);
        };
        cases.push_back(std::move(c));
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        E2eInstall install("THREADS 1\r\n" + c.mailvetCfg);
        Planted p{install, install.dir / "outside", install.proc + "/work", install.proc + "/work/TempLogs"};
        install.WriteProductFile("global.CFG", kGlobalCfg);
        install.WriteProductFile("$default$.spamward", kActions);
        if (!c.virusCfg.empty())
            install.WriteProductFile("Virus.CFG", SwappingScanner(install, p.outside, c.virusCfg));
        Put(p.outside + "/secret", kSecret);
        Put(p.outside + "/keep/kept", "kept");
        if (c.beforeStart) c.beforeStart(p);
        // Has to come after the last write to the outside folder, which would renew the times, and
        // before the snapshot that records them.
        AgeFolders(p.outside);
        const auto before = Snapshot(p.outside);
        // Two empty snapshots would be equal and the comparison at the end would prove nothing, so
        // the secret must be in the first one.
        ASSERT_TRUE(before.count(p.outside + "/secret")) << "the outside folder was not made";

        install.Start();
        // Start-up is over (its sweep of work done) once the diagnostics header is written.
        EXPECT_TRUE(E2eInstall::WaitFor([&] {
            return platform::KindOf(p.work) == platform::FileKind::kDir &&
                   platform::Exists(install.product + "/diags.txt");
        })) << install.Output();
        if (c.whileRunning) c.whileRunning(p);
        for (const std::string& name : c.messages)
            install.DropPair(name, Envelope("sender@sender.test", "alice@example.test"),
                             SampleMail(name, "rsp set off T"));
        auto settled = [&] {
            for (const std::string& name : c.messages) {
                const bool error = std::find(c.toError.begin(), c.toError.end(), name) != c.toError.end();
                // Looks for the envelope, because the .eml of a swapped message may be a link, a
                // FIFO or a folder.
                if (!platform::Exists(error ? install.proc + "/error/" + name + ".hdr"
                                            : install.tree.spool + "/x" + name + ".hdr"))
                    return false;
            }
            return install.Drained();
        };
        // Does not end the test on failure, so the filter is still stopped, the outside folder
        // still compared and the next case still run.
        EXPECT_TRUE(E2eInstall::WaitFor(settled)) << install.Output();
        EXPECT_EQ(install.Stop(kUsualStopSeconds), 0);

        for (const std::string& name : c.messages) {
            if (std::find(c.toError.begin(), c.toError.end(), name) != c.toError.end()) continue;
            // The tag needs a rewrite of the message, so it shows that mail was not just let
            // through unchanged around the trap.
            EXPECT_NE(TempDir::Slurp(install.tree.spool + "/x" + name + ".eml").find("Subject: SPAM: " + name),
                      std::string::npos)
                << name;
        }
        if (c.check) c.check(p);
        // Compared last, with the filter stopped, so its shutdown is covered too.
        EXPECT_EQ(Snapshot(p.outside), before);
    }
}

TEST(PlantedE2e, AHoldOnAnotherFileSystemArrivesWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "a second file system is a tmpfs mounted here, which needs root";
    // The spam hold folder and the virus folder on a file system of their own.
    E2eInstall install("THREADS 1\r\n");
    const std::string elsewhere = install.dir / "elsewhere";
    platform::CreateDirs(elsewhere);
    // rename() cannot move a file from one file system to another, so a hold below this mount has
    // to copy. Declared after install, the disk is destroyed before it, while the folder it is
    // mounted on still exists.
    SmallDisk disk(elsewhere, "size=16m");
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::string database = install.product + "/scanners/AVG/db";
    // The fields are name, target type, offset and hex pattern: 0 and * let the pattern match in
    // any kind of file at any place.
    install.WriteProductFile("scanners/AVG/db/local.ndb",
                             "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
    install.WriteProductFile("Virus.CFG", "LOGFILE Mailvet\\logs\\virus.log\r\nLOGLEVEL DEBUG\r\nVIRDIR " +
                                              elsewhere + "/virus\r\n");
    install.WriteProductFile("global.CFG", kGlobalCfg);
    // Here T holds the message and sets no subject tag, unlike kActions.
    install.WriteProductFile("$default$.spamward", "T HOLD " + elsewhere + "/spam\r\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("spam", envelope, SampleMail("spam", "rsp set off T"));
    install.DropPair("virus", envelope, SampleMail("virus", "hello", MakeEicar()));
    // Goes the usual way to the spool, as a comparison to the two that are held.
    install.DropPair("clean", envelope, SampleMail("clean", "hello"));
    install.Start();
    // Both halves must be regular files under their final names, so a temp copy does not count as
    // arrived.
    auto held = [&](const std::string& folder, const std::string& name) {
        return platform::IsRegularFile(elsewhere + "/" + folder + "/" + name + ".eml") &&
               platform::IsRegularFile(elsewhere + "/" + folder + "/" + name + ".hdr");
    };
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return held("spam", "spam") && held("virus", "virus") && install.Drained() &&
               platform::Exists(install.tree.spool + "/xclean.hdr");
    })) << install.Logs();
    EXPECT_EQ(install.Stop(), 0);
    // Whole, alone (no temp copy left beside them), and gone from the spool.
    EXPECT_EQ(install.Files(elsewhere + "/spam"), (std::vector<std::string>{"spam.eml", "spam.hdr"}));
    EXPECT_EQ(install.Files(elsewhere + "/virus"), (std::vector<std::string>{"virus.eml", "virus.hdr"}));
    // The subject has no tag: with one it would read "Subject: SPAM: spam", which this search does
    // not match.
    EXPECT_NE(TempDir::Slurp(elsewhere + "/spam/spam.eml").find("Subject: spam"), std::string::npos);
    EXPECT_NE(TempDir::Slurp(elsewhere + "/virus/virus.eml").find("X-Mailvet-Virus: Detected"), std::string::npos);
    // A match at 0 means that the copied envelope still begins with its first line.
    EXPECT_EQ(TempDir::Slurp(elsewhere + "/spam/spam.hdr").rfind("Written\r\n", 0), 0u);
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    EXPECT_EQ(install.WorkLeftovers(), std::vector<std::string>{});
    // The copy is the regular way across file systems, so no second attempt may appear in the
    // logs.
    EXPECT_EQ(install.Logs().find("Re-trying"), std::string::npos);
}
