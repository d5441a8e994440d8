/*
 * Takes one message pair from its start arguments to the hand-back on the calling thread.
 * ProcessOneMessage fills a fresh context, loads the configuration, then runs GuardedWork and
 * CommonEnd in that order. The steps talk to each other through ctx.worker: the installed bits say
 * which sections can run, while verflag, finalAction and keepGoing decide what still runs and
 * whether the message is passed on. WorkerEnd leaves through the outer catch; other exceptions in
 * the guarded steps are logged and the message still reaches CommonEnd.
 */
#include "message/context.h"
#include "message/worker.h"

#include <cerrno>
#include <exception>
#include <mutex>

#include "base/format.h"
#include "message/crash_report.h"
#include "message/dns_wait.h"
#include "message/envelope.h"
#include "message/event_text.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/message_paths.h"
#include "message/spool_binding.h"
#include "message/process_wide.h"
#include "message/state/action_codes.h"
#include "message/strings.h"
#include "message/temp_logs.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "platform/textfile.h"

namespace {

// Month and day are padded to two digits, so the prefix "vir" on 5 March gives
// <install>/mailvet/logs/vir0305.log.
std::string DailyLogPath(const char* prefix) {
    platform::LocalTime now = platform::NowLocal();
    return platform::JoinPath(InstallDirectory(), "mailvet", "logs",
                              Format("%s%-2.2d%-2.2d.log", prefix, now.month, now.day));
}

// Appends the product and test list to diags.txt while DiagsStage is below 2.
void WriteDiagnosticsDetails(MessageCore& core) {
    const int installed = core.worker.installed;
    {
        // Test and increment share one lock, so two workers cannot both take the last turn. The
        // turn is used up before the file is opened: a failed open does not give it back.
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (Dispatch().DiagsStage >= 2) return;
        Dispatch().DiagsStage++;
    }
    platform::TextWriter out;
    if (!out.Open(platform::JoinPath(InstallDirectory(), "mailvet", "diags.txt"), "a")) return;
    MessagePipeline& p = Pipeline();
    auto onOff = [&](int bit) { return (installed & bit) ? "ON" : "OFF"; };
    std::string text = Format("%-40s%s\n", "Daisy Chain", p.DaisyChainText().c_str());
    text += Format("%-40s%s\n\n", "DNS Server", MailServer().DnsServer.Get().c_str());
    text += "Product Details\n\n";
    text += Format("     %-35s%s\n", "SpamWard", onOff(kSpamWard));
    text += Format("     %-35s%s\n", "Tarn", onOff(kVirusScan));
    text += Format("     %-35s%s\n\n", "Hijack", onOff(kHijack));
    text += Format("     %-35s%s\n", "SNF", "ON");
    text += Format("     %-35s%s\n", "AVG", "ON");
    text += Format("     %-35s%s\n\n", "CommTouch", "ON");
    auto tests = p.DefinedTests(core);
    text += Format("%-40s%d\n\n", "Tests Defined", static_cast<int>(tests.size()));
    for (const auto& [name, type] : tests) text += Format("     %-35s%s\n", name.c_str(), type.c_str());
    text += "\n";
    out.Write(text);
}

// Path and level are set here, before the line is logged, so that it has a daily virus log to go
// to although no virus configuration named one.
void MissingConfigurationLines(MessageCore& core) {
    if (!(core.worker.installed & kVirusScan)) {
        core.log.virusLogPath = DailyLogPath("vir");
        core.log.virusLevel = LOG_LOW;
        LogMessage(kLogVirus | kSortLine, LOG_LOW, "Virus Test is OFF. No virus.cfg file found.");
    }
}

void MissingSpamConfigurationLine(MessageCore& core, bool tableFailed) {
    // A test table that could not be had has logged its own error.
    if (!(core.worker.installed & kSpamWard) && !tableFailed) {
        // The spam log path is process-wide, so this changes it for the other workers too; the
        // level beside it belongs to this message alone.
        LogSettings().spamLogPath.Set(DailyLogPath("mvt"));
        core.log.spamLevel = LOG_LOW;
        LogMessage(kLogSpam | kSortLine, LOG_LOW, "SpamWard Test is OFF. No global.CFG file found.");
    }
}

// Runs the virus and spam sections in the configured order, the first deciding whether the second
// is needed. The lines about a missing configuration are logged even when keepGoing has been
// cleared.
void RunSections(MessageCore& ctx) {
    auto& w = ctx.worker;
    MessagePipeline& p = Pipeline();
    if (w.virusFirst) {
        LogMessage(kLogVirus | kSortLine, LOG_DEBUG, "%s", ctx.args.dataFilePath.c_str());
        if (w.keepGoing && (w.installed & kVirusScan)) p.RunVirusSection(ctx);
        MissingConfigurationLines(ctx);
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "verflag=%d", w.verflag);
        // A virus found by the section above sets the bit tested here, so an infected message gets
        // no spam tests. The verflag must therefore be read after RunVirusSection.
        if (w.keepGoing && !(w.verflag & kVerflagFound) && (w.installed & kSpamWard)) p.RunSpamSection(ctx);
        MissingSpamConfigurationLine(ctx, p.SpamTableFailed(ctx));
    } else {
        if (w.keepGoing && (w.installed & kSpamWard)) p.RunSpamSection(ctx);
        MissingSpamConfigurationLine(ctx, p.SpamTableFailed(ctx));
        // Only DELETE and HOLD from the spam tests save the virus scan. With any other final
        // action, ROUTETO for one, the message may still reach a mailbox and is scanned.
        if (w.finalAction != DELETE && w.finalAction != HOLD && w.keepGoing && !(w.verflag & kVerflagFound) &&
            (w.installed & kVirusScan))
            p.RunVirusSection(ctx);
        MissingConfigurationLines(ctx);
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "verflag=%d", w.verflag);
    }
}

// The message work proper: envelope and headers first, since the tests use them, then the
// sections, the hijack check and the final actions.
void GuardedWork(MessageCore& ctx) {
    auto& w = ctx.worker;
    MessagePipeline& p = Pipeline();
    Dispatch().StatisticsOn = 1;
    {
        // The flag is raised only after the record was made. If CreateConsoleRecord throws, the
        // flag stays down and the next message tries again.
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (!Dispatch().ConsoleCreated) {
            p.CreateConsoleRecord(ctx);
            Dispatch().ConsoleCreated = 1;
        }
    }
    if (ReadEnvelope(ctx) == kEndWorker) EndMessageEarly(ctx);
    p.ReadMessageHeaders(ctx);
    p.GetRemoteIpFromHeaders(ctx);
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Done getting envelope and headers");

    // Raised before the check, so CheckBannedIp already runs with it set. A 0 from the check skips
    // both sections, the hijack check and the final actions, and CommonEnd then does not pass the
    // message on.
    w.keepGoing = 1;
    w.keepGoing = p.CheckBannedIp(ctx) ? 1 : 0;

    RunSections(ctx);

    if (w.keepGoing && w.finalAction != DELETE && w.finalAction != HOLD && !(w.verflag & kVerflagFound) && (w.installed & kHijack)) {
        // Held for the whole check, so one worker at a time runs CheckHijack. Its result replaces
        // keepGoing and can still stop the final actions below.
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        w.keepGoing = p.CheckHijack(ctx);
    }
    if (w.keepGoing) {
        AddWeightLine(ctx, p.TotalWeight(ctx));
        p.DoFinalActions(ctx, w.finalAction);
    }
    p.CheckConfirmation(ctx);
    if (LogSettings().EVENTLOG) ReportEventText();
    FlushSpamLogBuffer();
}

// The ending after both a finished and a crashed GuardedWork. The hand-back comes first and only
// with keepGoing set; FinishMessage and the lowered worker count come last, when nothing more is
// done for the pair.
void CommonEnd(MessageCore& core) {
    auto& w = core.worker;
    MessagePipeline& p = Pipeline();
    if (w.keepGoing) {
        // Moves only this worker's own pair: the recovery moves of the service
        // thread leave it alone while its data path is among the active ones,
        // so no process-wide lock is needed around the hand-back.
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "passiton set - args [%s]", core.args.passOnArguments.c_str());
        p.PassMessageOn(core);
    }
    p.LogPopupLines(core);
    if (Dispatch().StatisticsOn) p.UpdateStatistics(core);
    p.PauseWorkClock(core);
    FinishMessage(core);
    LowerWorkerCount(core);
}

// Runs one step; an exception is logged as a crash of the message work.
template <typename F>
bool Guarded(F&& step) {
    try {
        step();
        return true;
    } catch (const WorkerEnd&) {
        // WorkerEnd is a way out, not a crash. Without this clause the catch-all below would log
        // it, and the ended message would go on to CommonEnd.
        throw;
    } catch (...) {
        ExceptionFilter(platform::CaughtExceptionInfo(), 1);
    }
    return false;
}

}  // namespace

// Needs a valid arguments pointer. The context is reset before Core() is fetched, so nothing of
// the thread's previous message is left in it.
void ProcessOneMessage(WorkerArguments* arguments) {
    platform::PrepareThreadForFaults();
    ResetContext();
    // The top of the message's flow: everything below gets the context from here.
    MessageCore& ctx = Core();
    ResetDnsWaitTable();
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        auto& a = ctx.args;
        a.argumentCount = arguments->argumentCount;
        a.imagePath = arguments->imagePath;
        a.dataFilePath = arguments->dataPath;
        a.envelopeFilePath = arguments->envelopePath;
        a.passOnArguments = arguments->dataPath;
        ctx.paths.dataIdentity = arguments->dataIdentity;
        // Registered before any work on the pair, under the lock, because other threads look at
        // this set to see which pairs are in use.
        Dispatch().activeDataPaths.insert(a.dataFilePath);
    }
    try {
        const std::string dataPath = ctx.args.dataFilePath;
        std::string folder, name;
        if (ParsePathFile(dataPath, folder, name)) ctx.paths.messageId = name;

        LoadGlobalConfig(ctx);
        // Reads ctx.settings, so it has to follow LoadGlobalConfig; coming before
        // LoadConfigurations, it lets the lines logged from there on go to the message's own
        // files.
        SetupTempLogs(ctx, dataPath);
        Pipeline().LoadConfigurations(ctx);

        LogIfNewSpamLog(kLogSpam | kSortNotice, LOG_LOW, "Mailvet v%s for %s", kMailvetVersion, kMailServerName);
        FlushSpamLogBuffer();
        LogIfNewVirusLog(kLogVirus | kSortNotice, LOG_DEBUG, "Mailvet v%s for %s - Processing %s", kMailvetVersion,
                         kMailServerName, dataPath.c_str());

        Pipeline().ResumeWorkClock(ctx);
        // Guarded by itself with the result ignored: a failure here is logged and the message
        // still goes through GuardedWork.
        Guarded([&] { SetMessagePaths(ctx.paths, dataPath); });
        WriteDiagnosticsDetails(ctx);
        LogMessage(kLogSpam | kSortNotice, LOG_DEBUG, "Start");

        // After a crash BeforeHoldMove runs first, and CommonEnd follows in either case.
        if (!Guarded([&] { GuardedWork(ctx); })) BeforeHoldMove();
        CommonEnd(ctx);
    } catch (const WorkerEnd&) {
    } catch (...) {
        // Outside the guards: the pair stays in work and start-up recovers it.
        ExceptionFilter(platform::CaughtExceptionInfo(), 1);
        FinishMessage(ctx);
    }
    // A worker never leaves with the count still raised.
    LowerWorkerCount(ctx);
}
