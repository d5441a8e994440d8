#include <gtest/gtest.h>

#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "support/temp_dir.h"

TEST(Strings, NormalizeConfigLine) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"  THREADS\t\t 20  \r\n", "THREADS 20"},
        {"   # comment", ""},
        {"#", ""},
        {"A # B", "A # B"},
        {"a\rb\nc", "a"},
        {"x\ny\rz", "x"},
        {"\t \t", ""},
        {"", ""},
    };
    for (auto& c : cases) {
        std::string line = c.in;
        EXPECT_EQ(NormalizeConfigLine(line), c.out) << c.in;
    }
}

namespace {
std::vector<std::string> ReadAll(const std::string& content, std::size_t maxCount = 1024) {
    TempDir t;
    t.Write("f", content);
    // From the file and from its text kept per stamp: the same lines.
    std::vector<std::string> lines, cachedLines;
    HandleLineReader r;
    EXPECT_TRUE(r.Open(t / "f"));
    while (auto l = r.ReadHandleLine(maxCount)) lines.push_back(*l);
    EXPECT_TRUE(r.OpenCached(t / "f"));
    while (auto l = r.ReadHandleLine(maxCount)) cachedLines.push_back(*l);
    EXPECT_EQ(cachedLines, lines);
    return lines;
}
using Lines = std::vector<std::string>;
}  // namespace

TEST(Strings, ReadHandleLine) {
    EXPECT_EQ(ReadAll("a\r\nb\nc"), (Lines{"a\r\n", "b\r\n", "c\r\n"}));  // last line without line end kept
    EXPECT_EQ(ReadAll("\r\n\r\n"), (Lines{"\r\n", "\r\n"}));
    EXPECT_EQ(ReadAll("a\rb\r"), (Lines{"a\r\n", "b\r\n"}));
    EXPECT_EQ(ReadAll(""), Lines{});
    EXPECT_EQ(ReadAll("abcdef\n", 4), (Lines{"abcd\r\n", "ef\r\n"}));

    // A CR at the very end of one buffer fill and its LF at the start of the next.
    std::string first(HandleLineReader::kBufferSize - 1, 'x');
    auto lines = ReadAll(first + "\r\ny\n", 100000);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], first + "\r\n");
    EXPECT_EQ(lines[1], "y\r\n");
    // A line that straddles the buffer boundary comes back whole.
    std::string straddle(HandleLineReader::kBufferSize - 3, 'a');
    lines = ReadAll(straddle + "\nbcdefg\n", 100000);
    EXPECT_EQ(lines, (Lines{straddle + "\r\n", "bcdefg\r\n"}));
}

TEST(Strings, RemoveHeaderLine) {
    const std::string env = "X\r\nsmarthost: a\r\nY\r\nsmarthost: bbbb\r\n";
    EXPECT_EQ(RemoveHeaderLine(env, "smarthost:", false), "X\r\nY\r\n");
    EXPECT_EQ(RemoveHeaderLine(env, "smarthost:", true), "X\r\nY\r\nsmarthost: bbbb\r\n");
    EXPECT_EQ(RemoveHeaderLine(env, "nothere", false), env);
    // The first occurrence is found without regard to case, later ones with it.
    EXPECT_EQ(RemoveHeaderLine("SmartHost: 1\r\nsmarthost: 2\r\nSMARTHOST: 3\r\n", "smarthost:", false),
              "SMARTHOST: 3\r\n");
    // From the occurrence, not the start of its line; no CR LF: to the end.
    EXPECT_EQ(RemoveHeaderLine("a smarthost: x", "smarthost:", false), "a ");
    // A long envelope is never cut.
    std::string big(100000, 'z');
    EXPECT_EQ(RemoveHeaderLine(big + "\r\nsmarthost: q\r\n" + big, "smarthost:", false), big + "\r\n" + big);
}

TEST(Strings, ExpandDateMacroWithFakeClock) {
    platform::LocalTime t;
    t.year = 2026;
    t.month = 5;
    t.day = 7;
    platform::SetFakeClock(t);
    EXPECT_EQ(ExpandDateMacro("spam\\%date%\\x"), "spam\\07May2026\\x");
    EXPECT_EQ(ExpandDateMacro("%DATE%-%DATE%"), "07May2026-%DATE%");
    EXPECT_EQ(ExpandDateMacro("none"), "none");
    std::string longRest(500, 'r');
    EXPECT_EQ(ExpandDateMacro("%DATE%" + longRest), "07May2026" + longRest);
    t.month = 12;
    t.day = 25;
    platform::SetFakeClock(t);
    EXPECT_EQ(ExpandDateMacro("%Date%"), "25Dec2026");
    platform::SetFakeClock(std::nullopt);
}

TEST(Strings, FatalErrorAndCountMatchingFiles) {
    TempDir t;
    t.Write("Mailvet/diags.txt", "old");
    SetInstallDirectory(t.path());
    EXPECT_EQ(WriteFatalError("Cannot find SmarterMail configuration file "), 1);
    EXPECT_EQ(t.Read("Mailvet/diags.txt"), "FATAL ERROR: Cannot find SmarterMail configuration file \r\n\r\n");
    t.Write("logs/SW_a.DONE", "");
    t.Write("logs/SW_b.done", "");
    t.Write("logs/VIR_a.DONE", "");
    EXPECT_EQ(CountMatchingFiles(t / "logs", "SW_*.DONE"), 2);
    EXPECT_EQ(CountMatchingFiles(t / "none", "*"), 0);
    EXPECT_EQ(ConfiguredPath("logs\\x.log"), t.path() + "/logs/x.log");
    EXPECT_EQ(ConfiguredPath("/abs/x.log"), "/abs/x.log");
    SetInstallDirectory("");
}

TEST(Strings, ConsoleModeAndLogPathCheck) {
    TempDir t;
    EXPECT_TRUE(IsLogPathValid("/nonexistent/x.log"));  // service: always valid
    SetConsoleMode(true);
    EXPECT_FALSE(IsLogPathValid("/nonexistent/x.log"));
    EXPECT_TRUE(IsLogPathValid(t / "x.log"));
    EXPECT_TRUE(IsLogPathValid("plain.log"));
    SetConsoleMode(false);
    EXPECT_FALSE(SystemErrorText(2).empty());
}
