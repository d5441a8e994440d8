#include "message/worker.h"

#include <cerrno>
#include <exception>
#include <mutex>

#include "base/format.h"
#include "message/context.h"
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

MessagePipeline g_defaultPipeline;
std::atomic<MessagePipeline*> g_pipeline{&g_defaultPipeline};

// Flags of the message's way through the worker; each clean-up runs once.
struct WorkerProgress {
    bool finished = false;
    bool countLowered = false;
};
thread_local WorkerProgress t_progress;

// Once the pair has left work its originals are no longer needed; a pair
// still there keeps them for start-up.
void DropOriginalsIfGone() {
    const std::string& data = Ctx().args.dataFilePath;
    if (data.empty()) return;
    const platform::PairFiles pair{platform::JoinPath(platform::DirName(data), EnvelopeNameOf(platform::BaseName(data))),
                                   data};
    // The names as claimed are known exactly: no search of the busy work folder.
    const std::string& claimed = Ctx().args.envelopeFilePath;
    const bool envelopeThere = claimed.empty() ? platform::Exists(pair.envelope) : platform::ExistsExact(claimed);
    if (!platform::ExistsExact(pair.data) && !envelopeThere) DropOriginals(pair);
}

void LowerWorkerCount() {
    if (t_progress.countLowered) return;
    t_progress.countLowered = true;
    DropOriginalsIfGone();
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    Dispatch().activeDataPaths.erase(Ctx().args.dataFilePath);
    Dispatch().ActiveWorkerCount--;
}

std::string DailyLogPath(const char* prefix) {
    platform::LocalTime now = platform::NowLocal();
    return platform::JoinPath(InstallDirectory(), "mailvet", "logs",
                              Format("%s%-2.2d%-2.2d.log", prefix, now.month, now.day));
}

void WriteDiagnosticsDetails() {
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (Dispatch().DiagsStage >= 2) return;
        Dispatch().DiagsStage++;
    }
    platform::TextWriter out;
    if (!out.Open(platform::JoinPath(InstallDirectory(), "mailvet", "diags.txt"), "a")) return;
    MessagePipeline& p = Pipeline();
    int installed = Ctx().worker.installed;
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
    auto tests = p.DefinedTests();
    text += Format("%-40s%d\n\n", "Tests Defined", static_cast<int>(tests.size()));
    for (const auto& [name, type] : tests) text += Format("     %-35s%s\n", name.c_str(), type.c_str());
    text += "\n";
    out.Write(text);
}

void MissingConfigurationLines() {
    auto& w = Ctx().worker;
    if (!(w.installed & kVirusScan)) {
        Ctx().log.virusLogPath = DailyLogPath("vir");
        Ctx().log.virusLevel = LOG_LOW;
        LogMessage(kLogVirus | kSortLine, LOG_LOW, "Virus Test is OFF. No virus.cfg file found.");
    }
}

void MissingSpamConfigurationLine() {
    // A test table that could not be had has logged its own error.
    if (!(Ctx().worker.installed & kSpamWard) && !Ctx().testRun.tableFailed) {
        LogSettings().spamLogPath.Set(DailyLogPath("mvt"));
        Ctx().log.spamLevel = LOG_LOW;
        LogMessage(kLogSpam | kSortLine, LOG_LOW, "SpamWard Test is OFF. No global.CFG file found.");
    }
}

void RunSections() {
    auto& w = Ctx().worker;
    MessagePipeline& p = Pipeline();
    if (w.virusFirst) {
        LogMessage(kLogVirus | kSortLine, LOG_DEBUG, "%s", Ctx().args.dataFilePath.c_str());
        if (w.keepGoing && (w.installed & kVirusScan)) p.RunVirusSection();
        MissingConfigurationLines();
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "verflag=%d", w.verflag);
        if (w.keepGoing && !(w.verflag & kVerflagFound) && (w.installed & kSpamWard)) p.RunSpamSection();
        MissingSpamConfigurationLine();
    } else {
        if (w.keepGoing && (w.installed & kSpamWard)) p.RunSpamSection();
        MissingSpamConfigurationLine();
        if (w.finalAction != DELETE && w.finalAction != HOLD && w.keepGoing && !(w.verflag & kVerflagFound) &&
            (w.installed & kVirusScan))
            p.RunVirusSection();
        MissingConfigurationLines();
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "verflag=%d", w.verflag);
    }
}

void GuardedWork() {
    auto& w = Ctx().worker;
    MessagePipeline& p = Pipeline();
    Dispatch().StatisticsOn = 1;
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (!Dispatch().ConsoleCreated) {
            p.CreateConsoleRecord();
            Dispatch().ConsoleCreated = 1;
        }
    }
    if (ReadEnvelope() == kEndWorker) EndMessageEarly();
    p.ReadMessageHeaders();
    p.GetRemoteIpFromHeaders();
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Done getting envelope and headers");

    w.keepGoing = 1;
    w.keepGoing = p.CheckBannedIp() ? 1 : 0;

    RunSections();

    if (w.keepGoing && w.finalAction != DELETE && w.finalAction != HOLD && !(w.verflag & kVerflagFound) && (w.installed & kHijack)) {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        w.keepGoing = p.CheckHijack();
    }
    if (w.keepGoing) {
        AddWeightLine();
        p.DoFinalActions(w.finalAction);
    }
    p.CheckConfirmation();
    if (LogSettings().EVENTLOG) ReportEventText();
    FlushSpamLogBuffer();
}

void CommonEnd() {
    auto& w = Ctx().worker;
    MessagePipeline& p = Pipeline();
    if (w.keepGoing) {
        // Moves only this worker's own pair: the recovery moves of the service
        // thread leave it alone while its data path is among the active ones,
        // so no process-wide lock is needed around the hand-back.
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "passiton set - args [%s]", Ctx().args.passOnArguments.c_str());
        p.PassMessageOn();
    }
    p.LogPopupLines();
    if (Dispatch().StatisticsOn) p.UpdateStatistics();
    p.PauseWorkClock();
    FinishMessage();
    LowerWorkerCount();
}

// Runs one step; an exception is logged as a crash of the message work.
template <typename F>
bool Guarded(F&& step) {
    try {
        step();
        return true;
    } catch (const WorkerEnd&) {
        throw;
    } catch (...) {
        ExceptionFilter(platform::CaughtExceptionInfo(), 1);
    }
    return false;
}

}  // namespace

DispatchState& Dispatch() {
    static DispatchState* state = new DispatchState();
    return *state;
}

void MessagePipeline::LoadConfigurations() {
    // Without the spam-test, virus and hijack readers their components are off.
    Ctx().worker.installed &= ~(kSpamWard | kVirusScan | kHijack);
}

void SetMessagePipeline(MessagePipeline* pipeline) { g_pipeline = pipeline ? pipeline : &g_defaultPipeline; }
MessagePipeline& Pipeline() { return *g_pipeline.load(); }

void FinishMessage() {
    if (t_progress.finished) return;
    t_progress.finished = true;
    Pipeline().FreeMessageTables();
    FlushSpamLogBuffer();
    ConcatenateLogs();
}

void EndMessageEarly() {
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Ending the Thread");
    EndMessageEarlyQuietly();
}

void WaitForRoom(std::uint64_t bytes) {
    auto& d = Dispatch();
    std::uint64_t wanted = d.roomWanted.load();
    while (wanted < bytes && !d.roomWanted.compare_exchange_weak(wanted, bytes)) {
    }
    d.waitingForRoom = 1;
}

void ReturnForLackOfRoom(const std::string& what, int err) {
    auto& c = Ctx();
    const platform::PairFiles pair{c.paths.envelopePath, c.paths.dataPath};
    // What a rewrite of the pair needs, twice over for its temp file.
    const std::uint64_t size = platform::FileSize(pair.data).value_or(0) + platform::FileSize(pair.envelope).value_or(0);
    WaitForRoom(2 * size);
    c.worker.keepGoing = 0;
    LogMessage(kLogSpam | kSortMoved, LOG_ERROR,
               "No room to write %s: %s; the message goes back to proc as it arrived and is taken again once "
               "there is room",
               what.c_str(), platform::ErrorText(err).c_str());
    if (!PutPairBackInProc(pair)) MoveToErrorFolder();
    EndMessageEarly();
}

void EndMessageEarlyQuietly() {
    FinishMessage();
    LowerWorkerCount();
    throw WorkerEnd{};
}

void ProcessOneMessage(WorkerArguments* arguments) {
    platform::PrepareThreadForFaults();
    t_progress = WorkerProgress{};
    ResetContext();
    ResetDnsWaitTable();
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        auto& a = Ctx().args;
        a.argumentCount = arguments->argumentCount;
        a.imagePath = arguments->imagePath;
        a.dataFilePath = arguments->dataPath;
        a.envelopeFilePath = arguments->envelopePath;
        a.passOnArguments = arguments->dataPath;
        Ctx().paths.dataIdentity = arguments->dataIdentity;
        Dispatch().activeDataPaths.insert(a.dataFilePath);
    }
    try {
        const std::string dataPath = Ctx().args.dataFilePath;
        std::string folder, name;
        if (ParsePathFile(dataPath, folder, name)) Ctx().paths.messageId = name;

        LoadGlobalConfig();
        SetupTempLogs(dataPath);
        Pipeline().LoadConfigurations();

        LogIfNewSpamLog(kLogSpam | kSortNotice, LOG_LOW, "Mailvet v%s for %s", kMailvetVersion, kMailServerName);
        FlushSpamLogBuffer();
        LogIfNewVirusLog(kLogVirus | kSortNotice, LOG_DEBUG, "Mailvet v%s for %s - Processing %s", kMailvetVersion,
                         kMailServerName, dataPath.c_str());

        Pipeline().ResumeWorkClock();
        Guarded([&] { SetMessagePaths(dataPath); });
        WriteDiagnosticsDetails();
        LogMessage(kLogSpam | kSortNotice, LOG_DEBUG, "Start");

        if (!Guarded(GuardedWork)) BeforeHoldMove();
        CommonEnd();
    } catch (const WorkerEnd&) {
    } catch (...) {
        // Outside the guards: the pair stays in work and start-up recovers it.
        ExceptionFilter(platform::CaughtExceptionInfo(), 1);
        FinishMessage();
    }
    // A worker never leaves with the count still raised.
    LowerWorkerCount();
}
