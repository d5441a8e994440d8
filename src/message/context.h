#pragma once
// MessageContext: everything about the message one worker processes. One
// lives on the heap per thread and is reached through Ctx(); a worker resets
// it at the start of its message. The service thread has one too.
// MessageCore is the part that the message library itself owns (the start
// arguments, the envelope, paths, logging, the process settings); the
// modules above keep their own parts beside it.
#include <memory>
#include <string>

#include "pipeline/action_state.h"
#include "pipeline/confirm_state.h"
#include "message/state/decode_budget_state.h"
#include "message/state/envelope_state.h"
#include "pipeline/hijack_state.h"
#include "message/state/logging.h"
#include "message/state/mailserver_state.h"
#include "message/state/paths.h"
#include "message/state/settings.h"
#include "pipeline/template_state.h"
#include "virus/virus_state.h"
#include "message/state/worker_state.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/test_run_state.h"

struct MessageCore {
    StartArguments args;
    WorkerState worker;
    MessagePaths paths;
    LoggingState log;
    ProcessSettings settings;
    EnvelopeInfo env;
    MailServerSwitches mailServer;
    DecodeBudgetState decodeBudget;
    std::string systemErrorText;
};

struct MessageContext : MessageCore {
    TestRunState testRun;
    SpamTestSettings spam;
    HopState hops;
    ActionState action;
    VirusState virus;
    CommtouchState commtouch;
    TemplateState templates;
    HijackSettings hijack;
    ConfirmState confirm;
};

// The calling thread's context, created on first use.
MessageContext& Ctx();
// The message library's part of it.
MessageCore& Core();
// Brings the calling thread's context back to its start values.
void ResetContext();

// While it lives the calling thread works on a fresh context; its own comes
// back at the end.
class ScopedContext {
public:
    ScopedContext();
    ~ScopedContext();
    ScopedContext(const ScopedContext&) = delete;
    ScopedContext& operator=(const ScopedContext&) = delete;

private:
    std::unique_ptr<MessageContext> saved_;
};
