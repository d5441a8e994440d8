#pragma once
// The spam-test state a test owns and hands to the code under test: the test
// run, the spam settings, the Received hops and the Commtouch verdict. The
// SpamRun it builds is over the thread's core (Core()): the log writers read
// their levels from it, and the seams the pipeline installs (variable
// expansion, the SUBJECT text) reach the thread's context.
#include "message/context.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/spam_run.h"
#include "spamtests/test_run_state.h"

struct SpamParts {
    TestRunState testRun;
    SpamTestSettings spam;
    HopState hops;
    CommtouchState commtouch;

    // Back to the start values of a fresh message.
    void Fresh() {
        testRun = TestRunState();
        spam = SpamTestSettings();
        hops = HopState();
        commtouch = CommtouchState();
    }
    // The run over the thread's core.
    SpamRun MessageRun() { return SpamRun{Core(), testRun, spam, hops, commtouch}; }
};
