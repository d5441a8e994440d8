#pragma once
// What the spam tests of one message read and change: the message library's
// core, the test run with its settings, the Received hops and the Commtouch
// results. The pipeline hands it to each entry point of the spam tests.
#include "message/context.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/test_run_state.h"

struct SpamRun {
    MessageCore& core;
    TestRunState& run;
    SpamTestSettings& spam;
    HopState& hops;
    CommtouchState& commtouch;
};
