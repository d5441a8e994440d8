/*
 * Pins the results of the string helpers by calling them with literal input and comparing what
 * comes back; no test depends on state left by another. Several tests are tables of input and
 * expected result, so a new edge case is a new row. Much of the weight lies on embedded NUL bytes,
 * bytes above 0x7F, empty patterns and numbers too large for their type.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/text.h"

// An empty pattern is found only where a byte of text remains: at 0 in "Hello", but not in an
// empty text, nor from position 2 of "ab". std::string::find would report a match in both of those
// cases, so it cannot stand in here.
TEST(Text, FindNoCase) {
    struct Case {
        std::string text, pattern;
        std::size_t pos;
    } cases[] = {
        {"Hello World", "WORLD", 6},
        {"Hello", "", 0},
        {"", "", std::string::npos},
        {"", "a", std::string::npos},
        {"abc", "abcd", std::string::npos},
        {"aab", "AB", 1},
        {std::string("x\0Subject", 9), "subject", 2},  // a NUL hides nothing
        {"\xC4x", "\xE4x", std::string::npos},         // only A-Z fold
        // candidates of both spellings, near misses before the match
        {"sSsUbSuBjEcT", "SUBJECT", 5},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaAab", "aab", 27},
        {"AAAAAAAAAAAAAAAAAAAAAAAAAAAaAB", "AAB", 27},
        {"xyzXYZ", "yzx", 1},
        {"no match here", "Z", std::string::npos},
        {"tail-ABC", "abc", 5},           // the last place it can start
        {"abc-tail", "tail-x", std::string::npos},
        {"1+2=3 1+2=4", "2=4", 8},        // a first byte that is no letter
    };
    for (auto& c : cases) EXPECT_EQ(FindNoCase(c.text, c.pattern), c.pos) << c.text << "/" << c.pattern;
    // From a place: earlier matches of either spelling are passed over.
    EXPECT_EQ(FindNoCase("Ab aB AB ab", "ab", 1), 3u);
    EXPECT_EQ(FindNoCase("Ab aB AB ab", "ab", 7), 9u);
    EXPECT_EQ(FindNoCase("Ab aB AB ab", "ab", 10), std::string::npos);
}

TEST(Text, Base64DigitValueKnowsTheAlphabetOnly) {
    // Held as a std::string so that byte 0 is looked up like the others and gives -1; strchr on a
    // C string would match the terminator.
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int c = 0; c < 256; ++c) {
        const std::size_t at = alphabet.find(static_cast<char>(c));
        EXPECT_EQ(Base64DigitValue(static_cast<unsigned char>(c)), at == std::string::npos ? -1 : static_cast<int>(at))
            << c;
    }
}

TEST(Text, TrimmingRoutines) {
    EXPECT_EQ(SkipBlanks(" \t x "), "x ");
    EXPECT_EQ(SkipBlanks("  "), "");
    std::string a = "abc\r\n\r\n";
    EXPECT_EQ(ChompLine(a), "abc\r\n");
    std::string b = "abc\n";
    EXPECT_EQ(ChompLine(b), "abc");
    std::string e;
    EXPECT_EQ(ChompLine(e), "");
    std::string c = "ab\ncd\r";
    EXPECT_EQ(CutAtLineEnd(c), "ab");
    std::string d = "ab\rcd\n";
    EXPECT_EQ(CutAtLineEnd(d), "ab");
}

// Reading stops at the first character that is no digit, and ReadDigits takes a minus sign as such
// a character, hence 0 for "-5". A number too large for the result stops at the limit of the type
// instead of wrapping: 99999999999 gives INT32_MAX from ReadDigitsInt.
TEST(Text, NumberReadingRules) {
    EXPECT_EQ(ReadDigits("123abc"), 123);
    EXPECT_EQ(ReadDigits("-5"), 0);
    EXPECT_EQ(ReadDigits(""), 0);
    EXPECT_EQ(ReadDigits("99999999999999999999999"), INT64_MAX);
    EXPECT_EQ(ReadDigitsInt("99999999999"), INT32_MAX);
    EXPECT_EQ(ReadSigned("  -42x"), -42);
    EXPECT_EQ(ReadSigned("+7"), 7);
    EXPECT_EQ(ReadSignedInt("-99999999999"), INT32_MIN);
}

TEST(Text, ReplaceText) {
    EXPECT_EQ(ReplaceText("a.LOG.LOG", ".LOG", ".DONE", false), "a.DONE.DONE");
    EXPECT_EQ(ReplaceText("a.LOG.LOG", ".LOG", ".DONE", true), "a.DONE.LOG");
    EXPECT_EQ(ReplaceText("aaa", "a", "aa", false), "aaaaaa");  // replacement not searched again
    EXPECT_EQ(ReplaceText("abc", ".log", "x", false), "abc");
    EXPECT_EQ(ReplaceText("x.log", ".LOG", "y", false), "x.log");  // with regard to case
}

TEST(Text, ParsePathFile) {
    // A path without a separator returns false and leaves dir as it was, which the preset value
    // makes visible. Otherwise the split is at the last slash or backslash, and that character
    // goes to neither part.
    std::string dir = "keep", file = "keep";
    EXPECT_FALSE(ParsePathFile("nopath", dir, file));
    EXPECT_EQ(dir, "keep");
    EXPECT_TRUE(ParsePathFile("C:\\spool\\proc\\work\\m1.eml", dir, file));
    EXPECT_EQ(dir, "C:\\spool\\proc\\work");
    EXPECT_EQ(file, "m1.eml");
    EXPECT_TRUE(ParsePathFile("/var/spool/proc/work/m2.eml", dir, file));
    EXPECT_EQ(dir, "/var/spool/proc/work");
    EXPECT_EQ(file, "m2.eml");
}

TEST(Text, SafePathComponent) {
    for (const char* good : {"user", "example.com", "a-b_c", "x.y.z"}) EXPECT_TRUE(IsSafePathComponent(good)) << good;
    // A double dot is refused even inside a name, as in "a..b", while single dots between letters
    // pass.
    for (const char* bad : {"", ".", "..", "a/b", "a\\b", "c:x", "a..b", "a\nb", "\x7f"})
        EXPECT_FALSE(IsSafePathComponent(bad)) << bad;
}

TEST(Text, CaseInsensitiveCompare) {
    using namespace std::string_literals;
    // 0xC4 and 0xE4 differ by 0x20, as do '@' and '`' or '[' and '{', just like the two cases of a
    // letter. Folding by that bit without a range check would make these rows equal.
    struct Case {
        std::string a, b;
        bool equals, startsWith, endsWith;
    } cases[] = {
        {"Content-Type", "content-TYPE", true, true, true},
        {"abc", "ab", false, true, false},
        {"abc", "BC", false, false, true},
        {"ab", "abc", false, false, false},
        {"", "", true, true, true},
        {"x", "", false, true, true},
        {"\xC4" "b", "\xE4" "b", false, false, false},  // only A-Z fold
        {"@[", "`{", false, false, false},        // the neighbours of A-Z and a-z do not
        {"a\0B"s, "A\0b"s, true, true, true},     // a NUL hides nothing
        {"a\0B"s, "A\0c"s, false, false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equals) << c.a << "/" << c.b;
        EXPECT_EQ(StartsWithNoCase(c.a, c.b), c.startsWith) << c.a << "/" << c.b;
        EXPECT_EQ(EndsWithNoCase(c.a, c.b), c.endsWith) << c.a << "/" << c.b;
    }
    EXPECT_EQ(FindNoCase("xAbxab", "AB", 2), 4u);
    EXPECT_EQ(FindNoCase("ab", "", 2), std::string::npos);
    for (const char* on : {"ON", "on", "oN"}) EXPECT_TRUE(IsOn(on)) << on;
    for (const char* off : {"OFF", "", "O", "ONE", " ON", "1"}) EXPECT_FALSE(IsOn(off)) << off;
}

TEST(Text, CutKeepsTheFirstBytesNulsIncluded) {
    using namespace std::string_literals;
    EXPECT_EQ(Cut("abcdef", 3), "abc");
    EXPECT_EQ(Cut("ab", 3), "ab");
    EXPECT_EQ(Cut("ab", 0), "");
    EXPECT_EQ(Cut("a\0bcd"s, 4), "a\0bc"s);
    std::string text = "a\0bcd"s;
    CutInPlace(text, 3);
    EXPECT_EQ(text, "a\0b"s);
    CutInPlace(text, 10);
    EXPECT_EQ(text, "a\0b"s);
}

// The number of pieces is the number of separators plus one: ",a,,b" has three commas and gives
// four pieces, and an empty text still gives one empty piece.
TEST(Text, SplitAtKeepsEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    const struct {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {"a,b", {"a", "b"}},
        {"a,", {"a", ""}},
        {",a,,b", {"", "a", "", "b"}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitAt(c.text, ','), c.pieces) << c.text;
}
