// The checks of one file (names, extensions, content, archives) and the
// post-scan checks of every part, on files written by the tests and on
// archives made by zip, compared with unzip's listing.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "support/tnef_rar_writer.h"
#include "support/zip_writer.h"
#include "tool_runner.h"
#include "virus/attachment_checks.h"
#include "virus/scan_findings.h"
#include "virus_fixture.h"

namespace {

using Configure = std::function<void(VirusSettings&)>;

// Gives each test a scan folder and ways to place a part in it. Put stores the bytes and fills in
// the part record, Check also runs CheckAttachment on it, and AddPart lines up several parts for
// the checks that run over the whole message.
class AttachmentChecks : public VirusFixture {
protected:
    void SetUp() override {
        VirusFixture::SetUp();
        // The slash at the end is needed: Put appends the file number straight to this string.
        folder = dir / "scan.vir/";
        platform::CreateDirs(folder);
        virus.scan.scanFolder = folder;
    }

    // Where the parts are: files, or bytes kept in memory under the same
    // paths, as the walk keeps them when the built-in engine alone reads them.
    bool inMemory = false;
    // Runs `each` over every case, once with the parts in files and once in
    // memory; the parts are files again afterwards.
    template <class Cases, class Each>
    void InFilesAndInMemory(const Cases& cases, Each each) {
        // Files come first because Keep turns partsInMemory on and does not turn it off again.
        for (const bool memory : {false, true}) {
            inMemory = memory;
            for (const auto& c : cases) {
                SCOPED_TRACE(std::string(c.what) + (memory ? ", in memory" : ", in a file"));
                each(c);
            }
        }
        inMemory = false;
    }
    // Returns the path it was given in both modes, so a caller can pass the result to a check
    // without knowing where the bytes are. In memory mode nothing is written to disk under that
    // path.
    std::string Keep(const std::string& path, const std::string& content) {
        if (!inMemory) {
            TempDir::WriteFile(path, content);
            return path;
        }
        virus.scan.partsInMemory = true;
        virus.scan.memoryParts[path] = content;
        return path;
    }

    // Writes the bytes as the next file of the scan folder and makes it the
    // part at the part index, as the part writer leaves it.
    std::string Put(const std::string& ext, const std::string& content,
                    const std::string& type = "application/octet-stream", const std::string& name = "") {
        auto& scan = virus.scan;
        // The number comes from fileCount, so the first file with extension pif is 0.pif, and one
        // with an empty extension is plain 0 without a dot.
        const std::string path = folder + std::to_string(scan.fileCount) + (ext.empty() ? "" : "." + ext);
        Keep(path, content);
        // The part index is not moved here. A second Put in a row gets a new file number but
        // overwrites the same part record; tests that need several parts go through AddPart.
        MimePart& part = scan.parts[static_cast<std::size_t>(scan.partIndex)];
        part = MimePart();
        part.type = type;
        part.extension = ext;
        part.name = name;
        part.path = path;
        part.firstBytes.fill(0);
        // Content shorter than kFirstBytes leaves zeros behind it, and the checks that read
        // firstBytes see those zeros as if they were content. Longer content is cut.
        std::copy_n(content.begin(), std::min(content.size(), kFirstBytes), part.firstBytes.begin());
        part.flags = kPartFirstBytesCaptured;
        ++scan.fileCount;
        return path;
    }
    // Returns what CheckAttachment returns; the finding itself is read from Scan() afterwards. The
    // path is not handed back, so tests that look at the file later call Put and CheckAttachment
    // themselves.
    int Check(const std::string& ext, const std::string& content, const std::string& type = "application/octet-stream",
              const std::string& name = "") {
        const std::string path = Put(ext, content, type, name);
        return CheckAttachment(virus.settings, virus.scan, virus.ScanNote, ext, path, name);
    }
    // Adds a part the way the walk does and moves the part index past it.
    void AddPart(const std::string& ext, const std::string& content, const std::string& name = "") {
        Put(ext, content, "application/octet-stream", name);
        ++virus.scan.partIndex;
    }
    VirusScanState& Scan() { return virus.scan; }
    VirusSettings& Settings() { return virus.settings; }

    std::string folder;
};

// Takes ints so that values above 127, such as 0xFF, can stand in a braced list; as char they
// could be a narrowing error. Zero bytes are kept, which a plain string literal would not do.
std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s += static_cast<char>(b);
    return s;
}

}  // namespace

// Each row gives the return value next to the result, as the two differ: 0 leaves the file for the
// scanners, 1 means it was removed with the result still clean, 2 is a ban and 4 a bounce. Rows
// with two matching rules pin which one wins. BanText and BouncedExt repeat the spelling of the
// setting, not of the file: evil.pif is reported as Evil.PIF.
TEST_F(AttachmentChecks, NameAndExtensionRulesInOrder) {
    struct Case {
        const char* what;
        Configure configure;
        std::string ext, type, name, content;
        int returned, result;
        std::string banText, bouncedExt;
        bool stays;
    } cases[] = {
        {"BANNAME wins over a bounce extension", [](auto& s) { s.banNames = {"Evil.PIF"}; s.bounceExtensions = {"pif"}; },
         "pif", "application/octet-stream", "evil.pif", std::string(1, '\0'), 2, kVirusBanned, "Evil.PIF", "", true},
        {"bounce extension", [](auto& s) { s.bounceExtensions = {"PIF"}; }, "pif", "application/octet-stream",
         "a.pif", std::string(1, '\0'), 4, kVirusBounce, "", "PIF", true},
        {"html as text/html is not banned by BANEXT html", [](auto& s) { s.banExtensions = {"html"}; }, "html",
         "text/html; charset=us-ascii", "", "<p>hi</p>", 0, kVirusClean, "", "", true},
        {"htm as octet-stream is banned by BANEXT htm", [](auto& s) { s.banExtensions = {"htm"}; }, "htm",
         "application/octet-stream", "page.htm", "<p>hi</p>", 2, kVirusBanned, "htm", "", true},
        {"BANEXT comes before SKIPEXT", [](auto& s) { s.banExtensions = {"exe"}; s.skipExtensions = {"exe"}; }, "EXE",
         "application/octet-stream", "a.EXE", "MZ", 2, kVirusBanned, "exe", "", true},
        {"SKIPEXT removes the file", [](auto& s) { s.skipExtensions = {"txt"}; }, "TXT", "text/plain", "a.TXT", "hi",
         1, kVirusClean, "", "", false},
        {"a file without extension only meets BANNAME", [](auto& s) { s.banExtensions = {"exe"}; s.skipExtensions = {""}; },
         "", "application/octet-stream", "exe", "MZ", 0, kVirusClean, "", "", true},
        {"harmless html is removed unscanned", [](auto& s) { s.PRESCAN = 1; }, "html", "text/html", "",
         "<html><p>Lunch at noon</p></html>", 1, kVirusClean, "", "", false},
        {"html with a script stays for the scanners", [](auto& s) { s.PRESCAN = 1; }, "htm", "text/html", "",
         "<p>x</p><ScRiPt>alert(1)</script>", 0, kVirusClean, "", "", true},
        {"html without PRESCAN stays", [](auto&) {}, "htm", "text/html", "", "<p>x</p>", 0, kVirusClean, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The last row sets nothing and expects its HTML file to stay, although the two rows
        // before it turned PRESCAN on. The table therefore relies on this reset to drop the
        // settings of the row before, and configure has to come after it.
        ResetMessage();
        Core().log.virusLogPath = dir / "virus.log";
        Scan().scanFolder = folder;
        c.configure(Settings());
        const std::string path = Put(c.ext, c.content, c.type, c.name);
        EXPECT_EQ(CheckAttachment(virus.settings, virus.scan, virus.ScanNote, c.ext, path, c.name), c.returned);
        EXPECT_EQ(Scan().result, c.result);
        EXPECT_EQ(Scan().BanText, c.banText);
        EXPECT_EQ(Scan().BouncedExt, c.bouncedExt);
        EXPECT_EQ(platform::Exists(path), c.stays);
        // Put raised the count to 1. A removed file must give its number back, so 0 is expected
        // where the file is gone.
        EXPECT_EQ(Scan().fileCount, c.stays ? 1 : 0);
        platform::DeleteFile(path);
    }
}

// PlainTextState carries the outcome from one HTML part to the next: once a part with a dangerous
// tag has set it to 0, the prescan is over for the message.
TEST_F(AttachmentChecks, HtmlPrescanEndsWithTheFirstDangerousPart) {
    Settings().PRESCAN = 1;
    EXPECT_EQ(Check("htm", "<p>x</p><iframe src=x>", "text/html"), 0);
    EXPECT_EQ(Scan().PlainTextState, 0);
    // Later HTML parts of the message are left to the scanners unread.
    ClearLog();
    // This page has no marker, so a prescan that did read it would remove it, as the harmless row
    // of the table above shows. That the file is still there, with no log line and an empty
    // ScanNote, proves it was not opened for the prescan.
    const std::string second = Put("htm", "<p>harmless</p>", "text/html");
    EXPECT_EQ(CheckAttachment(virus.settings, virus.scan, virus.ScanNote, "htm", second, ""), 0);
    EXPECT_TRUE(platform::Exists(second));
    EXPECT_FALSE(LogHas("Checking HTML file"));
    EXPECT_EQ(virus.ScanNote, "");
}

// PrescanHtml returns 1 for a harmless page and 0 for one that must stay. The rows place markers
// around multiples of the block size, because a search that looks at each block alone would miss a
// marker cut in two.
TEST_F(AttachmentChecks, HtmlPrescanFindsMarkersAcrossBlocksAndBehindNul) {
    Settings().PRESCAN = 1;
    // With block - 3 filler bytes, "<sC" ends the first block and "rIpT>" starts the second; with
    // block - 15, just the last letter of the 16-letter marker falls into the second. In the row
    // with pieces that never meet, "<SCR" ends block one and "IPT" opens block three, so an end
    // carried over must not outlive the block after it.
    const std::size_t block = 32767;
    struct Case {
        const char* what;
        std::string content;
        int harmless;
    } cases[] = {
        {"split across the block boundary", std::string(block - 3, 'a') + "<sCrIpT>", 0},
        {"longest marker split", std::string(block - 15, 'a') + "filesystemobject", 0},
        {"at the start of the second block", std::string(block, 'a') + "C:\\autoexec", 0},
        {"behind a NUL", std::string("<p>\0 then ", 10) + "<embed src=x>", 0},
        {"deep in a large file", std::string(3 * block + 100, 'a') + "\\Startup", 0},
        {"pieces that never meet", std::string(block - 4, 'a') + "<SCR" + std::string(block, 'b') + "IPT", 1},
        {"plain text", std::string(2 * block, 'x'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(PrescanHtml(virus.settings, virus.ScanNote, dir.Write("page.htm", c.content)), c.harmless);
    }
    // A file that cannot be opened counts as not harmless. Returning 1 would let the caller remove
    // a file nobody has looked at.
    EXPECT_EQ(PrescanHtml(virus.settings, virus.ScanNote, dir / "missing.htm"), 0);
    EXPECT_TRUE(LogHas("Couldn't open headers datafile in prescan code"));
    // With the switch off the answer is 0 even for a plain page, so nothing is dropped without a
    // prescan.
    Settings().PRESCAN = 0;
    EXPECT_EQ(PrescanHtml(virus.settings, virus.ScanNote, dir.Write("page.htm", "<p>x</p>")), 0);
}

// These checks report through the scan state and not through the return value: CheckAttachment
// gives 0 in every row, while a finding sets kVirusHold with a fixed attachment label and
// vulnerability name. Empty strings in a row mean that the file passes.
TEST_F(AttachmentChecks, ContentChecksRecordVulnerabilities) {
    const std::size_t block = 16384;
    std::string wide;
    // Puts a zero byte after each letter, which is how UTF-16LE stores ASCII text.
    for (char ch : std::string("Screen saver")) wide += std::string(1, ch) + '\0';
    // The block rows split a word over 16384 bytes: block - 3 fillers leave "sCr" in the first
    // block and "EeN" in the second. In the JPEG rows a segment length counts its own two bytes,
    // so the comment "abc" has length 5, and 0 or 1 cannot be right. Such a length is a finding on
    // a comment (FF FE), but on another segment it just ends the walk, before the bad comment
    // behind it is reached.
    struct Case {
        const char* what;
        std::string ext, content, attachment, virusName;
    } cases[] = {
        {"scr without the word", "scr", "MZ\x90 plain program", "[.SCR file]", "[Invalid SCR Vulnerability]"},
        {"scr with the word in any case", "scr", "MZ..SCREEN..", "", ""},
        {"scr with the word in UTF-16LE", "scr", "MZ" + wide, "", ""},
        {"scr with the word across blocks", "scr", std::string(block - 3, 'x') + "sCrEeN", "", ""},
        {"cpl without the export", "cpl", "MZ cplapplet", "[.CPL file]", "[Invalid CPL Vulnerability]"},
        {"cpl with the export behind NULs", "cpl", std::string("MZ\0\0\0", 5) + "CPlApplet", "", ""},
        {"cpl with the export across blocks", "cpl", std::string(block - 4, '\0') + "CPlApplet", "", ""},
        {"bat that is a program", "bat", "MZ echo", "[.BAT file]", "[Invalid BAT Vulnerability]"},
        {"bat with a NUL in its second block", "bat", std::string(block + 10, 'a') + '\0', "[.BAT file]",
         "[Invalid BAT Vulnerability]"},
        {"bat of text", "bat", "@echo off\r\ndir\r\n", "", ""},
        {"com that is a program", "com", "MZ\x90", "[.COM file]", "[Invalid COM File Vulnerability]"},
        {"com of the old kind", "com", "\xE9\x10\x00", "", ""},
        {"jpg with a comment of length 0", "jpg", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 4, 1, 2, 0xFF, 0xFE, 0, 0}),
         "[.JPG file]", "[Microsoft GDIPlus.DLL JPEG Vulnerability]"},
        {"jpeg without FF D8 is still walked", "jpeg", Bytes({'x', 'x', 0xFF, 0xFE, 0, 1}), "[.JPG file]",
         "[Microsoft GDIPlus.DLL JPEG Vulnerability]"},
        {"any extension starting FF D8", "txt", Bytes({0xFF, 0xD8, 0xFF, 0xFE, 0, 1}), "[.JPG file]",
         "[Microsoft GDIPlus.DLL JPEG Vulnerability]"},
        {"jpg with a proper comment", "jpg", Bytes({0xFF, 0xD8, 0xFF, 0xFE, 0, 5, 'a', 'b', 'c', 0xFF, 0xD9, 0, 2}), "",
         ""},
        {"jpg with a bad length ends", "jpg", Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 1, 0xFF, 0xFE, 0, 0}), "", ""},
    };
    InFilesAndInMemory(cases, [&](const auto& c) {
        ResetMessage();
        Core().log.virusLogPath = dir / "virus.log";
        Scan().scanFolder = folder;
        const std::string path = Put(c.ext, c.content);
        EXPECT_EQ(CheckAttachment(virus.settings, virus.scan, virus.ScanNote, c.ext, path, "x." + c.ext), 0);
        EXPECT_EQ(Scan().result, c.virusName.empty() ? kVirusClean : kVirusHold);
        EXPECT_EQ(Scan().virusName, c.virusName);
        EXPECT_EQ(Scan().infectedAttachment, c.attachment);
        // In the memory pass the check must work from the kept bytes alone and leave no file
        // behind.
        EXPECT_FALSE(inMemory && platform::Exists(path));
        platform::DeleteFile(path);
    });
    // A worse finding is never replaced.
    ResetMessage();
    Scan().scanFolder = folder;
    // The MZ file checked next would by itself be recorded as an invalid COM file, so the name
    // that remains shows which finding won.
    SetVulnerability(virus.scan, "[first]", "[First Vulnerability]");
    Check("com", "MZ");
    EXPECT_EQ(Scan().virusName, "[First Vulnerability]");
    // A file that went missing is judged harmless.
    Core().log.virusLogPath = dir / "virus.log";
    // The check is called directly on a path that nothing has written, and its outcome is read
    // from the log, so the level is raised before the call.
    Core().log.virusLevel = LOG_DEBUG;
    CheckScrFile(virus.scan, dir / "gone.scr");
    EXPECT_TRUE(LogHas("Could not open .scr file"));
}

namespace {

// The common form of one archive entry. The walk's log and unzip's listing are both brought into
// it, so that whole lists can be compared with one EXPECT_EQ.
struct ZipRow {
    std::string name;
    long long uncompressed = 0, compressed = 0;
    bool operator==(const ZipRow&) const = default;
};
// Lets gtest print a differing row as name and sizes instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const ZipRow& r) {
    return os << r.name << " " << r.uncompressed << "/" << r.compressed;
}

// The entries the walk logged.
std::vector<ZipRow> WalkRows(const std::string& log) {
    std::vector<ZipRow> rows;
    // Captures name, unpacked size and packed size: "a.txt [12 bytes uncomp., 12 bytes comp, CRC="
    // gives a.txt, 12, 12. A name is matched without blanks, so the archives walked here use names
    // that have none. The minus sign is allowed so that a negative size shows up as a wrong row
    // and not as a missing one.
    static const std::regex line(R"((\S+) \[(-?\d+) bytes uncomp\., (-?\d+) bytes comp, CRC=)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it)
        rows.push_back({(*it)[1], std::stoll((*it)[2]), std::stoll((*it)[3])});
    return rows;
}

// The entries unzip lists: permissions, version, system, size, kind, compressed size, method, date, time, name.
std::vector<ZipRow> UnzipRows(const std::string& listing) {
    std::vector<ZipRow> rows;
    std::istringstream in(listing);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string perms, version, system, kind, method, date, time, name;
        long long size = 0, compressed = 0;
        // The heading and the totals of the listing do not have ten fields with numbers in fourth
        // and sixth place, so reading them fails and they are passed over.
        if (!(f >> perms >> version >> system >> size >> kind >> compressed >> method >> date >> time >> name)) continue;
        // An entry starts with a permission field of ten characters, such as -rw-r--r--; a line
        // that happened to parse but starts otherwise is dropped.
        if (perms.size() != 10) continue;
        rows.push_back({name, size, compressed});
    }
    return rows;
}

}  // namespace

// Uses unzip as the judge: zip makes the same three files into an archive in four ways, and the
// walk has to log the names and sizes that unzip lists. Each archive is then walked twice more
// with exe banned, to tell the two ban switches apart.
TEST_F(AttachmentChecks, ZipWalkListsWhatUnzipLists) {
    if (!RequireTool("/usr/bin/zip") || !RequireTool("/usr/bin/unzip")) return;
    const std::string work = dir / "zips";
    platform::CreateDirs(work);
    TempDir::WriteFile(work + "/a.txt", "hello world\n");
    // The three files differ clearly in how they pack: 12 bytes of text, 3002 bytes running
    // through the values 0 to 250, and 70000 equal bytes, which shrink to very little. A walk that
    // mixed up packed and unpacked size, or kept just 16 bits of a size, would give other rows.
    std::string program = "MZ";
    for (int i = 0; i < 3000; ++i) program += static_cast<char>(i * 7 % 251);
    TempDir::WriteFile(work + "/b.exe", program);
    TempDir::WriteFile(work + "/c.doc", std::string(70000, 'd'));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool streamed;
        bool encrypted;
    } cases[] = {
        {"plain", {"/usr/bin/zip", "-q", "out.zip", "a.txt", "b.exe", "c.doc"}, false, false},
        {"encrypted, with data descriptors", {"/usr/bin/zip", "-q", "-P", "pw", "out.zip", "a.txt", "b.exe", "c.doc"},
         false, true},
        {"ZIP64 written to a file", {"/usr/bin/zip", "-q", "-fz", "out.zip", "a.txt", "b.exe", "c.doc"}, false, false},
        {"ZIP64 streamed to a pipe", {"/usr/bin/zip", "-q", "-fz", "-", "a.txt", "b.exe", "c.doc"}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // zip updates an archive that already exists, so the one from the case before has to go
        // first.
        platform::DeleteFile(work + "/out.zip");
        if (c.streamed) {
            // Through a pipe zip cannot go back to fill in the sizes.
            const std::string script = work + "/stream.sh";
            // cat stands between zip and the file because redirecting zip straight into out.zip
            // would give it an output it can seek in, and the sizes could then be filled in after
            // all.
            TempDir::WriteFile(script, "#!/bin/sh\n/usr/bin/zip -q -fz - a.txt b.exe c.doc | /bin/cat > out.zip\n");
            ::chmod(script.c_str(), 0755);
            ASSERT_EQ(RunTool({script}, work), 0);
        } else {
            ASSERT_EQ(RunTool(c.args, work), 0);
        }
        // unzip lists a streamed archive but warns about it (exit code 2).
        const int listed = RunTool({"/usr/bin/unzip", "-Zl", "out.zip"}, work, work + "/listing.txt");
        EXPECT_TRUE(listed == 0 || (c.streamed && listed == 2)) << listed;
        const auto expected = UnzipRows(TempDir::Slurp(work + "/listing.txt"));
        // Stops here if the listing was not understood; otherwise an empty list could agree with
        // an equally empty walk.
        ASSERT_EQ(expected.size(), 3u);

        NewMessage();
        ClearLog();
        // The walk runs only when one of the two zip switches is on. No extension is banned at
        // this point, so 0 is expected and just the log is of interest.
        Settings().BANZIPEXTS = 1;
        EXPECT_EQ(CheckZipEntries(virus.settings, virus.scan, work + "/out.zip"), 0);
        const std::string log = Log();
        std::vector<ZipRow> seen = WalkRows(log);
        if (c.streamed) {
            // The local headers of a streamed archive hold no sizes.
            for (auto& row : seen) EXPECT_EQ(row.compressed, 0) << row;
            // Has to hold before the loop, which indexes both lists by the same number. Just the
            // names are compared then, as the sizes are not in the local headers.
            ASSERT_EQ(seen.size(), expected.size()) << log;
            for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].name, expected[i].name);
        } else {
            EXPECT_EQ(seen, expected) << log;
        }
        EXPECT_EQ(Scan().encryptedEntry, c.encrypted ? 1 : 0);
        // i=1 says that the walk ended at another signature, here the central directory behind the
        // last entry. A walk that ran out of bytes logs i=0, as the cut archive in the next test
        // does.
        EXPECT_NE(log.find("Done with .ZIP check [i=1"), std::string::npos) << log;

        // The same archive with the program's extension banned.
        for (auto [zipExts, ezipExts, banned] : {std::tuple{1, 0, !c.encrypted}, std::tuple{0, 1, c.encrypted}}) {
            ResetMessage();
            Settings().banExtensions = {"EXE"};
            // BANZIPEXTS acts on plain entries and BANEZIPEXTS on encrypted ones, so for each
            // archive exactly one of the two rounds bans. The encrypted archive passes with 1, 0
            // and is banned with 0, 1.
            Settings().BANZIPEXTS = zipExts;
            Settings().BANEZIPEXTS = ezipExts;
            EXPECT_EQ(CheckZipEntries(virus.settings, virus.scan, work + "/out.zip"), banned ? 2 : 0);
            EXPECT_EQ(Scan().result, banned ? kVirusBanned : kVirusClean);
            // The extension appears as the setting spells it: b.exe is banned by EXE and reported
            // as ZIP-EXE.
            EXPECT_EQ(Scan().BanText, banned ? "ZIP-EXE" : "");
        }
    }
}

TEST_F(AttachmentChecks, ZipWalkOnBuiltArchives) {
    // 996 letters and ".exe" make exactly 1000 bytes, so the compared part ends in .exe although
    // the whole name ends in .txt. In farName the .exe starts at byte 1200 and is cut off before
    // the comparison.
    const std::string longName = std::string(996, 'n') + ".exe" + std::string(200, 'b') + ".txt";
    const std::string farName = std::string(1200, 'n') + ".exe";
    std::string truncated = StoredZip({{"a.txt", "x"}, {"b.exe", "MZ"}});
    // Keeps the first entry, a 30-byte header, 5 bytes of name and 1 of data, and then 20 of the
    // 30 bytes of the second header. The walk must stop at offset 36, which the log shows in
    // hexadecimal as loc=24, without banning b.exe.
    truncated.resize(30 + 5 + 1 + 20);
    // In the last row the packed size, at offset 18, is 0x7fffffff, far beyond the data. The name
    // length is 0, so the a.exe behind the header is not taken as a name, and the jump over the
    // data must end the walk and not read outside the archive.
    struct Case {
        const char* what;
        std::string zip;
        int returned;
        const char* logged;
    } cases[] = {
        {"a name of 1200 bytes is compared on its first 1000", StoredZip({{longName, "x"}}), 2,
         "Banning .ZIP file with exe extension."},
        {"the entry after a 1200-byte name is still found", StoredZip({{farName, "x"}, {"run.exe", "MZ"}}), 2,
         "Banning .ZIP file with exe extension."},
        {"a 1200-byte name ending .exe is past the compared bytes", StoredZip({{farName, "x"}}), 0, "i=1"},
        {"a cut archive ends the walk", truncated, 0, "Done with .ZIP check [i=0, loc=24]"},
        {"another signature ends the walk", "PK\x05\x06" + std::string(40, '\0'), 0, "[i=1, loc=0]"},
        {"a size past the end ends the walk",
         std::string("PK\x03\x04", 4) + std::string(14, '\0') + "\xff\xff\xff\x7f" + std::string(8, '\0') + "a.exe", 0,
         "Done with .ZIP check"},
    };
    InFilesAndInMemory(cases, [&](const auto& c) {
        NewMessage();
        ClearLog();
        Settings().banExtensions = {"exe"};
        Settings().BANZIPEXTS = 1;
        // Keep returns the same path in both passes, so this one call covers reading from disk and
        // from memoryParts.
        EXPECT_EQ(CheckZipEntries(virus.settings, virus.scan, Keep(folder + "a.zip", c.zip)), c.returned);
        EXPECT_TRUE(LogHas(c.logged)) << Log();
        platform::DeleteFile(folder + "a.zip");
    });
    // With both switches off the walk does not run.
    ResetMessage();
    Settings().banExtensions = {"exe"};
    EXPECT_EQ(CheckZipEntries(virus.settings, virus.scan, dir.Write("a.zip", StoredZip({{"run.exe", "MZ"}}))), 0);
    EXPECT_EQ(Scan().result, kVirusClean);
    // Through CheckAttachment the walk's result is not handed on; the result still rises.
    ResetMessage();
    Scan().scanFolder = folder;
    Settings().banExtensions = {"exe"};
    Settings().BANZIPEXTS = 1;
    // The 0 means that a caller learns of a ZIP ban from the scan result alone. A RAR ban is
    // handed on as 2, which the end of the RAR test checks.
    EXPECT_EQ(Check("zip", StoredZip({{"run.exe", "MZ"}})), 0);
    EXPECT_EQ(Scan().result, kVirusBanned);
    EXPECT_EQ(Scan().BanText, "ZIP-exe");
}

// Return value and result are checked apart because encrypted headers split them: with BANEZIPEXTS
// on, the archive is banned although the walk returns 0 and BanText stays empty, since no entry
// name can be read. Such an archive sets encryptedNames, while a readable entry with encrypted
// content sets encryptedEntry.
TEST_F(AttachmentChecks, RarWalkOnBuiltArchives) {
    // A whole archive with a banned entry, used as the content of outer.rar. The walk has to step
    // over packed data by its size; searching the bytes for headers would find inner.exe and ban
    // wrongly.
    const std::string fakeHeader = RarArchive().File("inner.exe", "MZ").Finish();
    // The Unicode row holds 12 bytes: x.exe, a NUL, two encoding bytes and .dat; what stands
    // before the NUL is compared. In the last row all header fields are zero, and a header size of
    // 0 would keep the walk on the same spot, so the size has to be refused.
    struct Case {
        const char* what;
        std::string rar;
        Configure configure;
        int returned, result;
        std::string banText;
        int encryptedEntry, encryptedNames;
    } cases[] = {
        {"banned extension", RarArchive().File("doc.txt", "hello").File("run.exe", "MZ").Finish(),
         [](auto& s) { s.BANZIPEXTS = 1; }, 2, kVirusBanned, "RAR-exe", 0, 0},
        {"banned extension with the switch off", RarArchive().File("run.exe", "MZ").Finish(), [](auto&) {}, 0,
         kVirusClean, "", 0, 0},
        {"encrypted entry with BANEZIPEXTS", RarArchive().File("run.exe", "xx", RarArchive::kEncryptedFile).Finish(),
         [](auto& s) { s.BANEZIPEXTS = 1; }, 2, kVirusBanned, "RAR-exe", 1, 0},
        {"encrypted entry with only BANZIPEXTS", RarArchive().File("run.exe", "xx", RarArchive::kEncryptedFile).Finish(),
         [](auto& s) { s.BANZIPEXTS = 1; }, 0, kVirusClean, "", 1, 0},
        {"encrypted headers with BANEZIPEXTS and any BANEXT entry",
         RarArchive(RarArchive::kEncryptedHeaders).Block(0x74, 0x8000, std::string(40, '\x5a')).Finish(),
         [](auto& s) { s.BANEZIPEXTS = 1; }, 0, kVirusBanned, "", 0, 1},
        {"encrypted headers without BANEZIPEXTS", RarArchive(RarArchive::kEncryptedHeaders).Finish(), [](auto&) {}, 0,
         kVirusClean, "", 0, 1},
        {"packed data is stepped over, headers inside it unseen",
         RarArchive().File("outer.rar", fakeHeader).File("notes.txt", "n").Finish(),
         [](auto& s) { s.BANZIPEXTS = 1; }, 0, kVirusClean, "", 0, 0},
        {"an entry over 4 GB keeps its name after the high sizes",
         RarArchive().File("big.exe", "MZ", RarArchive::kLargeFile).Finish(), [](auto& s) { s.BANZIPEXTS = 1; }, 2,
         kVirusBanned, "RAR-exe", 0, 0},
        {"a Unicode name is compared by its plain part",
         RarArchive().File(std::string("x.exe\0\x01\x02.dat", 12), "MZ", RarArchive::kUnicodeName).Finish(),
         [](auto& s) { s.BANZIPEXTS = 1; }, 2, kVirusBanned, "RAR-exe", 0, 0},
        {"a header size below 7 ends the walk", std::string("Rar!\x1A\x07\x00", 7) + std::string(7, '\0') + "run.exe",
         [](auto& s) { s.BANZIPEXTS = 1; }, 0, kVirusClean, "", 0, 0},
    };
    InFilesAndInMemory(cases, [&](const auto& c) {
        ResetMessage();
        Core().log.virusLogPath = dir / "virus.log";
        // Set before configure for every row, so the rows differ in their switches and not in the
        // banned list.
        Settings().banExtensions = {"exe"};
        c.configure(Settings());
        EXPECT_EQ(CheckRarEntries(virus.settings, virus.scan, Keep(folder + "a.rar", c.rar)), c.returned);
        EXPECT_EQ(Scan().result, c.result);
        EXPECT_EQ(Scan().BanText, c.banText);
        EXPECT_EQ(Scan().encryptedEntry, c.encryptedEntry);
        EXPECT_EQ(Scan().encryptedNames, c.encryptedNames);
        platform::DeleteFile(folder + "a.rar");
    });
    // CheckAttachment hands a ban on before BANEXT and SKIPEXT are looked at.
    ResetMessage();
    Scan().scanFolder = folder;
    Settings().banExtensions = {"exe"};
    // SKIPEXT would remove this very file. That it still exists and the return value is 2 shows
    // that the archive's ban comes first.
    Settings().skipExtensions = {"rar"};
    Settings().BANZIPEXTS = 1;
    const std::string path = Put("rar", RarArchive().File("run.exe", "MZ").Finish());
    EXPECT_EQ(CheckAttachment(virus.settings, virus.scan, virus.ScanNote, "rar", path, "a.rar"), 2);
    EXPECT_TRUE(platform::Exists(path));
}

// IsBogusForExtension judges the start of a part by what its extension promises, and for known
// formats it also leaves a description in the part's info. The samples are built field by field so
// that the numbers expected in that text can be traced to bytes here.
TEST_F(AttachmentChecks, ContentThatDoesNotFitItsExtension) {
    auto le32 = [](std::uint32_t v) {
        std::string s;
        writer::U32(s, v);
        return s;
    };
    // PNG stores its numbers with the high byte first, unlike the RIFF, BMP and SWF samples, which
    // use le32.
    auto be32 = [](std::uint32_t v) {
        return Bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 255), static_cast<int>((v >> 8) & 255),
                      static_cast<int>(v & 255)});
    };
    // The frame count stands at offset 48, after 16 bytes of RIFF header and list tag and 32 bytes
    // of filler. The last 12 bytes bring the sample to 64.
    const std::string avi = "RIFF" + le32(1000) + "AVI LIST" + std::string(32, '\0') + le32(125) + std::string(12, 'x');
    // The header of 40 bytes has 32-bit width and height, 3 and 2, followed by 16-bit planes and
    // bit count: 24, 0 is 24 bits.
    const std::string bmp40 = "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(3) + le32(2) +
                              Bytes({1, 0, 24, 0}) + le32(0) + std::string(30, 'p');
    // The older header of 12 bytes has 16-bit width and height, 7 and 5, and no compression field,
    // so the text expected for it has no comp part.
    const std::string bmpCore = "BM" + le32(30) + le32(0) + le32(26) + le32(12) + Bytes({7, 0, 5, 0, 1, 0, 8, 0});
    const std::string gif = "GIF89a" + Bytes({10, 0, 20, 0, 0x80, 0, 0});
    // The two bytes after "JFIF" and its NUL are the version: 1, 2 is reported as v1.2.
    const std::string jfif = Bytes({0xFF, 0xD8, 0xFF, 0xE0, 0, 16}) + "JFIF" + Bytes({0, 1, 2, 0, 0, 1, 0, 1, 0, 0});
    const std::string png = "\x89PNG\r\n\x1A\n" + be32(13) + "IHDR" + be32(640) + be32(480) + Bytes({8, 2, 0, 0, 0});
    const std::string swf = "FWS" + Bytes({9}) + le32(4096) + std::string(10, 'z');
    const std::string wav = "RIFF" + le32(100) + "WAVEfmt " + le32(16) + std::string(20, '\0');
    // Exactly 64 bytes of text. Batch and similar files are judged on that many bytes, so shorter
    // text is followed by zeros and counts as bogus.
    const std::string text64 = std::string(62, 'a') + "\r\n";
    // A virusName is expected in the pif and zip rows that fail; the other mismatches just return
    // 1 and leave the result clean. The .url row that passes is filled up to 64 bytes, 20 for the
    // heading line and 44 letters, and a shorter one fails. "%PDF-1" is cut after one character of
    // its version, and the two zeros behind it are shown as blanks.
    struct Case {
        std::string ext, content;
        bool bogus;
        std::string info;
        std::string virusName;
    } cases[] = {
        {"avi", avi, false, "AVI with 125 frames", ""},
        {"avi", "RIFF" + le32(0x7f000000) + "AVI ", true, "", ""},
        {"bat", text64, false, "", ""},
        {"cmd", std::string(40, 'a'), true, "", ""},  // shorter than 64 bytes: zeros follow
        {"inf", text64.substr(0, 10) + '\x01' + text64.substr(11), true, "", ""},
        {"bmp", bmp40, false, "BMP width=3 height=2 bitcount=24 comp=0", ""},
        {"bmp", bmpCore, false, "BMP width=7 height=5 bitcount=8", ""},
        {"bmp", "MB", true, "", ""},
        {"com", "\xEB\x3C", false, "", ""},
        {"com", "\x90", true, "", ""},
        {"gif", gif, false, "GIF width=10 height=20", ""},
        {"gif", "gif89a", true, "", ""},
        {"jpg", jfif, false, "JPG JFIF v1.2", ""},
        {"jpg", "\xFF\xD9", true, "", ""},
        {"lnk", Bytes({0x4C, 0, 0, 0, 1}), false, "", ""},
        {"lnk", "LNK", true, "", ""},
        {"mov", Bytes({0, 0, 0, 0x14}) + "moov", false, "", ""},
        {"mov", Bytes({0x30, 0, 0, 0x14}) + "moov", true, "", ""},
        {"mp3", Bytes({0xFF, 0xFB, 0x90}), false, "Mpeg 1.0 layer 3", ""},
        {"mp3", Bytes({0xFF, 0xF4}), false, "Mpeg 2.0 layer 2", ""},
        {"mp3", "ID3", true, "", ""},
        {"pdf", "%pdf-1.7\n", false, "PDF version 1.7", ""},
        {"pdf", "%PDF-1", false, "PDF version 1  ", ""},
        {"pdf", "PDF", true, "", ""},
        {"pif", std::string(1, '\0'), false, "", ""},
        {"pif", "MZ", true, "", "[Invalid PIF Vulnerability]"},
        {"png", png, false, "PNG width=640 height=480", ""},
        {"png", "PNG", true, "", ""},
        {"swf", swf, false, "SWF ver=9 len=4096", ""},
        {"swf", "CWS", true, "", ""},
        {"url", "[InternetShortcut]\r\n" + std::string(44, 'u'), false, "", ""},
        {"url", "[InternetShortcut]\r\nURL=x", true, "", ""},
        {"vcf", "begin:vcard", false, "", ""},
        {"vcf", "VERSION", true, "", ""},
        {"wav", wav, false, "", ""},
        {"wav", "RIFF" + le32(100) + "WAVEFMT ", true, "", ""},
        {"zip", StoredZip({{"a", "b"}}), false, "", ""},
        {"zip", "PK00PK\x03\x04", false, "", ""},
        {"zip", "PK\x07\x08PK\x03\x04", false, "", ""},
        {"zip", "PK\x07\x08PK\x05\x06", true, "", "[Invalid ZIP Vulnerability]"},
        {"zip", "PK\x05\x06", false, "", ""},
        {"zip", std::string(2, '\0'), false, "", ""},
        {"zip", "7z\xBC\xAF\x27\x1C", false, "", ""},
        {"zip", "Rar!", true, "", "[Invalid ZIP Vulnerability]"},
        {"ZIP", "MZ", true, "", "[Invalid ZIP Vulnerability]"},
        {"doc", "anything", false, "", ""},
    };
    for (const auto& c : cases) {
        // The rows have no title, so extension and first bytes name a failing one.
        SCOPED_TRACE(c.ext + " " + c.content.substr(0, 8));
        ResetMessage();
        Scan().scanFolder = folder;
        Put(c.ext, c.content);
        EXPECT_EQ(IsBogusForExtension(virus.scan, 0), c.bogus ? 1 : 0);
        EXPECT_EQ(Scan().parts[0].info, c.info);
        EXPECT_EQ(Scan().virusName, c.virusName);
        EXPECT_EQ(Scan().result, c.virusName.empty() ? kVirusClean : kVirusHold);
    }
}

TEST_F(AttachmentChecks, PostScanChecksOfEveryPart) {
    // Byte 3 is 0 here. The row with 3 in that place is not taken for a program, although it
    // starts with MZ as well.
    const std::string program = std::string("MZ\x90\x00", 4) + std::string(60, 'p');
    // The bytes 01 00 after the version are the flags of a local header; bit 0 marks the entry as
    // encrypted.
    const std::string encryptedZip = std::string("PK\x03\x04\x14\x00\x01\x00", 8) + std::string(30, '\0');
    // The flags are expected even where the result stays clean: a program named .exe gets
    // kPartExecutable but is not hidden, and with AAV_HIDDENEXE left alone a program named .txt is
    // marked and nothing more. In the row with a junk zip and a pif both parts are bogus, yet the
    // hold from the first vulnerability stands above the bounce that AAV_BOGUSEXT asks for.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> parts;  // extension, content
        Configure configure;
        int result;
        std::string virusName, banText;
        std::vector<int> flags;  // executable and bogus bits per part
    } cases[] = {
        {"program named .txt, AAV_HIDDENEXE VIRUS", {{"txt", "hello"}, {"txt", program}},
         [](auto& s) { s.AAV_HIDDENEXE = kAavVirus; }, kVirusHold, "", "", {0, kPartExecutable}},
        {"program named .txt, AAV_HIDDENEXE BOUNCE", {{"txt", program}}, [](auto& s) { s.AAV_HIDDENEXE = kAavBounce; },
         kVirusBounce, "", "", {kPartExecutable}},
        {"program named .exe and .scr", {{"exe", program}, {"SCR", program}},
         [](auto& s) { s.AAV_HIDDENEXE = kAavVirus; }, kVirusClean, "", "", {kPartExecutable, kPartExecutable}},
        {"MZ with byte 3 above 2 is no program", {{"txt", std::string("MZ\x90\x03", 4)}},
         [](auto& s) { s.AAV_HIDDENEXE = kAavVirus; }, kVirusClean, "", "", {0}},
        {"program named .txt, IGNORE", {{"txt", program}}, [](auto&) {}, kVirusClean, "", "", {kPartExecutable}},
        {"EZIP with both zip switches off", {{"zip", encryptedZip}},
         [](auto& s) { s.banEncryptedArchives = 1; }, kVirusBanned, "[Encrypted archive file]", "EZIP", {0}},
        {"encrypted zip without EZIP", {{"zip", encryptedZip}}, [](auto&) {}, kVirusClean, "", "", {0}},
        {"spanned zip with an encrypted entry", {{"zip", std::string("PK00PK\x03\x04\x14\x00\x01\x00", 12)}},
         [](auto& s) { s.banEncryptedArchives = 1; }, kVirusBanned, "[Encrypted archive file]", "EZIP", {0}},
        {"invalid zip and pif: vulnerability and bogus", {{"zip", "junk"}, {"pif", "\x01junk"}},
         [](auto& s) { s.AAV_BOGUSEXT = kAavBounce; }, kVirusHold, "[Invalid ZIP Vulnerability]", "",
         {kPartBogus, kPartBogus}},
        {"bogus gif with AAV_BOGUSEXT BOUNCE", {{"gif", "PNG"}}, [](auto& s) { s.AAV_BOGUSEXT = kAavBounce; },
         kVirusBounce, "", "", {kPartBogus}},
        {"short .url counts as bogus", {{"url", "[x]\r\n"}}, [](auto& s) { s.AAV_BOGUSEXT = kAavVirus; }, kVirusHold,
         "", "", {kPartBogus}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetMessage();
        Core().log.virusLogPath = dir / "virus.log";
        Scan().scanFolder = folder;
        c.configure(Settings());
        for (const auto& [ext, content] : c.parts) AddPart(ext, content, "file." + ext);
        // The return value is 1 whatever was found, so the findings are read from the scan state
        // below.
        EXPECT_EQ(CheckArchivesAndTypes(virus), 1);
        EXPECT_EQ(Scan().result, c.result);
        EXPECT_EQ(Scan().virusName, c.virusName);
        EXPECT_EQ(Scan().BanText, c.banText);
        // Masked to the two bits under test, since Put sets kPartFirstBytesCaptured on every part
        // as well.
        for (std::size_t i = 0; i < c.flags.size(); ++i)
            EXPECT_EQ(Scan().parts[i].flags & (kPartExecutable | kPartBogus), c.flags[i]) << i;
    }
    // An encrypted entry seen by a walk bans any part; a higher result stays.
    ResetMessage();
    Scan().scanFolder = folder;
    Settings().banEncryptedArchives = 1;
    AddPart("txt", "plain");
    // Set by hand, as a walk would leave it. The part itself is plain text, so the ban rests on
    // this field alone, and no part can be named as the cause.
    Scan().encryptedEntry = 1;
    CheckArchivesAndTypes(virus);
    EXPECT_EQ(Scan().result, kVirusBanned);
    EXPECT_EQ(Scan().infectedAttachment, "[unknown attachment]");
    // The second run meets the same encryptedEntry but a higher result, and it must leave BanText
    // empty too, not just the result.
    Scan().result = kVirusHold;
    Scan().BanText.clear();
    CheckArchivesAndTypes(virus);
    EXPECT_EQ(Scan().result, kVirusHold);
    EXPECT_EQ(Scan().BanText, "");
}

// Runs whole messages through the scan with PRESCAN switched on in the settings text, where the
// tests above call the single checks. What counts is which part files are left afterwards.
TEST_F(ScanFixture, OnlyTheFirstHtmlPartIsPrescanned) {
    // Each part carries its own header and an empty line before the body. The HTML parts give no
    // file name, and their files are expected as a number and a dot, such as "0.".
    auto html = [](const std::string& body) { return "Content-Type: text/html\r\n\r\n" + body + "\r\n"; };
    // In the last two rows the page "two" has no marker and would be dropped if it were
    // prescanned. It is kept because an earlier part, a page with a script or a PDF, has already
    // ended the prescan for the message.
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        std::set<std::string> kept;
    } cases[] = {
        {"a harmless part is dropped", {html("<p>one</p>")}, {}},
        {"a second part after one with a script is kept unread",
         {html("<p>one</p><SCRIPT>x</SCRIPT>"), html("<p>two</p>")}, {"0.", "1."}},
        {"an attachment before the html ends the prescan",
         {"Content-Type: application/pdf; name=\"a.pdf\"\r\n\r\n%PDF-1.4\r\n", html("<p>two</p>")},
         {"0.pdf", "1."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScanRun run = Scan(Multipart("b1", c.parts), "PRESCAN ON\r\n");
        std::set<std::string> kept;
        // Names are enough here: a dropped part shows as a missing name, and the set makes the
        // order of the files irrelevant.
        for (const auto& [name, bytes] : run.files) kept.insert(name);
        EXPECT_EQ(kept, c.kept);
    }
}
