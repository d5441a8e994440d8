#pragma once
// The message pair of message_pair_fixture.h read into the thread's whole
// context, for the tests of the pipeline that run on it.
#include <gtest/gtest.h>

#include "pipeline/message_context.h"
#include "spamtests/message_pair_fixture.h"
#include "support/thread_spam_run.h"

class ActionsFixture : public MessagePairFixture {
protected:
    SpamRun PairSpamRun() override { return ThreadSpamRun(); }
    TestTable& PairTable() override { return Ctx().testRun.table; }
    void ResetPairMessage() override { ResetContext(); }

    TestTable& Table() { return Ctx().testRun.table; }
    TestAction& Slot(int i) { return Table().recipientActions.at(static_cast<std::size_t>(i)); }
};
