/*
 * Connects the worker's message steps to this program's own functions. InstallPipeline hands the
 * worker one pipeline object and two hooks. From then on the worker calls a step with a message's
 * core, Whole turns that core into the full MessageContext, and the step passes the context, or
 * the part it needs, to a free function. LoadConfigurations fills the settings the later steps
 * read, so it has to run before them. The class keeps no fields; what belongs to a message lives
 * in its context.
 */
#include "pipeline/pipeline.h"

#include <stdexcept>

#include "pipeline/message_context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/actions.h"
#include "pipeline/confirm.h"
#include "pipeline/final_actions.h"
#include "pipeline/hijack.h"
#include "pipeline/header_fields.h"
#include "pipeline/sections.h"
#include "pipeline/templates.h"
#include "pipeline/virus_section.h"
#include "platform/fs.h"
#include "spamtests/spam_run.h"
#include "spamtests/spamward_cfg.h"
#include "spamtests/test_run.h"
#include "spamtests/user_whitelists.h"
#include "spamtests/work_clock.h"
#include "virus/message_scan.h"
#include "virus/virus_cfg.h"

namespace {

// The worker hands each step the core of its message. Every thread's context
// is made by the maker this library sets (pipeline/message_context.h), so
// the core is the whole context's; a bare one would be a fault of set-up.
MessageContext& Whole(MessageCore& core) {
    // The cast below has no run-time check of its own. On a bare core it would reach members that
    // were never built, so the step throws instead.
    if (!core.whole) throw std::logic_error("a message step was handed a bare message core");
    return static_cast<MessageContext&>(core);
}

class MailvetPipeline : public MessagePipeline {
public:
    // The spam settings load first because LoadVirusConfig is handed c.spam and must find it
    // filled. The result of LoadHijackConfig is ignored: a missing Hijack.CFG turns that component
    // off and the confirm settings still load.
    void LoadConfigurations(MessageCore& core) override {
        MessageContext& c = Whole(core);
        LoadSpamWardConfig(SpamRun{c, c.testRun, c.spam, c.hops, c.commtouch});
        LoadVirusConfig(c, c.virus, c.spam);
        LoadHijackConfig(c);
        LoadConfirmConfig(c.confirm);
    }
    // The leading "::" picks the free function. Without it the name would find this member first,
    // here and in the steps below.
    void ExpandVariables(MessageCore& core, std::string& text, std::string_view label) override {
        ::ExpandVariables(Whole(core), text, label);
    }
    void CreateConsoleRecord(MessageCore& core) override { ::CreateConsoleRecord(Whole(core)); }
    int CheckHijack(MessageCore& core) override { return ::CheckHijack(Whole(core)); }
    void UpdateStatistics(MessageCore& core) override { ::UpdateStatistics(Whole(core)); }
    void ReadMessageHeaders(MessageCore& core) override { ::ReadMessageHeaders(Whole(core)); }
    void GetRemoteIpFromHeaders(MessageCore& core) override { ::GetRemoteIpFromHeaders(core.env); }
    bool CheckBannedIp(MessageCore& core) override { return ::CheckBannedIp(Whole(core)); }
    void PassMessageOn(MessageCore& core) override { ::PassMessageOn(core.paths); }
    void RunVirusSection(MessageCore& core) override { ::RunVirusSection(Whole(core)); }
    void RunSpamSection(MessageCore& core) override { ::RunSpamSection(Whole(core)); }
    void LogPopupLines(MessageCore& core) override { ::LogPopupLines(Whole(core)); }
    void DoFinalActions(MessageCore& core, int finalAction) override { ::DoFinalActions(Whole(core), finalAction); }
    void CheckConfirmation(MessageCore& core) override { ::CheckConfirmation(Whole(core)); }
    // DefinedTests reads this same table, so its call belongs before this one.
    void FreeMessageTables(MessageCore& core) override { FreeTestTable(Whole(core).testRun.table); }
    bool SpamTableFailed(MessageCore& core) override { return Whole(core).testRun.tableFailed; }
    int TotalWeight(MessageCore& core) override { return Whole(core).testRun.totalWeight; }
    void ResumeWorkClock(MessageCore& core) override { ::ResumeWorkClock(core.worker); }
    void PauseWorkClock(MessageCore& core) override { ::PauseWorkClock(core.worker); }
    // Returns copies, so the list outlives the table. Names keep their case and types become upper
    // case: "catchallmails" is returned as "CATCHALLMAILS".
    std::vector<std::pair<std::string, std::string>> DefinedTests(MessageCore& core) override {
        std::vector<std::pair<std::string, std::string>> tests;
        for (const TestDefinition& t : Whole(core).testRun.table.tests) tests.emplace_back(t.name, ToUpperAscii(t.type));
        return tests;
    }
    std::string DaisyChainText() override {
        // An empty value falls back to the text of the base class.
        std::string text = DaisyChainValue();
        return text.empty() ? MessagePipeline::DaisyChainText() : text;
    }
};

}  // namespace

void InstallPipeline() {
    // Static because the worker keeps using the pointer after this function has returned.
    static MailvetPipeline pipeline;
    SetHeaderEndCheck([](MessageCore& core, const std::string& dataPath) {
        auto& ctx = Whole(core);
        CheckHeaderEnd(ctx, ctx.virus, dataPath);
    });
    // Whitelisting by the mail server's lists or by a whitelist file drops
    // the SUBJECT text of the message whose core the spam tests were handed
    // (a whole context's, unless a test handed a bare core).
    SetClearSubjectActionHook([](MessageCore& core) {
        // Bare cores are skipped here, where Whole would throw, since they have no action part to
        // clear.
        if (core.whole) static_cast<MessageContext&>(core).action.subject.clear();
    });
    SetMessagePipeline(&pipeline);
}
