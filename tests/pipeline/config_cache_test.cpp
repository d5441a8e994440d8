// The .CFG files' values are kept per file stamp: a message whose files did
// not change takes the kept values, and their warnings are not written
// again; a changed, new or deleted file counts for the next message; what a
// read takes from elsewhere (the day in a log name, the lines that begin the
// message's event text) is not frozen with the file.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "message/config_file.h"
#include "message/mailvet_cfg.h"
#include "pipeline/confirm.h"
#include "pipeline/hijack.h"
#include "platform/clock.h"
#include "platform/file_cache.h"
#include "platform/file_stamp.h"
#include "spamtests/actions_fixture.h"
#include "virus/virus_cfg.h"

namespace {

// Stamps are relied on as soon as they are older than the look-up, so that
// the tests see what the stamps alone tell.
class ConfigCacheTest : public ActionsFixture {
protected:
    void SetUp() override {
        ActionsFixture::SetUp();
        saved_ = platform::SetFileCacheTrustMargin(0);
    }
    void TearDown() override {
        platform::SetFileCacheTrustMargin(saved_);
        platform::SetFakeClock(std::nullopt);
        LogSettings().EVENTLOG = 0;
        MailvetSettings().StartupConfigDone = 0;
        FreeTestTable(Ctx().testRun.table);
        ActionsFixture::TearDown();
    }
    // Lets the file system's clock step on (a tick of a few milliseconds).
    static void NextTick() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }
    // A message of its own: the thread's context as the worker starts it.
    void NextMessage() {
        FreeTestTable(Ctx().testRun.table);
        ResetContext();
        UseLogs();
    }

    std::int64_t saved_ = 0;
};

// One file: two texts of the same size that differ in a value, each with a
// line that is warned about, how to load it and what the load stored.
struct FileCase {
    const char* file;
    std::string first;
    std::string second;
    std::function<int()> load;
    std::function<std::string()> stored;
    std::string firstValue;
    std::string secondValue;
};

std::string Joined(const std::vector<std::string>& list) {
    std::string text;
    for (const std::string& s : list) text += s + ",";
    return text;
}

TEST_F(ConfigCacheTest, EachFileIsReadOncePerChangeAndAChangeCountsForTheNextMessage) {
    MailvetSettings().StartupConfigDone = 1;
    const FileCase cases[] = {
        {"global.CFG", "HOP 3\nLOGLEVLE MID\n", "HOP 4\nLOGLEVLE MID\n",
         [] { return LoadSpamWardConfig(ThreadSpamRun()); }, [] { return std::to_string(Ctx().hops.HOP); }, "4",
         "5"},
        {"Virus.CFG", "TEMPDIR /tmp/aa\nONACCESS MAYBE\n", "TEMPDIR /tmp/bb\nONACCESS MAYBE\n",
         [] { return LoadVirusConfig(Ctx(), Ctx().virus, Ctx().spam); },
         [] { return Ctx().virus.scan.scanFolder; }, "/tmp/aa", "/tmp/bb"},
        {"Hijack.CFG", "ALLOWIP 192.0.2.1\nHIJNOTIFY MAYBE\n", "ALLOWIP 192.0.2.2\nHIJNOTIFY MAYBE\n",
         [] { return LoadHijackConfig(Ctx()); }, [] { return Joined(Ctx().hijack.allowIp); }, "192.0.2.1,",
         "192.0.2.2,"},
        {"Confirm.CFG", "WEBADDRESS http://a.test\nCONFIRM MAYBE\n", "WEBADDRESS http://b.test\nCONFIRM MAYBE\n",
         [] { return LoadConfirmConfig(Ctx().confirm); }, [] { return Ctx().confirm.webAddress; }, "http://a.test",
         "http://b.test"},
        {"Mailvet.CFG", "THREADS 11\nAVGUPDATE MAYBE\n", "THREADS 12\nAVGUPDATE MAYBE\n",
         [] { return LoadGlobalConfig(Ctx()); }, [] { return std::to_string(Ctx().settings.THREADS); }, "11",
         "12"},
    };
    for (const FileCase& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string path = Product(c.file);
        // Loads as the next message would and gives the warnings it wrote.
        auto load = [&](int expected) {
            NextMessage();
            std::vector<std::string> warnings;
            {
                ConfigWarningCollector collect(warnings);
                EXPECT_EQ(c.load(), expected);
            }
            return warnings.size();
        };
        bool tried = false;
        // The rewrite must fall in the second of the first write: one that
        // crosses a second's edge is tried again.
        for (int attempt = 0; attempt < 20 && !tried; ++attempt) {
            WriteProduct(c.file, c.first);
            const auto before = platform::StampOfExact(path);
            EXPECT_EQ(load(1), 1u) << "the first read warns";
            EXPECT_EQ(c.stored(), c.firstValue);
            EXPECT_EQ(load(1), 0u) << "an unchanged file is not read again";
            EXPECT_EQ(c.stored(), c.firstValue) << "the kept values are stored";
            NextTick();
            WriteProduct(c.file, c.second);
            const auto after = platform::StampOfExact(path);
            ASSERT_TRUE(before && after);
            if (before->modifiedNs / 1000000000 != after->modifiedNs / 1000000000) continue;
            ASSERT_EQ(before->size, after->size);
            tried = true;
            EXPECT_EQ(load(1), 1u) << "the changed file is read again";
            EXPECT_EQ(c.stored(), c.secondValue);
            EXPECT_EQ(load(1), 0u);
            EXPECT_EQ(c.stored(), c.secondValue);
        }
        EXPECT_TRUE(tried) << "no two writes within one second";

        RemoveProduct(c.file);
        load(0);
        NextTick();
        WriteProduct(c.file, c.first);
        EXPECT_EQ(load(1), 1u) << "the new file is read";
        EXPECT_EQ(c.stored(), c.firstValue);
    }
}

// With EVENTLOG ON the file's later lines begin the message's event text:
// every message has them, not only the one that read the file first.
TEST_F(ConfigCacheTest, EveryMessageGetsTheEventTextTheFileBegins) {
    WriteProduct("global.CFG",
                 "LOGFILE " + (dir / "g.log") + "\nLOGLEVEL DEBUG\nEVENTLOG ON\nLOGLEVLE MID\n");
    for (int message = 0; message < 3; ++message) {
        SCOPED_TRACE(message);
        NextMessage();
        // The event text begins with the id of the message it reports.
        const std::string id = "EVT" + std::to_string(message);
        Core().paths.messageId = id;
        ASSERT_EQ(LoadSpamWardConfig(ThreadSpamRun()), 1);
        ASSERT_TRUE(Ctx().log.eventText);
        const std::string& text = *Ctx().log.eventText;
        EXPECT_EQ(text.substr(0, id.size() + 1), id + "\n") << text;
        EXPECT_NE(text.find("LOGLEVLE"), std::string::npos) << text;
    }
}

// A log name with the day in it is the day's: kept values do not keep
// yesterday's name.
TEST_F(ConfigCacheTest, ADatedLogNameFollowsTheDay) {
    const struct {
        const char* file;
        std::function<void()> load;
        std::function<std::string()> logPath;
    } cases[] = {
        {"global.CFG", [] { LoadSpamWardConfig(ThreadSpamRun()); }, [] { return LogSettings().spamLogPath.Get(); }},
        {"Virus.CFG", [] { LoadVirusConfig(Ctx(), Ctx().virus, Ctx().spam); },
         [] { return Ctx().log.virusLogPath; }},
        {"Hijack.CFG", [] { LoadHijackConfig(Ctx()); }, [] { return LogSettings().hijackLogPath.Get(); }},
        {"Confirm.CFG", [] { LoadConfirmConfig(Ctx().confirm); }, [] { return LogSettings().confirmLogPath.Get(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        platform::LocalTime day{};
        day.year = 2026;
        day.month = 12;
        day.day = 17;
        day.hour = 23;
        platform::SetFakeClock(day);
        WriteProduct(c.file, "LOGFILE " + (dir / "log####.txt") + "\n");
        for (int i = 0; i < 2; ++i) {
            NextMessage();
            c.load();
            EXPECT_EQ(c.logPath(), dir / "log1217.txt");
        }
        day.day = 18;
        day.hour = 0;
        platform::SetFakeClock(day);
        NextMessage();
        c.load();
        EXPECT_EQ(c.logPath(), dir / "log1218.txt");
    }
}

}  // namespace
