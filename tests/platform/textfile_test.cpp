/*
 * Checks line ends through files on disk: the reader turns CRLF into LF, the writer LF into CRLF.
 */
#include <gtest/gtest.h>

#include "platform/textfile.h"
#include "support/temp_dir.h"

using namespace platform;

TEST(TextFile, ReadsCrLfAsLfAndCutsLongLines) {
    TempDir t;
    t.Write("f", "ab\r\ncd\rX\nlast");
    TextReader r;
    ASSERT_TRUE(r.Open(t / "f"));
    EXPECT_EQ(*r.ReadLine(), "ab\n");
    EXPECT_EQ(*r.ReadLine(), "cd\rX\n");  // a CR alone stays, as in text mode
    // The limit cuts the line after 2 characters; the next call goes on with the rest.
    EXPECT_EQ(*r.ReadLine(2), "la");
    EXPECT_EQ(*r.ReadLine(), "st");
    EXPECT_FALSE(r.ReadLine().has_value());
}

TEST(TextFile, WritesLfAsCrLfOnce) {
    TempDir t;
    {
        TextWriter w;
        ASSERT_TRUE(w.Open(t / "f", "w"));
        w.Write("a\nb\r\n");
        // This CR and the LF opening the next write make one CRLF, not CR CR LF.
        w.Write("\r");
        w.Write("\nc\n");
    }
    EXPECT_EQ(t.Read("f"), "a\r\nb\r\n\r\nc\r\n");
    {
        TextWriter w;
        ASSERT_TRUE(w.Open(t / "f", "a"));
        w.Write("d\n");
    }
    EXPECT_EQ(t.Read("f"), "a\r\nb\r\n\r\nc\r\nd\r\n");
    EXPECT_EQ(ToCrLf("x\ny\r\n"), "x\r\ny\r\n");
}
