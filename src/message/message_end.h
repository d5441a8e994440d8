#pragma once
// The end of a worker's message: the pipeline's steps that free its tables,
// the clean-up that runs once per message, and the early ends that leave the
// work from wherever it stands.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    // The spam tests' verdicts that the worker's own steps use.
    virtual bool SpamTableFailed() { return false; }
    virtual int TotalWeight() { return 0; }
};
void SetMessagePipeline(MessagePipeline* pipeline);
MessagePipeline& Pipeline();

// Thrown to end a worker's message early; caught only at the top of ProcessOneMessage.
struct WorkerEnd {};
// Ends a worker early: "Ending the Thread", FinishMessage, the count lowered.
[[noreturn]] void EndMessageEarly();
// Ends a worker early without the log line (a banned message).
[[noreturn]] void EndMessageEarlyQuietly();
// The per-message clean-up; runs once per message.
void FinishMessage();
// Lowers ActiveWorkerCount for the thread's message, once.
void LowerWorkerCount();
// Readies the thread's clean-up flags for its next message.
void StartMessageProgress();
