// The TNEF reader on streams built here, its files compared byte for byte
// with what the tnef and ytnef tools take out of the same stream.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/base64.h"
#include "support/tnef_rar_writer.h"
#include "tool_runner.h"
#include "virus/tnef.h"
#include "virus_fixture.h"

namespace {

// Byte i is (i * 31 + seed) % 256, so seed 3 gives 3, 34, 65. As 31 is odd, each run of 256 bytes
// holds every value once, NUL, CR and LF among them, and a reader that treats the data as text or
// stops at a NUL fails the comparison.
std::string Payload(int seed, std::size_t size) {
    std::string s;
    for (std::size_t i = 0; i < size; ++i) s += static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) % 256);
    return s;
}

// What each reference tool takes out of the stream: file name -> bytes.
std::map<std::string, std::string> Reference(const TempDir& dir, const std::string& stream, bool ytnef) {
    // Each tool has its own output folder, emptied before the run. Without that, a file left by an
    // earlier row would turn up in the returned map and break the check on its size.
    const std::string out = dir / (ytnef ? "ytnef-out" : "tnef-out");
    platform::RemoveTree(out);
    platform::CreateDirs(out);
    const std::string in = dir.Write("reference.dat", stream);
    // A failing exit code is recorded with EXPECT, since ASSERT cannot be used in a function that
    // returns a value. The map is then built from whatever the tool left behind, and the caller's
    // comparisons still run.
    if (ytnef) {
        EXPECT_EQ(RunTool({"/usr/bin/ytnef", "-f", out, in}), 0);
    } else {
        EXPECT_EQ(RunTool({"/usr/bin/tnef", "-C", out, in}), 0);
    }
    std::map<std::string, std::string> files;
    for (const auto& name : platform::ListFiles(out, "*")) files[name] = TempDir::Slurp(out + "/" + name);
    return files;
}

// Offers a short way to the reader beside the full message scan: Read calls ReadTnef on a bare
// stream with the counters set by the test, so the limits of the name list and the part table can
// be reached without building a message of that size.
class TnefTest : public ScanFixture {
protected:
    // Reads the stream as winmail.dat with `files` files and `parts` parts
    // already written; returns the files the reader added (name -> bytes).
    std::map<std::string, std::string> Read(const std::string& stream, int files = 0, int parts = 0) {
        auto& scan = virus.scan;
        // The folder name must end in a slash, because file names are appended to it directly when
        // the results are read back.
        scan.scanFolder = dir / "scan.vir/";
        platform::RemoveTree(dir / "scan.vir");
        platform::CreateDirs(scan.scanFolder);
        // The two counters decide where the results land. With files = 7 and parts = 9 the first
        // attachment is written as 7_tnef_0.exe, its name goes to attachmentNames[7] and its
        // description to parts[9].
        scan.fileCount = files;
        scan.partIndex = parts;
        // The stream is stored beside the scan folder, not in it, so the returned map holds only
        // what the reader wrote.
        const std::string path = dir.Write("winmail.dat", stream);
        WalkStep([&](const MimeWalk& m) { ReadTnef(m, path); });
        std::map<std::string, std::string> out;
        for (const auto& name : platform::ListFiles(scan.scanFolder, "*"))
            out[name] = TempDir::Slurp(scan.scanFolder + name);
        return out;
    }
    VirusScanState& State() { return virus.scan; }
};

}  // namespace

TEST_F(TnefTest, TwoAttachmentsAfterTheMimePartsMatchTheReferenceTools) {
    if (!RequireTool("/usr/bin/tnef") || !RequireTool("/usr/bin/ytnef")) return;
    const std::string first = "hello first\r\n", second = Payload(3, 20000);
    // The message attribute is built with an explicit length of 9 so that its closing NUL is part
    // of the data; a plain string literal would be cut before it.
    const std::string stream = TnefStream()
                                   .Version()
                                   .Attr(TnefStream::kMessage, 0x8008, TnefStream::kTypeWord, std::string("IPM.Note\0", 9))
                                   .File("first.txt", first)
                                   .File("second.bin", second)
                                   .End()
                                   .bytes();
    // Builds one base64 part. The text is broken after 76 characters, the longest encoded line
    // MIME allows.
    auto attachment = [](const std::string& type, const std::string& name, const std::string& bytes) {
        std::string encoded = Base64Encode(bytes), lines;
        for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
        return "Content-Type: " + type + "; name=\"" + name + "\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" + lines;
    };
    ScanRun run = Scan(Multipart("b1", {"Content-Type: text/plain\r\n\r\nsee attached\r\n",
                                        attachment("application/pdf", "a.pdf", "%PDF-1.4\r\n"),
                                        attachment("application/msword", "b.doc", "doc"),
                                        attachment("application/ms-tnef", "winmail.dat", stream)}));
    EXPECT_EQ(run.result, kVirusClean);
    // The three named MIME parts take file numbers 0 to 2 and the two TNEF files 3 and 4. The
    // plain text takes no number, which is why the file numbered 3 is described by part 4 below.
    ASSERT_EQ(run.fileCount, 5);
    EXPECT_EQ(run.files.count("3_tnef_0.exe"), 1u);
    EXPECT_EQ(run.files.count("4_tnef_0.exe"), 1u);
    EXPECT_EQ(run.names, (std::vector<std::string>{"a.pdf", "b.doc", "winmail.dat", "first.txt", "second.bin"}));
    // Four MIME leaves (the plain text among them), then the two attachments.
    ASSERT_EQ(run.parts.size(), 7u);
    for (int i : {4, 5}) {
        const MimePart& part = run.parts[static_cast<std::size_t>(i)];
        EXPECT_EQ(part.encoding, "X-Found-tnef");
        EXPECT_EQ(part.type, "application/octet-stream");
        EXPECT_EQ(part.boundary, "");
        // Only this one bit is tested, so other flags on the part do not matter here.
        EXPECT_EQ(part.flags & kPartFirstBytesCaptured, kPartFirstBytesCaptured);
    }
    EXPECT_EQ(run.parts[4].name, "first.txt");
    EXPECT_EQ(run.parts[4].extension, "txt");
    EXPECT_EQ(run.parts[5].extension, "bin");
    // The captured head has a fixed size of 64 bytes. The first file has 13, so the expected value
    // is those 13 followed by 51 NULs; the second is long enough to fill it.
    std::string head(64, '\0');
    std::copy_n(first.begin(), first.size(), head.begin());
    EXPECT_EQ(std::string(run.parts[4].firstBytes.begin(), run.parts[4].firstBytes.end()), head);
    EXPECT_EQ(std::string(run.parts[5].firstBytes.begin(), run.parts[5].firstBytes.end()), second.substr(0, 64));
    for (bool ytnef : {false, true}) {
        SCOPED_TRACE(ytnef ? "ytnef" : "tnef");
        auto reference = Reference(dir, stream, ytnef);
        EXPECT_EQ(reference["first.txt"], run.files["3_tnef_0.exe"]);
        EXPECT_EQ(reference["second.bin"], run.files["4_tnef_0.exe"]);
    }
}

// Each row is read with 7 files and 9 parts already counted, then checked for the files on disk,
// one log text, both counters, the stored names and the scan result. A stream that breaks off is
// expected to keep the attachments completed or begun before the break, as the cut row shows.
TEST_F(TnefTest, StreamsOfEveryShape) {
    const std::string data = Payload(1, 9000);
    std::string cut = TnefStream().Version().File("last.exe", data).bytes();
    cut.resize(cut.size() - 2);  // the checksum of the data is missing
    struct Case {
        const char* what;
        std::string stream;
        std::map<std::string, std::string> files;  // scan-folder name -> bytes
        std::vector<std::string> names;            // attachment-name rows of the new files
        const char* logged;
        bool reference;  // the tools take out the same bytes
    } cases[] = {
        {"data before title", TnefStream().Version().Render().Data(data).Title("late.bin").End().bytes(),
         {{"7_tnef_0.exe", data}}, {"late.bin"}, "Found TNEF file name: late.bin", true},
        {"a message attribute over 8192 bytes is stepped over",
         TnefStream().Attr(TnefStream::kMessage, 0x800C, 2, std::string(20000, 'b'))
             .File("after.txt", "after").End().bytes(),
         {{"7_tnef_0.exe", "after"}}, {"after.txt"}, "TNEF EOF", true},
        {"no title: checked when the stream ends", TnefStream().Version().Render().Data("abc").End().bytes(),
         {{"7_tnef_0.exe", "abc"}}, {""}, "TNEF EOF", false},
        {"data of another type is read, not written",
         TnefStream().Render().Title("odd.txt").Data("text data", TnefStream::kTypeString).File("next.txt", "n").bytes(),
         {{"7_tnef_0.exe", ""}, {"8_tnef_0.exe", "n"}}, {"odd.txt", "next.txt"}, "EOF", false},
        {"a stream cut after the data", cut, {{"7_tnef_0.exe", data}}, {"last.exe"}, "EOF", false},
        {"a title ends at its NUL", TnefStream().Render().Data("x").Attr(2, 0x8010, 1, std::string("a.exe\0.txt", 10)).bytes(),
         {{"7_tnef_0.exe", "x"}}, {"a.exe"}, "Found TNEF file name: a.exe", false},
        {"a bad signature", "\x78\x9F\x3E\x23" + TnefStream().File("a.txt", "a").bytes().substr(4), {}, {},
         "Invalid TNEF signature.", false},
        {"an attachment without data is not counted", TnefStream().Render().Title("empty.txt").End().bytes(), {}, {},
         "Found TNEF file name: empty.txt", false},
        {"an unexpected level ends the attachment", TnefStream().Render().Data("d").bytes() + "\x05", {{"7_tnef_0.exe", "d"}},
         {""}, "Banning file .", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // State and log start afresh for each row, since texts such as "TNEF EOF" are expected in
        // several rows and a leftover would satisfy the search.
        NewMessage();
        ClearLog();
        // Only a banned name or extension shows that CheckAttachment ran.
        virus.settings.banNames = {""};
        const auto files = Read(c.stream, 7, 9);
        EXPECT_EQ(files, c.files);
        EXPECT_TRUE(LogHas(c.logged)) << Log();
        // Both counters rise by one for each file written: the row with odd.txt and next.txt ends
        // at 9 files and 11 parts, while the bad signature leaves 7 and 9.
        EXPECT_EQ(State().fileCount, 7 + static_cast<int>(c.files.size()));
        EXPECT_EQ(State().partIndex, 9 + static_cast<int>(c.files.size()));
        for (std::size_t i = 0; i < c.names.size(); ++i) {
            EXPECT_EQ(Env().attachmentNames[7 + i], c.names[i]);
            EXPECT_EQ(State().parts[9 + i].name, c.names[i]);
        }
        // Rows whose last attachment received no title must end as banned, the others as clean.
        const bool untitled = !c.names.empty() && c.names.back().empty();
        EXPECT_EQ(State().result, untitled ? kVirusBanned : kVirusClean);
        if (c.reference && RequireTool("/usr/bin/tnef") && RequireTool("/usr/bin/ytnef")) {
            for (bool ytnef : {false, true}) {
                auto reference = Reference(dir, c.stream, ytnef);
                // The size is asserted, not just expected, because begin() is dereferenced next.
                // The tools store a file under its title while the reader uses a numbered name, so
                // names are compared with the row's title and bytes with the row's file.
                ASSERT_EQ(reference.size(), 1u) << ytnef;
                EXPECT_EQ(reference.begin()->first, c.names[0]) << ytnef;
                EXPECT_EQ(reference.begin()->second, c.files.begin()->second) << ytnef;
            }
        }
    }
}

TEST_F(TnefTest, NamesBeyondTheListAndTheTableAreNotKept) {
    // The title has 304 characters with its extension at the very end, so both cuts below lose the
    // ".exe" from the stored name.
    const std::string longTitle = std::string(300, 't') + ".exe";
    Read(TnefStream().File(longTitle, "x").bytes(), 3, 2);
    EXPECT_EQ(Env().attachmentNames[3], longTitle.substr(0, kAttachmentNameMax));
    EXPECT_EQ(State().parts[2].name, longTitle.substr(0, 255));
    // The extension is taken before the title is cut.
    EXPECT_EQ(State().parts[2].extension, "exe");

    NewMessage();
    virus.settings.banExtensions = {"exe"};
    // Starting at 100 files and 198 parts, both attachments are still written and counted, giving
    // 102, but their names no longer fit the name list. The part index would reach 200 and stops
    // at 199.
    auto files = Read(TnefStream().File("a.exe", "1").File("b.exe", "2").bytes(), 100, 198);
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(LogHas("COULD NOT SAVE TNEF file name: a.exe"));
    EXPECT_EQ(State().fileCount, 102);
    // The last entry of the table is used again.
    EXPECT_EQ(State().partIndex, 199);
    EXPECT_EQ(State().result, kVirusClean);

    // The reset message needs its log path and scan folder set by hand before the reader is called
    // directly. The file none.dat is never written, so opening it fails.
    ResetMessage();
    Core().log.virusLogPath = dir / "virus.log";
    virus.scan.scanFolder = dir / "scan.vir/";
    WalkStep([&](const MimeWalk& m) { ReadTnef(m, dir / "none.dat"); });
    EXPECT_TRUE(LogHas("Error opening TNEF file"));
}

TEST_F(TnefTest, AWinmailInsideOneIsReadAndTheScanEnds) {
    // The inner stream is an ordinary attachment of the outer one, so it is read only if the scan
    // returns to files the reader itself has added.
    const std::string inner = TnefStream().File("inner.exe", "MZ inner").End().bytes();
    const std::string outer = TnefStream().File("winmail.dat", inner).File("notes.txt", "n").End().bytes();
    std::string encoded = Base64Encode(outer), lines;
    for (std::size_t i = 0; i < encoded.size(); i += 76) lines += encoded.substr(i, 76) + "\r\n";
    ScanRun run = Scan(Multipart("b1", {"Content-Type: application/ms-tnef\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                                        lines}),
                       "BANEXT exe\r\n");
    EXPECT_EQ(run.result, kVirusBanned);
    // The outer stream is finished before the inner one is opened: notes.txt is file 2 and
    // inner.exe file 3. The first entry is the MIME part, which has no name in its header and is
    // still listed as winmail.dat. Only the innermost title has the banned extension, so the
    // result proves that the nested stream was read.
    EXPECT_EQ(run.names, (std::vector<std::string>{"winmail.dat", "winmail.dat", "notes.txt", "inner.exe"}));
    EXPECT_EQ(run.files["1_tnef_0.exe"], inner);
    EXPECT_EQ(run.files["3_tnef_0.exe"], "MZ inner");
    EXPECT_EQ(virus.scan.BanText, "exe");
}
