#pragma once
// Messages from a given IP to a number of outside and local recipients, each
// read as the worker reads it (paths, envelope, headers, Hijack.CFG) and then
// checked by the hijack control; a fixed clock, ticks the test moves ahead,
// short hold-move retries, and the hijack log at DEBUG in the test folder.
// The messages are read into a context of the test's own, which the code
// under test is handed and the tests look at.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "message/console_record.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailserver_fixture.h"
#include "message/message_paths.h"
#include "message/process_wide.h"
#include "message/worker.h"
#include "pipeline/hijack.h"
#include "pipeline/header_fields.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "support/test_clock.h"
#include "own_context.h"

inline std::string HijackMessage(const std::string& ip, const std::string& subject = "Offer") {
    return "Received: from client.example.test [" + ip + "] by mx.example.test with SMTP id abc123;\r\n"
           "From: <bob@example.test>\r\nTo: <r0@remote.test>\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.test>\r\n\r\nBuy now.\r\n";
}

class HijackFixture : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        platform::SetFakeClock(TestTime());
        platform::ResetFakeTicks();
        ASSERT_EQ(LoadMailServerInfo(), 0);
        SetHijackMoveTiming({2, 1});
        {
            std::lock_guard<GlobalMutex> lock(GlobalLock());
            EnsureConsoleRecord();
            ClearConsoleRecord();
        }
        Dispatch().StatisticsThreadRequest = 0;
        hold1 = tree.spool + "/spam/hold1";
        hold2 = tree.spool + "/spam/hold2";
    }
    void TearDown() override {
        platform::SetMoveFailHook(nullptr);
        SetHijackMoveTiming(kDefaultHijackMoveTiming);
        platform::ResetFakeTicks();
        platform::SetFakeClock(std::nullopt);
        LogSettings().hijackLogPath.Set("");
        LogSettings().hijackLevel = LOG_LOW;
        Dispatch().StatisticsThreadRequest = 0;
        MailServerFixture::TearDown();
    }

    // Hijack.CFG: the log in the test folder at DEBUG, then `lines`.
    void Config(const std::string& lines) {
        WriteProduct("Hijack.CFG", "LOGFILE " + (dir / "hijack.log") + "\r\nLOGLEVEL DEBUG\r\n" + lines);
    }
    void WriteProduct(const std::string& rel, const std::string& text) const {
        dir.Write("install/Mailvet/" + rel, text);
    }

    // Reads the message `name` as the worker does, up to the hijack check,
    // into a fresh context of the test's own.
    void Prepare(const std::string& name, const std::string& ip, int outside, int local = 0,
                 const std::string& from = "bob@example.test") {
        own = std::make_unique<MessageContext>();
        PrepareIn(*own, name, ip, outside, local, from);
    }
    // The same into `c`, a fresh context of the calling thread's own; the
    // thread's core is fresh too and gets its share of `c` (own_context.h).
    void PrepareIn(MessageContext& c, const std::string& name, const std::string& ip, int outside, int local = 0,
                   const std::string& from = "bob@example.test") {
        ResetContext();
        UseLogs();
        c.log.spamLevel = LOG_DEBUG;
        c.log.virusLevel = virusLevel;
        c.log.virusLogPath = dir / "virus.log";
        ShareWithThreadCore(c);
        std::string recipients;
        for (int i = 0; i < outside; ++i) recipients += (recipients.empty() ? "" : ",") + Address(i, "remote.test");
        for (int i = 0; i < local; ++i) recipients += (recipients.empty() ? "" : ",") + Address(i, "example.test");
        ASSERT_TRUE(platform::WriteFile(tree.work + "/" + name + ".hdr",
                                        "Written\r\n" + from + "\r\n" + recipients + "\r\n"));
        ASSERT_TRUE(platform::WriteFile(tree.work + "/" + name + ".eml", HijackMessage(ip, name)));
        ASSERT_EQ(SetMessagePaths(c.paths, tree.work + "/" + name + ".eml"), 1);
        ShareWithThreadCore(c);
        ASSERT_EQ(ReadEnvelope(c), kEnvelopeRead);
        ReadMessageHeaders(c);
        GetRemoteIpFromHeaders(c.env);
        ASSERT_EQ(LoadHijackConfig(c), 1);
        ShareWithThreadCore(c);
        if (!created) {
            CreateConsoleRecord(c);
            created = true;
        }
    }
    // The check's result for the message.
    int Send(const std::string& name, const std::string& ip, int outside, int local = 0,
             const std::string& from = "bob@example.test") {
        Prepare(name, ip, outside, local, from);
        if (HasFatalFailure()) return -1;
        return CheckHijack(Msg());
    }
    MessageContext& Msg() { return *own; }
    // The thread's core and the test's own context fresh.
    void FreshMessage() {
        ResetContext();
        own = std::make_unique<MessageContext>();
    }

    static std::string Address(int i, const char* domain) { return "r" + std::to_string(i) + "@" + domain; }

    ConsoleRecord& Record() { return *ExistingConsoleRecord(); }
    std::string HijackLog() const { return platform::ReadFile(dir / "hijack.log").value_or(""); }
    static int Count(const std::string& text, const std::string& part) {
        int n = 0;
        for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }
    static std::vector<std::string> Files(const std::string& folder) {
        std::vector<std::string> out;
        for (const std::string& n : platform::ListFiles(folder, "*"))
            if (!platform::IsDir(folder + "/" + n)) out.push_back(n);
        return out;
    }
    // The held names of a folder with their counters replaced by "N".
    static std::vector<std::string> Held(const std::string& folder) {
        static const std::regex counter("IP\\.[0-9a-f]+\\.");
        std::vector<std::string> out;
        for (const std::string& n : Files(folder)) out.push_back(std::regex_replace(n, counter, "IP.N."));
        std::sort(out.begin(), out.end());
        return out;
    }
    // The content of the file of `folder` whose name ends in `suffix`.
    static std::string HeldFile(const std::string& folder, const std::string& suffix) {
        for (const std::string& n : Files(folder))
            if (n.ends_with(suffix)) return platform::ReadFile(folder + "/" + n).value_or("");
        return "(no file ending in " + suffix + ")";
    }
    static std::vector<std::string> Pair(const std::string& prefix, const std::string& name) {
        return {prefix + name + ".eml", prefix + name + ".hdr"};
    }

    std::unique_ptr<MessageContext> own = std::make_unique<MessageContext>();
    bool created = false;
    int virusLevel = LOG_DEBUG;
    std::string hold1, hold2;
};
