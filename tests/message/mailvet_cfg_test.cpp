#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "message/context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/process.h"
#include "message/strings.h"
#include "support/temp_dir.h"

namespace {

class MailvetCfgTest : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallDirectory(dir.path());
        ResetContext();
        auto& g = MailvetSettings();
        g.WAITFORMAIL = 5000;
        g.WAITFORTHREADS = 1500;
        g.WAITBETWEENTHREADS = 1;
        g.updateIntervalSeconds = 86400;
        g.AVGUPDATE = 1;
        g.INVITEFIX = g.POSTINIFIX = g.AUTOREVIEW = g.WINSOCKCLEANUP = 0;
        g.HomeRegion = 3;
        g.StartupConfigDone = 0;
        g.ClearBanCharsets();
        g.AVGUPDATESERVER.Set("");
        g.AVGUPDATEPORT = 25;
    }
    void TearDown() override {
        LogSettings().spamLogPath.Set("");
        SetInstallDirectory("");
    }
    TempDir dir;
};

}  // namespace

TEST_F(MailvetCfgTest, EveryKeyword) {
    auto& g = MailvetSettings();
    auto& s = Ctx().settings;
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
        ParseGlobalConfigLine(NormalizeConfigLine(line));
        EXPECT_EQ(c.read(), c.expected) << c.line;
    }
}

TEST_F(MailvetCfgTest, UpdateServerIsRewrittenByEveryRead) {
    auto& g = MailvetSettings();
    ParseGlobalConfigLine("avgupdateserver update.example.test");
    EXPECT_EQ(g.AVGUPDATESERVER.Get(), "update.example.test");
    ParseGlobalConfigLine("AVGUPDATESERVER");
    EXPECT_EQ(g.AVGUPDATESERVER.Get(), "");
}

TEST_F(MailvetCfgTest, StartupOnlyKeywordsIgnoredAfterStartup) {
    auto& g = MailvetSettings();
    ParseGlobalConfigLine("HOMEREGION apnic");
    ParseGlobalConfigLine("BANCHARSET koi8-r");
    g.StartupConfigDone = 1;
    ParseGlobalConfigLine("HOMEREGION LACNIC");
    ParseGlobalConfigLine("BANCHARSET big5");
    EXPECT_EQ(g.HomeRegion, 2);
    EXPECT_EQ(g.BanCharsets(), std::vector<std::string>{"koi8-r"});
}

TEST_F(MailvetCfgTest, BanCharsetKeepsFirst99AndCutsNames) {
    auto& g = MailvetSettings();
    for (int i = 0; i < 120; ++i) ParseGlobalConfigLine("BANCHARSET cs" + std::to_string(i));
    ParseGlobalConfigLine("BANCHARSET " + std::string(40, 'n'));
    auto list = g.BanCharsets();
    ASSERT_EQ(list.size(), 99u);
    EXPECT_EQ(list.front(), "cs0");
    EXPECT_EQ(list.back(), "cs98");
    g.ClearBanCharsets();
    ParseGlobalConfigLine("BANCHARSET " + std::string(40, 'n'));
    EXPECT_EQ(g.BanCharsets(), std::vector<std::string>{std::string(31, 'n')});
}

TEST_F(MailvetCfgTest, HomeRegionNoticeGoesToANewSpamLog) {
    LogSettings().spamLogPath.Set(dir / "logs/mvt.log");
    platform::CreateDirs(dir / "logs");
    ParseGlobalConfigLine("HOMEREGION Europe");
    FlushSpamLogBuffer();
    EXPECT_NE(dir.Read("logs/mvt.log").find("Specify home region not found. Set to default ARIN\r\n"),
              std::string::npos);
}

TEST_F(MailvetCfgTest, LoadGlobalConfigReadsTheProductFileWithoutRegardToCase) {
    EXPECT_EQ(LoadGlobalConfig(), 0);
    EXPECT_EQ(Ctx().settings.THREADS, 25);
    dir.Write("MAILVET/mailvet.cfg", "# settings\r\n  THREADS\t 4\r\nBLKLST ON\r\n\r\nWAITFORMAIL 100\r\n");
    EXPECT_EQ(LoadGlobalConfig(), 1);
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
        ResetContext();
        Ctx().paths.dataPath = c.dataPath;
        Ctx().settings.MAXDECODEDMB = c.mb;
        EXPECT_EQ(DecodeBudgetLimit(), c.limit) << c.dataPath << " " << c.mb;
    }
    // Grants run out exactly at the limit, and say so once.
    ResetContext();
    Ctx().decodeBudget.limit = 10;
    EXPECT_EQ(GrantDecodedBytes(6), 6u);
    EXPECT_FALSE(DecodeBudgetSpent());
    EXPECT_EQ(GrantDecodedBytes(6), 4u);
    EXPECT_TRUE(DecodeBudgetSpent());
    EXPECT_EQ(GrantDecodedBytes(1), 0u);
    EXPECT_TRUE(TakeDecodeBudgetReport());
    EXPECT_FALSE(TakeDecodeBudgetReport());
}
