/*
 * Gives each message a classification mask that is worked out once and kept in the message
 * context. ClassifyMessageOnce collects the envelope data and calls ClassifyWithCommtouch, which
 * only logs that no engine is available and returns 0.
 */
#include "message/commtouch.h"

#include "message/context.h"
#include "message/log.h"
#include "message/process.h"

CommtouchResultMask ClassifyWithCommtouch(const std::string& /*dataPath*/, const std::string& /*senderIp*/,
                                          const std::string& /*mailFrom*/, const std::string& /*firstRecipient*/,
                                          const std::string& /*installFolder*/) {
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG,
               "COMMTOUCH: the Commtouch engine is not available; the message is not classified.");
    return 0;
}

CommtouchResultMask ClassifyMessageOnce() {
    auto& ctx = Ctx();
    if (ctx.commtouch.classified) return ctx.commtouch.mask;
    // Set before the call, so a mask of 0 also counts as an answer and the debug line is not
    // repeated.
    ctx.commtouch.classified = true;
    const auto& env = ctx.env;
    const std::string firstRecipient = env.recipients.empty() ? std::string() : env.recipients.front().address;
    ctx.commtouch.mask =
        ClassifyWithCommtouch(ctx.paths.dataPath, env.remoteip, env.mailFrom, firstRecipient, InstallDirectory());
    return ctx.commtouch.mask;
}
