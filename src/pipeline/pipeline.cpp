#include "pipeline/pipeline.h"

#include "message/context.h"
#include "message/log.h"
#include "message/process.h"
#include "message/worker.h"
#include "pipeline/sections.h"
#include "platform/fs.h"

namespace {

class MailvetPipeline : public MessagePipeline {
public:
    void LoadConfigurations() override {
        auto& w = Ctx().worker;
        // Components whose readers are not part of this build count as not installed.
        w.installed &= ~(kSpamWard | kVirusScan);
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
};

}  // namespace

void InstallPipeline() {
    static MailvetPipeline pipeline;
    SetMessagePipeline(&pipeline);
}
