/*
 * Sends hand-built mail messages through the virus scan and compares the outcome with fixed
 * expectations: result code, finding text, part table, attachment names, written files and log
 * lines. Scan takes a message and configuration text and hands back a ScanRun with the result,
 * parts, names and files. Finding texts and ScanNote are read from the fixture's virus member
 * instead, so those checks must come before the next Scan. Two tests go in at a lower level: one
 * feeds single lines to ParseMimeHeaderLine, the other sets WalkMessageText against a preceding
 * Scan of the same message.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "message/mailvet_cfg.h"
#include "virus/mime_walk.h"
#include "virus_fixture.h"

namespace {

class MimeWalkTest : public ScanFixture {
protected:
    // Banned charsets live in process-wide settings, not in the fixture, so entries that one test
    // adds could still match in the tests that run after it.
    void TearDown() override {
        MailvetSettings().ClearBanCharsets();
        ScanFixture::TearDown();
    }
};

// The header block is left open: a case adds further headers and has to supply the blank line that
// ends them. For example, kTop + "\r\nonly text\r\n" is a complete message with no MIME header.
const std::string kTop = "From: a@remote.test\r\nSubject: s\r\n";

// Headers are passed without their last CR LF, which is added here before the blank line. With
// empty headers only the blank line remains, so Leaf("", "x\r\n") gives "\r\nx\r\n", a part
// without any header.
std::string Leaf(const std::string& headers, const std::string& body) {
    return (headers.empty() ? "" : headers + "\r\n") + "\r\n" + body;
}

std::string Attachment(const std::string& name, const std::string& body = "data\r\n") {
    return "Content-Type: application/octet-stream; name=\"" + name + "\"\r\n\r\n" + body;
}

}  // namespace

TEST_F(MimeWalkTest, HostileHeaders) {
    const std::string longBoundary(101, 'b');
    // Two different encodings, 7bit and base64, appear here in separate header blocks: the part's
    // own and the embedded message's. They must not count as a conflict, unlike the second
    // encoding header case, where both stand in one block.
    const std::string rfc822Part =
        "Content-Type: message/rfc822\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
        "From: x@y\r\nContent-Transfer-Encoding: base64\r\n\r\ninner body\r\n";
    // Rows with a cfg pin how far a switch reaches. The same blank before the colon gives 23 by
    // default and 0 with either ALLOWVULNERABILITY OLSPACEGAP or BANCRVIRUSES OFF, while a
    // message/partial part still gives 23 under BANCRVIRUSES OFF and needs BANPARTIAL OFF to pass.
    // Some rows are pairs that differ in one detail, such as song.exe against song.WAV under an
    // audio type.
    struct Case {
        const char* name;
        std::string message;
        std::string cfg;
        int result;
        std::string virusName;
        std::string attachment;
    } cases[] = {
        {"blank before the colon", kTop + "Content-Type : text/plain\r\n\r\nbody\r\n", "", 23,
         "[Outlook 'Space Gap' Vulnerability]", "[No attachment]"},
        {"space gap allowed", kTop + "Content-Type : text/plain\r\n\r\nbody\r\n", "ALLOWVULNERABILITY OLSPACEGAP\r\n",
         0, "", ""},
        {"space gap with the checks off", kTop + "Content-Type : text/plain\r\n\r\nbody\r\n", "BANCRVIRUSES OFF\r\n",
         0, "", ""},
        {"encoding header without colon", kTop + "Content-Transfer-Encoding base64\r\n\r\nbody\r\n", "", 23,
         "[Outlook 'Space Gap' Vulnerability]", ""},
        {"name without =", kTop + "Content-Type: application/x; name =\"a.exe\"\r\n\r\nx\r\n", "", 23,
         "[Outlook 'Space Gap' Vulnerability]", ""},
        {"fold of one tab", kTop + "X-Note: a\r\n\t\r\n\r\nbody\r\n", "", 23,
         "[Outlook 'Blank Folding' Vulnerability]", "[No attachment]"},
        {"an ordinary fold", kTop + "X-Note: a\r\n\tb\r\n\r\nbody\r\n", "", 0, "", ""},
        {"bare CR in a header", kTop + "X-Note: a\rb\r\n\r\nbody\r\n", "", 23, "[Outlook 'CR' Vulnerability]",
         "[No attachment]"},
        {"long quoted boundary", Multipart(longBoundary, {Leaf("Content-Type: text/plain", "x\r\n")}), "", 23,
         "[Outlook 'Long Boundary' Vulnerability]", ""},
        {"long unquoted boundary",
         kTop + "Content-Type: multipart/mixed; boundary=" + longBoundary + "\r\n\r\n--" + longBoundary +
             "\r\n\r\nx\r\n--" + longBoundary + "--\r\n",
         "", 0, "", ""},
        {"boundary with a blank before ;",
         kTop + "Content-Type: multipart/mixed; boundary=abc ;\r\n\r\n--abc\r\n\r\nx\r\n--abc--\r\n", "", 23,
         "[Outlook 'Boundary Space Gap' Vulnerability]", "[No attachment]"},
        {"wav type with an exe name",
         Multipart("B", {Leaf("Content-Type: audio/x-wav; name=\"song.exe\"", "x\r\n")}), "", 23,
         "[Outlook 'MIME Header' Vulnerability]", "song.exe"},
        {"wav type with a wav name", Multipart("B", {Leaf("Content-Type: audio/x-wav; name=\"song.WAV\"", "x\r\n")}),
         "", 0, "", ""},
        {"midi type with a short name", Multipart("B", {Leaf("Content-Type: audio/x-midi; name=\"m\"", "x\r\n")}),
         "", 23, "[Outlook 'MIME Header' Vulnerability]", "m"},
        {"second encoding header", Multipart("B", {Leaf("Content-Type: application/x; name=\"a.bin\"\r\n"
                                                       "Content-Transfer-Encoding: base64\r\n"
                                                       "Content-Transfer-Encoding: 7bit",
                                                       "x\r\n")}),
         "ALLOWVULNERABILITY OLSPACEGAP\r\n", 23, "[Conflicting Encoding Vulnerability]", "a.bin"},
        {"the same encoding twice", Multipart("B", {Leaf("Content-Transfer-Encoding: base64\r\n"
                                                        "Content-Transfer-Encoding: BASE64",
                                                        "eA==\r\n")}),
         "", 0, "", ""},
        {"embedded message headers", Multipart("B", {rfc822Part}), "", 0, "", ""},
        {"partial message", Multipart("B", {Leaf("Content-Type: message/partial; id=\"x\"; number=1", "x\r\n")}),
         "BANCRVIRUSES OFF\r\n", 23, "[Partial Vulnerability]", ""},
        {"partial message allowed", Multipart("B", {Leaf("Content-Type: message/partial; id=\"x\"", "x\r\n")}),
         "BANPARTIAL OFF\r\n", 0, "", ""},
        {"long file name", Multipart("B", {Attachment(std::string(300, 'n') + ".txt")}), "", 23,
         "[Outlook 'Long Filename' Vulnerability]", std::string(100, 'n')},
        {"MIME header in the preamble", Multipart("B", {Leaf("", "x\r\n")}, "Content-Type: text/html\r\n"), "", 23,
         "[Outlook 'MIME segment in MIME Preamble' Vulnerability]", "[No attachment]"},
        {"MIME header in the postamble", Multipart("B", {Leaf("", "x\r\n")}, "", "Content-Type: text/plain\r\n"), "",
         23, "[Outlook 'MIME segment in MIME Postamble' Vulnerability]", "[No attachment]"},
        {"postamble allowed", Multipart("B", {Leaf("", "x\r\n")}, "", "Content-Type: text/plain\r\n"),
         "ALLOWVULNERABILITY MIMESEGMIMEPOST\r\n", 0, "", ""},
        {"a comment hides nothing", Multipart("B", {Leaf("", "x\r\n")}, "", "Content-Type(x): text/plain\r\n"), "",
         23, "[Outlook 'MIME segment in MIME Postamble' Vulnerability]", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRun run = Scan(c.message, c.cfg);
        EXPECT_EQ(run.result, c.result) << virus.scan.virusName;
        EXPECT_EQ(virus.scan.virusName, c.virusName);
        // An empty attachment in a row means that the field is not compared. An empty virusName is
        // compared, and so demands that there is no finding.
        if (!c.attachment.empty()) {
            EXPECT_EQ(virus.scan.infectedAttachment, c.attachment);
        }
    }
}

// The two headers of one part disagree on the extension. Which of them comes second decides the
// log text, but with the check on both orders end in the same replacement name, which keeps the
// .exe.
TEST_F(MimeWalkTest, MismatchedExtensions) {
    const std::string part = "Content-Disposition: attachment; filename=\"a.txt\"\r\n"
                             "Content-Type: application/octet-stream; name=\"a.exe\"\r\n\r\nx\r\n";
    ScanRun on = Scan(Multipart("B", {part}));
    EXPECT_EQ(on.names.at(0), "mismatched.exe");
    EXPECT_TRUE(LogHas("Found file with mismatched extensions1 [a.txt and a.exe]; assuming .exe"));
    ScanRun off = Scan(Multipart("B", {part}), "MISMATCHEDEXT OFF\r\n");
    EXPECT_EQ(off.names.at(0), "a.exe");
    EXPECT_TRUE(LogHas("MISMATCHEDEXT set to OFF. Ignored mismatched extensions"));
    // The other order: the disposition only reports.
    ScanRun dispLast = Scan(Multipart("B", {"Content-Type: application/octet-stream; name=\"b.exe\"\r\n"
                                            "Content-Disposition: attachment; filename=b.txt\r\n\r\nx\r\n"}));
    EXPECT_EQ(dispLast.names.at(0), "mismatched.exe");
    EXPECT_TRUE(LogHas("Found file with mismatched extensions [b.exe-b.txt]; assuming .exe"));
}

TEST_F(MimeWalkTest, BannedCharacterSets) {
    MailvetSettings().AddBanCharset("koi8-r");
    MailvetSettings().AddBanCharset("big5");
    // The last row holds two findings: its bare CR alone would give 23 and stands before the
    // charset, yet the ban's 32 has to win.
    struct Case {
        const char* name;
        std::string message;
        int result;
    } cases[] = {
        {"unquoted", kTop + "Content-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n", 32},
        {"quoted, any case", kTop + "Content-Type: text/plain; charset = \"KOI8-R\"\r\n\r\nx\r\n", 32},
        {"second in the table", kTop + "Content-Type: text/plain; charset=big5\r\n\r\nx\r\n", 32},
        {"followed by another parameter", kTop + "Content-Type: text/plain; charset=koi8-r; format=flowed\r\n\r\nx\r\n",
         0},
        {"another charset", kTop + "Content-Type: text/plain; charset=utf-8\r\n\r\nx\r\n", 0},
        {"in a nested part", Multipart("B", {Attachment("a.bin"), Leaf("Content-Type: text/plain; charset=koi8-r", "x\r\n"),
                                             Attachment("c.bin")}),
         32},
        {"over a vulnerability found first",
         kTop + "X-Note: a\rb\r\nContent-Type: text/plain; charset=koi8-r\r\n\r\nx\r\n", 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRun run = Scan(c.message);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.scannersRan, c.result != 32);
        if (c.result == 32) {
            EXPECT_TRUE(virus.ScanNote == "koi8-r" || virus.ScanNote == "big5") << virus.ScanNote;
        }
    }
    // The walk stops at the banned part: the part after it is never written,
    // and the one before it does not hold up the folder's removal.
    ScanRun nested = Scan(cases[5].message);
    EXPECT_EQ(nested.fileCount, 1);
    EXPECT_EQ(ScanFolderRemovalAttempts(), 1);
}

TEST_F(MimeWalkTest, PartFilesAndNames) {
    const std::string message = Multipart(
        "B", {Leaf("Content-Type: text/plain", "first text\r\n"),
              Leaf("Content-Type: text/html", "<p>hi</p>\r\n"),
              Attachment("My Report.PDF", "%PDF\r\nsee --B here\r\n"),
              Leaf("Content-Type: application/ms-tnef; name=\"attach.bin\"", "tnef\r\n"),
              Leaf("Content-Type: text/plain; name=\"notes.txt\"", "kept\r\n"),
              Leaf("Content-Type: application/x; name=\"../../etc/passwd\"", "x\r\n")});
    ScanRun run = Scan(message);
    EXPECT_EQ(run.result, 0);
    ASSERT_GE(run.parts.size(), 6u);
    // The unnamed plain text part was checked and deleted; its number was reused.
    EXPECT_EQ(run.fileCount, 5);
    // A file is called by its number, a dot and the extension taken from the attachment's name, so
    // the directories in ../../etc/passwd do not reach the disk: that part becomes "4.". Because
    // number 0 was freed, each file number here is one less than the part's index: the PDF is part
    // 2 and file 1.PDF.
    std::map<std::string, std::string> want = {
        {"0.", "<p>hi</p>\r\n"}, {"1.PDF", "%PDF\r\nsee --B here\r\n"}, {"2.bin", "tnef\r\n"}, {"3.txt", "kept\r\n"},
        {"4.", "x\r\n"}};
    EXPECT_EQ(run.files, want);
    // Names are indexed by file number, unlike run.parts. The TNEF part is listed as winmail.dat
    // although its file is 2.bin, with the extension of the name it was sent under.
    EXPECT_EQ(run.names, (std::vector<std::string>{"[HTML segment]", "My Report.PDF", "winmail.dat", "notes.txt",
                                                   "../../etc/passwd"}));
    EXPECT_EQ(run.parts[1].extension, "htm");
    EXPECT_EQ(run.parts[3].name, "winmail.dat");
    EXPECT_EQ(run.parts[3].extension, "dat");
    EXPECT_EQ(run.parts[5].extension, "");  // "/passwd" is not an extension
    EXPECT_TRUE(LogHas("Deleting (1) plaintext segment"));
    EXPECT_TRUE(LogHas("Found TNEF"));
    // The length of 20 counts the line ends: 6 bytes for the first line and 14 for the second. The
    // --B in the middle of that line must not end the part.
    EXPECT_TRUE(LogHas("MIME file: My Report.PDF [*DEFAULT*; Length=20 Checksum="));
    EXPECT_EQ(virus.scan.PlainTextState, 0);

    // A plain text part that ends at the end of the file stays.
    ScanRun single = Scan(kTop + "\r\nonly text\r\n");
    EXPECT_EQ(single.files, (std::map<std::string, std::string>{{"0.", "only text\r\n"}}));
    EXPECT_EQ(virus.scan.PlainTextState, 1);
}

// However long a header is, and however it is folded, the parameters at its
// end are seen: the attachment's name, the boundary.
TEST_F(MimeWalkTest, LongHeadersAreParsedWhole) {
    // The padding stands between the type and the parameter that matters, so a parser that stopped
    // at a fixed length would miss the name or the boundary.
    const std::string pad = "; x-pad=\"" + std::string(5000, 'p') + "\"";
    std::string folded = "Content-Type: application/octet-stream";
    for (int i = 0; i < 300; ++i) folded += ";\r\n\tx-" + std::to_string(i) + "=\"" + std::string(40, 'f') + "\"";
    struct Case {
        const char* name;
        std::string message;
        std::vector<std::string> names;
        std::string file;
    } cases[] = {
        {"5,000-byte Content-Type",
         kTop + "Content-Type: application/octet-stream" + pad + "; name=\"evil.exe\"\r\n\r\nMZ\r\n", {"evil.exe"},
         "0.exe"},
        {"5,000-byte Content-Disposition",
         kTop + "Content-Type: application/octet-stream\r\nContent-Disposition: attachment" + pad +
             "; filename=\"evil.exe\"\r\n\r\nMZ\r\n",
         {"evil.exe"}, "0.exe"},
        {"300 folds", kTop + folded + ";\r\n name=\"evil.exe\"\r\n\r\nMZ\r\n", {"evil.exe"}, "0.exe"},
        {"100 KB line",
         kTop + "Content-Type: application/octet-stream; x-pad=" + std::string(100000, 'p') +
             "; name=evil.exe\r\n\r\nMZ\r\n",
         {"evil.exe"}, "0.exe"},
        {"boundary at the end",
         kTop + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed" + pad + "; boundary=\"B\"\r\n\r\n--B\r\n" +
             Attachment("inner.exe", "MZ\r\n") + "--B--\r\n",
         {"inner.exe"}, "0.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRun run = Scan(c.message);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.names, c.names);
        EXPECT_EQ(run.files, (std::map<std::string, std::string>{{c.file, "MZ\r\n"}}));
        EXPECT_FALSE(LogHas("Outlook")) << "the tail of a long line is no header of its own";
    }

    // What is stored stays within its limits; a name past 258 characters is
    // still the Long Filename finding.
    const std::string longName = std::string(2000, 'n') + ".exe";
    ScanRun run = Scan(kTop + "Content-Type: application/octet-stream" + pad + "; name=\"" + longName +
                       "\"\r\n\r\nMZ\r\n");
    EXPECT_EQ(run.result, kVirusHold);
    EXPECT_EQ(virus.scan.virusName, "[Outlook 'Long Filename' Vulnerability]");
    // One name of 2,004 characters is kept at three lengths: 100 characters in the finding,
    // kAttachmentNameMax in the list of names and 63 in the part table. The .exe at its end is
    // lost in all three, and the finding has to rest on the length before the cuts.
    EXPECT_EQ(virus.scan.infectedAttachment, longName.substr(0, 100));
    ASSERT_EQ(run.names.size(), 1u);
    EXPECT_EQ(run.names[0], longName.substr(0, kAttachmentNameMax));
    EXPECT_EQ(run.parts[0].name, longName.substr(0, 63));
}

TEST_F(MimeWalkTest, FirstBytesOfShortPartsAreZeroFilled) {
    // The first part starts with 64 L's, so bytes left over from it would show up behind the four
    // bytes of the second part.
    std::string long64(64, 'L');
    ScanRun run = Scan(Multipart("B", {Attachment("a.bin", long64 + "\r\n"), Attachment("b.bin", "ab\r\n")}));
    ASSERT_GE(run.parts.size(), 2u);
    // The braces set the array to zero, so the comparison also demands zeros from index 4 to the
    // end. The part's CR LF belongs to the captured bytes.
    std::array<unsigned char, kFirstBytes> want{};
    want[0] = 'a';
    want[1] = 'b';
    want[2] = '\r';
    want[3] = '\n';
    EXPECT_EQ(run.parts[1].firstBytes, want);
    EXPECT_EQ(run.parts[1].flags & kPartFirstBytesCaptured, kPartFirstBytesCaptured);
}

TEST_F(MimeWalkTest, ManyPartsReuseTheLastEntry) {
    std::vector<std::string> parts;
    for (int i = 0; i < 250; ++i) parts.push_back(Attachment("p" + std::to_string(i) + ".bin", "x\r\n"));
    ScanRun run = Scan(Multipart("B", parts));
    EXPECT_EQ(run.fileCount, 250);
    EXPECT_EQ(run.files.size(), 250u);
    ASSERT_EQ(run.parts.size(), kMimePartCount);
    EXPECT_EQ(run.parts[0].name, "p0.bin");
    EXPECT_EQ(run.parts[198].name, "p198.bin");
    // From p199 on, each part overwrites entry 199, so the last part, p249, is the one left there
    // while entry 198 keeps its own.
    EXPECT_EQ(run.parts[199].name, "p249.bin");
    EXPECT_EQ(run.names.size(), kMaxAttachmentNames);
    EXPECT_EQ(run.names[99], "p99.bin");
    // The names behave differently from the parts: once the list is full, later names are dropped
    // and the first 100 stay, p0 to p99. The files themselves are all written.
    EXPECT_TRUE(LogHas("Attachment name of file 100 not kept: p100.bin"));
    // Searching backwards from position 0 makes rfind a prefix test. The 199 equals the last table
    // index, not the 250 parts in the message.
    EXPECT_EQ(virus.ScanNote.rfind("[MIME: 199 ", 0), 0u) << virus.ScanNote;
}

TEST_F(MimeWalkTest, DeepNestingAndEarlyEnds) {
    std::string inner = "Content-Type: text/plain; name=\"deep.txt\"\r\n\r\ndeep\r\n";
    // Built from the inside out: each round wraps the text in one more multipart, so b59 is the
    // innermost boundary and b0 the outermost. The 60 levels go past the 50 at which the walk
    // stops descending.
    for (int i = 59; i >= 0; --i) {
        std::string b = "b" + std::to_string(i);
        inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner + "--" + b +
                "--\r\n";
    }
    ScanRun deep = Scan(kTop + inner);
    EXPECT_EQ(deep.result, 0);
    EXPECT_TRUE(LogHas("50 is too many MIME levels to recurse"));

    ScanRun headersOnly = Scan(kTop + "X-Last: header without body");
    EXPECT_EQ(headersOnly.result, 0);
    EXPECT_TRUE(headersOnly.files.empty());
    EXPECT_TRUE(LogHas("NULL reading file; returning"));

    ScanRun unclosed = Scan(kTop + "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=B\r\n\r\n--B\r\n" +
                            Attachment("a.bin", "no end\r\n"));
    EXPECT_EQ(unclosed.files["0.bin"], "no end\r\n");
    EXPECT_TRUE(LogHas("Warning: EOF in middle of MIME segment [a.bin] [--B]"));

    // The boundary is declared but never occurs, so the text counts as preamble and the search for
    // the first part meets the end of the file.
    ScanRun preambleOnly = Scan(kTop + "Content-Type: multipart/mixed; boundary=B\r\n\r\npreamble\r\n");
    EXPECT_TRUE(LogHas("WARNING: EOF in multipart processing."));
    EXPECT_EQ(preambleOnly.result, 0);
}

TEST_F(MimeWalkTest, UuencodedBlocksInParts) {
    // "abc" as one uuencoded line.
    const std::string good = "#86)C\r\n";
    // The text part is file 0, and the block decoded from it becomes 1_1 with the extension from
    // the begin line. Lines after the end line go back to the text, so the regular block leaves
    // "text" and "after" in 0.txt. In the last row all four lines are rejected, yet an empty file
    // and a placeholder name are still expected.
    struct Case {
        const char* name;
        std::string body;
        std::map<std::string, std::string> files;
        int result;
        std::string uuName;
    } cases[] = {
        {"regular block", "text\r\nbegin 644 x.exe\r\n" + good + "`\r\nend\r\nafter\r\n",
         {{"0.txt", "text\r\nafter\r\n"}, {"1_1.exe", "abc"}}, 0, "x.exe"},
        // Such a line is neither a block nor text of the part.
        {"begin line without mode and dot", "begin here\r\nrest\r\n", {{"0.txt", "rest\r\n"}}, 0, ""},
        {"loose block", "begin 64a x.com\r\n" + good + "end\r\n", {{"0.txt", ""}, {"1_1.com", "abc"}}, 0,
         "x.com"},
        {"loose block of rejected lines", "begin now.\r\n~~\r\n~~\r\n~~\r\n~~\r\nend\r\n",
         {{"0.txt", ""}, {"1_1.", ""}}, 0, "Bogus UUencoded segment"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScanRun run = Scan(Multipart("B", {Leaf("Content-Type: text/plain; name=\"t.txt\"", c.body)}));
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.files, c.files);
        if (!c.uuName.empty()) {
            ASSERT_GE(run.names.size(), 2u);
            EXPECT_EQ(run.names[1], c.uuName);
        }
    }
    EXPECT_TRUE(LogHas("UU: Nogo"));

    // Twenty good lines that meet the next boundary: a bad end, and the
    // boundary still opens the next part.
    std::string block = "begin 600 y.bin\r\n";
    // Each line decodes to 3 bytes, so the block holds 60, the figure expected in the note below.
    // No end line follows.
    for (int i = 0; i < 20; ++i) block += good;
    ScanRun bad = Scan(Multipart("BOUNDARY", {Leaf("Content-Type: text/plain; name=\"t.txt\"", block), Attachment("n.bin")}));
    EXPECT_EQ(bad.result, 23);
    EXPECT_EQ(virus.scan.virusName, "['uuencoding bad end' Vulnerability]");
    EXPECT_EQ(bad.files["1_1.bin"], [] {
        std::string s;
        for (int i = 0; i < 20; ++i) s += "abc";
        return s;
    }());
    // The block took file number 1, so the attachment behind the boundary is file 2.
    EXPECT_EQ(bad.files["2.bin"], "data\r\n");
    EXPECT_TRUE(LogHas("Warning: Caught a MIME boundary in a broken uuencoded segment"));
    EXPECT_NE(virus.ScanNote.find("[UU: 1 60]"), std::string::npos) << virus.ScanNote;
}

TEST_F(MimeWalkTest, AttachmentNameRowsAreCut) {
    // At 204 characters the name is under the 258 beyond which it would be a Long Filename
    // finding, yet over both storage limits, so just the cutting is tested.
    ScanRun run = Scan(Multipart("B", {Attachment(std::string(200, 'a') + ".bin")}));
    ASSERT_EQ(run.names.size(), 1u);
    EXPECT_EQ(run.names[0].size(), kAttachmentNameMax);
    EXPECT_EQ(run.parts[0].name.size(), 63u);
}

TEST_F(MimeWalkTest, ParseMimeHeaderLine) {
    MimeLayer layer;
    MimeWalkCursor at;
    MimeWalkResult walk;
    DecodeBudgetState budget;
    const MimeWalk m{virus.settings, at, walk, budget};
    EXPECT_EQ(ParseMimeHeaderLine(m, "Content-Type: multipart/alternative; boundary=\"abc\"", layer), 1);
    EXPECT_EQ(layer.type, "multipart/alternative");
    // The boundary is stored with the leading dashes, in the form in which it stands on a line of
    // the body, and is handed to the cursor too.
    EXPECT_EQ(layer.boundary, "--abc");
    EXPECT_EQ(at.currentBoundary, "--abc");
    EXPECT_EQ(ParseMimeHeaderLine(m, "Content-Type: text/plain; name=x.txt; charset=us-ascii", layer), 0);
    EXPECT_EQ(layer.name, "x.txt");
    EXPECT_EQ(ParseMimeHeaderLine(m, "Content-Transfer-Encoding:   quoted-printable; x", layer), 0);
    EXPECT_EQ(layer.encoding, "quoted-printable");
    EXPECT_EQ(walk.found.scanSwitches & kScanMimeSeen, kScanMimeSeen);
    // The header name counts only at the start of the line; inside a subject it is plain text.
    EXPECT_EQ(ParseMimeHeaderLine(m, "Subject: Content-Type: multipart/mixed", layer), 0);
}

// The walk over a message given as text finds what the scan of its data file
// finds (the part table, the attachment names, the findings) and makes no file.
TEST_F(MimeWalkTest, WalkOverTextFindsWhatTheScanFinds) {
    const std::string uu = "text\r\nbegin 644 x.txt\r\n#86)C\r\n`\r\nend\r\nafter\r\n";
    // The first row makes the walk decode both encodings: the base64 is %PDF-1.4 with CR LF, 10
    // bytes, and the quoted-printable body becomes a=bc with CR LF, since =3D is an equals sign
    // and the = at the line's end joins the next line.
    struct Case {
        const char* name;
        std::string message;
        std::string cfg;
        int result;
    } cases[] = {
        {"encodings", Multipart("B", {Leaf("Content-Type: text/plain", "hello\r\n"),
                                      "Content-Type: application/pdf; name=\"a.pdf\"\r\n"
                                      "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQNCg==\r\n",
                                      "Content-Type: text/plain; name=\"b.txt\"\r\n"
                                      "Content-Transfer-Encoding: quoted-printable\r\n\r\na=3Db=\r\nc\r\n"}),
         "", kVirusClean},
        {"a banned extension", Multipart("B", {Attachment("run.exe", "MZ\r\n"), Attachment("c.bin")}),
         "BANEXT exe\r\n", kVirusBanned},
        {"a uuencoded block", Multipart("B", {Leaf("Content-Type: text/plain; name=\"t.txt\"", uu)}), "",
         kVirusClean},
        {"a partial message", Multipart("B", {Leaf("Content-Type: message/partial; name=\"p.bin\"", "x\r\n")}), "",
         kVirusHold},
        {"a skipped extension", Multipart("B", {Attachment("a.gif", "GIF89a\r\n"), Attachment("b.bin")}),
         "SKIPEXT gif\r\n", kVirusClean},
    };
    // Directory iteration has no fixed order, so the paths are sorted to make two listings
    // comparable. Folders are listed as well, which would reveal an empty scan folder.
    auto filesUnder = [&] {
        std::vector<std::string> files;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
            files.push_back(entry.path().string());
        std::sort(files.begin(), files.end());
        return files;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The scan has to come first: it puts the row's configuration into virus.settings, which
        // the walk then uses, and leaves in virus.scan the findings to compare with.
        ScanRun run = Scan(c.message, c.cfg);
        EXPECT_EQ(run.result, c.result);
        const auto before = filesUnder();
        const MimeWalkResult walk = WalkMessageText(virus.settings, c.message);
        EXPECT_EQ(filesUnder(), before);
        EXPECT_EQ(walk.folder.state, ScanFolderState::kNotMade);

        const ScanFindings& found = walk.found;
        EXPECT_EQ(found.result, c.result);
        EXPECT_EQ(found.virusName, virus.scan.virusName);
        EXPECT_EQ(found.infectedAttachment, virus.scan.infectedAttachment);
        EXPECT_EQ(found.BanText, virus.scan.BanText);
        EXPECT_EQ(found.fileCount, run.fileCount);
        EXPECT_EQ(found.scanSwitches, virus.scan.scanSwitches);
        EXPECT_EQ(found.totalDecoded, virus.scan.totalDecoded);
        EXPECT_EQ(found.uuBytes, virus.scan.uuBytes);
        // partIndex is the index of the last part, not a count. A mismatch stops the test, since
        // the loop uses the size of run.parts to index found.parts.
        ASSERT_EQ(found.partIndex + 1, static_cast<int>(run.parts.size()));
        for (std::size_t i = 0; i < run.parts.size(); ++i) {
            SCOPED_TRACE(i);
            const MimePart& a = found.parts[i];
            const MimePart& b = run.parts[i];
            EXPECT_EQ(a.type, b.type);
            EXPECT_EQ(a.encoding, b.encoding);
            EXPECT_EQ(a.name, b.name);
            EXPECT_EQ(a.extension, b.extension);
            EXPECT_EQ(a.size, b.size);
            EXPECT_EQ(a.checksum, b.checksum);
            EXPECT_EQ(a.firstBytes, b.firstBytes);
            EXPECT_EQ(a.flags, b.flags);
        }
        for (std::size_t i = 0; i < run.names.size(); ++i) EXPECT_EQ(walk.attachmentNames[i], run.names[i]);
    }
}
