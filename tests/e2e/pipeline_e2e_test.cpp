/*
 * Each case builds its own installation, drops mail pairs into it (an .hdr envelope and an .eml
 * message) or spoils its set-up, runs the filter as a process of its own, and judges it by the
 * files and text it leaves. A pair that passes turns up in the spool as "x" plus its name; banned,
 * failed and recovered mail lands in spam/bandip, proc/error and proc/review. The filter works at
 * its own pace, so the tests poll with WaitFor() and mostly stop it before they compare, when
 * files no longer move. Two tests cover starts that cannot go on and end with code 1.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <functional>
#include <set>

#include "e2e/harness.h"
#include "e2e/tool_run.h"
#include "message/mailserver.h"
#include "platform/registry.h"

namespace {

std::string Slurp(const std::string& path) { return TempDir::Slurp(path); }

}  // namespace

TEST(PipelineE2e, PairsPassThroughWithTheirWeightLine) {
    E2eInstall install;
    for (int i = 0; i < 3; ++i)
        install.DropPair("m" + std::to_string(i), Envelope("sender@sender.test", "alice@example.test,bob@other.test"),
                         Message("hello" + std::to_string(i)));
    install.Start();
    // Counts the .eml files alone; the .hdr files are read after Stop(), by which time both halves
    // have to be in place.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.eml").size() == 3; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    for (int i = 0; i < 3; ++i) {
        std::string base = install.tree.spool + "/xm" + std::to_string(i);
        // Compared whole: the envelope comes back byte for byte with one line added, so a changed
        // recipient list or line ending fails here too.
        EXPECT_EQ(Slurp(base + ".hdr"),
                  Envelope("sender@sender.test", "alice@example.test,bob@other.test") + "mailvetWt: 0\r\n");
        EXPECT_EQ(Slurp(base + ".eml"), WithAddedHeaders(Message("hello" + std::to_string(i))));
    }
    EXPECT_TRUE(install.Drained());
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    // diags.txt: the header once, the details of the first message only.
    std::string diags = Slurp(install.product + "/diags.txt");
    // rfind() with position 0 can match at the very start or nowhere, so 0 means that the file
    // begins with this text.
    EXPECT_EQ(diags.rfind("Mailvet 4.10.72 Diagnostics\r\nCompilation Platform: SmarterMail\r\n", 0), 0u) << diags;
    EXPECT_NE(diags.find("Host Name"), std::string::npos);
    // The first and the last occurrence are at the same place, so three messages did not write the
    // details three times.
    EXPECT_EQ(diags.find("Product Details"), diags.rfind("Product Details"));
    EXPECT_NE(diags.find("Tests Defined"), std::string::npos);
}

TEST(PipelineE2e, BannedIpIsHeldAndOthersPass) {
    E2eInstall install;
    install.WriteProductFile("bannedip.lst", "# banned\r\n10.0.0.0/8\r\n1.2.3.4\r\nbogus\r\n");
    install.DropPair("banned", Envelope("a@sender.test", "alice@example.test"), Message("b", "10.9.8.7"));
    install.DropPair("single", Envelope("a@sender.test", "alice@example.test"), Message("s", "1.2.3.4"));
    install.DropPair("ok", Envelope("a@sender.test", "alice@example.test"), Message("o", "1.9.9.9"));
    install.Start();
    const std::string held = install.tree.spool + "/spam/bandip";
    // Both results are awaited in one condition, since the three pairs may finish in any order.
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Files(held, "*.eml").size() == 2 && install.Files(install.tree.spool, "x*.eml").size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    // Held pairs keep their names, without the "x" of mail handed back. Comparing the full list
    // also shows that "ok" left no copy here.
    EXPECT_EQ(install.Files(held), (std::vector<std::string>{"banned.eml", "banned.hdr", "single.eml", "single.hdr"}));
    EXPECT_EQ(install.Files(install.tree.spool, "x*"), (std::vector<std::string>{"xok.eml", "xok.hdr"}));
}

TEST(PipelineE2e, DataFileWaitsForItsEnvelopeThenGoesToError) {
    // The wait runs from the data file's time: the lonely one was written
    // longer ago than the wait, the late one now, so the filter's start-up,
    // however slow, uses up none of the late one's wait.
    E2eInstall install("ENVELOPEWAIT 60\r\n");
    install.DropPair("lonely", "", Message("no envelope"));
    // Five minutes are 300 seconds against a wait of 60, so this file's time is up before the
    // filter starts.
    std::filesystem::last_write_time(install.proc + "/lonely.eml",
                                     std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5));
    install.DropPair("late", "", Message("late envelope"));
    install.DropPair("failed", "Failed\r\na@b.test\r\nc@d.test\r\n", Message("failed"));
    install.Start();
    // The mail server writes the envelope after the data file: the pair waits
    // whole in proc, and once the envelope is there it goes on as a pair.
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        // Once these two names are gone the filter has been at work in proc, so late.eml can be
        // checked as a file left waiting.
        return install.Files(install.proc, "failed.*").empty() && install.Files(install.proc, "lonely.*").empty();
    })) << install.Output();
    EXPECT_EQ(install.Files(install.proc, "*.eml"), (std::vector<std::string>{"late.eml"}));
    // This has to happen within 60 seconds of the DropPair() above, or late.eml would go the way
    // of lonely.eml.
    install.DropEnvelope("late", Envelope("a@sender.test", "alice@example.test"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Drained(); })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(install.Files(install.proc + "/error"), std::vector<std::string>{"lonely.eml"});
    EXPECT_EQ(install.Files(install.tree.spool, "xlate.*"), (std::vector<std::string>{"xlate.eml", "xlate.hdr"}));
    EXPECT_NE(install.Logs().find("no envelope arrived within 60 seconds"), std::string::npos);
    // A "Failed" envelope has its message deleted.
    EXPECT_TRUE(install.Files(install.tree.spool, "xfailed*").empty());
}

TEST(PipelineE2e, StartupRecoversCompletePairsFromWork) {
    E2eInstall install;
    const std::string work = install.proc + "/work";
    // Left in work itself by an earlier version, and in two workers' folders.
    install.DropPair("whole", Envelope("a@sender.test", "alice@example.test"), Message("w"), work);
    install.DropPair("half", "", Message("h"), work);
    install.DropPair("worker", Envelope("a@sender.test", "alice@example.test"), Message("k"),
                     spool::WorkFolderIn(install.proc, 1));
    install.DropPair("halfworker", "", Message("hw"), spool::WorkFolderIn(install.proc, 7));
    // The pairs are in place before the start because recovery belongs to start-up; mail put into
    // work later would not test it.
    install.Start();
    const std::string review = install.proc + "/review";
    // Four files are the two whole pairs; the two halves go elsewhere and are checked after the
    // stop.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(review).size() == 4; })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    // Recovered pairs keep their plain names, whichever folder they came from, so the names used
    // here must differ between the folders.
    EXPECT_EQ(install.Files(review), (std::vector<std::string>{"whole.eml", "whole.hdr", "worker.eml", "worker.hdr"}));
    // A half whose partner is nowhere goes to the error folder, with a line that says why.
    EXPECT_EQ(install.WorkFiles(), std::vector<std::string>{});
    EXPECT_EQ(install.Files(install.proc + "/error"), (std::vector<std::string>{"half.eml", "halfworker.eml"}));
}

TEST(PipelineE2e, TwoThreadsHandleFivePairs) {
    // With five pairs and two workers, one worker must take at least three, so workers have to
    // come back for more mail after their first message.
    E2eInstall install("THREADS 2\r\n");
    for (int i = 0; i < 5; ++i)
        install.DropPair("t" + std::to_string(i), Envelope("a@sender.test", "alice@example.test"), Message("t"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.eml").size() == 5; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(install.Files(install.tree.spool, "x*.hdr").size(), 5u);
    for (int i = 0; i < 5; ++i) {
        const std::string base = install.tree.spool + "/xt" + std::to_string(i);
        EXPECT_EQ(Slurp(base + ".hdr"), Envelope("a@sender.test", "alice@example.test") + "mailvetWt: 0\r\n");
        EXPECT_EQ(Slurp(base + ".eml"), WithAddedHeaders(Message("t")));
    }
    // The workers' spare files go with a clean stop.
    for (const std::string& folder : spool::WorkFoldersIn(install.proc + "/work"))
        EXPECT_TRUE(install.Files(folder, "*.spare").empty()) << folder;
}

TEST(PipelineE2e, StopDuringProcessingLosesNoFile) {
    E2eInstall install("THREADS 4\r\n");
    std::set<std::string> names;
    for (int i = 0; i < 300; ++i) {
        std::string name = "s" + std::to_string(i);
        names.insert(name);
        install.DropPair(name, Envelope("a@sender.test", "alice@example.test"), Message(name));
    }
    install.Start();
    // Waits for the first message handed back and no more, so the stop comes while many of the 300
    // pairs are likely still waiting or being worked on.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return !install.Files(install.tree.spool, "x*.eml").empty(); }));
    EXPECT_EQ(install.Stop(), 0);
    // Every pair is whole in exactly one place.
    std::map<std::string, int> seen;
    // Counts each message under its bare name, whatever the folder adds in front. For "xs12.eml"
    // and prefix "x" the length is 8 - 1 - 4 = 3 from position 1, which gives "s12". The envelope
    // is looked up with the prefix kept, since both halves carry it.
    auto collect = [&](const std::string& folder, const std::string& prefix) {
        for (const auto& n : install.Files(folder, "*.eml")) {
            std::string base = n.substr(prefix.size(), n.size() - prefix.size() - 4);
            EXPECT_TRUE(platform::Exists(folder + "/" + n.substr(0, n.size() - 4) + ".hdr")) << folder << "/" << n;
            seen[base]++;
        }
    };
    // Safe to count one folder after another because the filter has ended: while it ran, a pair
    // could move between two listings and be counted twice or not at all.
    collect(install.proc, "");
    for (const std::string& folder : spool::WorkFoldersIn(install.proc + "/work")) collect(folder, "");
    collect(install.proc + "/review", "");
    collect(install.tree.spool, "x");
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    // seen[n] makes a zero entry for a name not met, so a lost pair fails as 0 and a doubled one
    // as 2.
    for (const auto& n : names) EXPECT_EQ(seen[n], 1) << n;
}

// Every folder under a tree: a failed start makes none.
std::set<std::string> FoldersUnder(const std::string& root) {
    std::set<std::string> out;
    // is_directory() follows links, hence the second test: a link to a folder is not a folder of
    // this tree. The iterator starts below root, so root itself is not in the set.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) out.insert(e.path().string());
    return out;
}

// A start that cannot go on says what is missing and where, on standard error
// (the journal) and in diags.txt where that can be written, and ends with 1
// so that the service manager restarts it. It makes no folder of its own.
TEST(PipelineE2e, StartupFailuresNameWhatAndWhere) {
    struct Case {
        const char* name;
        // Breaks one thing in a finished installation, before the filter is run.
        std::function<void(E2eInstall&)> spoil;
        // A function and not a string, because the paths in the message are known only once the
        // case has its installation.
        std::function<std::string(E2eInstall&)> says;
        // Whether the message must also be in diags.txt. It is false in the three cases that lack
        // a usable settings file or the product folder.
        bool diags;
    } cases[] = {
        {"no settings file", [](E2eInstall& i) { platform::DeleteFile(i.tree.root + "/etc/registry.conf"); },
         [](E2eInstall& i) {
             return "Could not find execution path: no key SYSTEM\\CurrentControlSet\\Services\\Mailvetproc in "
                    "the settings file " + i.tree.root + "/etc/registry.conf (No such file or directory)";
         },
         false},
        {"a settings file of junk",
         [](E2eInstall& i) { TempDir::WriteFile(i.tree.root + "/etc/registry.conf", "junk\nImagePath x\n"); },
         [](E2eInstall& i) { return "in the settings file " + i.tree.root + "/etc/registry.conf"; }, false},
        {"a wrong MailConfigFilePath",
         [](E2eInstall& i) {
             platform::registry::SetString(kMailServerRegistryKey, kMailConfigValueName,
                                           i.tree.root + "/Service/mailConfg.xml");
         },
         [](E2eInstall& i) { return "Cannot find SmarterMail configuration file " + i.tree.root + "/Service/mailConfg.xml"; },
         true},
        {"no domainlist.xml", [](E2eInstall& i) { platform::DeleteFile(i.tree.root + "/Service/domainlist.xml"); },
         [](E2eInstall& i) {
             return "Cannot find domainlist.xml beside the SmarterMail configuration file: " + i.tree.root +
                    "/Service/domainlist.xml";
         },
         true},
        {"a typo in the spool path",
         [](E2eInstall& i) {
             std::string config = Slurp(i.tree.configPath);
             // Takes out the six characters of "/Spool" where they first occur, so the
             // configuration names a folder that does not exist. Were the text absent, find()
             // would give npos and replace() would throw, so the case cannot run unspoiled.
             config.replace(config.find("/Spool"), 6, "/Spol");
             TempDir::WriteFile(i.tree.configPath, config);
         },
         [](E2eInstall& i) {
             return "The spool folder " + i.tree.root + "/Spol named in SmarterMail configuration file " +
                    i.tree.configPath + " does not exist";
         },
         true},
        {"no product folder", [](E2eInstall& i) { std::filesystem::remove_all(i.product); },
         [](E2eInstall& i) { return "The product folder " + i.product + " does not exist"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        E2eInstall install;
        c.spoil(install);
        // Taken after spoil(), since that may itself remove a folder, and before the run, so that
        // any difference is the filter's doing.
        const auto before = FoldersUnder(install.dir.path());
        EXPECT_EQ(install.RunToExit(), 1);
        const std::string says = c.says(install);
        EXPECT_NE(install.Output().find("mailvetproc: FATAL ERROR: "), std::string::npos) << install.Output();
        EXPECT_NE(install.Output().find(says), std::string::npos) << install.Output();
        // The file is compared whole: a failed start writes this one message and an empty line,
        // and no diagnostics header.
        if (c.diags) {
            EXPECT_EQ(Slurp(install.product + "/diags.txt"), "FATAL ERROR: " + says + "\r\n\r\n");
        }
        EXPECT_EQ(FoldersUnder(install.dir.path()), before);
    }
}

// A product folder that cannot be written (immutable, which holds for root
// too) stops the start before any mail is taken.
TEST(PipelineE2e, StartupFailsWhenTheProductFolderCannotBeWritten) {
    E2eInstall install;
    install.DropPair("m1", Envelope("sender@sender.test", "alice@example.test"), Message("m1"));
    ToolRun lock = RunTool("/usr/bin/chattr", {"+i", install.product}, std::nullopt, install.dir.path());
    if (lock.exitCode != 0) GTEST_SKIP() << "chattr +i does not work on this file system";
    const int rc = install.RunToExit();
    // The flag comes off before the first check, because an immutable folder could not be emptied
    // or removed afterwards. That is why the exit code is kept in rc and checked later.
    RunTool("/usr/bin/chattr", {"-i", install.product}, std::nullopt, install.dir.path());
    EXPECT_EQ(rc, 1);
    EXPECT_NE(install.Output().find("mailvetproc: FATAL ERROR: Cannot write " + install.product + "/diags.txt: "),
              std::string::npos)
        << install.Output();
    // The data file is still under its own name in proc, so the start ended without claiming it.
    EXPECT_TRUE(platform::Exists(install.proc + "/m1.eml"));
}
