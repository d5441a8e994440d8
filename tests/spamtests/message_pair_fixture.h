#pragma once
// A message pair in the work folder of the fake mail server, read as the
// worker reads it (global.CFG, paths, envelope), a fixed clock, both logs at
// DEBUG in files of the test folder, and helpers for the product folder. The
// spam-test state the message is read into is the derived fixture's: its
// PairSpamRun, PairTable and ResetPairMessage say where it lives.
#include <gtest/gtest.h>

#include <string>

#include "message/context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailserver_fixture.h"
#include "message/message_paths.h"
#include "message/process_wide.h"
#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "platform/clock.h"
#include "support/test_clock.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spamtests/spam_run.h"
#include "spamtests/spamward_cfg.h"

inline const char* const kSender = "sender@sender.test";

// A data file whose first Received line carries the connecting IP.
inline std::string MessageText(const std::string& body = "Hello.\r\n", const std::string& subject = "Test",
                               const std::string& ip = "192.0.2.10") {
    return "Received: from mail.sender.test [" + ip + "] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + subject +
           "\r\nMessage-ID: <m1@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n\r\n" + body;
}

class MessagePairFixture : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        InstallPipeline();
        platform::SetFakeClock(TestTime());
        ASSERT_EQ(LoadMailServerInfo(), 0);
    }
    void TearDown() override {
        FreeTestTable(PairTable());
        SetMessagePipeline(nullptr);
        platform::SetFakeClock(std::nullopt);
        MailServerFixture::TearDown();
    }

    // The spam-test state of the message: what global.CFG is read into.
    virtual SpamRun PairSpamRun() = 0;
    virtual TestTable& PairTable() = 0;
    // Brings the thread's core and the message's spam-test state back to
    // their start values.
    virtual void ResetPairMessage() = 0;

    std::string Product(const std::string& rel) const { return dir / ("install/Mailvet/" + rel); }
    // A file under the product folder; LF becomes CR LF.
    void WriteProduct(const std::string& rel, const std::string& text) const {
        dir.Write("install/Mailvet/" + rel, platform::ToCrLf(text));
    }
    void RemoveProduct(const std::string& rel) const { platform::RemoveTree(Product(rel)); }

    // global.CFG after a LOGFILE and a LOGLEVEL DEBUG line.
    void WriteGlobalCfg(const std::string& globalCfg) const {
        WriteProduct("global.CFG", "LOGFILE " + (dir / "spam.log") + "\nLOGLEVEL DEBUG\n" + globalCfg);
    }
    // The pair M1.hdr / M1.eml in proc/work; the envelope's text is kept in `envelope`.
    void WritePair(const std::string& recipients, const std::string& data, const std::string& from,
                   const std::string& extra) {
        envelope = "Written\r\n" + from + "\r\n" + recipients + "\r\n" + extra;
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.hdr", envelope));
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.eml", data));
    }

    // Starts a message: global.CFG (after a LOGFILE and LOGLEVEL DEBUG line),
    // the pair M1.hdr / M1.eml in proc/work, its paths and its envelope.
    void NewMessage(const std::string& globalCfg, const std::string& recipients,
                    const std::string& data = MessageText(), const std::string& from = kSender,
                    const std::string& extra = "") {
        ResetPairMessage();
        UseLogs();
        WriteGlobalCfg(globalCfg);
        ASSERT_EQ(LoadSpamWardConfig(PairSpamRun()), 1);
        WritePair(recipients, data, from, extra);
        ASSERT_EQ(SetMessagePaths(Core().paths, tree.work + "/M1.eml"), 1);
        ASSERT_EQ(ReadEnvelope(Core()), kEnvelopeRead);
    }
    std::string SavedEnvelope() const { return platform::ReadFile(tree.work + "/M1.hdr").value_or("(missing)"); }

    static bool Has(const std::string& log, const std::string& text) { return log.find(text) != std::string::npos; }

    std::string envelope;
};
