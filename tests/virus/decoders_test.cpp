/*
 * Feeds encoded lines to the base64, quoted-printable, uuencode and BinHex decoders and compares
 * the bytes they write with the expected ones. They work on a walk built from the fixture's cursor
 * and result, so partial groups and byte totals carry over from call to call until a test clears
 * them. The line decoders write to a scratch file that is closed and read back, while BinHex
 * expansion takes a stage file from disk and creates the part file itself.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/textfile.h"
#include "support/temp_dir.h"
#include "virus/decoders.h"
#include "message/decode_budget.h"
#include "virus/line_reader.h"
#include "virus_fixture.h"

namespace {

class DecodersTest : public VirusFixture {
protected:
    // The decoders work on a walk of their own: its cursor and its result;
    // they draw on the thread's message's budget.
    MimeWalk Walk() {
        DecodeBudgetLimit(Core());
        // The walk must refer to `at` and `walk`, not copy them: tests read at.binHexCarry and
        // walk.found after this temporary is gone.
        return {virus.settings, at, walk, Core().decodeBudget};
    }
    MimeWalkCursor at;
    MimeWalkResult walk;

    // Runs the lines through a decoder into a file and returns its bytes.
    template <typename Feed>
    std::string Decode(Feed feed) {
        std::string path = dir / "out.bin";
        platform::TextWriter out;
        EXPECT_TRUE(out.Open(path, "w"));
        feed(out);
        out.Close();
        return TempDir::Slurp(path);
    }
    std::string Base64(const std::vector<std::string>& lines) {
        return Decode([&](platform::TextWriter& out) {
            // The empty first call starts a new segment, so a quantum left unfinished by the case
            // before cannot leak into this one. The last call ends the segment while `out` is
            // still open for bytes held back.
            DecodeBase64Part(Walk(), {}, &out, 0, Base64Step::kNewSegment);
            for (const auto& l : lines) DecodeBase64Part(Walk(), l, &out, l.size());
            DecodeBase64Part(Walk(), {}, &out, 0, Base64Step::kEndSegment);
        });
    }
    std::string QuotedPrintable(const std::vector<std::string>& lines) {
        return Decode([&](platform::TextWriter& out) {
            for (const auto& l : lines) DecodeQuotedPrintablePart(Walk(), l, &out);
        });
    }
};

std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

}  // namespace

// Four characters of six bits make three bytes: T, W, F and u are 19, 22, 5 and 46, together
// 0x4D616E, which is "Man". In the case split across lines, TW and Fu give "Man", then TW and E=
// give "Ma".
TEST_F(DecodersTest, Base64) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string out;
    } cases[] = {
        {"one quantum", {"TWFu\r\n"}, "Man"},
        {"one padding place", {"TWE=\r\n"}, "Ma"},
        {"two padding places", {"TQ==\r\n"}, "M"},
        {"only padding gives nothing", {"====\r\n"}, ""},
        {"padding in the first places", {"=QQQ\r\n", "Q=QQ\r\n"}, ""},
        {"quantum carried across lines", {"TW\r\n", "FuTW\r\n", "E=\r\n"}, "ManMa"},
        {"characters outside the alphabet are skipped", {"T W*F\tu!\r\n"}, "Man"},
        {"a line with a colon adds nothing", {"TWFu\r\n", "X-Stray: TWFu\r\n", "TWFu\r\n"}, "ManMan"},
        {"a line starting with CR or LF adds nothing", {"\r\n", "\nTWFu", "TWFu\r\n"}, "Man"},
        {"an unfinished quantum is dropped", {"TWFuTW\r\n"}, "Man"},
        {"NUL bytes come out whole", {"AAAA\r\n"}, std::string(3, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Base64(c.lines), c.out);
    }
    // Large parts are written in blocks; nothing is lost between them.
    std::vector<std::string> lines(400, "QUJD\r\n");
    EXPECT_EQ(Base64(lines), [] {
        std::string s;
        for (int i = 0; i < 400; ++i) s += "ABC";
        return s;
    }());
    // Every byte written counts, the table's and the block's.
    EXPECT_EQ(walk.found.totalDecoded, 3 + 2 + 1 + 5 + 3 + 6 + 3 + 3 + 3 + 1200);
}

// A line's end comes out as CR LF, even from a bare LF, unless a literal = stands right before it.
// Decoding is done once: =3D41 gives =41, not A.
TEST_F(DecodersTest, QuotedPrintable) {
    struct Case {
        const char* name;
        std::vector<std::string> lines;
        std::string out;
    } cases[] = {
        {"soft line break", {"a=3Db=\r\n"}, "a=b"},
        {"a decoded = is not a soft break", {"a=3D\r\n"}, "a=\r\n"},
        {"hexadecimal in either case", {"=41=4a=4A\r\n"}, "AJJ\r\n"},
        {"lines join at soft breaks", {"Hello, =\r\n", "world\r\n"}, "Hello, world\r\n"},
        {"a decoded byte is not decoded again", {"=3D41\r\n"}, "=41\r\n"},
        {"= without two hex digits stays", {"a=ZZb =4\r\n"}, "a=ZZb =4\r\n"},
        {"NUL byte", {"x=00y\r\n"}, std::string("x\0y\r\n", 5)},
        {"bare LF line end", {"plain\n"}, "plain\r\n"},
        {"empty line", {"\r\n"}, "\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(QuotedPrintable(c.lines), c.out);
    }
}

TEST_F(DecodersTest, UuencodedLines) {
    // 45 bytes: "M" and 60 characters.
    std::string full = "M";
    // Values 0 to 59 give the characters from space to [. The count M is 77 - 32 = 45 bytes, or 15
    // groups of four characters.
    for (int i = 0; i < 60; ++i) full.push_back(static_cast<char>(' ' + (i % 64)));
    struct Case {
        const char* name;
        std::string line;
        // 1 for a line taken as uuencoded, 0 for one refused, which writes nothing. A space as
        // count means 0 bytes and is taken, while the backquote is refused.
        int accepted;
        std::size_t bytes;
    } cases[] = {
        {"full line", full + "\r\n", 1, 45},
        {"up to three extra characters", full + "abc\r\n", 1, 45},
        {"four extra characters", full + "abcd\r\n", 0, 0},
        {"one character short", full.substr(0, 60) + "\r\n", 0, 0},
        {"empty", "\r\n", 0, 0},
        {"count beyond the line", "Mab\r\n", 0, 0},
        {"control character as count", "\x01" "abc\r\n", 0, 0},
        {"zero bytes", " \r\n", 1, 0},
        {"the usual last line", "`\r\n", 0, 0},
        {"short line", "#86)C\r\n", 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int accepted = -1;
        std::string out = Decode([&](platform::TextWriter& w) { accepted = CheckUuLine(Walk(), c.line, &w); });
        EXPECT_EQ(accepted, c.accepted);
        EXPECT_EQ(out.size(), c.bytes);
    }
    EXPECT_EQ(Decode([&](platform::TextWriter& w) { CheckUuLine(Walk(), "#86)C\r\n", &w); }), "abc");
}

// Each character carries six bits, so four make three bytes and the rest waits in at.binHexCarry:
// six after the colon give 3 bytes and carry two.
TEST_F(DecodersTest, BinHexLinesCarryPartialGroups) {
    // "!!!!" decodes to three zero bytes; ":" marks the start and the end.
    struct Case {
        std::vector<std::string> lines;
        std::size_t bytes;
        std::string carry;
    } cases[] = {
        {{":!!!!!!"}, 3, "!!"},
        {{":!!!!!!", "!!"}, 6, ""},        // carried and own characters make whole groups
        {{":!!!!!", "!!!:"}, 6, ""},       // the closing mark is not data
        {{"!"}, 0, "!"},
        {{":!!!!!!!!!!!!:"}, 9, ""},
    };
    for (const auto& c : cases) {
        // The cursor outlives the case, and the first one leaves "!!" that would join the next
        // case's characters.
        at.binHexCarry.clear();
        std::string out = Decode([&](platform::TextWriter& w) {
            for (const auto& l : c.lines) DecodeBinHexLine(Walk(), l, &w);
        });
        EXPECT_EQ(out, std::string(c.bytes, '\0')) << c.lines[0];
        EXPECT_EQ(at.binHexCarry, c.carry) << c.lines[0];
    }
    EXPECT_EQ(ReadUint32Be(reinterpret_cast<const unsigned char*>("\x00\x00\x01\x02")), 258);
    EXPECT_EQ(ReadUint32Be(reinterpret_cast<const unsigned char*>("\xff\xff\xff\xfe")), -2);
}

// The stage file holds the run-length encoded stream: header, then data fork.
TEST_F(DecodersTest, BinHexExpansion) {
    // Name length, name, a zero, eight characters of type and creator, two flag bytes, data
    // length, resource length and CRC 0x1234, high byte first. Nothing is escaped, so a 0x90 among
    // the length bytes would be read as a run.
    auto header = [](const std::string& name, std::uint32_t dataLength) {
        std::string h = Bytes({static_cast<int>(name.size())}) + name + Bytes({0}) + "TEXTttxt" + Bytes({0, 0});
        for (int shift = 24; shift >= 0; shift -= 8) h.push_back(static_cast<char>((dataLength >> shift) & 0xff));
        return h + Bytes({0, 0, 0, 0, 0x12, 0x34});
    };
    struct Case {
        const char* name;
        // After 0x90 comes the total count, the byte before included: 41 90 0A is ten A and 41 90
        // 01 stays one. In "runs in the header" 00 90 05 is five zeros, two flag bytes and the top
        // three of the data length, whose last byte is 4; 00 90 04 is the resource length.
        std::string stage;
        std::string data;
        std::string fileName;
        bool stageKept;
    } cases[] = {
        {"ten A from a run", header("a.txt", 10) + Bytes({0x41, 0x90, 0x0A}), std::string(10, 'A'), "a.txt", false},
        {"0x90 0 is one 0x90", header("b.bin", 3) + Bytes({0x90, 0x00, 0x41, 0x90, 0x01}) + "Z",
         Bytes({0x90, 0x41, 'Z'}), "b.bin", false},
        // Zero runs inside the header's length fields.
        {"runs in the header", Bytes({5}) + "c.doc" + Bytes({0}) + "WDBNMSWD" + Bytes({0, 0x90, 0x05, 0x04, 0x00, 0x90,
                                                                                         0x04, 0x12, 0x34}) +
                                   "wxyz",
         "wxyz", "c.doc", false},
        {"data fork shorter than declared", header("d.exe", 100) + "short", "short", "d.exe", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        NewMessage();
        virus.settings.sleepMs = 0;
        // Part files are created exclusively: each case starts without the last one's output.
        platform::DeleteFile(dir / "scan/1_1.exe");
        std::string stage = dir.Write("scan/1_1.exe.binhex", c.stage);
        // Cleared so that parts[0] below is this case's part.
        walk = MimeWalkResult();
        ExpandBinHexFile(Walk(), stage);
        const MimePart& part = walk.found.parts[0];
        // The output path is the stage path without .binhex, while the part's name comes from the
        // header.
        EXPECT_EQ(part.path, dir / "scan/1_1.exe");
        EXPECT_EQ(TempDir::Slurp(part.path), c.data);
        EXPECT_EQ(part.name, c.fileName);
        EXPECT_EQ(platform::Exists(stage), c.stageKept);
    }
    EXPECT_TRUE(LogHas("WARNING: EOF Error in End BinHex"));
    EXPECT_TRUE(LogHas("Data Length=100 MacForkLength=0 CRC=1234"));
}

// Runs of 255 bytes from a tiny message stop at 64 times the message's size.
TEST_F(DecodersTest, BinHexExpansionStopsAtTheDecodeBudget) {
    std::string message = dir.Write("m.eml", std::string(100, 'x'));
    ASSERT_TRUE(LineReaderOpen(at.reader, message));
    virus.settings.sleepMs = 0;
    Core().decodeBudget.limit = 6400;
    // A data fork said to be 2 GB, of runs of 255 bytes each.
    std::string stage = Bytes({1}) + "e" + Bytes({0}) + "APPLaapl" + Bytes({0, 0, 0x7f, 0xff, 0xff, 0xff}) +
                        Bytes({0, 0, 0, 0, 0, 0});
    // 100 runs of 255 would give 25500 bytes. 25 runs make 6375, so the 26th is cut after 25 bytes
    // to end exactly at 6400.
    for (int i = 0; i < 100; ++i) stage += Bytes({'A', 0x90, 0xff});
    std::string path = dir.Write("scan/0_1.exe.binhex", stage);
    ExpandBinHexFile(Walk(), path);
    LineReaderClose(at.reader);
    EXPECT_EQ(platform::FileSize(dir / "scan/0_1.exe").value_or(0), 6400u);
    const std::string line = "Decoding limit of 6400 bytes for this message reached in " + dir / "scan/0_1.exe" +
                             "; nothing more is decoded, the rest of the message is scanned as it stands.";
    EXPECT_TRUE(LogHas(line)) << Log();
    EXPECT_EQ(Core().decodeBudget.used, 6400);
}
