#pragma once
// The worker: one message pair at a time on one of the pool's threads. It
// takes over its start arguments, reads every configuration file again, and
// runs the message through the pipeline under an exception guard.
#include <atomic>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/file_stamp.h"

// The start argument of a worker's message.
struct WorkerArguments {
    int argumentCount = 2;
    std::string imagePath;
    std::string dataPath;
    // The claimed envelope, spelled as in the folder; may be empty.
    std::string envelopePath;
    // The claimed data file's identity (see MessagePaths::dataIdentity).
    std::optional<platform::FileIdentity> dataIdentity;
};

// Process-wide state that ties the service thread to the workers.
struct DispatchState {
    std::atomic<int> ActiveWorkerCount{0};
    std::atomic<int> ServiceRunning{0};
    std::atomic<int> StatisticsThreadRequest{0};
    std::atomic<int> NewDatabaseFiles{0};
    std::atomic<int> DiagsStage{0};
    std::atomic<int> StatisticsOn{0};
    std::atomic<int> ConsoleCreated{0};
    // Statistics threads started and not yet ended; the stop waits for them.
    std::atomic<int> StatisticsRunning{0};
    // The SNF engine is running (set by the dispatch loop).
    std::atomic<int> SnfStarted{0};
    // Messages started since the statistics thread was last started (under GlobalLock).
    int startedSinceStatistics = 0;
    // Data paths of the running workers (under GlobalLock): recovery moves
    // leave these pairs alone.
    std::set<std::string> activeDataPaths;
    // A worker found no room to write its message's changes: no pair is
    // claimed until a write of about roomWanted bytes succeeds again.
    std::atomic<int> waitingForRoom{0};
    std::atomic<std::uint64_t> roomWanted{0};
};
DispatchState& Dispatch();

// The steps of the message work that live in higher modules (spam tests,
// virus scan, pipeline). The pipeline library installs its implementation
// at start-up; the defaults do the least that is correct.
class MessagePipeline {
public:
    virtual ~MessagePipeline() = default;
    // global.CFG, Virus.CFG, Hijack.CFG, Confirm.CFG, in this order; each
    // reader clears its component bit when its file is missing.
    virtual void LoadConfigurations();
    // Replaces the template variables of text; label names the caller in log
    // lines. Without the pipeline nothing is replaced.
    virtual void ExpandVariables(std::string& /*text*/, std::string_view /*label*/) {}
    virtual void ResumeWorkClock() {}
    virtual void PauseWorkClock() {}
    virtual void CreateConsoleRecord() {}
    virtual void ReadMessageHeaders() {}
    virtual void GetRemoteIpFromHeaders() {}
    // False when the message was banned (it has been held; the worker ends).
    virtual bool CheckBannedIp() { return true; }
    virtual void RunVirusSection() {}
    virtual void RunSpamSection() {}
    virtual void PassMessageOn() {}
    // 0 when the hijack control held the message.
    virtual int CheckHijack() { return 1; }
    virtual void DoFinalActions(int /*finalAction*/) {}
    virtual void CheckConfirmation() {}
    virtual void UpdateStatistics() {}
    // Name and upper-case type word of each defined spam test, for diags.txt.
    virtual std::vector<std::pair<std::string, std::string>> DefinedTests() { return {}; }
    virtual std::string DaisyChainText() { return "OFF"; }
    // Logs one POPUP line per triggered test whose recipient action is POPUP.
    virtual void LogPopupLines() {}
    // Frees the per-message test tables (runs once per message).
    virtual void FreeMessageTables() {}
};
void SetMessagePipeline(MessagePipeline* pipeline);
MessagePipeline& Pipeline();

// Thrown to end a worker's message early; caught only at the top of ProcessOneMessage.
struct WorkerEnd {};

// One message from claim to hand-back, on the calling pool thread (which
// raised ActiveWorkerCount for it). Lowers the count exactly once on every way
// out, and leaves the thread ready for its next message.
void ProcessOneMessage(WorkerArguments* arguments);
// Ends a worker early: "Ending the Thread", FinishMessage, the count lowered.
[[noreturn]] void EndMessageEarly();
// Ends a worker early without the log line (a banned message).
[[noreturn]] void EndMessageEarlyQuietly();
// Asks the dispatcher to claim nothing until a write of `bytes` succeeds.
void WaitForRoom(std::uint64_t bytes);
// A write of the message's own changes (`what`: its rewrite, a move note,
// the scan) found no room. A full disk passes: the pair goes back to proc
// as it arrived, the dispatcher waits for room, and the worker ends. No
// message is handed on without the changes its verdict asks for.
[[noreturn]] void ReturnForLackOfRoom(const std::string& what, int err);
// The per-message clean-up; runs once per message.
void FinishMessage();
