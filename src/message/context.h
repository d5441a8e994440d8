#pragma once
// MessageCore: what the message library keeps about the message one worker
// processes (the start arguments, the envelope, paths, logging, the process
// settings). One lives on the heap per thread and is reached through Core();
// a worker resets it at the start of its message. The service thread has one
// too. The modules above keep their own parts beside it: the whole context
// (pipeline/message_context.h) derives from it, and the pipeline sets the
// maker that builds a thread's context, so the message library never sees
// the modules' state.
#include <memory>
#include <string>

#include "message/state/decode_budget_state.h"
#include "message/state/envelope_state.h"
#include "message/state/logging.h"
#include "message/state/mailserver_state.h"
#include "message/state/paths.h"
#include "message/state/settings.h"
#include "message/state/worker_state.h"

struct MessageCore {
    MessageCore() = default;
    virtual ~MessageCore() = default;
    MessageCore(const MessageCore&) = delete;
    MessageCore& operator=(const MessageCore&) = delete;

    StartArguments args;
    WorkerState worker;
    MessagePaths paths;
    LoggingState log;
    ProcessSettings settings;
    EnvelopeInfo env;
    MailServerSwitches mailServer;
    DecodeBudgetState decodeBudget;
    std::string systemErrorText;
    // Set by the whole context: a core made by the maker the pipeline sets.
    const bool whole = false;

protected:
    explicit MessageCore(bool isWhole) : whole(isWhole) {}
};

// Builds a fresh context for a thread.
using ContextMaker = std::unique_ptr<MessageCore> (*)();
// The maker of every context made from now on (a bare core by default).
// Returns true, so that a header can set it in a static initializer.
bool SetContextMaker(ContextMaker maker);

// The calling thread's context, created on first use.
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
    std::unique_ptr<MessageCore> saved_;
};
