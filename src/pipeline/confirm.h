#pragma once
// Confirmation of list-server subscriptions: a subscribe request to an
// "imailsrv@" address is held in SPOOL/confirm and the sender is asked to
// reply; the reply, recognised by the code in its subject, brings the held
// request back in its own place.
//
// A held pair is named D<id>.eml (data) and q<id>.eml (envelope), <id> being
// 16 random letters and digits; the code in the request's subject is "0",
// the <id> and the extension's three characters as two hexadecimal digits
// each, so it names the held files and cannot be guessed.
#include <optional>
#include <string>
#include <string_view>

#include "base/log_levels.h"
#include "pipeline/confirm_state.h"
#include "spool/retry_policy.h"

struct LoggingState;
struct MessageContext;

// What Confirm.CFG sets for a message; what a line left unset stays as it
// is. The log path and level are process-wide: the store applies them
// (while the file is read they hold for its later lines).
struct ConfirmCfgValues {
    bool read = false;  // the file could be opened
    std::optional<int> CONFIRM;
    std::optional<std::string> webAddress;
    std::optional<std::string> confirmLogPath;
    int confirmLevel = LOG_LOW;  // every read starts from LOW
};
// Reads the Confirm.CFG at `path` (CONFIRM, LOGFILE, LOGLEVEL, WEBADDRESS),
// changing nothing but the logs and the console it writes to; `log` is the
// thread's log settings, its warnings follow the file's LOGFILE and
// LOGLEVEL (the level starting from LOW).
ConfirmCfgValues ReadConfirmConfig(const std::string& path, LoggingState& log);
// Puts what was read into the message's state and the confirmation log's
// settings (the level LOW unless the file set another): 1 when the file was
// read, 0 when it is missing.
int StoreConfirmConfig(ConfirmState& confirm, ConfirmCfgValues&& values);
// Reads <install>/Mailvet/Confirm.CFG with the thread's log settings and stores it.
int LoadConfirmConfig(ConfirmState& confirm);
void ParseConfirmConfigLine(ConfirmCfgValues& values, const std::string& line);
struct ConfigTable;
// The keyword table of Confirm.CFG, as the reference lists it.
ConfigTable ConfirmCfgTable();

// The per-message entry, after the final actions. Does nothing when CONFIRM
// is off or the message was held, deleted or bounced.
void CheckConfirmation(MessageContext& c);
// Holds the message's pair in the confirm folder and writes the confirmation
// request to the sender in its place.
void HoldSubscribeRequest(MessageContext& c);
// `code` is the subject's text after "confirmation #" and its filler
// character. A valid code replaces the reply by the held request.
void ReleaseConfirmedRequest(MessageContext& c, std::string_view code);

// Each move of a held file is tried once more `retries` times, `pauseMs` apart.
using ConfirmMoveTiming = spool::RetryPolicy;
inline constexpr ConfirmMoveTiming kDefaultConfirmMoveTiming = spool::kConfirmMoveRetry;
// Tests shorten the timing; kDefaultConfirmMoveTiming restores it.
void SetConfirmMoveTiming(ConfirmMoveTiming timing);
