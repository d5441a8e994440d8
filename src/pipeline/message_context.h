#pragma once
// MessageContext: everything about the message one worker processes, the
// message library's core and each module's part beside it. Including this
// header sets the maker of every thread's context (see message/context.h),
// so Ctx() finds a whole one.
#include <memory>

#include "message/context.h"
#include "pipeline/action_state.h"
#include "pipeline/confirm_state.h"
#include "pipeline/hijack_state.h"
#include "pipeline/template_state.h"
#include "spamtests/commtouch_state.h"
#include "spamtests/test_run_state.h"
#include "virus/virus_state.h"

struct MessageContext final : MessageCore {
    MessageContext() : MessageCore(true) {}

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

inline std::unique_ptr<MessageCore> MakeMessageContext() { return std::make_unique<MessageContext>(); }

// Set before main, by every program and test that reaches for the whole context.
inline const bool kMessageContextMakerSet = SetContextMaker(&MakeMessageContext);

// The calling thread's whole context, created on first use.
inline MessageContext& Ctx() {
    MessageCore* core = &Core();
    // Only a core made before the maker was set (during static
    // initialisation, when no message has begun) is bare: it holds nothing yet.
    if (!core->whole) {
        ResetContext();
        core = &Core();
    }
    return static_cast<MessageContext&>(*core);
}
