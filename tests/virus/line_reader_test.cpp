/*
 * Drives one reader through its two ways of reading: Gets, which ends a line only at CR LF, and
 * ReadLine, which also stops after a lone LF and returns an unfinished last line. Both move the
 * same position, which Tell reports and Seek sets. The tests write a small file or hand over a
 * text, read it line by line, and compare the lines and the byte counts with the content.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "virus/line_reader.h"

namespace {

class LineReaderTest : public ::testing::Test {
protected:
    // Runs after each test, including the one whose open fails, so closing has to work on a reader
    // that holds nothing.
    void TearDown() override { LineReaderClose(reader); }
    void Open(const std::string& content) {
        path = dir.Write("m.eml", content);
        ASSERT_TRUE(LineReaderOpen(reader, path));
    }
    // Reads until Gets returns false. The total adds up the length Gets reports, not line.size(),
    // because a cut piece carries a CR LF that is not in the file.
    std::vector<std::string> AllGets(std::size_t size, std::int64_t* consumed = nullptr) {
        std::vector<std::string> lines;
        std::string line;
        std::int64_t length = 0, total = 0;
        while (LineReaderGets(reader, line, size, &length)) {
            lines.push_back(line);
            total += length;
        }
        if (consumed) *consumed = total;
        return lines;
    }
    TempDir dir;
    std::string path;
    StreamLineReader reader;
};

constexpr std::size_t kBlock = 65535;

}  // namespace

// With size 1024 a piece holds at most 1021 bytes of the line plus a CR LF that Gets adds. 3000
// letters give 1021 + 1021 + 958, and only the last CR LF comes from the file, so the bytes
// consumed are 3000 + 2 = 3002 although the returned pieces add up to 3006.
TEST_F(LineReaderTest, LongLineComesInPiecesWithoutLoss) {
    std::string body(3000, 'a');
    // A running alphabet instead of one repeated letter, so that a lost or doubled byte at a cut
    // changes the pieces.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Open(body + "\r\n");
    std::int64_t consumed = 0;
    auto lines = AllGets(1024, &consumed);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], body.substr(0, 1021) + "\r\n");
    EXPECT_EQ(lines[1], body.substr(1021, 1021) + "\r\n");
    EXPECT_EQ(lines[2], body.substr(2042) + "\r\n");
    EXPECT_EQ(lines[2].size(), 958u + 2);
    EXPECT_EQ(consumed, 3002);
    EXPECT_EQ(LineReaderTell(reader), 3002);
}

TEST_F(LineReaderTest, LineEndsAndTheLastLine) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    } cases[] = {
        {"plain lines", "a\r\nbb\r\n", {"a\r\n", "bb\r\n"}},
        {"a lone LF or CR does not end a line", "a\nb\rc\r\n", {"a\nb\rc\r\n"}},
        {"CR CR LF", "a\r\r\n", {"a\r\r\n"}},
        {"last line without CR LF is not returned", "a\r\ntail", {"a\r\n"}},
        {"a last lone CR is not a line end", "a\r\nb\r", {"a\r\n"}},
        {"empty lines", "\r\n\r\n", {"\r\n", "\r\n"}},
        {"NUL bytes are data", std::string("a\0b\r\n", 5), {std::string("a\0b\r\n", 5)}},
        {"CR LF right at the length limit", std::string(1020, 'x') + "\r\n" + "y\r\n",
         {std::string(1020, 'x') + "\r\n", "y\r\n"}},
        {"CR at the limit without LF", std::string(1020, 'x') + "\rz\r\n",
         {std::string(1020, 'x') + "\r\r\n", "z\r\n"}},
    };
    // A message given as text reads the same as its file.
    for (bool fromText : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (fromText ? " (text)" : " (file)"));
            // The reader is reused for each case, so it is closed first; on the first pass that
            // happens before it was ever opened.
            LineReaderClose(reader);
            if (fromText) {
                LineReaderOpenText(reader, c.content);
            } else {
                Open(c.content);
            }
            EXPECT_EQ(AllGets(1024), c.lines);
            // The position reaches the end even when the tail was not returned: "a\r\ntail" yields
            // one line of 3 bytes, yet Tell gives 7.
            EXPECT_EQ(LineReaderTell(reader), static_cast<std::int64_t>(c.content.size()));
            EXPECT_EQ(LineReaderFileSize(reader), static_cast<std::int64_t>(c.content.size()));
        }
    }
}

TEST_F(LineReaderTest, TextSeeksLikeAFile) {
    const std::string content = "first\r\nsecond\nthird\r\n";
    for (bool fromText : {false, true}) {
        SCOPED_TRACE(fromText ? "text" : "file");
        LineReaderClose(reader);
        if (fromText) {
            LineReaderOpenText(reader, content);
        } else {
            Open(content);
        }
        std::string line;
        ASSERT_TRUE(LineReaderGets(reader, line, 1024));
        const std::int64_t mark = LineReaderTell(reader);
        EXPECT_EQ(mark, 7);
        ASSERT_TRUE(LineReaderReadLine(reader, line, 1024));
        EXPECT_EQ(line, "second\n");
        ASSERT_TRUE(LineReaderSeek(reader, mark));
        ASSERT_TRUE(LineReaderGets(reader, line, 1024));
        EXPECT_EQ(line, "second\nthird\r\n");
        // An unfinished read at the end and a refused seek must both leave the reader usable: the
        // seek to 0 below still works.
        EXPECT_FALSE(LineReaderGets(reader, line, 1024));
        EXPECT_FALSE(LineReaderSeek(reader, -1));
        ASSERT_TRUE(LineReaderSeek(reader, 0));
        // ReadLine cuts at exactly the given size and adds no line end, unlike Gets.
        ASSERT_TRUE(LineReaderReadLine(reader, line, 3));
        EXPECT_EQ(line, "fir");
    }
}

// Lines placed so that a CR, its LF, or a whole line end falls on either side
// of the reader's block boundary.
TEST_F(LineReaderTest, CrLfAcrossBlockBoundaries) {
    // The first line takes pad + 2 bytes and every later one 100, so pad alone decides where in a
    // line the block ends. With 434, 436 + 650 * 100 = 65436 bytes come first; the remaining 99
    // are 98 letters and the CR, and the LF opens the next block. With 433 the block ends right
    // after a whole line.
    for (std::size_t pad = 430; pad <= 442; ++pad) {
        SCOPED_TRACE(pad);
        std::vector<std::string> want = {std::string(pad, 'p') + "\r\n"};
        std::string content = want[0];
        for (int i = 0; content.size() < 2 * kBlock; ++i) {
            std::string line = std::string(97, static_cast<char>('a' + i % 26)) + "\r\r\n";
            // Every few lines a lone CR sits just before the CR LF.
            if (i % 5 == 0) line = std::string(98, 'q') + "\r\n";
            want.push_back(line);
            content += line;
        }
        LineReaderClose(reader);
        Open(content);
        std::int64_t consumed = 0;
        EXPECT_EQ(AllGets(1024, &consumed), want);
        EXPECT_EQ(consumed, static_cast<std::int64_t>(content.size()));
    }
}

TEST_F(LineReaderTest, TellSeekAndSharedPosition) {
    Open("one\r\ntwo\r\nthree\nfour\r\nlast");
    std::string line;
    ASSERT_TRUE(LineReaderGets(reader, line, 1024));
    std::int64_t mark = LineReaderTell(reader);
    EXPECT_EQ(mark, 5);
    ASSERT_TRUE(LineReaderGets(reader, line, 1024));
    EXPECT_EQ(line, "two\r\n");
    // The walk's reads go on from the same place, ending after an LF.
    ASSERT_TRUE(LineReaderReadLine(reader, line, 2047));
    EXPECT_EQ(line, "three\n");
    ASSERT_TRUE(LineReaderSeek(reader, mark));
    ASSERT_TRUE(LineReaderReadLine(reader, line, 2047));
    EXPECT_EQ(line, "two\r\n");
    // A short read takes part of "three\n"; the next one goes on at its fourth letter, so nothing
    // is skipped.
    ASSERT_TRUE(LineReaderReadLine(reader, line, 3));
    EXPECT_EQ(line, "thr");
    ASSERT_TRUE(LineReaderReadLine(reader, line, 2047));
    EXPECT_EQ(line, "ee\n");
    ASSERT_TRUE(LineReaderGets(reader, line, 1024));
    EXPECT_EQ(line, "four\r\n");
    // The walk's reads return the last line without its end.
    ASSERT_TRUE(LineReaderReadLine(reader, line, 2047));
    EXPECT_EQ(line, "last");
    EXPECT_FALSE(LineReaderReadLine(reader, line, 2047));
    EXPECT_FALSE(LineReaderGets(reader, line, 1024));
}

TEST_F(LineReaderTest, OpenFailsForMissingFile) { EXPECT_FALSE(LineReaderOpen(reader, dir / "missing.eml")); }
