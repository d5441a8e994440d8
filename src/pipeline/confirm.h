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
#include <string>
#include <string_view>

#include "spool/retry_policy.h"

// Reads Confirm.CFG (CONFIRM, LOGFILE, LOGLEVEL, WEBADDRESS); the log level
// is set to LOW first. 1 when the file was read, 0 when it is missing.
int LoadConfirmConfig();
void ParseConfirmConfigLine(const std::string& line);
struct ConfigFile;
struct MessageContext;
// The keyword table of Confirm.CFG.
const ConfigFile& ConfirmCfgFile();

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
