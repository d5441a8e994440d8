/*
 * Checks how single lines and whole files of Mailvet.CFG turn into settings, and how the decode
 * budget of a message follows from them. Values land in two places: the process-wide object from
 * MailvetSettings() and the thread's own settings in Ctx(). Tests of single lines go through Parse
 * and bypass the file reader, while tests of files write into the temporary install directory and
 * call LoadGlobalConfig. The fixture resets both places before a test, and tests that need a clean
 * state midway call SetUp or ResetContext again. The last test compares text snapshots of the
 * settings with and without a mistaken line.
 */
#include "message/mailvet_cfg.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "message/config_file.h"
#include "pipeline/message_context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "support/mailvet_settings.h"
#include "support/temp_dir.h"

namespace {

// One line of Mailvet.CFG, stored into the thread's settings as a read stores it.
void Parse(std::string_view line) {
    // The values start fresh on each call, so whatever survives from one Parse to the next, such
    // as the sticky INVITEFIX, lives in the settings and not in this object.
    MailvetCfgValues values;
    ParseGlobalConfigLine(values, line);
    StoreMailvetConfig(Ctx().settings, values);
}

class MailvetCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The temporary directory becomes the install directory, which is why files written under
        // dir with the product's folder name are found by LoadGlobalConfig.
        SetInstallDirectory(dir.path());
        ResetContext();
        ResetMailvetSettings();
    }
    void TearDown() override {
        // Both the log path and the install directory outlive the fixture object, so they are
        // emptied here; otherwise the next test would start with paths into this test's directory.
        LogSettings().spamLogPath.Set("");
        SetInstallDirectory("");
    }
    TempDir dir;
};

}  // namespace

TEST_F(MailvetCfgTest, EveryKeyword) {
    // The lambdas in the table read through these references after each Parse, so they see the new
    // value and not the one from when the table was built.
    auto& g = MailvetSettings();
    auto& s = Ctx().settings;
    // The rows run in order with no reset between them, so order matters: INVITEFIX OFF expects
    // the 1 left by the row above it. Hours become seconds after being brought into 1 to 24: 5
    // gives 18000, 48 counts as 24 and gives 86400, 0 counts as 1 and gives 3600. An unknown
    // HOMEREGION yields 3, the value of the default region, not 0.
    struct Case {
        const char* line;
        std::function<int()> read;
        int expected;
    } cases[] = {
        {"AVGUPDATEFREQHRS 0", [&] { return g.updateIntervalSeconds.load(); }, 3600},
        {"AVGUPDATEFREQHRS 48", [&] { return g.updateIntervalSeconds.load(); }, 86400},
        {"AVGUPDATEFREQHRS 5", [&] { return g.updateIntervalSeconds.load(); }, 18000},
        {"avgupdate off", [&] { return g.AVGUPDATE.load(); }, 0},
        {"AVGUPDATE maybe", [&] { return g.AVGUPDATE.load(); }, 0},
        {"AVGUPDATE On", [&] { return g.AVGUPDATE.load(); }, 1},
        {"BLKLST OFF", [&] { return s.BLKLST; }, 0},
        {"BLKLST ON", [&] { return s.BLKLST; }, 1},
        {"INVITEFIX ON", [&] { return g.INVITEFIX.load(); }, 1},
        {"INVITEFIX OFF", [&] { return g.INVITEFIX.load(); }, 1},  // sticky
        {"POSTINIFIX on", [&] { return g.POSTINIFIX.load(); }, 1},
        {"AUTOREVIEW ON", [&] { return g.AUTOREVIEW.load(); }, 1},
        {"WINSOCKCLEANUP ON", [&] { return g.WINSOCKCLEANUP.load(); }, 1},
        {"THREADS 20", [&] { return s.THREADS; }, 20},
        {"THREADS", [&] { return s.THREADS; }, 1},  // no value would stop all mail
        {"THREADS -3", [&] { return s.THREADS; }, 1},
        {"WAITFORMAIL 250", [&] { return g.WAITFORMAIL.load(); }, 250},
        {"WAITFORMAIL", [&] { return g.WAITFORMAIL.load(); }, 1},  // never spins
        {"WAITFORTHREADS 0", [&] { return g.WAITFORTHREADS.load(); }, 1},
        {"WAITBETWEENTHREADS 7", [&] { return g.WAITBETWEENTHREADS.load(); }, 7},
        {"CONCATENATELOGS ON", [&] { return s.CONCATENATELOGS; }, 1},
        {"CONCATENATELOGSTHRESHOLD 3", [&] { return s.CONCATENATELOGSTHRESHOLD; }, 3},
        {"CONCATENATELOGSTHRESHOLD", [&] { return s.CONCATENATELOGSTHRESHOLD; }, 1},  // 0 would act as 1
        {"KEEPINDIVIDUALLOGS ON", [&] { return s.KEEPINDIVIDUALLOGS; }, 1},
        {"MAXDECODEDMB 200", [&] { return static_cast<int>(s.MAXDECODEDMB); }, 200},
        {"MAXDECODEDMB lots", [&] { return static_cast<int>(s.MAXDECODEDMB); }, 0},
        {"HOMEREGION ripe_ncc", [&] { return g.HomeRegion.load(); }, 5},
        {"HOMEREGION afrinic", [&] { return g.HomeRegion.load(); }, 1},
        {"HOMEREGION Europe", [&] { return g.HomeRegion.load(); }, 3},
        {"AVGUPDATEPORT 2525", [&] { return g.AVGUPDATEPORT.load(); }, 2525},
        {"AVGUPDATEPORT 65536", [&] { return g.AVGUPDATEPORT.load(); }, 0},  // no port: the update says so
        {"AVGUPDATEPORT 25x", [&] { return g.AVGUPDATEPORT.load(); }, 0},
        {"AVGUPDATEPORT", [&] { return g.AVGUPDATEPORT.load(); }, 0},
        {"AVGUPDATEPORT 65535", [&] { return g.AVGUPDATEPORT.load(); }, 65535},
        {"UNKNOWN 5", [&] { return 0; }, 0},
    };
    for (auto& c : cases) {
        std::string line = c.line;
        // Lines are normalized before parsing, so the parser sees one keyword, one blank and the
        // value.
        Parse(NormalizeConfigLine(line));
        EXPECT_EQ(c.read(), c.expected) << c.line;
    }
}

TEST_F(MailvetCfgTest, UpdateServerIsRewrittenByEveryRead) {
    auto& g = MailvetSettings();
    Parse("avgupdateserver update.example.test");
    EXPECT_EQ(g.AVGUPDATESERVER.Get(), "update.example.test");
    // A keyword without its value empties the server name; it does not leave the name from the
    // earlier line standing.
    Parse("AVGUPDATESERVER");
    EXPECT_EQ(g.AVGUPDATESERVER.Get(), "");
}

TEST_F(MailvetCfgTest, StartupOnlyKeywordsIgnoredAfterStartup) {
    auto& g = MailvetSettings();
    Parse("HOMEREGION apnic");
    Parse("BANCHARSET koi8-r");
    // From this flag on, HOMEREGION and BANCHARSET lines have no effect. The region stays at the 2
    // that apnic gave, and the list keeps its single name because big5 is not added.
    g.StartupConfigDone = 1;
    Parse("HOMEREGION LACNIC");
    Parse("BANCHARSET big5");
    EXPECT_EQ(g.HomeRegion, 2);
    EXPECT_EQ(g.BanCharsets(), std::vector<std::string>{"koi8-r"});
}

TEST_F(MailvetCfgTest, BanCharsetKeepsFirst99AndCutsNames) {
    auto& g = MailvetSettings();
    // The names run from cs0 to cs119, but the list stops growing at 99, so cs98 is the last one
    // kept and the later ones are dropped without displacing earlier ones.
    for (int i = 0; i < 120; ++i) Parse("BANCHARSET cs" + std::to_string(i));
    // The list is already full here, so this long name is dropped as well; its cutting can only be
    // seen after the list is cleared below.
    Parse("BANCHARSET " + std::string(40, 'n'));
    auto list = g.BanCharsets();
    ASSERT_EQ(list.size(), 99u);
    EXPECT_EQ(list.front(), "cs0");
    EXPECT_EQ(list.back(), "cs98");
    // Emptying the list makes room again. The 40 letters of the next name are then cut to 31.
    g.ClearBanCharsets();
    Parse("BANCHARSET " + std::string(40, 'n'));
    EXPECT_EQ(g.BanCharsets(), std::vector<std::string>{std::string(31, 'n')});
}

TEST_F(MailvetCfgTest, HomeRegionNoticeGoesToANewSpamLog) {
    // The path is set before the line is parsed, because the notice is written during parsing.
    // Only the folder is made beforehand; the log file itself has to be created by the write.
    LogSettings().spamLogPath.Set(dir / "logs/mvt.log");
    platform::CreateDirs(dir / "logs");
    Parse("HOMEREGION Europe");
    // The notice may still sit in the buffer, so it is flushed before the file is read back.
    FlushSpamLogBuffer();
    EXPECT_NE(dir.Read("logs/mvt.log").find("Specify home region not found. Set to default ARIN\r\n"),
              std::string::npos);
}

TEST_F(MailvetCfgTest, LoadGlobalConfigReadsTheProductFileWithoutRegardToCase) {
    // This has to come before the file is written: with no file the load returns 0 and THREADS has
    // its default.
    EXPECT_EQ(LoadGlobalConfig(Core()), 0);
    EXPECT_EQ(Ctx().settings.THREADS, 25);
    // Folder and file name differ in case from Mailvet/Mailvet.CFG, so a plain lookup would miss
    // them on a file system that distinguishes case. The text also holds a comment, leading
    // blanks, a tab and an empty line, none of which may disturb the settings around them.
    dir.Write("MAILVET/mailvet.cfg", "# settings\r\n  THREADS\t 4\r\nBLKLST ON\r\n\r\nWAITFORMAIL 100\r\n");
    EXPECT_EQ(LoadGlobalConfig(Core()), 1);
    EXPECT_EQ(Ctx().settings.THREADS, 4);
    EXPECT_EQ(Ctx().settings.BLKLST, 1);
    EXPECT_EQ(MailvetSettings().WAITFORMAIL, 100);
}

// The decode budget of a message: MAXDECODEDMB when set, else the larger of
// 50 MB and ten times the data file.
TEST_F(MailvetCfgTest, DecodeBudgetOfAMessage) {
    const std::string small = dir.Write("small.eml", "x");
    const std::string big = dir.Write("big.eml", "");
    std::filesystem::resize_file(big, 20 << 20);  // sparse: nothing is written
    // Ten times the one-byte file is far below the floor, and an empty path has no size to use, so
    // both get the floor. The 20 MB file gives 200 MB. A set MAXDECODEDMB wins even when it is
    // below the floor, as 3 does, but it is capped at kMaxDecodeBudgetMb.
    const struct {
        std::string dataPath;
        std::int64_t mb;
        std::int64_t limit;
    } cases[] = {
        {small, 0, kDecodeBudgetFloor},
        {"", 0, kDecodeBudgetFloor},
        {big, 0, std::int64_t{200} << 20},
        {big, 3, std::int64_t{3} << 20},
        {small, std::int64_t{1} << 40, kMaxDecodeBudgetMb << 20},
    };
    for (const auto& c : cases) {
        // Each case starts from a clean context, so nothing of the previous message can carry
        // over.
        ResetContext();
        Ctx().paths.dataPath = c.dataPath;
        Ctx().settings.MAXDECODEDMB = c.mb;
        EXPECT_EQ(DecodeBudgetLimit(Core()), c.limit) << c.dataPath << " " << c.mb;
    }
    // Grants run out exactly at the limit, and say so once.
    DecodeBudgetState budget;
    // With a limit of 10, the first request for 6 is granted whole and leaves 4. The second
    // request for 6 gets just those 4, and from then on a grant is 0. A caller must therefore use
    // the returned count, not the count it asked for.
    budget.limit = 10;
    EXPECT_EQ(GrantDecodedBytes(budget, 6), 6u);
    EXPECT_FALSE(DecodeBudgetSpent(budget));
    EXPECT_EQ(GrantDecodedBytes(budget, 6), 4u);
    EXPECT_TRUE(DecodeBudgetSpent(budget));
    EXPECT_EQ(GrantDecodedBytes(budget, 1), 0u);
    EXPECT_TRUE(TakeDecodeBudgetReport(budget));
    EXPECT_FALSE(TakeDecodeBudgetReport(budget));
    // A budget never fixed is the floor.
    DecodeBudgetState unfixed;
    // One byte more than the floor is asked for in a single call, so the grant is cut to the floor
    // and nothing is left.
    EXPECT_EQ(GrantDecodedBytes(unfixed, static_cast<std::size_t>(kDecodeBudgetFloor) + 1),
              static_cast<std::size_t>(kDecodeBudgetFloor));
    EXPECT_TRUE(DecodeBudgetSpent(unfixed));
}

namespace {

// Every value Mailvet.CFG sets, as one text.
std::string MailvetSnapshot() {
    const auto& g = MailvetSettings();
    const auto& s = Ctx().settings;
    std::string text;
    // A blank follows each number so that neighbours cannot run together: 1 and 12 stay distinct
    // from 11 and 2. A setting left out of this list could be changed by a mistaken line without
    // the last test noticing.
    for (int v :
         {g.WAITFORMAIL.load(), g.WAITFORTHREADS.load(), g.WAITBETWEENTHREADS.load(), g.updateIntervalSeconds.load(),
          g.AVGUPDATE.load(), g.INVITEFIX.load(), g.POSTINIFIX.load(), g.AUTOREVIEW.load(), g.WINSOCKCLEANUP.load(),
          g.HomeRegion.load(), g.ENVELOPEWAIT.load(), g.AVGUPDATEPORT.load(), s.THREADS, s.BLKLST, s.CONCATENATELOGS,
          s.CONCATENATELOGSTHRESHOLD, s.KEEPINDIVIDUALLOGS, static_cast<int>(s.MAXDECODEDMB)})
        text += std::to_string(v) + " ";
    text += g.AVGUPDATESERVER.Get() + " [";
    for (const std::string& name : g.BanCharsets()) text += name + " ";
    return text + "]";
}

}  // namespace

// A mistaken line gives one warning naming the file, the line and its text;
// the settings are those of the file without the line, unless the line's
// number is only brought within its range.
TEST_F(MailvetCfgTest, MistakenLinesAreNamedAndChangeNothingElse) {
    auto& g = MailvetSettings();
    // The line starts as a comment but is still reported for its length. The keyword at its end
    // must not take effect, which would show up in the snapshot's list of character sets.
    const std::string longLine = "# " + std::string(2000, 'x') + " BANCHARSET us-ascii";
    // The warning is given without the file name and line number, which are added when comparing.
    // Rows such as MAXDECODEDMB lots and HOMEREGION Europe have no effect function because the
    // fallback they use equals the value already in place.
    const struct {
        std::string line;
        std::string warning;
        std::function<bool()> effect;  // null: as without the line
    } cases[] = {
        {"THREDS 4", "Unknown keyword THREDS; line ignored", nullptr},
        {"AVGUPDATE maybe", "AVGUPDATE takes ON or OFF, not maybe; the line changes nothing", nullptr},
        {"INVITEFIX OFF", "INVITEFIX takes ON, not OFF; the line changes nothing", nullptr},
        {"BLKLST", "BLKLST takes ON or OFF; the line changes nothing", nullptr},
        {"ENVELOPEWAIT", "ENVELOPEWAIT needs a value; line ignored", nullptr},
        {"BANCHARSET", "BANCHARSET needs a value; line ignored", nullptr},
        {"MAXDECODEDMB lots", "MAXDECODEDMB takes a number from 0 to 1048576, not lots; 0 used", nullptr},
        {"HOMEREGION Europe", "Specify home region not found. Set to default ARIN", nullptr},
        {longLine, "Line longer than 1023 characters; ignored", nullptr},
        // A number out of its range gets its bound.
        {"THREADS 99999999999", "THREADS 99999999999 is outside 1 to 256; 256 used",
         [&] { return Ctx().settings.THREADS == 256; }},
        {"THREADS 0", "THREADS 0 is outside 1 to 256; 1 used", [&] { return Ctx().settings.THREADS == 1; }},
        {"WAITFORMAIL abc", "WAITFORMAIL takes a number from 1 to 600000, not abc; 1 used",
         [&] { return g.WAITFORMAIL == 1; }},
        {"WAITFORMAIL 99999999", "WAITFORMAIL 99999999 is outside 1 to 600000; 600000 used",
         [&] { return g.WAITFORMAIL == 600000; }},
        {"AVGUPDATEFREQHRS 0", "AVGUPDATEFREQHRS 0 is outside 1 to 24; 1 used",
         [&] { return g.updateIntervalSeconds == 3600; }},
        {"ENVELOPEWAIT 100000", "ENVELOPEWAIT 100000 is outside 0 to 86400; 86400 used",
         [&] { return g.ENVELOPEWAIT == 86400; }},
        {"CONCATENATELOGSTHRESHOLD 0", "CONCATENATELOGSTHRESHOLD 0 is outside 1 to 100000; 1 used",
         [&] { return Ctx().settings.CONCATENATELOGSTHRESHOLD == 1; }},
        // A port that is none stops the update, which then says so.
        {"AVGUPDATEPORT 70000", "AVGUPDATEPORT 70000 is no TCP port (1 to 65535); no update is made",
         [&] { return g.AVGUPDATEPORT == 0; }},
    };
    const std::string before = "WAITFORMAIL 250\r\n", after = "\r\nKEEPINDIVIDUALLOGS ON\r\nAVGUPDATEPORT 2525\r\n";
    auto load = [&](const std::string& text, std::vector<std::string>* warnings) {
        // Resets the settings for this load. The directory is a member and stays the same, so the
        // write below replaces the file of the previous case.
        SetUp();
        dir.Write("Mailvet/Mailvet.CFG", text);
        // The collector has to exist while the file is loaded, as the warnings arise during the
        // load.
        ConfigWarningCollector collect(*warnings);
        EXPECT_EQ(LoadGlobalConfig(Core()), 1);
    };
    std::vector<std::string> none;
    load(before + after, &none);
    // The plain file must load without warnings, or the comparisons below would have no sound
    // base; hence the test stops here if it does not.
    ASSERT_EQ(none, std::vector<std::string>{});
    const std::string without = MailvetSnapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::vector<std::string> warnings;
        // A port line after the mistaken one must not hide its effect.
        load(before + c.line + (c.line.rfind("AVGUPDATEPORT", 0) == 0 ? "\r\nKEEPINDIVIDUALLOGS ON\r\n" : after),
             &warnings);
        // A warning quotes at most 100 characters of the line, followed by three dots when it was
        // cut.
        const std::string shown = c.line.size() > 100 ? c.line.substr(0, 100) + "..." : c.line;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + " (Mailvet/Mailvet.CFG line 2: " + shown + ")"});
        EXPECT_EQ(Ctx().settings.KEEPINDIVIDUALLOGS, 1);  // the lines after it are read
        if (c.effect)
            EXPECT_TRUE(c.effect()) << MailvetSnapshot();
        else
            EXPECT_EQ(MailvetSnapshot(), without);
    }
}
