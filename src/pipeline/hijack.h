#pragma once
// The hijack control: outgoing mail is counted per sending IP address (or,
// with HIJADDR, per sender address) against two rate thresholds. A message
// over the first goes to spam/hold1 and comes back once the first window has
// passed; one over the second goes to spam/hold2 and stays there until an
// admin releases it with spoolback. The statistics pass releases the
// temporary holds, sorts the relay table and writes console.txt.
//
// A held file is named "<IP>IP.<counter>.<own name>": the connecting IP as
// four decimal numbers, the letters "IP.", a counter in lower-case hex, a
// dot and the file's own name. The two files of one message share the part
// up to the dot after the counter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message/console_record.h"
#include "pipeline/hijack_state.h"
#include "spool/retry_policy.h"

struct LoggingState;
struct MessageContext;

// What Hijack.CFG sets for a message, and the hijack log's path and level,
// which are process-wide: the store applies them (while the file is read
// they hold for its later lines).
struct HijackCfgValues {
    bool read = false;  // the file could be opened
    HijackSettings settings;
    bool logOkOff = false;  // LOG_OK NONE
    std::optional<std::string> hijackLogPath;
    std::optional<int> hijackLevel;
};
// Reads the Hijack.CFG at `path`, changing nothing but the logs and the
// console it writes to; `log` is the thread's log settings, its warnings
// follow the file's LOGFILE and LOGLEVEL.
HijackCfgValues ReadHijackConfig(const std::string& path, LoggingState& log);
// Puts what was read into the message's context and the hijack log's
// settings: 1 when the file was read, 0 when it is missing (the hijack
// component is then off for the message).
int StoreHijackConfig(MessageContext& c, HijackCfgValues&& values);
// Reads <install>/Mailvet/Hijack.CFG and stores it.
int LoadHijackConfig(MessageContext& c);
// One normalised line of Hijack.CFG, read as a read of the thread reads it.
void ParseHijackConfigLine(HijackCfgValues& values, const std::string& line);
struct ConfigTable;
// The keyword table of Hijack.CFG, as the reference lists it.
ConfigTable HijackCfgTable();
// Runs inside GlobalLock. 1 when the work on the message goes on, 0 when the
// message was held.
int CheckHijack(MessageContext& c);
// Creates the statistics record; called once, by the first worker.
void CreateConsoleRecord(const MessageContext& c);
// Counts the message that ends and adds it to the console's latest messages.
void UpdateStatistics(const MessageContext& c);
// One statistics pass, inside GlobalLock: releases expired temporary holds,
// sorts the relay table, asks for the next pass and rewrites console.txt.
void StatisticsThread();
// The local-domain list: IMail's domains from the registry, and one name.
void LoadIMailDomains();
void AddLocalDomain(std::string_view name);

// The text of console.txt (line feeds; the file gets CR LF).
std::string ConsoleText(const ConsoleRecord& record, std::int64_t nowTick);

// "a.b.c.d" for an address number, first octet most significant.
std::string DottedIp(std::uint32_t ip);
// The number of a dotted IPv4 address (four decimal numbers of at most 255);
// nothing for any other text.
std::optional<std::uint32_t> ParseDottedIp(std::string_view text);
// The held name of a file of the message from `ip`.
std::string HeldFileName(std::uint32_t ip, std::uint32_t counter, std::string_view ownName);
// A hold move is tried, then tried again `retries` times `pauseMs` apart.
using HijackMoveTiming = spool::RetryPolicy;
inline constexpr HijackMoveTiming kDefaultHijackMoveTiming = spool::kHeldMoveRetry;
// Tests shorten the timing; kDefaultHijackMoveTiming restores it.
void SetHijackMoveTiming(HijackMoveTiming timing);
