// When the scan folder is made: before the MIME walk when a scanner reads it,
// only for the parts a check opens when none does.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "support/fake_av_engine.h"
#include "virus/message_scan.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"
#include "virus_fixture.h"

namespace {

const std::string kPlain =
    "From: a@remote.test\r\n"
    "To: u@example.test\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "Just text.\r\n";

// A part without a name and a .bat attachment holding a NUL: no check opens
// the first, the .bat check opens the second.
const std::string kWithBat =
    "From: a@remote.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: application/x-note\r\n\r\nSee the script.\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"run.bat\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nZWNobwBvZmY=\r\n"
    "--b1--\r\n";

// The same with a third part that the fake engine finds, and a zip part
// whose entries the zip check reads.
const std::string kWithFinding =
    "From: a@remote.test\r\nSubject: parts\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: application/x-note\r\n\r\nSee the script.\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"run.bat\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nZWNobwBvZmY=\r\n"
    "--b1\r\nContent-Type: application/octet-stream; name=\"doc.bin\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nRkFLRS1WSVJVUzpNZW0uRm91bmQK\r\n"
    "--b1--\r\n";

class ScanFolderTest : public VirusFixture {
protected:
    void SetUp() override {
        VirusFixture::SetUp();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
    }
    void TearDown() override {
        VirusProcess().BUILTINSCANNER = 1;
        VirusFixture::TearDown();
    }
    void Config(const std::string& text) {
        dir.Write("Mailvet/Virus.CFG", text);
        ASSERT_EQ(LoadConfig(), 1);
    }
    std::string Work() const { return dir / "spool/proc/work"; }
    // A fresh message context and log for the next case.
    void NewMessage() {
        ClearLog();
        VirusFixture::NewMessage();
        SetEnvelope("a@remote.test", {{"u@example.test", true}});
    }
    // The log's messages in order, without their time stamps.
    std::vector<std::string> LogLines() const {
        std::vector<std::string> lines;
        std::string text = Log();
        std::size_t at = 0;
        while (at < text.size()) {
            std::size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // "MM/DD/YYYY HH:MM:SS.mmm " and the message name.
            std::size_t mark = line.find(' ', line.find(' ') + 1);
            lines.push_back(mark == std::string::npos ? line : line.substr(mark + 1));
            at = end + 1;
        }
        return lines;
    }
    // True when `expected` occur in this order among the log's lines (each
    // matched by a line that contains it).
    ::testing::AssertionResult InOrder(const std::vector<std::string>& expected) const {
        std::vector<std::string> lines = LogLines();
        std::size_t i = 0;
        for (const auto& want : expected) {
            while (i < lines.size() && lines[i].find(want) == std::string::npos) ++i;
            if (i == lines.size()) return ::testing::AssertionFailure() << "missing or out of order: " << want << "\n" << Log();
            ++i;
        }
        return ::testing::AssertionSuccess();
    }
};

}  // namespace

// Without a scanner nothing is made or removed at the folder's name: a link
// planted there (to a folder outside, with a file in it) and a plain file
// both stay exactly as they were, and the message is judged as usual.
TEST_F(ScanFolderTest, NoReaderLeavesTheFolderNameAlone) {
    struct Case {
        const char* name;
        std::string cfg;
    } cases[] = {
        {"built-in engine off, no scanner", "BUILTINSCANNER OFF\r\n"},
        {"same, with TEMPDIR", "BUILTINSCANNER OFF\r\nTEMPDIR " + Work() + "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage();
        Config(c.cfg);
        const std::string outside = dir.Write("outside/keep.txt", "mine");
        std::string path = WriteMessage("abc.eml", kPlain);
        const std::string link = Work() + "/abc.vir";
        platform::DeleteFile(link);
        ASSERT_EQ(::symlink(platform::DirName(outside).c_str(), link.c_str()), 0);

        EXPECT_EQ(RunScan(path), kVirusClean);
        EXPECT_EQ(platform::KindOf(link), platform::FileKind::kLink);
        EXPECT_EQ(TempDir::Slurp(outside), "mine");
        EXPECT_EQ(platform::ListFiles(platform::DirName(outside), "*"), std::vector<std::string>{"keep.txt"});
        EXPECT_FALSE(LogHas("Removing scan folder left behind"));
        EXPECT_FALSE(LogHas("Deleted "));
        EXPECT_FALSE(LogHas("creating temp directory"));
        EXPECT_FALSE(LogHas("files were deleted"));
        EXPECT_TRUE(InOrder({"Temp dir set to: " + link + "/", "Vulnerability flags = 0", "Closed with readshare",
                             "Scanning files (0 scanners)", "High code=0."}));
        platform::DeleteFile(link);

        // A plain file at the name is left alone too.
        ClearLog();
        dir.Write("spool/proc/work/abc.vir", "not a folder");
        virus.scan = VirusScanState();
        EXPECT_EQ(RunScan(path), kVirusClean);
        EXPECT_EQ(TempDir::Slurp(link), "not a folder");
        platform::DeleteFile(link);
    }
}

// Without a scanner, a part that a check opens still gets its file: the
// folder is made for it, the check sees the bytes, and everything is removed
// afterwards. The text part had no file, which the on-access count knows.
TEST_F(ScanFolderTest, CheckedPartGetsTheFolderOnDemand) {
    Config("BUILTINSCANNER OFF\r\n");
    std::string path = WriteMessage("abc.eml", kWithBat);
    EXPECT_EQ(RunScan(path), kVirusHold);
    EXPECT_EQ(virus.scan.virusName, "[Invalid BAT Vulnerability]");
    EXPECT_EQ(virus.scan.fileCount, 2);
    EXPECT_FALSE(platform::Exists(Work() + "/abc.vir"));
    // The part without a file is measured all the same.
    EXPECT_TRUE(InOrder({"MIME file: [application/x-note][*DEFAULT*; Length=17 Checksum=",
                         "Deleted " + Work() + "/abc.vir/1.bat."}));
    EXPECT_FALSE(LogHas("Deleted " + Work() + "/abc.vir/0."));
    EXPECT_FALSE(LogHas("files were deleted"));
    EXPECT_FALSE(LogHas("Couldn't remove"));
}

// A link planted at the name of a folder made on demand is removed as a
// link; nothing is written or deleted where it points.
TEST_F(ScanFolderTest, FolderMadeOnDemandNeverFollowsAPlantedLink) {
    Config("BUILTINSCANNER OFF\r\n");
    const std::string outside = dir.Write("outside/keep.txt", "mine");
    std::string path = WriteMessage("abc.eml", kWithBat);
    const std::string link = Work() + "/abc.vir";
    ASSERT_EQ(::symlink(platform::DirName(outside).c_str(), link.c_str()), 0);
    EXPECT_EQ(RunScan(path), kVirusHold);
    EXPECT_EQ(platform::ListFiles(platform::DirName(outside), "*"), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(TempDir::Slurp(outside), "mine");
    EXPECT_EQ(platform::KindOf(link), platform::FileKind::kMissing);
    EXPECT_TRUE(LogHas("Removing scan folder left behind by an earlier scan: " + link + "/"));
}

// A folder needed on demand that cannot be made leaves the message unjudged,
// as when it is needed from the start.
TEST_F(ScanFolderTest, FolderOnDemandThatCannotBeMadeIsASetupError) {
    Config("BUILTINSCANNER OFF\r\nTEMPDIR " + (dir / "nowhere") + "\r\n");
    std::string path = WriteMessage("abc.eml", kWithBat);
    EXPECT_EQ(RunScan(path), kVirusSetupError);
    EXPECT_TRUE(LogHas("Error 2 creating temp directory " + (dir / "nowhere/abc.vir/")));
    // A plain message needs no folder, so the missing base does not matter.
    NewMessage();
    Config("BUILTINSCANNER OFF\r\nTEMPDIR " + (dir / "nowhere") + "\r\n");
    EXPECT_EQ(RunScan(WriteMessage("def.eml", kPlain)), kVirusClean);
    EXPECT_FALSE(LogHas("creating temp directory"));
}

// Whatever reads the folder as a whole gets every part in it, made before the
// walk, and the same lines as ever: the scanner hook, an external scanner,
// the built-in engine (on by default), an on-access scanner.
TEST_F(ScanFolderTest, EveryReaderGetsEveryPartInTheFolder) {
    struct Case {
        const char* name;
        std::string cfg;
        bool hook;
    } cases[] = {
        {"scanner hook", "BUILTINSCANNER OFF\r\n", true},
        {"external scanner", "BUILTINSCANNER OFF\r\nSCANFILE /bin/true\r\n", false},
        {"built-in engine that scans only files", "", false},
        {"on-access scanner", "BUILTINSCANNER OFF\r\nONACCESS ON\r\n", false},
    };
    FakeAvEngine engine;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage();
        VirusProcess().BUILTINSCANNER = 1;
        Config(c.cfg);
        std::vector<std::string> seen;
        if (c.hook) SetScannerRunHook([&] { seen = platform::ListFiles(virus.scan.scanFolder, "*"); });
        // A leftover of an earlier run is replaced, as always.
        dir.Write("spool/proc/work/abc.vir/9.exe", "stale");
        std::string path = WriteMessage("abc.eml", kWithBat);
        RunScan(path);
        SetScannerRunHook({});
        if (c.hook) {
            EXPECT_EQ(seen, (std::vector<std::string>{"0.", "1.bat"}));
        }
        const std::string folder = Work() + "/abc.vir/";
        EXPECT_FALSE(platform::Exists(folder));
        EXPECT_TRUE(InOrder({"Temp dir set to: " + folder, "Removing scan folder left behind by an earlier scan: " + folder,
                             "Vulnerability flags = 0", "MIME file: [application/x-note][*DEFAULT*; Length=17 Checksum=",
                             "Deleted " + folder + "0..", "Deleted " + folder + "1.bat."}));
        EXPECT_FALSE(LogHas("files were deleted"));
    }
}

// With the built-in engine as the only reader and an engine that scans
// memory, the parts are kept in memory under the names their files would
// have had: the verdict, the engine's calls and every log line are those of
// the folder, and no folder is made (a TEMPDIR under a plain file, where no
// folder can be, is no obstacle then).
TEST_F(ScanFolderTest, BuiltInEngineAloneScansThePartsFromMemory) {
    FakeAvEngine engine;
    auto run = [&](bool memory, const std::string& cfg) {
        NewMessage();
        Config(cfg);
        engine.scansMemory = memory;
        engine.scanned.clear();
        engine.memoryScans = 0;
        return RunScan(WriteMessage("abc.eml", kWithFinding));
    };
    ASSERT_EQ(run(false, ""), kVirusHold);
    const std::string folderVirus = virus.scan.virusName;
    const std::vector<std::string> folderScans = engine.Scanned(), folderLines = LogLines();
    EXPECT_EQ(engine.memoryScans, 0);
    EXPECT_EQ(folderVirus, "Mem.Found");

    ASSERT_EQ(run(true, ""), kVirusHold);
    EXPECT_EQ(virus.scan.virusName, folderVirus);
    EXPECT_EQ(engine.Scanned(), folderScans);
    EXPECT_EQ(engine.memoryScans, static_cast<int>(folderScans.size()));
    EXPECT_EQ(LogLines(), folderLines);
    EXPECT_TRUE(virus.scan.memoryParts.empty());
    EXPECT_FALSE(platform::Exists(Work() + "/abc.vir"));

    const std::string blocked = dir.Write("plain-file", "not a folder") + "/scan";
    EXPECT_EQ(run(false, "TEMPDIR " + blocked + "\r\n"), kVirusSetupError);
    EXPECT_TRUE(LogHas("creating temp directory " + blocked + "/abc.vir/"));
    EXPECT_EQ(run(true, "TEMPDIR " + blocked + "\r\n"), kVirusHold);
    EXPECT_EQ(virus.scan.virusName, "Mem.Found");
    EXPECT_FALSE(LogHas("creating temp directory"));
    EXPECT_TRUE(LogHas("Deleted " + blocked + "/abc.vir/2.bin."));

    // A scan folder left by an earlier run is not the memory scan's: it is
    // neither read nor removed (start-up sweeps it).
    dir.Write("spool/proc/work/abc.vir/9.bin", "FAKE-VIRUS:Stale\n");
    EXPECT_EQ(run(true, ""), kVirusHold);
    EXPECT_EQ(virus.scan.virusName, "Mem.Found");
    EXPECT_EQ(dir.Read("spool/proc/work/abc.vir/9.bin"), "FAKE-VIRUS:Stale\n");
    EXPECT_FALSE(LogHas("Removing scan folder left behind"));
}

// A message over the size kept in memory, or one whose decode budget allows
// more bytes than memory should hold, has its parts in the folder, with the
// same verdict.
TEST_F(ScanFolderTest, LargeMessageOrLargeBudgetUsesTheFolder) {
    FakeAvEngine engine;
    engine.scansMemory = true;
    // The finding after five megabytes of text.
    std::string large = kWithFinding;
    const std::size_t before = large.find("--b1\r\nContent-Type: application/octet-stream; name=\"doc.bin\"");
    std::string padding;
    for (int i = 0; i < 5 * 1024 * 16; ++i) padding += std::string(62, 'x') + "\r\n";
    large.insert(before, "--b1\r\nContent-Type: text/plain\r\n\r\n" + padding);
    struct Case {
        const char* name;
        std::string message;
        std::int64_t maxDecodedMb;
    } cases[] = {
        {"a message over four megabytes", large, 0},
        {"a decode budget over 64 megabytes", kWithFinding, 65},
    };
    const std::string blocked = dir.Write("plain-file", "not a folder") + "/scan";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool usable : {true, false}) {
            NewMessage();
            Core().settings.MAXDECODEDMB = c.maxDecodedMb;
            Config(usable ? "" : "TEMPDIR " + blocked + "\r\n");
            engine.memoryScans = 0;
            const int result = RunScan(WriteMessage("abc.eml", c.message));
            EXPECT_EQ(engine.memoryScans, 0);
            if (usable) {
                EXPECT_EQ(result, kVirusHold);
                EXPECT_EQ(virus.scan.virusName, "Mem.Found");
            } else {
                EXPECT_EQ(result, kVirusSetupError);
                EXPECT_TRUE(LogHas("creating temp directory " + blocked + "/abc.vir/"));
            }
        }
    }
    Core().settings.MAXDECODEDMB = 0;
}
