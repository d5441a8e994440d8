/*
 * Looks for the message's sender in the recipient's address book, then in the domain's and the
 * user's trusted senders, and stops at the first match. CheckUserWhitelists finds the domain
 * folder and picks each file; the two file checks scan it line by line. Their result comes back
 * only through run.whitelisted, which WhitelistMessage sets, and the caller then writes
 * whitelistReason. The hook that clears the SUBJECT action has to be registered before a match for
 * that text to be cleared.
 */
#include "spamtests/user_whitelists.h"

#include <atomic>
#include <cstddef>

#include "base/format.h"
#include "message/context.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/strings.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spamtests/test_run.h"
#include "spamtests/test_run_state.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
// Line length the readers take at once; a longer line is looked at in pieces.
constexpr std::size_t kWhitelistLine = 1023;

// Null until the actions register their hook; a match before that skips the call. Atomic, so
// registering and reading from different threads do not race.
std::atomic<MessageHook> g_clearSubjectAction{nullptr};

// A CR is looked for only when the text has no LF. With neither, the cut stays npos and substr
// keeps the whole text.
std::string CutAtFirstLfElseCr(std::string_view text) {
    std::size_t cut = text.find('\n');
    if (cut == std::string_view::npos) cut = text.find('\r');
    return std::string(text.substr(0, cut));
}

// The sender and its domain for the whitelist files. A null or empty sender,
// or one without a domain, matches nothing: an empty element in a file must
// not whitelist every bounce.
bool WhitelistSender(const std::string& mailFrom, std::string& sender, std::string& senderDomain) {
    sender = mailFrom;
    std::size_t at = sender.rfind('@');
    if (at == std::string::npos) return false;
    senderDomain = sender.substr(at + 1);
    return !senderDomain.empty();
}

}  // namespace

void SetClearSubjectActionHook(MessageHook hook) { g_clearSubjectAction = hook; }

// Does not touch whitelistReason, so a caller that wants a reason sets it after the match. The
// weight is zeroed here because clearing the triggered tests changes the table, not a total
// already summed.
void WhitelistMessage(MessageCore& core, TestRunState& run) {
    run.whitelisted = 1;
    ClearTriggeredTests(run.table);
    if (MessageHook hook = g_clearSubjectAction.load()) hook(core);
    run.totalWeight = 0;
}

// Opens a user's whitelist file for the message's sender; false (with its
// debug line) when whitelisting is bypassed, the file cannot be read or the
// message has no sender to look for.
static bool OpenUserWhitelist(const TestRunState& run, const std::string& mailFrom, const std::string& path,
                              const char* fileName, platform::TextReader& reader,
                              std::string& sender, std::string& senderDomain) {
    // Tested before the file is opened, so a fired bypasswhitelist test turns off all three files.
    if (run.whitelistBypassed) {
        LogSpamDebug("Bypassing whitelisting for whitelist file");
        return false;
    }
    if (!reader.Open(path)) {
        LogSpamDebug("Could not open %s file", fileName);
        return false;
    }
    return WhitelistSender(mailFrom, sender, senderDomain);
}

void CheckAddressBook(MessageCore& core, TestRunState& run, const std::string& mailFrom, const std::string& path) {
    LogSpamDebug("Autowhitelist check");
    platform::TextReader reader;
    std::string sender, senderDomain;
    if (!OpenUserWhitelist(run, mailFrom, path, "addressbook.xml", reader, sender, senderDomain)) return;
    const std::string pattern = "<EmailAddress>" + sender + "</EmailAddress>";
    while (auto line = reader.ReadLine(kWhitelistLine)) {
        if (FindNoCase(*line, pattern) != std::string::npos) {
            LogMessage(kLine, LOG_LOW, "Autowhitelisted: %s", sender.c_str());
            WhitelistMessage(core, run);
            break;
        }
    }
}

void CheckTrustedSenders(MessageCore& core, TestRunState& run, const std::string& mailFrom, const std::string& path) {
    platform::TextReader reader;
    std::string sender, senderDomain;
    if (!OpenUserWhitelist(run, mailFrom, path, "userconfig.xml", reader, sender, senderDomain)) return;
    const std::string patterns[] = {
        "<address>" + sender + "</address>",
        "<domain>" + senderDomain + "</domain>",
        "<value>" + sender + "</value>",
        "<value>" + senderDomain + "</value>",
    };
    bool inSection = false;
    while (auto line = reader.ReadLine(kWhitelistLine)) {
        // Comparing starts with the read after the one holding the opening tag, so the same
        // elements elsewhere in the file, outside the whitelist section, do not count. The section
        // tags are matched with exact case, the entries without regard to case.
        if (!inSection) {
            inSection = line->find("<Whitelist>") != std::string::npos;
            continue;
        }
        if (line->find("</Whitelist>") != std::string::npos) break;
        for (const std::string& pattern : patterns) {
            if (FindNoCase(*line, pattern) == std::string::npos) continue;
            LogMessage(kLine, LOG_LOW, "Trusted Sender whitelisted: %s", sender.c_str());
            WhitelistMessage(core, run);
            // Returns from inside both loops, so a message is marked and logged once even if
            // several entries match.
            return;
        }
    }
}

void CheckUserWhitelists(MessageCore& c, TestRunState& run, std::string_view userText, std::string_view domainText) {
    // A message that is already whitelisted also stops here, which keeps the reason it was given
    // earlier. It also means that a set run.whitelisted further down can only come from the checks
    // below.
    if (!c.mailServer.AUTOWHITELIST || run.whitelisted) {
        LogSpamDebug("AUTOWHITELIST = OFF");
        return;
    }
    const std::string user = CutAtFirstLfElseCr(userText);
    const std::string domain = CutAtFirstLfElseCr(domainText);
    const std::string recipient = user + "@" + domain;
    const std::string sender = c.env.mailFrom;

    // The user's name becomes part of a path.
    if (!IsSafePathComponent(user) || !IsSafePathComponent(domain)) {
        LogSpamDebug("Recipient %s cannot name a folder; trusted-sender files skipped", recipient.c_str());
        return;
    }
    // The files of this recipient's own domain, not of whichever domain was looked up last.
    std::string canonical, folder;
    // A domain that is found but has no folder counts as not found; otherwise the paths below
    // would be built on an empty folder.
    if (!LookupDomain(domain, canonical, folder) || folder.empty()) {
        LogSpamDebug("No domain folder for %s; trusted-sender files skipped", domain.c_str());
        return;
    }
    // Stays set after the return, whether or not a sender matches.
    c.paths.DomainFolder = folder;

    std::string path = platform::JoinPath(folder, "Users", user, "addressBook.xml");
    if (platform::Exists(path))
        CheckAddressBook(c, run, sender, path);
    else
        LogSpamDebug("No %s", path.c_str());
    if (run.whitelisted) {
        // Written here because the file check knows the sender but not the recipient.
        run.whitelistReason = Format("[Autowhitelisted; To:[%s] From[%s]]", recipient.c_str(), sender.c_str());
        return;
    }

    LogSpamDebug("Domain Trusted Sender check");
    path = platform::JoinPath(folder, "domainConfig.xml");
    if (platform::Exists(path))
        CheckTrustedSenders(c, run, sender, path);
    else
        LogSpamDebug("No %s", path.c_str());
    if (run.whitelisted) {
        // Names only the domain, since this file applies to every user in it.
        run.whitelistReason =
            Format("[Domain Trusted Sender whitelisted; To:[%s] From[%s]]", domain.c_str(), sender.c_str());
        return;
    }

    LogSpamDebug("User Trusted Sender check");
    path = platform::JoinPath(folder, "Users", user, "userconfig.xml");
    if (platform::Exists(path))
        CheckTrustedSenders(c, run, sender, path);
    else
        LogSpamDebug("No %s", path.c_str());
    if (run.whitelisted) {
        run.whitelistReason =
            Format("[User Trusted Sender whitelisted; To:[%s] From[%s]]", recipient.c_str(), sender.c_str());
    }
}
