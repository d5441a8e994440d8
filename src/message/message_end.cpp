#include "message/message_end.h"

#include <atomic>
#include <mutex>

#include "message/context.h"
#include "message/dispatch_state.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/temp_logs.h"
#include "platform/fs.h"
#include "spool/pair_journal.h"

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
    const std::string& data = Core().args.dataFilePath;
    if (data.empty()) return;
    const platform::PairFiles pair{platform::JoinPath(platform::DirName(data), spool::EnvelopeNameOf(platform::BaseName(data))),
                                   data};
    // The names as claimed are known exactly: no search of the busy work folder.
    const std::string& claimed = Core().args.envelopeFilePath;
    const bool envelopeThere = claimed.empty() ? platform::Exists(pair.envelope) : platform::ExistsExact(claimed);
    if (!platform::ExistsExact(pair.data) && !envelopeThere) spool::DropOriginals(pair);
}

}  // namespace

void MessagePipeline::LoadConfigurations() {
    // Without the spam-test, virus and hijack readers their components are off.
    Core().worker.installed &= ~(kSpamWard | kVirusScan | kHijack);
}

void SetMessagePipeline(MessagePipeline* pipeline) { g_pipeline = pipeline ? pipeline : &g_defaultPipeline; }
MessagePipeline& Pipeline() { return *g_pipeline.load(); }

void FinishMessage() {
    if (t_progress.finished) return;
    t_progress.finished = true;
    Pipeline().FreeMessageTables();
    FlushSpamLogBuffer();
    ConcatenateLogs(Core());
}

void EndMessageEarly() {
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Ending the Thread");
    EndMessageEarlyQuietly();
}

void EndMessageEarlyQuietly() {
    FinishMessage();
    LowerWorkerCount();
    throw WorkerEnd{};
}

void LowerWorkerCount() {
    if (t_progress.countLowered) return;
    t_progress.countLowered = true;
    DropOriginalsIfGone();
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    Dispatch().activeDataPaths.erase(Core().args.dataFilePath);
    Dispatch().ActiveWorkerCount--;
}

void StartMessageProgress() { t_progress = WorkerProgress{}; }
