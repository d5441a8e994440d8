#pragma once
// Common start state of the spam-test tests: a fresh context, a fixed clock,
// a temp install folder with its product folder, and the spam-test log in
// <install>/logs/spam.log at level DEBUG. The fixture owns the spam-test
// state it hands in (SpamParts); the thread's core keeps the envelope, the
// paths and the log levels the log writers read.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "message/context.h"
#include "message/dns_wait.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spamtests/spamward_cfg.h"
#include "spamtests/test_config.h"
#include "support/spam_parts.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

inline platform::LocalTime SpamFixtureTime() { return TestTime(); }

class SpamFixture : public ::testing::Test, protected SpamParts {
protected:
    void SetUp() override {
        ResetMessage();
        platform::SetFakeClock(SpamFixtureTime());
        SetInstallDirectory(dir.path());
        platform::CreateDirs(dir / "Mailvet");
        platform::CreateDirs(dir / "logs");
        setenv("MAILVET_REGISTRY", (dir / "registry.conf").c_str(), 1);
        ResetProcessValues();
    }
    void TearDown() override {
        FreeTestTable(testRun.table);
        ResetMessage();
        ResetProcessValues();
        platform::SetFakeClock(std::nullopt);
        SetInstallDirectory("");
        unsetenv("MAILVET_REGISTRY");
    }
    // A fresh message: the thread's core and the fixture's spam-test state at
    // their start values.
    void ResetMessage() {
        ResetContext();
        Fresh();
    }
    static void ResetProcessValues() {
        LogSettings().spamLogPath.Set("");
        LogSettings().EVENTLOG = 0;
        MailServer().DnsServer.Set("");
        MailvetSettings().HomeRegion = 3;
        MailvetSettings().POSTINIFIX = 0;
        SpamWardProcess().LOOSENSPAMHEADERS = 0;
        SpamWardProcess().DAISYCHAIN.Set("");
        SetTableAllocationFailHook(nullptr);
        ResetDnsWaitTable();
    }
    // The spam-test log at DEBUG level for the current message.
    void UseLog() {
        LogSettings().spamLogPath.Set(dir / "logs/spam.log");
        Core().log.spamLevel = LOG_DEBUG;
    }
    // Writes global.CFG (LF becomes CR LF), reads it for a fresh message and
    // returns what it logged.
    std::string Load(const std::string& lines, int* result = nullptr) {
        dir.Write("Mailvet/global.CFG", platform::ToCrLf("LOGFILE logs\\spam.log\nLOGLEVEL DEBUG\n" + lines));
        platform::DeleteFile(dir / "logs/spam.log");
        ResetMessage();
        int r = LoadSpamWardConfig(MessageRun());
        if (result) *result = r;
        return FlushedLog();
    }
    std::string FlushedLog() {
        FlushSpamLogBuffer();
        return dir.Read("logs/spam.log");
    }
    static bool Has(const std::string& log, const std::string& text) {
        return log.find(text) != std::string::npos;
    }
    TestTable& Table() { return testRun.table; }
    TestDefinition& Test(int i) { return Table().tests.at(static_cast<std::size_t>(i)); }

    TempDir dir;
};
