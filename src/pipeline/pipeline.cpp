#include "pipeline/pipeline.h"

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

// A message's processing starts here: the worker calls each step on its own
// thread, and the steps get that thread's context from this one place.
MessageContext& Current() { return Ctx(); }

class MailvetPipeline : public MessagePipeline {
public:
    void LoadConfigurations() override {
        MessageContext& c = Current();
        LoadSpamWardConfig(SpamRun{c, c.testRun, c.spam, c.hops, c.commtouch});
        LoadVirusConfig(c, c.virus, c.spam);
        LoadHijackConfig(c);
        LoadConfirmConfig(c.confirm);
    }
    void ExpandVariables(std::string& text, std::string_view label) override {
        ::ExpandVariables(Current(), text, label);
    }
    void CreateConsoleRecord() override { ::CreateConsoleRecord(Current()); }
    int CheckHijack() override { return ::CheckHijack(Current()); }
    void UpdateStatistics() override { ::UpdateStatistics(Current()); }
    void ReadMessageHeaders() override { ::ReadMessageHeaders(Current()); }
    void GetRemoteIpFromHeaders() override { ::GetRemoteIpFromHeaders(Current().env); }
    bool CheckBannedIp() override { return ::CheckBannedIp(Current()); }
    void PassMessageOn() override { ::PassMessageOn(Current().paths); }
    void RunVirusSection() override { ::RunVirusSection(Current()); }
    void RunSpamSection() override { ::RunSpamSection(Current()); }
    void LogPopupLines() override { ::LogPopupLines(Current()); }
    void DoFinalActions(int finalAction) override { ::DoFinalActions(Current(), finalAction); }
    void CheckConfirmation() override { ::CheckConfirmation(Current()); }
    void FreeMessageTables() override { FreeTestTable(Current().testRun.table); }
    bool SpamTableFailed() override { return Current().testRun.tableFailed; }
    int TotalWeight() override { return Current().testRun.totalWeight; }
    void ResumeWorkClock() override { ::ResumeWorkClock(Current().worker); }
    void PauseWorkClock() override { ::PauseWorkClock(Current().worker); }
    std::vector<std::pair<std::string, std::string>> DefinedTests() override {
        std::vector<std::pair<std::string, std::string>> tests;
        for (const TestDefinition& t : Current().testRun.table.tests) tests.emplace_back(t.name, ToUpperAscii(t.type));
        return tests;
    }
    std::string DaisyChainText() override {
        std::string text = DaisyChainValue();
        return text.empty() ? MessagePipeline::DaisyChainText() : text;
    }
};

}  // namespace

void InstallPipeline() {
    static MailvetPipeline pipeline;
    SetHeaderEndCheck([](const std::string& dataPath) {
        auto& ctx = Ctx();
        CheckHeaderEnd(ctx, ctx.virus, dataPath);
    });
    // Whitelisting by the mail server's lists or by a whitelist file drops
    // the message's SUBJECT text.
    SetClearSubjectActionHook([] { Ctx().action.subject.clear(); });
    SetMessagePipeline(&pipeline);
}
