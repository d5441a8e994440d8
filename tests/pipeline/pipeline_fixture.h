#pragma once
// The actions fixture with a message context of the test's own: the message
// is read into it, the code under test is handed it and the tests assert on
// it. The thread's core keeps only what the message library still reads
// through Core() (own_context.h).
#include <memory>
#include <string>

#include "own_context.h"
#include "spamtests/actions_fixture.h"

class PipelineFixture : public ActionsFixture {
protected:
    void TearDown() override {
        FreeTestTable(own->testRun.table);
        ActionsFixture::TearDown();
    }

    MessageContext& Msg() { return *own; }
    SpamRun OwnSpamRun() { return SpamRun{*own, own->testRun, own->spam, own->hops, own->commtouch}; }
    TestTable& Table() { return own->testRun.table; }
    TestAction& Slot(int i) { return Table().recipientActions.at(static_cast<std::size_t>(i)); }

    // A fresh context of the test's own, with the logs where UseLogs puts
    // the thread's, and the thread's core fresh too.
    void FreshMessage() {
        if (own) FreeTestTable(own->testRun.table);
        own = std::make_unique<MessageContext>();
        ResetContext();
        UseLogs();
        own->log.spamLevel = LOG_DEBUG;
        own->log.virusLevel = LOG_DEBUG;
        own->log.virusLogPath = dir / "virus.log";
        ShareWithThreadCore();
    }

    // As ActionsFixture::NewMessage, into the test's own context.
    void NewMessage(const std::string& globalCfg, const std::string& recipients,
                    const std::string& data = MessageText(), const std::string& from = kSender,
                    const std::string& extra = "") {
        FreshMessage();
        WriteGlobalCfg(globalCfg);
        ASSERT_EQ(LoadSpamWardConfig(OwnSpamRun()), 1);
        WritePair(recipients, data, from, extra);
        ShareWithThreadCore();
        ASSERT_EQ(SetMessagePaths(own->paths, tree.work + "/M1.eml"), 1);
        ShareWithThreadCore();
        ASSERT_EQ(ReadEnvelope(*own), kEnvelopeRead);
    }

    // The message library's share of the test's context (see own_context.h).
    void ShareWithThreadCore() { ::ShareWithThreadCore(*own); }

    std::unique_ptr<MessageContext> own = std::make_unique<MessageContext>();
};
