/*
 * Runs whole scans of small messages and checks the result code, the names of the finding, the log
 * and the scan folder. A test sets the envelope, writes and loads Virus.CFG where it needs
 * settings, writes the message file and calls RunScan; the outcome is then read from virus.scan,
 * virus.settings and the log. The scanner hook runs in the middle of the scan, while the scan
 * folder exists, and is used both to look at that state and to plant names or verdicts. The state
 * is shared between runs, so most table tests call NewMessage before each case.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "virus/message_scan.h"
#include "virus/scan_findings.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"
#include "support/fake_av_engine.h"
#include "virus_fixture.h"

namespace {

// Scans clean with default settings, so any other result in a test comes from the case's settings,
// file name, recipients or hook.
const std::string kPlain =
    "Received: from x ([10.1.2.3]) by mx\r\n"
    "From: a@remote.test\r\n"
    "To: u@example.test\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Just text.\r\n";

class MessageScanTest : public VirusFixture {
protected:
    // The envelope goes on top of the base setup: one recipient, with true marking the mail as
    // incoming. Tests that care about direction or addresses replace it.
    void SetUp() override {
        VirusFixture::SetUp();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
    }
    // Must run before RunScan, and after NewMessage where a test uses both. The assertion leaves
    // only this helper when loading fails; the calling test goes on.
    void Config(const std::string& text) {
        dir.Write("Mailvet/Virus.CFG", text);
        ASSERT_EQ(LoadConfig(), 1);
    }
    std::string Folder() const { return dir / "spool/proc/work"; }

    // A built-in engine that loads and finds nothing: these tests judge the
    // scan around it.
    FakeAvEngine engine;
};

}  // namespace

// The higher code normally stays whichever comes first: 20 raised by 23 gives 23, and 23 raised by
// 20 stays 23. It is not a plain maximum, though: 10 replaces 0 but not 5.
TEST_F(MessageScanTest, RaiseRules) {
    struct Case {
        int start;
        int raise;
        int expected;
    } cases[] = {
        {0, 10, 10},  {5, 10, 5},   {23, 10, 23}, {0, 23, 23},  {23, 20, 23},
        {20, 23, 23}, {23, 32, 32}, {25, 32, 32}, {32, 25, 32}, {18, 19, 19},
    };
    for (const auto& c : cases) {
        // The start value is written directly, since raising to it would already apply the rule
        // under test.
        virus.scan.result = c.start;
        RaiseVirusResult(virus.scan, c.raise);
        EXPECT_EQ(virus.scan.result, c.expected) << c.start << " raised by " << c.raise;
    }
}

// The folder name is the message path with its extension replaced, so abc.eml gets abc.vir/ in the
// same directory.
TEST_F(MessageScanTest, ScanFolderBesideTheMessageIsRemovedAfterwards) {
    std::string path = WriteMessage("abc.eml", kPlain);
    std::string seen;
    bool existed = false;
    // The path and its existence are recorded during the scan, because the folder is gone by the
    // time RunScan returns.
    SetScannerRunHook([&] {
        seen = virus.scan.scanFolder;
        existed = platform::IsDir(seen);
    });
    EXPECT_EQ(RunScan(path), kVirusClean);
    EXPECT_EQ(seen, Folder() + "/abc.vir/");
    EXPECT_TRUE(existed);
    EXPECT_FALSE(platform::Exists(seen));
    EXPECT_TRUE(LogHas("Temp dir set to: " + Folder() + "/abc.vir/"));
    EXPECT_TRUE(LogHas("avtempdir=" + Folder()));
    EXPECT_TRUE(LogHas("High code=0."));
}

TEST_F(MessageScanTest, ScanFolderUnderTempdir) {
    // The base folder has to exist beforehand; the scan creates only the .vir folder in it, and a
    // missing base is a setup error.
    platform::CreateDirs(dir / "scan");
    // A relative TEMPDIR is taken from the test's root directory, and its trailing backslash ends
    // up as the slash before abc.vir/.
    Config("TEMPDIR scan\\\r\n");
    std::string path = WriteMessage("abc.eml", kPlain);
    std::string seen;
    SetScannerRunHook([&] { seen = virus.scan.scanFolder; });
    EXPECT_EQ(RunScan(path), kVirusClean);
    EXPECT_EQ(seen, dir / "scan/abc.vir/");
}

// Each case stops the scan before any verdict. The extension is looked for in the file name only:
// the dot in "a.b/abc" does not count, or the .vir folder would be built from a cut directory
// name.
TEST_F(MessageScanTest, SetupErrors) {
    std::string good = WriteMessage("abc.eml", kPlain);
    struct Case {
        const char* name;
        std::string tempdir;
        std::string path;
        std::string log;
    } cases[] = {
        {"no folder in the path", "", "abc.eml", "Invalid file name: abc.eml"},
        {"no extension", "", Folder() + "/abc", "Invalid file name2: " + Folder() + "/abc"},
        {"a dot only in a folder name", "", dir / "a.b/abc", "Invalid file name2: " + (dir / "a.b/abc")},
        {"data file missing", "", Folder() + "/gone.eml", "Error opening mime file " + Folder() + "/gone.eml"},
        {"scan base missing", dir / "nowhere", good, "Error 2 creating temp directory " + (dir / "nowhere/abc.vir/")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        virus.scan = VirusScanState();
        // Before the scan this field holds the base folder, and during it the full path: a base of
        // "nowhere" becomes "nowhere/abc.vir/" in the log. Empty means beside the message. The
        // state is therefore reset above for each case, or the path of one run would serve as the
        // base of the next.
        virus.scan.scanFolder = c.tempdir;
        EXPECT_EQ(RunScan(c.path), kVirusSetupError);
        EXPECT_TRUE(LogHas(c.log)) << Log();
    }
}

TEST_F(MessageScanTest, LeftoverScanFolderIsReplaced) {
    std::string path = WriteMessage("abc.eml", kPlain);
    // A file from an earlier scan of the same message name; if it stayed, the scanners would judge
    // it as part of this message.
    dir.Write("spool/proc/work/abc.vir/1.exe", "stale");
    std::vector<std::string> files;
    // Listed from the hook, after the parts were written and before the folder is removed.
    SetScannerRunHook([&] { files = platform::ListFiles(virus.scan.scanFolder, "*"); });
    EXPECT_EQ(RunScan(path), kVirusClean);
    // Only this message's own part is there.
    EXPECT_EQ(files, std::vector<std::string>{"0."});
    EXPECT_TRUE(LogHas("Removing scan folder left behind by an earlier scan"));
}

TEST_F(MessageScanTest, ScanFolderThatCannotBeRemovedIsLogged) {
    std::string path = WriteMessage("abc.eml", kPlain);
    std::string folder;
    // The extra directory is made while the scan runs; made earlier, it would meet the handling of
    // leftover folders instead. The file inside keeps the directory from being empty.
    SetScannerRunHook([&] {
        folder = virus.scan.scanFolder;
        platform::CreateDirs(folder + "sub");
        dir.Write("spool/proc/work/abc.vir/sub/x", "x");
    });
    // Failing to clean up does not change the verdict: the scan gives up after 30 attempts, logs a
    // warning and still returns clean.
    EXPECT_EQ(RunScan(path), kVirusClean);
    EXPECT_EQ(ScanFolderRemovalAttempts(), 30);
    EXPECT_TRUE(LogHas("WARNING: Couldn't remove .vir directory " + folder + ": EXTRA FILES THERE."));
    EXPECT_TRUE(LogHas("Likely problem: Your virus scanner is leaving extra files/directories behind"));
}

// Two kinds of skip: by direction, from the settings, and by the extension of the message file,
// which applies with an empty configuration too.
TEST_F(MessageScanTest, DirectionAndFileNameSkips) {
    struct Case {
        const char* name;
        std::string cfg;
        bool incoming;
        std::string file;
        std::string log;
    } cases[] = {
        {"incoming off", "INCOMING OFF\r\n", true, "a.eml", "Skipping virus scanning for incoming E-mail to u@example.test."},
        {"outgoing off", "OUTGOING OFF\r\n", false, "a.eml", "Skipping virus scanning for outgoing E-mail to u@example.test."},
        {"mailing list", "", true, "a.lst", "Skipping virus scanning for mailing list message to u@example.test."},
        {"postmaster error", "", true, "a.GSE",
         "Skipping virus scanning for postmaster error message (.GSE) file to u@example.test."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Gives each case a fresh state, so that INCOMING OFF from the first case does not decide
        // the later ones.
        NewMessage();
        SetEnvelope("a@remote.test", {{"u@example.test", c.incoming}});
        Config(c.cfg);
        std::string path = WriteMessage(c.file, kPlain);
        EXPECT_EQ(RunScan(path), kVirusSkipped);
        // A skipped message must leave no scan folder behind.
        EXPECT_FALSE(platform::Exists(Folder() + "/a.vir"));
        EXPECT_TRUE(LogHas(c.log));
    }
    // The other direction is scanned.
    ResetMessage();
    SetEnvelope("a@remote.test", {{"u@example.test", false}});
    Config("INCOMING OFF\r\n");
    EXPECT_EQ(RunScan(WriteMessage("b.eml", kPlain)), kVirusClean);
}

TEST_F(MessageScanTest, SwitchFiles) {
    struct Case {
        const char* name;
        std::string domains;  // empty: no file
        std::string users;    // empty: no file
        std::string from;
        std::string to;
        bool incoming;
        // What the check returns: 1 excludes the message from scanning, 0 lets it be scanned.
        int expected;
        std::string log;
    } cases[] = {
        {"no files", "", "", "a@remote.test", "u@d.test", true, 0, ""},
        {"domain line without DEFAULT", "d.test OFF\n", "", "a@remote.test", "u@d.test", true, 0, ""},
        {"DEFAULT ON then the domain OFF", "DEFAULT ON\nd.test OFF\n", "", "a@remote.test", "u@d.test", true, 1,
         "Exclude Domain=1"},
        {"domain names match by their start", "DEFAULT ON\nd.test OFF\n", "", "a@remote.test", "u@d.testing.org",
         true, 1, ""},
        {"another domain is scanned", "DEFAULT ON\nd.test OFF\n", "", "a@remote.test", "u@e.test", true, 0,
         "Exclude Domain=-1"},
        {"DEFAULT OFF", "DEFAULT OFF\n", "", "a@remote.test", "u@e.test", true, 1, "Exclude Default=1"},
        {"DEFAULT OFF, domain ON", "DEFAULT OFF\ne.test ON\n", "", "a@remote.test", "u@e.test", true, 0, ""},
        {"DEFAULT INONLY, incoming", "DEFAULT INONLY\n", "", "a@remote.test", "u@e.test", true, 0, ""},
        {"DEFAULT INONLY, outgoing", "DEFAULT INONLY\n", "", "a@remote.test", "u@e.test", false, 1, ""},
        {"DEFAULT OUTONLY, incoming", "DEFAULT OUTONLY\n", "", "a@remote.test", "u@e.test", true, 1, ""},
        {"INONLY on a recipient's domain scans", "DEFAULT OFF\ne.test INONLY\n", "", "a@remote.test", "u@e.test",
         true, 0, ""},
        {"INONLY matched by the sender only excludes", "DEFAULT ON\nremote.test INONLY\n", "", "a@remote.test",
         "u@e.test", false, 1, ""},
        {"OUTONLY matched by the sender scans", "DEFAULT OFF\nremote.test OUTONLY\n", "", "a@remote.test",
         "u@e.test", false, 0, ""},
        {"a bogus DEFAULT closes the gate", "DEFAULT MAYBE\nd.test OFF\n", "", "a@remote.test", "u@d.test", true, 0,
         "ERROR: Bogus DEFAULT value [MAYBE]; should be ON/OFF/INONLY/OUTONLY"},
        {"bogus domain value", "DEFAULT ON\nd.test SOMETIMES\n", "", "a@remote.test", "u@d.test", true, 0,
         "ERROR: Bogus ON/OFF value [d.test: SOMETIMES]; should be ON/OFF/INONLY/OUTONLY"},
        {"comments and short lines", "# DEFAULT OFF\nx\nDEFAULT ON\n#d.test OFF\n", "", "a@remote.test",
         "u@d.test", true, 0, ""},
        {"a user ON wins over the domain", "DEFAULT ON\nd.test OFF\n", "U@D.TEST ON\n", "a@remote.test",
         "u@d.test", true, 0, "Exclude peruser=0"},
        {"a user OFF excludes", "DEFAULT ON\n", "u@d.test OFF\n", "a@remote.test", "u@d.test", true, 1,
         "Exclude peruser=1"},
        {"the sender in the users file", "DEFAULT ON\n", "a@remote.test OUTONLY\n", "a@remote.test", "u@d.test",
         false, 0, ""},
        {"bogus user value", "DEFAULT ON\n", "u@d.test NEVER\n", "a@remote.test", "u@d.test", true, 0,
         "ERROR: Bogus per-user ON/OFF value [u@d.test: NEVER]; should be ON or OFF"},
        {"users file without a domain file is not read", "", "u@d.test OFF\n", "a@remote.test", "u@d.test", true, 0,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both files are removed first, because a file left by the previous case would undo the
        // cases that depend on its absence.
        platform::DeleteFile(dir / "Mailvet/virus_domains.txt");
        platform::DeleteFile(dir / "Mailvet/virus_users.txt");
        if (!c.domains.empty()) dir.Write("Mailvet/virus_domains.txt", c.domains);
        if (!c.users.empty()) dir.Write("Mailvet/virus_users.txt", c.users);
        ClearLog();
        SetEnvelope(c.from, {{c.to, c.incoming}});
        // Called directly, so no message file is needed. The envelope must be set before, as the
        // addresses and the direction come from it.
        EXPECT_EQ(CheckVirusScanSwitches(Env()), c.expected);
        // An empty text means the log is not checked, not that it must be empty.
        if (!c.log.empty()) {
            EXPECT_TRUE(LogHas(c.log)) << Log();
        }
    }
    // An excluded message is skipped with the first recipient's domain named.
    dir.Write("Mailvet/virus_domains.txt", "DEFAULT OFF\n");
    SetEnvelope("a@remote.test", {{"u@d.test", true}});
    EXPECT_EQ(RunScan(WriteMessage("c.eml", kPlain)), kVirusSkipped);
    EXPECT_TRUE(LogHas("Skipping an E-mail to d.test, due to per-user or per-domain setting."));
}

TEST_F(MessageScanTest, VulnerabilityExemptions) {
    struct Case {
        const char* name;
        std::string cfg;
        std::vector<std::string> recipients;
        int bancr;
        std::vector<std::string> log;
    } cases[] = {
        {"exempt sender address", "ALLOWVULNERABILITIESFROM A@Remote.test\r\n", {"u@example.test"}, 0,
         {"Not checking for vulnerabilities from a@remote.test (A@Remote.test)."}},
        {"exempt sender domain", "ALLOWVULNERABILITIESFROM remote.test\r\n", {"u@example.test"}, 0, {}},
        {"sender domain must be whole", "ALLOWVULNERABILITIESFROM mote.test\r\n", {"u@example.test"}, 1, {}},
        {"one of two recipients exempt", "ALLOWVULNERABILITIESTO u@example.test\r\n",
         {"u@example.test", "v@example.test"}, 1,
         {"Not checking for vulnerabilities To [ u@example.test ] (u@example.test).",
          "(v@example.test) Recipient does not allow any vulnerabilities."}},
        {"every recipient exempt", "ALLOWVULNERABILITIESTO u@example.test\r\nALLOWVULNERABILITIESTO other.test\r\n",
         {"u@example.test", "w@other.test"}, 0,
         {"Not checking for vulnerabilities To [ w@other.test ] ( other.test )"}},
        {"first recipient not exempt ends the loop", "ALLOWVULNERABILITIESTO other.test\r\n",
         {"u@example.test", "w@other.test"}, 1, {"(u@example.test) Recipient does not allow any vulnerabilities."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scan itself changes BANCRVIRUSES, so without a new message an exempt case would
        // leave the checks off for the next one.
        NewMessage();
        ClearLog();
        std::vector<std::pair<std::string, bool>> recips;
        // The recipients keep their order, which matters for the last case: the first one that is
        // not exempt ends the loop.
        for (const auto& r : c.recipients) recips.push_back({r, true});
        SetEnvelope("a@remote.test", recips);
        Config(c.cfg);
        EXPECT_EQ(RunScan(WriteMessage("e.eml", kPlain)), kVirusClean);
        EXPECT_EQ(virus.settings.BANCRVIRUSES, c.bancr);
        for (const auto& l : c.log) EXPECT_TRUE(LogHas(l)) << l;
    }
}

// The flag is meant for a message without a body whose header block ends in a run of lines such as
// Received. A From line above five of them does not prevent it, but a Subject, Content-Type or X-
// line near the end does, in any letter case. Two header lines are too few to judge, and body text
// after the blank line clears the message.
TEST_F(MessageScanTest, NonStandardHeaderAtTheEndOfABodylessMessage) {
    const std::string received = "Received: from a by b\r\n";
    struct Case {
        const char* name;
        std::string content;
        bool flag;
    } cases[] = {
        {"five Received lines", "From: x@y\r\n" + received + received + received + received + received + "\r\n", true},
        {"last header is Subject", received + received + received + received + "Subject: hi\r\n\r\n", false},
        {"an X- header among the last", received + "X-Spam: no\r\n" + received + received + "\r\n", false},
        {"lower-case usual header", received + received + received + received + "content-type: text/plain\r\n\r\n",
         false},
        {"too few lines", received + received + "\r\n", false},
        {"a message with a body", received + received + received + received + received + "\r\nbody text\r\n",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset by hand because the first case sets the flag and the later ones expect it to be
        // off.
        virus.scan.nonStandardHeader = false;
        std::string path = WriteMessage("h.eml", c.content);
        CheckHeaderEnd(Core(), virus, path);
        EXPECT_EQ(virus.scan.nonStandardHeader, c.flag);
    }
    // The scan turns the flag into a vulnerability unless it is allowed or
    // the vulnerability checks are off.
    struct Scan {
        std::string cfg;
        int expected;
    } scans[] = {{"", kVirusHold}, {"ALLOWVULNERABILITY NONSTANDARDHDR\r\n", kVirusClean},
                 {"BANCRVIRUSES OFF\r\n", kVirusClean}};
    for (const auto& s : scans) {
        SCOPED_TRACE(s.cfg);
        NewMessage();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        Config(s.cfg);
        // The five Received lines, the one content in the table that sets the flag.
        std::string path = WriteMessage("h.eml", cases[0].content);
        // Has to come after NewMessage and before RunScan: it leaves the flag in virus.scan, and
        // the scan turns it into the finding.
        CheckHeaderEnd(Core(), virus, path);
        EXPECT_EQ(RunScan(path), s.expected);
        if (s.expected == kVirusHold) {
            EXPECT_EQ(virus.scan.virusName, "HEADER Vulnerability");
            EXPECT_EQ(virus.scan.infectedAttachment, "Non Standard Header");
            EXPECT_TRUE(LogHas("Non Standard Header Vulnerability"));
        }
    }
    ClearLog();
    // A file that cannot be opened is only logged; the call returns no error.
    CheckHeaderEnd(Core(), virus, Folder() + "/missing.eml");
    EXPECT_TRUE(LogHas("Couldn't open headers datafile (are you running an on-access virus scanner?)"));
}

// A hit needs an OBJECT tag followed by a blank, plus either a data value starting with http: or a
// quote followed by &#. Letter case does not matter. Unlike the header finding above, this one
// stays on with BANCRVIRUSES OFF, and only ALLOWVULNERABILITY OBJECTDATA silences it.
TEST_F(MessageScanTest, ObjectData) {
    // Ends with the blank line, so text added after it is body. The headers-only case puts its tag
    // in front instead, where it must not count.
    const std::string head = "From: a@remote.test\r\nSubject: x\r\n\r\n";
    struct Case {
        const char* name;
        std::string cfg;
        std::string content;
        int expected;
    } cases[] = {
        {"DATA with http:", "", head + "<html><OBJECT data=\"http://x/y.hta\"></object>\r\n", kVirusHold},
        {"checked even with BANCRVIRUSES OFF", "BANCRVIRUSES OFF\r\n",
         head + "<object DATA=\"HTTP://x\">\r\n", kVirusHold},
        {"a quote and &#", "", head + "<OBJECT classid=\"&#99;\">\r\n", kVirusHold},
        {"allowed", "ALLOWVULNERABILITY OBJECTDATA\r\n", head + "<OBJECT data=\"http://x\">\r\n", kVirusClean},
        {"OBJECT without the attribute", "", head + "<OBJECT data=\"file.swf\">\r\n", kVirusClean},
        {"only in the headers", "", "X-Note: <OBJECT data=\"http://x\">\r\n" + head + "clean\r\n", kVirusClean},
        {"no blank after OBJECT", "", head + "<OBJECTS data=\"http://x\">\r\n", kVirusClean},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        Config(c.cfg);
        EXPECT_EQ(RunScan(WriteMessage("o.eml", c.content)), c.expected);
        // The finding's names are compared only for held messages.
        if (c.expected == kVirusHold) {
            EXPECT_EQ(virus.scan.virusName, "OBJECT DATA Vulnerability");
            EXPECT_EQ(virus.scan.infectedAttachment, "[In HTML Code]");
        }
    }
}

// A name counts when its class id in braces is the very end: the same name with ".txt" added is
// clean, and so is the short "a.{0002}". The delete rules are separate: DELETEVIRUSES deletes only
// what a scanner found, DELETEVULNERABILITIES only vulnerabilities, and a finding of the other
// kind stays held.
TEST_F(MessageScanTest, ClassIdNamesAndDeleteRules) {
    const std::string clsid = "report.{00020C01-0000-0000-C000-000000000046}";
    struct Case {
        const char* name;
        std::string cfg;
        std::vector<std::string> names;
        int scannerCode;  // what the scanner seam reports, 0 for nothing
        int expected;
        std::string virusName;
        std::string log;
    } cases[] = {
        {"class-id name", "BANCLSID ON\r\n", {"a.txt", clsid}, 0, kVirusHold, "CLSID Vulnerability",
         "CLSID vulnerability: " + clsid + "."},
        {"BANCLSID off", "", {clsid}, 0, kVirusClean, "", ""},
        {"a dot after the brace", "BANCLSID ON\r\n", {clsid + ".txt"}, 0, kVirusClean, "", ""},
        {"too short", "BANCLSID ON\r\n", {"a.{0002}"}, 0, kVirusClean, "", ""},
        {"DELETEVIRUSES leaves a vulnerability held", "BANCLSID ON\r\nDELETEVIRUSES ON\r\n", {clsid}, 0, kVirusHold,
         "CLSID Vulnerability", ""},
        {"DELETEVULNERABILITIES deletes it", "BANCLSID ON\r\nDELETEVULNERABILITIES ON\r\n", {clsid}, 0,
         kVirusDelete, "CLSID Vulnerability", "Deleting file with vulnerability"},
        {"a scanner's virus is deleted", "DELETEVIRUSES ON\r\n", {"a.exe"}, kVirusHold, kVirusDelete, "Eicar-Test",
         "Deleting file with virus"},
        {"a scanner's virus stays held", "DELETEVULNERABILITIES ON\r\n", {"a.exe"}, kVirusHold, kVirusHold,
         "Eicar-Test", "High code=23."},
        {"a banned file is not looked at for class ids", "BANCLSID ON\r\n", {clsid}, kVirusBanned, kVirusBanned, "",
         ""},
        {"scanner error", "", {"a.exe"}, kVirusScannerError, kVirusScannerError, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage();
        ClearLog();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
        Config(c.cfg);
        // The scanner seam stands in for the walk's attachment names and for a scanner's verdict.
        SetScannerRunHook([&] {
            auto& scan = virus.scan;
            for (std::size_t i = 0; i < c.names.size(); ++i) Env().attachmentNames[i] = c.names[i];
            // Must match the planted names: the first case has its class-id name second, while the
            // plain message has a single part.
            scan.fileCount = static_cast<int>(c.names.size());
            if (c.scannerCode) {
                // Raised by the usual rule rather than assigned, so the verdict combines with
                // whatever the scan has already found.
                RaiseVirusResult(virus.scan, c.scannerCode);
                // Only a held message gets a virus name; the banned and scanner error cases expect
                // the name to stay empty.
                if (c.scannerCode == kVirusHold) scan.virusName = "Eicar-Test";
            }
        });
        EXPECT_EQ(RunScan(WriteMessage("k.eml", kPlain)), c.expected);
        // Compared in every case, so an empty name here does mean that no finding may be named,
        // unlike the empty log text below.
        EXPECT_EQ(virus.scan.virusName, c.virusName);
        if (!c.log.empty()) {
            EXPECT_TRUE(LogHas(c.log)) << Log();
        }
    }
}
