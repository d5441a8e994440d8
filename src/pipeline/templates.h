#pragma once
// Template variables (%MAILFROM%, %TESTNAME%, ...) and the notification mails
// built from the .eml templates of the product folder.
#include <cstddef>
#include <string>
#include <string_view>

#include "message/log.h"

struct MessageContext;

// Where an expanded text goes decides what an inserted value may carry.
enum class ExpandTarget {
    // Free text (a mail body, a footer): values are inserted as they are.
    kText,
    // A header line or an envelope line: inserted values lose CR, LF and NUL,
    // so no value can start a line of its own. %CR% is the text's own line
    // break and still gives CR LF.
    kLine,
    // The command line of an external test program: each value loses its
    // double quotes and NULs and, unless the text already quotes it, is
    // enclosed in double quotes, so it stays one argument. Whoever splits the
    // line must treat only double quotes as special.
    kCommandLine,
};

// The target that the callers using `label` write into.
ExpandTarget ExpandTargetForLabel(std::string_view label);

// Replaces every template variable of `text` with its value for the message
// of `c` and returns `text`. A lone "%" is dropped; an unknown name
// becomes "[Unknown Var]". Inserted values are never expanded again. `label`
// names the caller in log lines; the target follows from it.
std::string& ExpandVariables(MessageContext& c, std::string& text, std::string_view label);
std::string& ExpandVariables(MessageContext& c, std::string& text, std::string_view label, ExpandTarget target);

// Limits of a notification template.
inline constexpr std::size_t kTemplateLineMax = 1023;
inline constexpr std::size_t kTemplateSubjectMax = 1027;
inline constexpr std::size_t kTemplateToMax = 8191;
inline constexpr std::size_t kTemplateFromMax = 1024;
// The body stays below this many characters; later lines are left out.
inline constexpr std::size_t kTemplateBodyLimit = 65536;
// More TestTable entries than this mean the count is corrupt.
inline constexpr int kMaxSaneTestCount = 10000;

// Reads the template at `templatePath`, checks its condition lines and, when
// they allow it, hands the mail to InjectMessage. `index` keeps the temporary
// file names of one message apart; `kind` chooses the log of its lines.
// True when a mail was handed over.
bool SendTemplateMail(MessageContext& c, const std::string& templatePath, int index, LogKind kind);

// Sends every virus notification template (<install>/Mailvet/*.eml without
// the alert, bounce, confirmation, hijack, BANnotify and spamattach ones).
void SendVirusNotifications(MessageContext& c);
