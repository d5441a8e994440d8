/*
 * Puts the message context, the process-wide log settings, the clock and the install folder into
 * one known state before a test and undoes that afterwards. Both SetUp and TearDown call the two
 * reset functions, so a test starts clean even if something else left settings behind.
 */
#pragma once
// Common start state for the logging tests: a fresh context, a fixed clock,
// no log configured, a temp install folder.
#include <gtest/gtest.h>

#include <string>

#include "message/console_record.h"
#include "message/context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "platform/eventlog.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

inline platform::LocalTime FixedTime() { return TestTime(7); }

inline void ResetLogSettings() {
    auto& s = LogSettings();
    s.spamLogPath.Set("");
    s.hijackLogPath.Set("");
    s.confirmLogPath.Set("");
    s.hijackLevel = LOG_LOW;
    s.confirmLevel = LOG_LOW;
    s.EVENTLOG = 0;
}

class LogFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ResetContext();
        ResetLogSettings();
        platform::SetFakeClock(FixedTime());
        SetInstallDirectory(dir.path());
    }
    void TearDown() override {
        ResetContext();
        ResetLogSettings();
        platform::SetFakeClock(std::nullopt);
        platform::SetEventLogSocketPath("");
        SetInstallDirectory("");
    }
    // The four logs under <dir>/logs.
    void ConfigureAllLogs() {
        platform::CreateDirs(dir / "logs");
        LogSettings().spamLogPath.Set(dir / "logs/spam.log");
        LogSettings().hijackLogPath.Set(dir / "logs/hijack.log");
        LogSettings().confirmLogPath.Set(dir / "logs/confirm.log");
        // The virus log path lives in the context, not in LogSettings, so a test that calls
        // ResetContext after this has to set it again, while the other three paths stay.
        Core().log.virusLogPath = dir / "logs/virus.log";
    }
    std::string ReadLog(const std::string& name) { return dir.Read("logs/" + name); }

    TempDir dir;
};
