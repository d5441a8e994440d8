#pragma once
// The end of a worker's message: the pipeline's steps that free its tables,
// the clean-up that runs once per message, and the early ends that leave the
// work from wherever it stands.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct MessageCore;

// The steps of the message work that live in higher modules (spam tests,
// virus scan, pipeline). The pipeline library installs its implementation
// at start-up; the defaults do the least that is correct.
class MessagePipeline {
public:
    virtual ~MessagePipeline() = default;
    // Each step gets the core of the worker's message; the pipeline that
    // made the thread's context knows the whole of it.
    // global.CFG, Virus.CFG, Hijack.CFG, Confirm.CFG, in this order; each
    // reader clears its component bit when its file is missing.
    virtual void LoadConfigurations(MessageCore& core);
    // Replaces the template variables of text; label names the caller in log
    // lines. Without the pipeline nothing is replaced.
    virtual void ExpandVariables(MessageCore& /*core*/, std::string& /*text*/, std::string_view /*label*/) {}
    virtual void ResumeWorkClock(MessageCore& /*core*/) {}
    virtual void PauseWorkClock(MessageCore& /*core*/) {}
    virtual void CreateConsoleRecord(MessageCore& /*core*/) {}
    virtual void ReadMessageHeaders(MessageCore& /*core*/) {}
    virtual void GetRemoteIpFromHeaders(MessageCore& /*core*/) {}
    // False when the message was banned (it has been held; the worker ends).
    virtual bool CheckBannedIp(MessageCore& /*core*/) { return true; }
    virtual void RunVirusSection(MessageCore& /*core*/) {}
    virtual void RunSpamSection(MessageCore& /*core*/) {}
    virtual void PassMessageOn(MessageCore& /*core*/) {}
    // 0 when the hijack control held the message.
    virtual int CheckHijack(MessageCore& /*core*/) { return 1; }
    virtual void DoFinalActions(MessageCore& /*core*/, int /*finalAction*/) {}
    virtual void CheckConfirmation(MessageCore& /*core*/) {}
    virtual void UpdateStatistics(MessageCore& /*core*/) {}
    // Name and upper-case type word of each defined spam test, for diags.txt.
    virtual std::vector<std::pair<std::string, std::string>> DefinedTests(MessageCore& /*core*/) { return {}; }
    virtual std::string DaisyChainText() { return "OFF"; }
    // Logs one POPUP line per triggered test whose recipient action is POPUP.
    virtual void LogPopupLines(MessageCore& /*core*/) {}
    // Frees the per-message test tables (runs once per message).
    virtual void FreeMessageTables(MessageCore& /*core*/) {}
    // The spam tests' verdicts that the worker's own steps use.
    virtual bool SpamTableFailed(MessageCore& /*core*/) { return false; }
    virtual int TotalWeight(MessageCore& /*core*/) { return 0; }
};
void SetMessagePipeline(MessagePipeline* pipeline);
MessagePipeline& Pipeline();

// Thrown to end a worker's message early; caught only at the top of ProcessOneMessage.
struct WorkerEnd {};
// Ends a worker early: "Ending the Thread", FinishMessage, the count lowered.
[[noreturn]] void EndMessageEarly(MessageCore& core);
// Ends a worker early without the log line (a banned message).
[[noreturn]] void EndMessageEarlyQuietly(MessageCore& core);
// The per-message clean-up; runs once per message.
void FinishMessage(MessageCore& core);
// Lowers ActiveWorkerCount for the message, once.
void LowerWorkerCount(MessageCore& core);
