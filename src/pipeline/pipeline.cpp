#include "pipeline/pipeline.h"

#include "message/context.h"
#include "message/log.h"
#include "message/process.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/actions.h"
#include "pipeline/sections.h"
#include "pipeline/virus_section.h"
#include "platform/fs.h"
#include "spamtests/spamward_cfg.h"
#include "spamtests/stages.h"
#include "spamtests/test_run.h"
#include "virus/message_scan.h"
#include "virus/virus_cfg.h"

namespace {

class MailvetPipeline : public MessagePipeline {
public:
    void LoadConfigurations() override {
        auto& w = Ctx().worker;
        LoadSpamWardConfig();
        LoadVirusConfig();
        // The hijack control is not part of this build: it counts as not installed.
        w.installed &= ~kHijack;
        if (platform::Exists(ProductPath("Hijack.CFG")))
            LogMessage(kLogSpam | kSortLine, LOG_LOW, "Hijack control is not available in this build; Hijack.CFG ignored");
        if (platform::Exists(ProductPath("Confirm.CFG")))
            LogMessage(kLogSpam | kSortLine, LOG_LOW,
                       "Confirmation is not available in this build; Confirm.CFG ignored");
    }
    void ReadMessageHeaders() override { ::ReadMessageHeaders(); }
    void GetRemoteIpFromHeaders() override { ::GetRemoteIpFromHeaders(); }
    bool CheckBannedIp() override { return ::CheckBannedIp(); }
    void PassMessageOn() override { ::PassMessageOn(); }
    void RunVirusSection() override { ::RunVirusSection(); }
    void RunSpamSection() override { ::RunSpamSection(); }
    void LogPopupLines() override { ::LogPopupLines(); }
    void FreeMessageTables() override { FreeTestTable(); }
    void ResumeWorkClock() override { ::ResumeWorkClock(); }
    void PauseWorkClock() override { ::PauseWorkClock(); }
    std::vector<std::pair<std::string, std::string>> DefinedTests() override {
        std::vector<std::pair<std::string, std::string>> tests;
        for (const TestDefinition& t : Ctx().testRun.table.tests) tests.emplace_back(t.name, ToUpperAscii(t.type));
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
    SetHeaderEndCheck([](const std::string& dataPath) { CheckHeaderEnd(dataPath); });
    SetMessagePipeline(&pipeline);
}
