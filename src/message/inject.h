#pragma once
// Generated mail (notifications): a body file in proc/work becomes a message
// pair in the spool root.
#include <string>
#include <string_view>

#include "message/log.h"

// Turns bodyPath (SPOOL/proc/work/NAME.eml, the body only) into a generated
// mail from `from` to `to` (a comma-separated list) in the spool root and
// deletes bodyPath. Every address is checked before anything is written; a
// refusal or failure is logged with `kind` and leaves nothing behind.
bool InjectMessage(std::string_view to, std::string_view from, std::string_view subject, const std::string& bodyPath,
                   LogKind kind = kLogSpam | kSortLine);

// "Message-Id: <YYYYMMDD" text "hhmmss20@localhost>" at the current UTC time.
std::string BuildMessageIdHeader(std::string_view text);
// "Date: Www, D Mmm YYYY hh:mm:ss +0000" at the current UTC time.
std::string BuildDateHeader();
