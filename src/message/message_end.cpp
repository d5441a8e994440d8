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

// Once the pair has left work its originals are no longer needed; a pair
// still there keeps them for start-up.
void DropOriginalsIfGone(const StartArguments& args) {
    const std::string& data = args.dataFilePath;
    if (data.empty()) return;
    const platform::PairFiles pair{platform::JoinPath(platform::DirName(data), spool::EnvelopeNameOf(platform::BaseName(data))),
                                   data};
    // The names as claimed are known exactly: no search of the busy work folder.
    const std::string& claimed = args.envelopeFilePath;
    const bool envelopeThere = claimed.empty() ? platform::Exists(pair.envelope) : platform::ExistsExact(claimed);
    if (!platform::ExistsExact(pair.data) && !envelopeThere) spool::DropOriginals(pair, spool::Originals::kKeepAsSpares);
}

}  // namespace

void MessagePipeline::LoadConfigurations(MessageCore& core) {
    // Without the spam-test, virus and hijack readers their components are off.
    core.worker.installed &= ~(kSpamWard | kVirusScan | kHijack);
}

void SetMessagePipeline(MessagePipeline* pipeline) { g_pipeline = pipeline ? pipeline : &g_defaultPipeline; }
MessagePipeline& Pipeline() { return *g_pipeline.load(); }

void FinishMessage(MessageCore& core) {
    if (core.worker.finished) return;
    core.worker.finished = true;
    Pipeline().FreeMessageTables(core);
    FlushSpamLogBuffer();
    ConcatenateLogs(core);
}

void EndMessageEarly(MessageCore& core) {
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Ending the Thread");
    EndMessageEarlyQuietly(core);
}

void EndMessageEarlyQuietly(MessageCore& core) {
    FinishMessage(core);
    LowerWorkerCount(core);
    throw WorkerEnd{};
}

void LowerWorkerCount(MessageCore& core) {
    if (core.worker.countLowered) return;
    core.worker.countLowered = true;
    DropOriginalsIfGone(core.args);
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    Dispatch().activeDataPaths.erase(core.args.dataFilePath);
    Dispatch().ActiveWorkerCount--;
}
