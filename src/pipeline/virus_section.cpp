/*
 * Runs the message scan through DoAv and maps its result code to what happens to the message. The
 * state lives in the shared MessageContext: the scan leaves its note and virus name in ctx.virus,
 * and the switch then adds bits to ctx.worker and sets finalAction where the message must be held
 * or deleted. Footers and subject text may be cleared before the switch. The hold and delete
 * verdicts share one tail that builds the virus header, logs the sender and sends the
 * notifications.
 */
#include "pipeline/virus_section.h"

#include <cerrno>

#include "base/format.h"
#include "pipeline/message_context.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "message/spool_binding.h"
#include "message/state/action_codes.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/templates.h"
#include "virus/message_scan.h"

namespace {

constexpr LogKind kVirusLine = kLogVirus | kSortLine;

// The recipient the verdict lines name: the second when the first is the copy-all account.
const RecipientEntry* ShownRecipient(const EnvelopeInfo& env) {
    // With recipients copyall_account and bob, bob is returned; with copyall_account alone, that
    // entry itself is. The pointer refers into env.recipients, so it holds only while that list is
    // unchanged. An empty list gives null, which the caller must handle.
    const auto& r = env.recipients;
    if (r.empty()) return nullptr;
    if (r.size() > 1 && EqualsNoCase(r[0].address, "copyall_account")) return &r[1];
    return &r[0];
}

void FromAndSubjectLines(const EnvelopeInfo& env) {
    const RecipientEntry* shown = ShownRecipient(env);
    // The direction comes from the first entry, even when the second one is shown. Without
    // recipients the line says outgoing and names nobody.
    bool incoming = !env.recipients.empty() && (env.recipients[0].flags & kRecipLocal);
    LogMessage(kVirusLine, LOG_MID, "From: %s To: %s [%s from %s]", env.mailFrom.c_str(),
               shown ? shown->address.c_str() : "", incoming ? "incoming" : "outgoing", env.remoteip.c_str());
    LogMessage(kVirusLine, LOG_MID, "Subject: %s", env.subject.c_str());
}

// A scanner's virus name is outside text: it must not break the header line.
std::string HeaderSafe(std::string_view text) {
    std::string out;
    // One space replaces each bad character, so the length stays the same: "a", CR, LF, "b"
    // becomes "a", two spaces, "b". A NUL has to go too, because the caller passes the result on
    // as a C string, which would end there.
    for (char c : text) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    return out;
}

// Callers set finalAction first, so the context already carries the verdict when the notifications
// are built from it. The header is likewise stored before they are sent.
void VirusTail(MessageContext& ctx) {
    const std::string& name = ctx.virus.scan.virusName;
    // Kept apart from XINHEADER/XOUTHEADER so that only %REVDNS% is expanded in
    // it, never a percent sign of the virus name.
    ctx.virus.virusHeader = Format("X-Mailvet-Virus: Detected %s [from IP %s (%%REVDNS%%)].\r\n",
                                   HeaderSafe(name).c_str(), ctx.env.remoteip.c_str());
    LogMessage(kVirusLine, LOG_LOW, "Scanned: CONTAINS A VIRUS %s", ctx.virus.ScanNote.c_str());
    FromAndSubjectLines(ctx.env);
    ctx.worker.verflag |= kVerflagFound;
    SendVirusNotifications(ctx);
    ctx.worker.statisticsFlags |= kStatVirus;
}

// A scan that did not happen is never taken for a clean one: the message is
// held as a virus is, unless the admin chose DELIVERERRORS.
void HoldUnscanned(MessageContext& ctx) {
    // Counted before the setting is looked at, so the error shows in the statistics even when
    // DELIVERERRORS leaves finalAction untouched.
    ctx.worker.statisticsFlags |= kStatScannerError;
    if (ctx.virus.settings.DELIVERERRORS) return;
    ctx.worker.finalAction = HOLD;
    ctx.worker.verflag |= kVerflagFound;
}

}  // namespace

void RunVirusSection(MessageContext& ctx) {
    auto& w = ctx.worker;
    auto& settings = ctx.virus.settings;
    LogMessage(kVirusLine, LOG_DEBUG, "Starting virus scanning section...");
    int code = DoAv(ctx, ctx.virus, ctx.commtouch, ctx.paths.dataPath);
    if (ctx.virus.scan.noRoom) ReturnForLackOfRoom(ctx, "the scan of " + ctx.paths.dataPath, ENOSPC);
    // Done before the early return below, so the footers are gone whatever the verdict is.
    if (MailvetSettings().INVITEFIX) {
        settings.footerIn.clear();
        settings.footerOut.clear();
    }
    const std::string& note = ctx.virus.ScanNote;
    if (code == kVirusBannedCharset) {
        LogMessage(kLogSpam | kSortLine, LOG_LOW, "Banned character set: %s", note.c_str());
        w.verflag |= kVerflagFound;
        w.finalAction = HOLD;
        return;
    }
    // The switch below meets this code again and only records the statistic.
    if (code == kVirusSkipped) {
        LogMessage(kVirusLine, LOG_DEBUG, "Skipping footer/subject notes");
        settings.footerIn.clear();
        settings.footerOut.clear();
        settings.subjectText.clear();
    }
    LogMessage(kVirusLine, LOG_DEBUG, "AV returned %d", code);
    switch (code) {
        case kVirusClean:
            LogMessage(kLogVirus | kSortOk, LOG_LOW, "Scanned: Virus Free %s", note.c_str());
            break;
        case kVirusSkipped:
            LogMessage(kVirusLine, LOG_DEBUG, "Scan skipped");
            w.statisticsFlags |= kStatSkipped;
            break;
        case kVirusScannerError:
            LogMessage(kVirusLine, LOG_LOW, "Scanned: Error in virus scanner. %s", note.c_str());
            HoldUnscanned(ctx);
            break;
        case kVirusBounce:
            LogMessage(kVirusLine, LOG_LOW, "Scanned: Bouncing potentially dangerous E-mail. %s", note.c_str());
            // The bounce notice goes out while finalAction is still unchanged; the message itself
            // is then dropped. No virus header or virus statistic is set here.
            SendTemplateMail(ctx, ProductPath("BOUNCEnotify.eml"), 0, kVirusLine);
            w.finalAction = DELETE;
            break;
        case kVirusSetupError:
            LogMessage(kVirusLine, LOG_LOW, "Scanned: Error starting scanner");
            HoldUnscanned(ctx);
            break;
        // A banned extension is not counted as a virus: it has its own notice and skips VirusTail,
        // so the sender and subject lines must be logged here.
        case kVirusBanned:
            LogMessage(kVirusLine, LOG_LOW, "Scanned: Banned file extension. %s", note.c_str());
            SendTemplateMail(ctx, ProductPath("BANnotify.eml"), 0, kVirusLine);
            FromAndSubjectLines(ctx.env);
            w.verflag |= kVerflagFound;
            w.finalAction = HOLD;
            break;
        case kVirusHold:
            w.finalAction = HOLD;
            VirusTail(ctx);
            break;
        case kVirusDelete:
            // Only the wording depends on the name; both kinds are deleted alike.
            LogMessage(kVirusLine, LOG_LOW,
                       ContainsNoCase(ctx.virus.scan.virusName, "Vulnerability") ? "Deleting E-mail with vulnerability!"
                                                                                 : "Deleting E-mail with virus!");
            w.finalAction = DELETE;
            VirusTail(ctx);
            break;
        default:
            LogMessage(kVirusLine, LOG_LOW, "ERROR: Unknown return code %d", code);
            w.statisticsFlags |= kStatScannerError;
    }
}
