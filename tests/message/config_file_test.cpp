// The reading loop of the .CFG files, through a small table of its own.
#include "message/config_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace {

// What the rows below were handed: the values the test file fills.
using Applied = std::vector<std::string>;
Applied g_applied;

void Note(Applied& applied, const ConfigLine& l) {
    std::string text = l.Keyword() + "=" + l.Word(1);
    if (l.number != 0) text += "#" + std::to_string(l.number);
    applied.push_back(text);
}

void Other(Applied& applied, const ConfigLine& l) { applied.push_back("other:" + std::string(l.text)); }

constexpr ConfigRow<Applied> kRows[] = {
    {"SWITCH", ConfigKind::kSwitch, Note, "ON OFF", "OFF", "a switch", "Turns a thing on."},
    {"NUMBER", ConfigKind::kInteger, Note, "count", "5", "a number", "Counts.", ConfigWords::kAny, 1, 256},
    {"NAME", ConfigKind::kText, Note, "text", "none", "a name", "Names.", ConfigWords::kTwo, 0, 8},
    {"PATH", ConfigKind::kPath, Note, "path", "none", "a path", "Points.", ConfigWords::kValue},
    {"SLOT", ConfigKind::kOwn, Note, "text", "none", "a slot", "Slots.", ConfigWords::kAny, 0, 0, true},
};
constexpr ConfigFile<Applied> kTest{
    .name = "Test.CFG", .rows = kRows, .lineMax = 20, .maxWords = 4, .numbers = NumberForm::kDigits};
constexpr ConfigFile<Applied> kTestWithTests{
    .name = "Test.CFG", .rows = kRows, .lineMax = 20, .maxWords = 4, .otherLine = Other};
// Stops once a line has handed on the word STOP: the file's values say when
// the rest is not to be read.
constexpr ConfigFile<Applied> kTestStopping{
    .name = "Test.CFG", .rows = kRows, .lineMax = 20, .maxWords = 4, .stopped = [](const Applied& applied) {
        return !applied.empty() && applied.back().ends_with("=STOP");
    }};

class ConfigFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetContext();
        SetInstallDirectory(dir.path());
        g_applied.clear();
    }
    void TearDown() override {
        platform::SetFakeClock(std::nullopt);
        LogSettings().spamLogPath.Set("");
        SetInstallDirectory("");
    }
    // Reads `text` as Mailvet/Test.CFG; the warnings made.
    std::vector<std::string> Read(const std::string& text, const ConfigFile<Applied>& file = kTest) {
        const std::string path = dir.Write("Mailvet/Test.CFG", text);
        std::vector<std::string> warnings;
        ConfigWarningCollector collect(warnings);
        EXPECT_TRUE(ReadConfigFile(file, g_applied, path));
        return warnings;
    }
    TempDir dir;
};

using Strings = std::vector<std::string>;

}  // namespace

TEST_F(ConfigFileTest, RowsGetTheirLinesAndMistakesNameFileAndLine) {
    const struct {
        const char* line;
        Strings applied;
        Strings warnings;  // the place " (Mailvet/Test.CFG line 2: <line>)" follows each
    } cases[] = {
        {"switch on", {"switch=on"}, {}},
        {"switch maybe", {}, {"SWITCH takes ON or OFF, not maybe; the line changes nothing"}},
        {"SWITCH", {}, {"SWITCH takes ON or OFF; the line changes nothing"}},
        {"NUMBER 42", {"NUMBER=42#42"}, {}},
        {"NUMBER 0", {"NUMBER=0#1"}, {"NUMBER 0 is outside 1 to 256; 1 used"}},
        {"NUMBER 99999999999", {"NUMBER=99999999999#256"}, {"NUMBER 99999999999 is outside 1 to 256; 256 used"}},
        {"NUMBER 12abc", {"NUMBER=12abc#12"}, {"NUMBER takes a number from 1 to 256, not 12abc; 12 used"}},
        {"NUMBER -3", {"NUMBER=-3#1"}, {"NUMBER takes a number from 1 to 256, not -3; 1 used"}},
        {"NUMBER", {"NUMBER=#1"}, {"NUMBER needs a number from 1 to 256; 1 used"}},
        {"NAME short", {"NAME=short"}, {}},
        {"NAME ninechars", {"NAME=ninechars"}, {"NAME value longer than 8 characters; cut"}},
        {"NAME two words", {}, {"NAME takes one value; line ignored"}},
        {"NAME", {}, {"NAME needs a value; line ignored"}},
        {"PATH a b", {"PATH=a"}, {}},
        {"PATH", {}, {"PATH needs a value; line ignored"}},
        {"SLOT3 x", {"SLOT3=x"}, {}},
        {"NOSUCH 1", {}, {"Unknown keyword NOSUCH; line ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        g_applied.clear();
        Strings expected;
        for (const std::string& w : c.warnings) expected.push_back(w + " (Mailvet/Test.CFG line 2: " + c.line + ")");
        EXPECT_EQ(Read("# first\r\n" + std::string(c.line) + "\r\n"), expected);
        EXPECT_EQ(g_applied, c.applied);
    }
}

// A line longer than the limit is reported once and ignored whole: its tail
// is never read as a line of its own. A line of exactly the limit is whole.
TEST_F(ConfigFileTest, ALongLineIsIgnoredWhole) {
    const std::string exact = "PATH " + std::string(15, 'p');  // 20 characters
    const std::string tooLong = "# " + std::string(30, 'x') + "SWITCH ON";
    const Strings warnings = Read(exact + "\r\n" + tooLong + "\r\nNUMBER 7\r\n" + tooLong + "\r\n" + tooLong);
    EXPECT_EQ(g_applied, (Strings{"PATH=" + std::string(15, 'p'), "NUMBER=7#7"}));
    const std::string shown = tooLong.substr(0, 20);
    EXPECT_EQ(warnings, (Strings{"Line longer than 20 characters; ignored (Mailvet/Test.CFG line 2: " + shown + ")",
                                 "Line longer than 20 characters; ignored (Mailvet/Test.CFG line 4: " + shown + ")",
                                 "Line longer than 20 characters; ignored (Mailvet/Test.CFG line 5: " + shown + ")"}));
    // Exactly the limit at the end of a file without a line end.
    g_applied.clear();
    EXPECT_TRUE(Read("SWITCH ON\r\n" + exact).empty());
    EXPECT_EQ(g_applied, (Strings{"SWITCH=ON", "PATH=" + std::string(15, 'p')}));
}

// The text a warning shows of a line is cut; lines that are no keyword go
// to the file's own handler when it has one.
// The values being filled decide whether the rest of the file is read; a
// line that a row refuses changes nothing and so stops nothing.
TEST_F(ConfigFileTest, TheValuesSayWhenTheRestIsNotRead) {
    EXPECT_TRUE(Read("PATH a\r\nPATH STOP\r\nNUMBER 3\r\nNOSUCH 1\r\n", kTestStopping).empty());
    EXPECT_EQ(g_applied, (Strings{"PATH=a", "PATH=STOP"}));
    g_applied.clear();
    const Strings warnings = Read("NAME STOP x\r\nNUMBER 3\r\n", kTestStopping);
    EXPECT_EQ(warnings, Strings{"NAME takes one value; line ignored (Mailvet/Test.CFG line 1: NAME STOP x)"});
    EXPECT_EQ(g_applied, Strings{"NUMBER=3#3"});
}

TEST_F(ConfigFileTest, OtherLinesAndLongTexts) {
    const Strings warnings = Read("T1 dnsbl z 1\r\nNUMBER 3\r\n", kTestWithTests);
    EXPECT_TRUE(warnings.empty());
    EXPECT_EQ(g_applied, (Strings{"other:T1 dnsbl z 1", "NUMBER=3#3"}));

    const std::string text(150, 'y');
    ConfigPlace place(dir / "Mailvet/Other.txt", 9, text);
    EXPECT_EQ(ConfigPlaceSuffix(), " (Mailvet/Other.txt line 9: " + text.substr(0, 100) + "...)");
    ConfigPlace outside("/elsewhere/x.txt", 0, "");
    EXPECT_EQ(ConfigPlaceSuffix(), " (/elsewhere/x.txt)");
}

// Warnings go to the log of the file being read, with the place; outside
// any file a line through ApplyConfigLine has no place to name.
TEST_F(ConfigFileTest, WarningsReachTheLogWithThePlace) {
    platform::SetFakeClock(TestTime());
    LogSettings().spamLogPath.Set(dir / "spam.log");
    Read("NOSUCH 1\r\n");
    ApplyConfigLine(kTest, g_applied, "ALSONOT 2");
    FlushSpamLogBuffer();
    EXPECT_EQ(dir.Read("spam.log"),
              "03/07/2024 09:05:04.000  Unknown keyword NOSUCH; line ignored (Mailvet/Test.CFG line 1: NOSUCH 1)\r\n"
              "03/07/2024 09:05:04.000  Unknown keyword ALSONOT; line ignored\r\n");
}

TEST_F(ConfigFileTest, LogDatesAndFolders) {
    platform::SetFakeClock(TestTime());
    const struct {
        const char* name;
        bool year;
        const char* expanded;
    } cases[] = {
        {"mvt####.log", true, "mvt0307.log"},
        {"mvt######.log", true, "mvt030720.log"},
        {"mvt########.log", true, "mvt03072024.log"},
        {"mvt#########.log", true, "mvt03072024#.log"},
        {"a####b####.log", true, "a0307b####.log"},
        {"hj######.log", false, "hj0307##.log"},
        {"plain.log", false, "plain.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(ExpandLogDate(c.name, c.year), c.expanded) << c.name;

    // A log in a folder that does not exist is named; the path stays as given.
    std::vector<std::string> warnings;
    {
        ConfigWarningCollector collect(warnings);
        EXPECT_EQ(ConfiguredLogPath("logs\\spam####.log", true), dir / "logs/spam0307.log");
        platform::CreateDirs(dir / "logs");
        EXPECT_EQ(ConfiguredLogPath("logs\\spam####.log", true), dir / "logs/spam0307.log");
    }
    EXPECT_EQ(warnings,
              Strings{"The folder " + (dir / "logs") + " of the log file does not exist; the log is not written"});
}

// The start-up report: each warning on a line of diags.txt after what is
// there already.
TEST_F(ConfigFileTest, StartupReportAppendsToDiags) {
    dir.Write("Mailvet/diags.txt", "Mailvet Diagnostics\r\n");
    ReportConfigWarnings({"one (Mailvet/x.CFG line 1: a)", "two"});
    EXPECT_EQ(dir.Read("Mailvet/diags.txt"),
              "Mailvet Diagnostics\r\n\r\nWARNING: one (Mailvet/x.CFG line 1: a)\r\nWARNING: two\r\n\r\n");
    const std::string before = dir.Read("Mailvet/diags.txt");
    ReportConfigWarnings({});
    EXPECT_EQ(dir.Read("Mailvet/diags.txt"), before);
}
