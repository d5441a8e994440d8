#pragma once
// A test with an install folder, the fake mail-server tree and both logs at
// DEBUG level in files of the test folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "message/context.h"
#include "message/dns_wait.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "support/mailserver_tree.h"
#include "support/temp_dir.h"

class MailServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        SetInstallDirectory(dir / "install");
        platform::CreateDirs(dir / "install/Mailvet");
        ResetMailServerSettings();
        ResetContext();
        UseLogs();
        tree = InstallMailServerTree(dir / "ms", Dialect());
        // Nothing answers DNS for these tests, so no look-up waits; a test of
        // the look-ups gives them their wait times back.
        for (int i = 0; i < kDnsWaitEntries; ++i) SetDnsWaitSeconds(static_cast<DnsWait>(i), 0);
    }
    void TearDown() override {
        FlushSpamLogBuffer();
        unsetenv("MAILVET_REGISTRY");
        LogSettings().spamLogPath.Set("");
        ResetMailServerSettings();
        ResetContext();
        SetInstallDirectory("");
        ResetDnsWaitTable();
    }
    virtual int Dialect() const { return 1; }

    // After ResetContext the logs must be pointed at the files again.
    void UseLogs() {
        LogSettings().spamLogPath.Set(dir / "spam.log");
        auto& log = Core().log;
        log.spamLevel = LOG_DEBUG;
        log.virusLevel = LOG_DEBUG;
        log.virusLogPath = dir / "virus.log";
    }
    std::string SpamLog() {
        FlushSpamLogBuffer();
        return platform::ReadFile(dir / "spam.log").value_or("");
    }
    std::string VirusLog() { return platform::ReadFile(dir / "virus.log").value_or(""); }
    void ClearLogs() {
        FlushSpamLogBuffer();
        platform::DeleteFile(dir / "spam.log");
        platform::DeleteFile(dir / "virus.log");
    }
    // Replaces text in one file of the installed tree.
    void EditTree(const std::string& rel, const std::string& from, const std::string& to) {
        std::string path = tree.root + "/" + rel;
        std::string text = platform::ReadFile(path).value_or("");
        std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from << " in " << rel;
        text.replace(at, from.size(), to);
        ASSERT_TRUE(platform::WriteFile(path, text));
    }

    TempDir dir;
    MailServerTree tree;
};
