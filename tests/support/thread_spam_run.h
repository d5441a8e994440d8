#pragma once
// The spam-test state of the calling thread's message, for tests that run
// the spam tests on the thread's context.
#include "pipeline/message_context.h"
#include "spamtests/spam_run.h"

inline SpamRun ThreadSpamRun() {
    MessageContext& c = Ctx();
    return SpamRun{c, c.testRun, c.spam, c.hops, c.commtouch};
}
