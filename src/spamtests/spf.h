#pragma once
// Sender Policy Framework: whether the connecting IP may send mail for the
// envelope sender's domain, by the domain's "v=spf" TXT record, evaluated
// term by term with include, redirect, macros and ptr. Every step is written
// into the context's evaluation log, which the spf test copies into the
// spam-test log when it fires.
#include <cstdint>
#include <string>
#include <string_view>

// SpfResult values; CheckSpf never returns kSpfZero.
enum SpfResult : int {
    kSpfZero = 0,
    kSpfUnknown = 1,
    kSpfPass = 2,
    kSpfFail = 3,
    kSpfError = 4,
};
// "ZERO", "UNKNOWN", "PASS", "FAIL", "ERROR", indexed by the value.
const char* SpfResultName(int result);

// Every text field of the context holds at most this many characters; a
// longer value or macro expansion is cut.
inline constexpr std::size_t kSpfFieldMax = 1023;
inline constexpr std::size_t kSpfMailFromMax = 1024;
inline constexpr std::size_t kSpfRecordMax = 1026;
// A text is added to the evaluation log only while the log stays below this.
inline constexpr std::size_t kSpfLogLimit = 16380;
// CheckSpf calls per message, the first and every include and redirect.
inline constexpr int kSpfMaxEvaluations = 10;
// Terms that query DNS (a, mx, ptr, exists, include, redirect) per message.
inline constexpr int kSpfMaxDnsTerms = 10;
// Queries of one CNAME chain.
inline constexpr int kSpfMaxCnameQueries = 10;
inline constexpr int kSpfRecordWaitMs = 6000;
inline constexpr int kSpfQueryWaitMs = 3000;

// The message's SPF evaluation. The caller clears it, fills HELO, clientIp,
// dnsServer and mailFrom, and calls CheckSpf once.
struct SpfContext {
    std::string HELO;
    std::string clientIp;   // dotted text
    std::string dnsServer;  // the server every query goes to
    std::string mailFrom;   // completed by the first evaluation
    std::string recordDomain;   // whose record is fetched
    std::string currentDomain;  // default target of the terms, the macro letter d
    std::string reason;         // why no record could be used, or why the evaluation stopped
    std::string ptrTarget;      // target of the look-up made for the macro letter p (empty)
    std::string record;
    std::uint32_t ipNumber = 0;  // first octet most significant
    std::string validatedName;   // first reverse name of clientIp that resolves back to it
    int ptrResult = 0;           // 1 once a ptr look-up matched
    std::string explanation;     // the expanded exp= text
    std::string evaluationLog;   // every step, lines ending in CR LF
    int evaluationCount = 0;
    int dnsTermCount = 0;
    // How long each query is waited for; tests make them small.
    int recordWaitMs = kSpfRecordWaitMs;
    int queryWaitMs = kSpfQueryWaitMs;
};

// Evaluates the record of context.recordDomain (on the first call: of the
// sender's domain) for context.clientIp; a SpfResult.
int CheckSpf(SpfContext& context);
// 1 with the domain's SPF record, or 0 with the reason. A CNAME that the
// look-up follows replaces the domain.
int GetSpfRecord(std::string& domain, std::string& record, std::string& reason, const std::string& dnsServer,
                 int waitMs = kSpfRecordWaitMs);
// 1 with the expansion of the macros in text, or 0 with context.reason set.
int ExpandSpfMacro(std::string_view text, std::string& out, SpfContext& context);
// 1 when the client IP has a validated reverse name that is the target
// domain or ends with "." and it.
int CheckSpfPtr(SpfContext& context, std::string_view targetDomain);
// Writes text URL-encoded into out; returns the number of characters the
// encoding added (2 for every byte written as "%xx").
int UrlEncode(std::string_view text, std::string& out);
// Adds text to the evaluation log unless the log would reach kSpfLogLimit.
void AppendSpfLog(SpfContext& context, std::string_view text);
