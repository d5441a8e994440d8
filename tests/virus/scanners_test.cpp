// The scanner runs: the built-in step (a fake engine, or libclamav with a
// signature file written here), and external scanners that are shell
// scripts written by the tests.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/threads.h"
#include "support/eicar.h"
#include "support/fake_av_engine.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"
#include "virus_fixture.h"
#include "support/process_watch.h"

namespace {

using Names = std::vector<std::string>;

// A last line without a newline is not counted and empty text gives 0. The scripts end each entry
// with a newline through echo, so the count equals the number of starts.
int Lines(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// Each test calls Config, then Prepare, then the scan. The order matters: Config replaces env and
// starts a fresh message, so attachment names and folder settings written by Prepare before it
// would be lost. Both write below the same temporary folder, which is why the cases of a table can
// reuse the names.
class ScannersTest : public VirusFixture {
protected:
    void SetUp() override {
        VirusFixture::SetUp();
        // Without this, a case that goes through five attempts would sit out the pause between
        // them. TearDown sets 2000 again, so that tests outside this fixture do not inherit the
        // zero.
        SetScannerRetryPause(0);
        env = EnvelopeInfo();
        FillEnvelope(env, "a@remote.test", {{"u@example.test", true}});
    }
    void TearDown() override {
        SetScannerRetryPause(2000);
        // Some tests turn the built-in step off for the whole process. Turning it on again here
        // also covers a test that left early on a failed assertion, which would otherwise change
        // the tests after it.
        VirusProcess().BUILTINSCANNER = 1;
        VirusFixture::TearDown();
    }

    // Reads Virus.CFG for a fresh message on this thread.
    void Config(const std::string& text) {
        NewMessage();
        env = EnvelopeInfo();
        FillEnvelope(env, "a@remote.test", {{"u@example.test", true}});
        dir.Write("Mailvet/Virus.CFG", text);
        // A failed ASSERT leaves only this helper, not the calling test: the failure is recorded,
        // but the test goes on with whatever settings were loaded.
        ASSERT_EQ(LoadConfig(), 1);
    }

    // A scan folder (its path holds a blank) with the files given, named in
    // the attachment-name list as "name<k>".
    std::string Prepare(const Names& files, const std::function<std::string(int)>& content = {}) {
        std::string folder = dir / "scan dir/abc.vir/";
        // Cases reuse one folder, so what an earlier case left must go first. A stray file would
        // be listed and scanned along with the new ones.
        platform::RemoveTree(folder);
        platform::CreateDirs(folder);
        for (std::size_t k = 0; k < files.size(); ++k) {
            dir.Write("scan dir/abc.vir/" + files[k], content ? content(static_cast<int>(k)) : "part\r\n");
            // The index is the position in the list, not the number in the file name: for 0.bin,
            // 1.bin, 10.bin the last one gets "name2". Files past the end of the fixed-size name
            // list still get written, but without a name.
            if (k < kMaxAttachmentNames) env.attachmentNames[k] = "name" + std::to_string(k);
        }
        virus.scan.scanFolder = folder;
        // This is the number of files the run expects to find again afterwards. With three files
        // and one deleted by a scanner, the log says "1 [2 of 3 not deleted]"; with an empty list
        // it is 0 and no scanner starts.
        virus.scan.fileCount = static_cast<int>(files.size());
        return folder;
    }

    // A shell script scanner; each start appends a line to runs.txt.
    std::string Script(const std::string& name, const std::string& body) {
        // The start is noted before the body runs, so even a script that crashes or is killed
        // later counts. Appending lets retries add up: five attempts leave five lines. The path is
        // in single quotes so that a blank in it does not split it for the shell.
        std::string path = dir.Write("bin/" + name, "#!/bin/sh\necho run >> '" + (dir / "runs.txt") + "'\n" + body);
        // The file must be executable to be started directly. Without this the start fails with
        // error 13, as the plain.sh case in ScannerThatCannotStart shows.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    // NoFilesStartsNoScanner expects 0 although no script has written runs.txt, so this relies on
    // an absent file reading as empty text.
    int Runs() const { return Lines(dir.Read("runs.txt")); }
    // The script's last argument, the scan folder when no marker is used.
    static std::string LastArg() { return "for a; do last=$a; done\n"; }

    Names FolderFiles() const { return platform::ListFiles(dir / "scan dir/abc.vir", "*"); }

    // The fixture is built anew for each test, but not for each case of a table. Names scanned,
    // counters and errors arranged for one case therefore carry over to the next unless the loop
    // resets them.
    FakeAvEngine engine;
    // The scanners take the envelope through MessageScan, so it is the test's own.
    EnvelopeInfo env;
};

}  // namespace

// A file count of 0 ends the run ahead of both the engine and the configured scanner. The message
// counts as clean, but "Scanned: OK" must not be logged, since that line stands for a scan that
// took place.
TEST_F(ScannersTest, NoFilesStartsNoScanner) {
    Config("SCANFILE1 " + Script("scan.sh", "exit 0\n") + "\r\n");
    Prepare({});
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(virus.scan.result, kVirusClean);
    EXPECT_EQ(engine.opened, 0);
    EXPECT_EQ(Runs(), 0);
    EXPECT_TRUE(LogHas("Not starting scanner since no files to scan."));
    EXPECT_FALSE(LogHas("Scanning files"));
    EXPECT_FALSE(LogHas("Scanned: OK"));
}

TEST_F(ScannersTest, EngineAndScannersTakeEveryFile) {
    // The script lists the folder into a file outside it. A listing written inside would show up
    // in its own output and would be one more file in the folder.
    Config("SCANFILE1 " + Script("scan.sh", LastArg() + "ls \"$last\" > '" + (dir / "listing.txt") + "'\n") + "\r\n");
    Names files;
    for (int k = 0; k < 12; ++k) files.push_back(std::to_string(k) + ".exe");
    const std::string folder = Prepare(files);
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    // Listed in name order (0, 1, 10, 11, 2, ...), the last first, each under
    // a ".txt" name: a file beyond the tenth is scanned too.
    EXPECT_EQ(engine.Scanned(), (Names{"9.txt", "8.txt", "7.txt", "6.txt", "5.txt", "4.txt", "3.txt", "2.txt",
                                       "11.txt", "10.txt", "1.txt", "0.txt"}));
    // One database load and one release for twelve files: a single engine instance serves the
    // whole folder and is given back at the end.
    EXPECT_EQ(engine.loaded, Names{dir / "Mailvet/scanners/AVG/db"});
    EXPECT_EQ(engine.released, 1);
    // The scanner saw every file under its own name again.
    EXPECT_EQ(dir.Read("listing.txt"), "0.exe\n1.exe\n10.exe\n11.exe\n2.exe\n3.exe\n4.exe\n5.exe\n6.exe\n7.exe\n8.exe\n"
                                       "9.exe\n");
    EXPECT_TRUE(FolderFiles().empty());
    EXPECT_EQ(virus.scan.result, kVirusClean);
    for (const std::string& line : Names{"0 - name0", "11 - name11", "Scanning files (1 scanners)",
                                         "AVG Reports No Virus", "Deleted " + folder + "11.exe.", "Scanned: OK"})
        EXPECT_TRUE(LogHas(line)) << line;
}

TEST_F(ScannersTest, ExitCodesAgainstTheListedCodes) {
    // The report is written to the working directory, so these cases also need the scanner to be
    // started inside the scan folder. The file number before "Found:" selects the attachment, 0
    // giving name0, and the text after it is the virus name with its leading blank, hence "Virus=
    // Listed.Virus" in the log.
    const std::string report = "echo \"$PWD/0.bin Found: Listed.Virus\" > report.txt\n";
    struct Case {
        const char* name;
        std::string cfg;
        std::string body;
        int result;
        // A listed code, or a plain 0, settles the matter after one start. Any other code is tried
        // again up to five starts before it becomes a scanner error. The crash case follows the
        // same path: 139 is 128 plus 11, the number of the segmentation fault signal.
        int runs;
        Names logs;
        // Lines that must not appear show which path was not taken. With code 7 in both lists, for
        // example, the OK line is logged, yet the verdict is a virus and report.txt is left
        // unread.
        Names absent;
    } cases[] = {
        {"clean", "", "exit 0\n", kVirusClean, 1, {"Virus scanner 1 reports exit code of 0", "Scanned: OK"}, {}},
        {"listed virus code", "VIRUSCODE1 1\r\n", "exit 1\n", kVirusHold, 1, {"Scanner #1 detected a virus"}, {}},
        {"slot 1 defaults to code 13", "", "exit 13\n", kVirusHold, 1, {"Scanner #1 detected a virus"}, {}},
        {"a listed 0 is judged too", "VIRUSCODE1 0\r\n", "exit 0\n", kVirusHold, 1, {}, {}},
        {"OK code", "OKCODE1 3\r\n", "exit 3\n", kVirusClean, 1,
         {"Scanner 1 reported error code #3, which is listed as OK", "Scanned: OK"}, {}},
        {"in both lists: a virus, and the report is not read", "VIRUSCODE1 7\r\nOKCODE1 7\r\nREPORT1 Found:\r\n",
         report + "exit 7\n", kVirusHold, 1, {"which is listed as OK"}, {"report.txt len=", "Scanned: OK"}},
        {"unlisted code: five attempts, then an error", "VIRUSCODE1 1\r\n", "exit 5\n", kVirusScannerError, 5,
         {"Error 5 in virus scanner 1."}, {"Scanned: OK"}},
        {"a crash is an error, never clean", "", "kill -SEGV $$\n", kVirusScannerError, 5,
         {"Virus scanner 1 reports exit code of 139", "Error 139 in virus scanner 1."}, {}},
        {"a virus code with a report", "VIRUSCODE1 1\r\nREPORT1 Found:\r\n", report + "exit 1\n", kVirusHold, 1,
         {"file#=0 [name=name0]", "Scanner 1: Virus= Listed.Virus Attachment=name0 [0] I"},
         {"Scanner #1 detected a virus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        // The scripts append to runs.txt and Config does not clear it, so the starts of the
        // previous case would be added to this one.
        platform::DeleteFile(dir / "runs.txt");
        Config("SCANFILE1 " + Script("scan.sh", c.body) + "\r\n" + c.cfg);
        Prepare({"0.bin"});
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        EXPECT_EQ(virus.scan.result, c.result);
        EXPECT_EQ(Runs(), c.runs);
        for (const auto& line : c.logs) EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
        for (const auto& line : c.absent) EXPECT_FALSE(LogHas(line)) << line;
        EXPECT_TRUE(FolderFiles().empty());
    }
}

TEST_F(ScannersTest, ScannerThatCannotStart) {
    // Written directly and not through Script, so it does not get the execute permission: the file
    // exists but cannot be started. That separates error 13, permission denied, from error 2, no
    // such file.
    const std::string notExecutable = dir.Write("bin/plain.sh", "exit 0\n");
    struct Case {
        const char* name;
        std::string command;
        bool onAccess;
        int result;
        std::string log;
    } cases[] = {
        {"missing", dir / "bin/nothere.sh", false, kVirusSetupError,
         "Your virus scanner DOES NOT EXIST (at " + (dir / "bin/nothere.sh ") + (dir / "scan dir/abc.vir/") +
             "); NOT SCANNING ATTACHMENTS! [2] Error String: [No such file or directory]"},
        {"not executable", notExecutable, false, kVirusSetupError, "Error 13 starting scanner [" + notExecutable},
        // An on-access scanner is not set to work by a program that never ran.
        {"missing with ONACCESS", dir / "bin/nothere.sh", true, kVirusSetupError,
         "Your virus scanner DOES NOT EXIST (at " + (dir / "bin/nothere.sh ")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Config("SCANFILE1 " + c.command + "\r\n" + (c.onAccess ? "ONACCESS ON\r\n" : ""));
        // The files are still in place after a failed start, so the on-access case cannot pass by
        // way of a deletion. It must report a setup error just as the case without ONACCESS does.
        Prepare({"0.bin", "1.bin"});
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        EXPECT_EQ(virus.scan.result, c.result);
        EXPECT_TRUE(LogHas(c.log)) << Log();
        EXPECT_FALSE(LogHas("Virus Scanner Started"));
        EXPECT_FALSE(LogHas("Scanned: OK"));
    }
}

// It counts as exit code 0 (no retry, no report), but a scan it did not
// finish is a scanner error, never a clean message.
TEST_F(ScannersTest, TimeOutEndsTheScannerAndWhatItStartedAsExitCodeZero) {
    // The script puts a child in the background and waits for it, so ending the script alone would
    // leave the sleep running. The process number is written to a temporary name and then moved,
    // so the file "child" either holds the whole number or does not exist, even if the time-out
    // strikes in between.
    Config("SCANFILE1 " +
           Script("slow.sh", "sleep 60 &\necho $! > '" + (dir / "child.tmp") + "'\nmv '" + (dir / "child.tmp") +
                                 "' '" + (dir / "child") + "'\nwait\n") +
           "\r\nREPORT1 Found:\r\nONACCESS ON\r\n");
    // Long enough for the script to start its child on a loaded machine.
    virus.settings.scannerTimeoutMs = 3000;
    Prepare({"0.bin"});
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    ASSERT_TRUE(platform::Exists(dir / "child"));
    std::string child = dir.Read("child");
    // Drops the newline that echo wrote, leaving just the process number for the lookup.
    child.pop_back();
    // A process that has been told to end can stay visible for a moment, so its disappearance is
    // polled for and not checked once.
    EXPECT_TRUE(PollFor([&] { return ProcessGone(child); })) << "the scanner's child " << child << " still runs";
    EXPECT_EQ(virus.scan.result, kVirusScannerError);
    EXPECT_EQ(Runs(), 1);
    // The configured 3000 milliseconds are logged as 3 seconds.
    EXPECT_TRUE(LogHas("ERROR: Virus scanner 1 didn't finish after 3 seconds; terminating."));
    EXPECT_TRUE(LogHas("Virus scanner 1 reports exit code of 0"));
    EXPECT_FALSE(LogHas("report.txt"));
    EXPECT_FALSE(LogHas("Scanned: OK"));
}

// Missing files point to a virus only with ONACCESS ON; without it the same deletion is logged as
// a warning and the message stays clean. A report.txt that was written raises the count: three
// parts plus the report make 4, and with one part deleted the log says "1 [3 of 4 not deleted]". A
// report that was never written is not taken for a deleted file.
TEST_F(ScannersTest, FilesMissingAfterTheScannersAndTheOnAccessRule) {
    const std::string deleteOne = LastArg() + "rm \"$last/1.bin\"\n";
    const std::string writeReport = "echo nothing found > report.txt\n";
    struct Case {
        const char* name;
        std::string cfg;
        std::string body;
        int result;
        std::string log;
    } cases[] = {
        {"deleted, ONACCESS", "ONACCESS ON\r\n", deleteOne, kVirusHold,
         "1 [2 of 3 not deleted] files were deleted; assuming external virus scanner found a virus"},
        {"deleted, no ONACCESS", "", deleteOne, kVirusClean,
         "1 [2 of 3 not deleted] files were deleted.  You should not use an on-access virus scanner"},
        {"REPORT1 that leaves no report.txt, ONACCESS", "ONACCESS ON\r\nREPORT1 Found:\r\n", "", kVirusClean, ""},
        {"REPORT1 that leaves no report.txt", "REPORT1 Found:\r\n", "", kVirusClean, ""},
        {"REPORT1 with its report.txt, one file gone", "ONACCESS ON\r\nREPORT1 Found:\r\n", writeReport + deleteOne,
         kVirusHold, "1 [3 of 4 not deleted] files were deleted; assuming"},
        {"leftovers of the scanner are removed too", "ONACCESS ON\r\n",
         "echo x > .hidden\necho x > scan.log\n", kVirusClean, "Deleted " + (dir / "scan dir/abc.vir/.hidden.")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Config("SCANFILE1 " + Script("scan.sh", c.body) + "\r\n" + c.cfg);
        Prepare({"0.bin", "1.bin", "2.bin"});
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        EXPECT_EQ(virus.scan.result, c.result);
        if (!c.log.empty()) {
            EXPECT_TRUE(LogHas(c.log)) << Log();
        }
        // Covers the cases with an empty log text as well as the leftovers case: extra files in
        // the folder must not be mistaken for a changed count in the other direction.
        if (c.log.find("files were deleted") == std::string::npos) {
            EXPECT_FALSE(LogHas("files were deleted"));
        }
        EXPECT_TRUE(FolderFiles().empty());
        // Names that start with a dot are asked for separately, so the check on .hidden does not
        // depend on whether "*" matches them.
        EXPECT_TRUE(platform::ListFiles(dir / "scan dir/abc.vir", ".*").empty());
    }
}

TEST_F(ScannersTest, EngineFindingsAndFailures) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int result;
        std::string virusName;
        Names logs;
    } cases[] = {
        {"findings, healability and errors",
         [&] {
             // The number after the second colon is the healability the fake engine reports, so
             // Second.Found gives "Healability(5)". Files are taken from the last name to the
             // first: 1.bin is found before 0.bin, and the later finding, First.Found, is the name
             // that stays. The errors on other files do not weaken the virus verdict.
             Prepare({"0.bin", "1.bin", "2.bin", "3.bin", "4.bin"}, [](int k) {
                 return k == 0 ? "FAKE-VIRUS:First.Found:1\n" : k == 1 ? "FAKE-VIRUS:Second.Found:5\n" : "clean\n";
             });
             // Errors are keyed by the ".txt" name because the engine sees a file only after its
             // renaming. An entry for "3.bin" would match nothing.
             engine.errors = {{"2.txt", kAvPassedOver}, {"3.txt", 104}};
             // A taken ".txt" name: the file gets no verdict, nothing is replaced.
             dir.Write("scan dir/abc.vir/4.txt", "other\n");
         },
         kVirusHold, "First.Found",
         {"AVG RCopyFile Failed 17", "AVG Reports Error(104)", "AVG Reports VIRUS: Second.Found",
          "File(s) are INFECTED [Second.Found: 7]", "AVG Reports Healability(5)", "AVG Reports Healable",
          "AVG Reports VIRUS: First.Found"}},
        // A scan that did not happen is a scanner error, with the library's reason.
        {"no instance", [&] { engine.openError = 3; }, kVirusScannerError, "",
         {"Error: Could not start AVG Instance (3)",
          "Built-in scanner: no engine instance (error 3); NOT SCANNING ATTACHMENTS!"}},
        {"no database", [&] { engine.loadError = 105; }, kVirusScannerError, "",
         {"Error: AVG Load VDB Fail (105)",
          "Built-in scanner: cannot load the virus database in " + (dir / "Mailvet/scanners/AVG/db") +
              " (libclamav: "}},
        {"a file it cannot scan", [&] { engine.errors = {{"0.txt", 104}}; }, kVirusScannerError, "",
         {"AVG Reports Error(104)", "Built-in scanner: cannot scan " + (dir / "scan dir/abc.vir/0.bin") +
                                        " (libclamav: "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Config("");
        Prepare({"0.bin"});
        // The resets must come before arrange, which sets the one failure the case is about.
        // Otherwise an open error from one case would also stop the engine in the next.
        engine.errors.clear();
        engine.openError = engine.loadError = 0;
        engine.scanned.clear();
        engine.opened = engine.released = engine.freed = 0;
        c.arrange();
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        EXPECT_EQ(virus.scan.result, c.result);
        EXPECT_EQ(virus.scan.virusName, c.virusName);
        for (const auto& line : c.logs) EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
        // If opening failed there is no instance to give back. When only the database load failed,
        // an instance does exist and must still be released, so the count is 1.
        EXPECT_EQ(engine.released, engine.openError ? 0 : 1);
        EXPECT_TRUE(FolderFiles().empty());
    }
    // The finding case: 4.bin kept its name, the rest came back from ".txt".
    ClearLog();
    Config("");
    // This finding has no number after its name, which is logged as "Not Healable". Only 1.bin
    // holds one, so exactly one finding has to be freed after the run.
    Prepare({"0.bin", "1.bin"}, [](int k) { return k ? "FAKE-VIRUS:Found\n" : "clean\n"; });
    engine.scanned.clear();
    engine.freed = 0;
    engine.loadError = 0;
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(engine.Scanned(), (Names{"1.txt", "0.txt"}));
    EXPECT_EQ(engine.freed, 1);
    EXPECT_TRUE(LogHas("AVG Reports Not Healable"));
    EXPECT_TRUE(LogHas("Deleted " + (dir / "scan dir/abc.vir/1.bin.")));

    // With the switch off and no external scanner configured, nothing looks at the file. The
    // message comes out clean in spite of the marker in it, and the engine is not even opened.
    VirusProcess().BUILTINSCANNER = 0;
    engine.opened = 0;
    Config("");
    Prepare({"0.bin"}, [](int) { return "FAKE-VIRUS:Found\n"; });
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(engine.opened, 0);
    EXPECT_EQ(virus.scan.result, kVirusClean);
}

// Parts kept in memory in place of the folder's files: the engine scans the
// same parts in the same order under the same names, a taken ".txt" name
// still gives its part no verdict, and the verdict and every log line are
// those of the folder; no folder is made.
TEST_F(ScannersTest, PartsInMemoryGetTheFolderVerdictsAndLines) {
    // The list is in name order, and the engine takes it from the end. "3" has no extension and
    // becomes 3.txt, while 4.txt already holds the name that 4.bin would need. Seven parts
    // therefore give six scans: 4, 3, 2, 10, 1, 0, each as ".txt".
    const Names files = {"0.bin", "1.bin", "10.bin", "2.bin", "3", "4.bin", "4.txt"};
    auto content = [](int k) {
        // Here k is the position in the list, so k == 3 is 2.bin and not "3". That is also the
        // part whose scan is made to fail with error 104 in both runs.
        return k == 0 ? "FAKE-VIRUS:First.Found:1\n" : k == 3 ? "FAKE-VIRUS:Second.Found\n" : "clean\n";
    };
    auto lines = [&] {
        std::vector<std::string> out;
        std::istringstream in(Log());
        // Removes the date and time at the start of a line. The two runs happen at different
        // moments, so their logs could not be compared otherwise.
        const std::regex stamp("^[0-9/]+ [0-9:.]+ ");
        for (std::string line; std::getline(in, line);) out.push_back(std::regex_replace(line, stamp, ""));
        return out;
    };
    struct Outcome {
        int result;
        std::string virusName;
        Names scanned, lines;
    };
    auto run = [&](bool inMemory) {
        ClearLog();
        Config("");
        engine.scanned.clear();
        engine.errors = {{"2.txt", 104}};
        const std::string folder = Prepare(files, content);
        if (inMemory) {
            // The parts are first written as files and then read back, so both runs work on the
            // same bytes. The keys are the full paths the files would have had, which lets the log
            // name them in the same way.
            for (const auto& name : files) virus.scan.memoryParts[folder + name] = dir.Read("scan dir/abc.vir/" + name);
            // With the folder gone, a run that still went to the disk would find no parts and
            // could not produce the same results.
            platform::RemoveTree(folder.substr(0, folder.size() - 1));
            virus.scan.partsInMemory = true;
            virus.scan.folderState = ScanFolderState::kNotMade;
        }
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        if (inMemory) {
            EXPECT_FALSE(platform::Exists(folder));
            // The run must drop the parts when it is done, the counterpart of deleting the files
            // in the folder.
            EXPECT_TRUE(virus.scan.memoryParts.empty());
        }
        return Outcome{virus.scan.result, virus.scan.virusName, engine.Scanned(), lines()};
    };
    // The first run is complete before the second starts, as the initialisers of one declaration
    // are evaluated in order. The two share the log, the engine and the folder path, so they must
    // not overlap.
    const Outcome folder = run(false), memory = run(true);
    EXPECT_EQ(folder.result, kVirusHold);
    EXPECT_EQ(folder.virusName, "First.Found");
    EXPECT_EQ(folder.scanned, (Names{"4.txt", "3.txt", "2.txt", "10.txt", "1.txt", "0.txt"}));
    EXPECT_EQ(memory.result, folder.result);
    EXPECT_EQ(memory.virusName, folder.virusName);
    EXPECT_EQ(memory.scanned, folder.scanned);
    EXPECT_EQ(memory.lines, folder.lines);
    // Equal logs prove little if both lack the interesting lines. This makes sure that the taken
    // name, the engine error and the deletions really occurred.
    for (const std::string line : {"AVG RCopyFile Failed 17", "AVG Reports Error(104)", "Deleted "})
        EXPECT_NE(std::find_if(memory.lines.begin(), memory.lines.end(),
                               [&](const std::string& l) { return l.find(line) != std::string::npos; }),
                  memory.lines.end())
            << line;
}

// The switch acts between scanners, not between files: the engine still scans all three files
// although 1.bin is infected and 0.bin comes after it. What it saves is the next step, so the
// external script runs 0 times with the switch and once without it.
TEST_F(ScannersTest, ExitScanOnVirusDetect) {
    const std::string scanner = Script("scan.sh", "exit 1\n");
    const std::string second = Script("second.sh", "echo second >> '" + (dir / "second.txt") + "'\nexit 0\n");
    struct Case {
        const char* name;
        std::string cfg;
        std::function<void()> arrange;
        bool builtIn;
        int runs;
        int scanned;
        std::string virusName;
        Names logs;
    } cases[] = {
        {"built-in engine find stops the external scanners", "EXITSCANONVIRUSDETECT ON\r\n",
         [] {}, true, 0, 3, "Fake.Virus",
         {"AVG Virus detected. Not continuing with any remaining scanners.", "AVG Reports VIRUS: Fake.Virus"}},
        {"without the switch they run", "", [] {}, true, 1, 3, "Fake.Virus", {"Scanner #1 detected a virus"}},
        {"Commtouch verdict stops the engine too", "EXITSCANONVIRUSDETECT ON\r\n",
         [this] {
             // The verdict is in place before the run starts, so it counts as the first finding.
             // With the switch on, the engine then scans nothing.
             commtouch.classified = true;
             commtouch.mask = kCommtouchVirus;
         }, true, 0, 0, "COMMTOUCH Unknown",
         {"COMMTOUCH Reports VIRUS: Unknown", "File(s) are INFECTED [COMMTOUCH Unknown]",
          "COMMTOUCH Virus detected. Not continuing with any remaining scanners."}},
        {"scanner 1 finds, scanner 2 does not start", "EXITSCANONVIRUSDETECT ON\r\nSCANFILE2 " + second + "\r\n",
         [] { VirusProcess().BUILTINSCANNER = 0; }, false, 1, 0, "",
         {"Virus detected. Not continuing with remaining scanners."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        platform::DeleteFile(dir / "runs.txt");
        Config("SCANFILE1 " + scanner + "\r\nVIRUSCODE1 1\r\n" + c.cfg);
        Prepare({"0.bin", "1.bin", "2.bin"}, [](int k) { return k == 1 ? "FAKE-VIRUS:Fake.Virus\n" : "clean\n"; });
        engine.scanned.clear();
        // Runs after Config, which starts a new message and reads the settings. The last case can
        // so turn the built-in step off for this run alone, and it is turned on again right after
        // the run.
        c.arrange();
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        VirusProcess().BUILTINSCANNER = 1;
        EXPECT_EQ(virus.scan.result, kVirusHold);
        EXPECT_EQ(Runs(), c.runs);
        EXPECT_EQ(static_cast<int>(engine.Scanned().size()), c.scanned);
        EXPECT_EQ(virus.scan.virusName, c.virusName);
        for (const auto& line : c.logs) EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
        EXPECT_FALSE(platform::Exists(dir / "second.txt"));
        // The built-in step leaves the message marked as classified even where arrange did not set
        // the mark. The value therefore tells whether that step ran: it is false only in the last
        // case, where it was turned off.
        EXPECT_EQ(commtouch.classified, c.builtIn);
    }
}

TEST_F(ScannersTest, ScanFolderMarkerAndArguments) {
    // Each argument goes on a line of its own. The folder path holds a blank, so a path split in
    // two would show up as an extra line.
    const std::string args = "for a; do printf '%s\\n' \"$a\"; done > '" + (dir / "args.txt") + "'\n";
    const std::string script = Script("args.sh", args);
    const std::string folder = dir / "scan dir/abc.vir/";
    struct Case {
        const char* name;
        std::string command;
        std::string args;
        // The log shows the command as text, with quotes kept, while the script receives the
        // argument without them. The third case needs both: the quotes hold the folder and the
        // trailing " x" together as one argument.
        std::string logged;
    } cases[] = {
        {"no marker: the folder follows as one argument", script + " -a", "-a\n" + folder + "\n",
         script + " -a " + folder},
        {"only the first marker is replaced", script + " --in=%MAILVETSCANDIR% --again=%mailvetscandir%",
         "--in=" + folder + "\n--again=%mailvetscandir%\n",
         script + " --in=" + folder + " --again=%mailvetscandir%"},
        {"a quoted argument stays one", script + " \"--dir=%MailvetScanDir% x\" -q", "--dir=" + folder + " x\n-q\n",
         script + " \"--dir=" + folder + " x\" -q"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Config("SCANFILE1 " + c.command + "\r\n");
        Prepare({"0.bin"});
        RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
        EXPECT_EQ(dir.Read("args.txt"), c.args);
        EXPECT_TRUE(LogHas("Starting scanner #1: " + c.logged)) << Log();
    }
}

// The parser is called directly on a prepared report; the configured /bin/true is not started. The
// parse string divides the line: the file is looked for before it, the virus name after it. From
// "3.exe", tab, "Infection: W32/Test.A virus !!!" come number 3, hence name3, and " W32/Test.A",
// cut before " virus" but with its leading blank. Number 120 lies beyond the name list and gives
// "[Unknown: Err]".
TEST_F(ScannersTest, ReportParsing) {
    const std::string folder = dir / "scan dir/abc.vir/";
    struct Case {
        const char* name;
        std::string cfg;
        std::string report;  // empty: no report.txt
        // The name already set when the report is read. A name from the engine is kept, though the
        // report's own name is still logged; a bracketed vulnerability name is replaced by the
        // reported virus.
        std::string virusBefore;
        std::string attachment;
        std::string virusName;
        Names logs;
    } cases[] = {
        {"a numbered file", "", folder + "3.exe\tInfection: W32/Test.A virus !!! (cleaned)\r\nmore\r\n", "",
         "name3", " W32/Test.A", {"file#=3 [name=name3]", "Scanner 1: Virus= W32/Test.A Attachment=name3 [0] I"}},
        {"a number beyond the list", "", folder + "120.exe Infection: X\n", "", "[Unknown: Err]", " X",
         {"Warning: file#=120"}},
        {"a name up to its line end", "", "C:/other/readme.exe\r\nInfection: Y\r\n", "", "readme.exe", " Y", {}},
        {"a name found by the engine stays", "", folder + "1.com Infection: Other\n", "Engine.Name", "name1",
         "Engine.Name", {"Scanner 1: Virus= Other Attachment=name1"}},
        {"a vulnerability name gives way", "", folder + "1.com Infection: Other\n",
         "[Outlook 'CR' Vulnerability]", "name1", " Other", {}},
        {"a NUL does not hide the rest", "", std::string("\0\0junk\0", 7) + folder + "2.doc Infection: Z\n", "",
         "name2", " Z", {}},
        {"forging virus", "FORGINGVIRUS klez\r\n", folder + "0.pif Infection: W32/Klez.H\n", "", "name0",
         " W32/Klez.H",
         {"Forging virus found: Likely forged sender was a@remote.test",
          "Forging virus found; changing mailfrom to [Forged]", "Scanner 1: Virus= W32/Klez.H Attachment=name0 [1] I"}},
        {"no parse string", "", folder + "0.pif Virus: Q\n", "", "", "",
         {"Could not find parse string Infection: in report.txt"}},
        {"no file name", "", "0.pif Infection: Q\n", "", "", "",
         {"Could not find file name (before Infection:) in report.txt: 0.pif "}},
        {"no report", "", "", "", "", "", {"Could not find report file " + folder + "report.txt."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClearLog();
        Config("SCANFILE1 /bin/true\r\nREPORT1 Infection:\r\n" + c.cfg);
        Prepare({"0.pif", "1.com", "2.doc", "3.exe"});
        if (!c.report.empty()) dir.Write("scan dir/abc.vir/report.txt", c.report);
        virus.scan.virusName = c.virusBefore;
        ParseScannerReport(MessageScan{virus, env});
        EXPECT_EQ(virus.scan.infectedAttachment, c.attachment);
        // An empty expected name means that the report must leave the earlier name as it was.
        EXPECT_EQ(virus.scan.virusName, c.virusName.empty() ? c.virusBefore : c.virusName);
        // Only the forging case has extra settings, so a non-empty cfg marks it. Its entry "klez"
        // matches "W32/Klez.H" regardless of case and within the longer name, and the sender is
        // then replaced.
        EXPECT_EQ(env.mailFrom, c.cfg.empty() ? "a@remote.test" : "[Forged]");
        for (const auto& line : c.logs) EXPECT_TRUE(LogHas(line)) << line << "\n" << Log();
    }
}

TEST_F(ScannersTest, ForgingCheckLetsTheSenderNoticesGo) {
    const std::string report = "echo \"$PWD/0.pif Infection: W32/Klez.E\" > report.txt\nexit 1\n";
    Config("SCANFILE1 " + Script("scan.sh", report) + "\r\nVIRUSCODE1 1\r\nREPORT1 Infection:\r\n");
    env.headerText = "Received: from a\r\nReceived: from b\r\nreceived: from c\r\nSubject: x\r\n\r\n"
                           "\r\nReceived: in the body\r\n";
    // The body starts after the first blank line. The "Received:" line beyond that point must not
    // be counted, while the lower-case one above it must, which makes 3.
    env.bodyStart = env.headerText.find("\r\n\r\n") + 4;
    Prepare({"0.pif"});
    ASSERT_EQ(virus.SenderPresumedForged, -1);
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(virus.scan.result, kVirusHold);
    EXPECT_EQ(virus.scan.virusName, " W32/Klez.E");
    EXPECT_EQ(virus.scan.infectedAttachment, "name0");
    EXPECT_TRUE(LogHas("# Received: headers: 3 [C]")) << Log();
    EXPECT_EQ(virus.SenderPresumedForged, 0);

    // Nothing found: the sender notices stay held back.
    Config("SCANFILE1 " + Script("clean.sh", "exit 0\n") + "\r\n");
    Prepare({"0.pif"});
    RunVirusScanners(MessageScan{virus, env}, commtouch, Core().paths.dataPath);
    // The first half left this at 0. Config starts a new message, so the -1 shows both that the
    // old value did not carry over and that a clean scan does not change it.
    EXPECT_EQ(virus.SenderPresumedForged, -1);
}

// The first worker holds the only slot until the file "release" appears. The second must be seen
// waiting while just one script has started, and must get through once the first has ended. The
// steps are tied to files and log lines and not to fixed delays.
TEST_F(ScannersTest, MaxAtOnceHoldsASecondWorkerBack) {
    // A name of this process's own, so that no other test's scanner counts.
    const std::string name = "slot" + std::to_string(platform::CurrentProcessId()) + ".sh";
    // The shell's process number makes each marker file distinct, so the number of "started."
    // files is the number of scripts that got going.
    const std::string scanner =
        Script(name, "touch \"" + (dir / "started.") + "$$\"\nwhile [ ! -e '" + (dir / "release") +
                         "' ]; do sleep 0.05; done\n");
    VirusProcess().BUILTINSCANNER = 0;
    // Each worker scans on its own thread with a virus state of its own; the
    // thread's core holds its virus log.
    auto worker = [&](const std::string& tag, int* result) {
        // Log path and level are set inside the thread, since Core() belongs to the thread that
        // calls it. Separate log files let the test watch the second worker's waiting on its own.
        Core().log.virusLogPath = dir / ("virus-" + tag + ".log");
        Core().log.virusLevel = LOG_DEBUG;
        VirusState own;
        EnvelopeInfo ownEnv;
        CommtouchState ownCommtouch;
        auto& s = own.settings;
        // The settings are filled in by hand because these workers read no Virus.CFG. Without a
        // scanner count of 1 the command would not be used, and MAXATONCE 1 is what makes the
        // second worker wait.
        s.scanners[0].command = scanner;
        s.scanners[0].virusCodes = {13};
        s.scannerCount = 1;
        s.MAXATONCE = 1;
        const std::string folder = dir / ("scan-" + tag + "/");
        platform::CreateDirs(folder);
        dir.Write("scan-" + tag + "/0.bin", "part\r\n");
        own.scan.scanFolder = folder;
        own.scan.fileCount = 1;
        RunVirusScanners(MessageScan{own, ownEnv}, ownCommtouch, Core().paths.dataPath);
        *result = own.scan.result;
        ResetContext();
    };
    auto started = [&] { return platform::ListFiles(dir.path(), "started.*").size(); };
    // Each worker writes its own variable and the test reads them only after join, so no lock is
    // needed.
    int first = -1, second = -1;
    std::thread a(worker, "a", &first);
    ASSERT_TRUE(PollFor([&] { return started() == 1; }));
    std::thread b(worker, "b", &second);
    ASSERT_TRUE(PollFor([&] {
        return dir.Read("virus-b.log").find("Sleeping; dreaming of free processes.") != std::string::npos;
    }));
    EXPECT_EQ(started(), 1u);
    EXPECT_NE(dir.Read("virus-b.log").find("Waiting for free processes [1 " + name + "]"), std::string::npos);
    // Lets the first script finish and frees the slot. The file stays, so the second script finds
    // it at once and ends without waiting.
    dir.Write("release", "");
    a.join();
    b.join();
    EXPECT_EQ(started(), 2u);
    EXPECT_EQ(first, kVirusClean);
    EXPECT_EQ(second, kVirusClean);
    EXPECT_NE(dir.Read("virus-b.log").find("Done waiting for free processes [0]."), std::string::npos);
}

// The name to count is taken from the command without its folder, quotes and arguments, with
// either kind of slash, and keeps its spelling in the log. A limit of 0 skips the wait. The names
// are meant to match no running process, so the calls with a limit return with a count of 0.
TEST_F(ScannersTest, SlotWaitCountsTheProgramsOwnName) {
    struct Case {
        std::string command;
        int maxAtOnce;
        std::string log;
    } cases[] = {
        {"/opt/scan/scan.sh -a", 0, "Scanner to start immediately, no need to wait for others to end."},
        {"\"/opt/My Scanner/mvscan-none.exe\" /all", 2, "Waiting for free processes [2 mvscan-none.exe]"},
        {"C:\\Scan\\MVSCAN-NONE.EXE", 1, "Waiting for free processes [1 MVSCAN-NONE.EXE]"},
        {"mvscan-none", 1, "Done waiting for free processes [0]."},
    };
    for (const auto& c : cases) {
        ClearLog();
        WaitForScannerSlot(c.command, c.maxAtOnce);
        EXPECT_TRUE(LogHas(c.log)) << c.command << "\n" << Log();
    }
}

// The built-in step on libclamav, with a signature file written here.
class ScannersOnLibraryTest : public VirusFixture {};

// Without the fake engine of the other fixture, the run reaches libclamav itself. The first pass
// has no database and must end as a scanner error, not as clean; the second has one signature and
// must find the test file.
TEST_F(ScannersOnLibraryTest, FindsWithTheDatabaseAndLogsAMissingOne) {
    const std::string folder = dir / "abc.vir/";
    auto prepare = [&] {
        NewMessage();
        platform::CreateDirs(folder);
        dir.Write("abc.vir/0.txt", "Just text.\r\n");
        dir.Write("abc.vir/1.com", MakeEicar());
        virus.scan.scanFolder = folder;
        virus.scan.fileCount = 2;
    };
    prepare();
    RunVirusScanners(MessageScan{virus, Env()}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(virus.scan.result, kVirusScannerError);
    EXPECT_TRUE(LogHas("Error: AVG Load VDB Fail (1")) << Log();
    EXPECT_TRUE(LogHas("Built-in scanner: cannot load the virus database in " + (dir / "Mailvet/scanners/AVG/db") +
                       " (libclamav: Can't get file status); NOT SCANNING ATTACHMENTS!"))
        << Log();

    // The first run made the scanners folder (for the anti-spam engine's
    // temporary files): the database goes in under that spelling.
    dir.Write("Mailvet/scanners/avg/DB/local.ndb",
              "Mailvet.Test.Eicar:0:*:" + HexOf("EICAR-STANDARD-ANTIVIRUS-TEST-FILE") + "\n");
    // The files are written again because a run empties the scan folder, and the new message
    // clears the way for a second verdict.
    prepare();
    RunVirusScanners(MessageScan{virus, Env()}, commtouch, Core().paths.dataPath);
    EXPECT_EQ(virus.scan.result, kVirusHold);
    // libclamav adds ".UNOFFICIAL" to the names of signatures that do not come from its signed
    // databases, so the name differs from the one in local.ndb.
    EXPECT_EQ(virus.scan.virusName, "Mailvet.Test.Eicar.UNOFFICIAL");
    EXPECT_TRUE(platform::ListFiles(folder, "*").empty());
}
