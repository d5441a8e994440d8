/*
 * Picks the actions that the spam tests have for one person and applies the whitelist files named
 * along the way. LoadRecipientActions splits the address, tries three places from the most
 * specific to the most general and hands the first file that opens to LoadActions, which fills
 * table.recipientActions. That array is overwritten on each load, so its contents must be used
 * before the next person is loaded. Whitelist matches go into the run's own state instead and
 * outlast such a reset. CheckActionFiles is a separate pass over the same kinds of files that
 * reports mistakes and changes no actions.
 */
#include "spamtests/action_files.h"

#include <cstdarg>

#include "base/format.h"
#include "message/config_file.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/state/action_codes.h"
#include "message/strings.h"
#include "platform/file_cache.h"
#include "spamtests/spamward_cfg.h"
#include "spamtests/user_whitelists.h"
#include "spamtests/whitelist_match.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

// Ignores case and returns the first match, so of two tests with the same name only the earlier
// can be configured. The result also indexes recipientActions, which runs parallel to the tests;
// -1 means no such test.
int FindTest(const TestTable& table, std::string_view name) {
    const auto& tests = table.tests;
    for (std::size_t i = 0; i < tests.size(); ++i)
        if (EqualsNoCase(tests[i].name, name)) return static_cast<int>(i);
    return -1;
}

// Tries three forms in turn: a full address, the everyone text, then a "@" or "." entry given to
// SenderEntryMatches. A plain word such as "example" therefore matches nothing unless it is the
// everyone text.
bool WhitelistEntryMatches(const std::string& everyone, const std::string& entry, const std::string& mailFrom) {
    if (entry.find('.') != std::string::npos && EqualsNoCase(entry, mailFrom)) return true;
    // The emptiness check matters: with no everyone text set, a blank line in a whitelist file
    // would otherwise equal it and whitelist each sender.
    if (!everyone.empty() && EqualsNoCase(entry, everyone)) return true;
    // "@" or "." alone names no domain; it would match nearly every sender.
    if (entry.size() < 2) return false;
    return (entry[0] == '@' || entry[0] == '.') && SenderEntryMatches(entry, mailFrom);
}

}  // namespace

// Walks the recipient slots, not the tests. The bound on globalActions keeps the copy from reading
// past its end when it is the shorter array.
void LoadDefaultActions(TestTable& table, int local) {
    for (std::size_t i = 0; i < table.recipientActions.size(); ++i) {
        TestAction& slot = table.recipientActions[i];
        if (local)
            slot = TestAction{};
        else if (i < table.globalActions.size())
            slot = table.globalActions[i];
    }
}

// Resets the recipient actions first, then lets each line overwrite one slot, so the last line for
// a test wins. Because a followed REDIRECT calls this method again, the reset also discards the
// test lines read before it; whitelist results found before it remain.
void LoadActions(const SpamRun& s, const std::string& path, int level, platform::TextReader& file, int local,
                 const std::string& address, int depth) {
    auto& table = s.run.table;
    LoadDefaultActions(table, local);
    // Someone who is not local gets the global actions as they stand, so not even REDIRECT or
    // WHITELISTFILE lines in the file take effect.
    if (!local) {
        LogMessage(kLine, LOG_DEBUG, "Global actions taken for all %d tests", static_cast<int>(table.tests.size()));
        return;
    }
    int counted = 0;
    int lineNumber = 0;
    while (auto raw = ReadFileLine(file, kActionFileLineMax)) {
        ++lineNumber;
        // Lines under three characters are skipped before they are counted, while a line that only
        // turns out empty after normalizing is still in the count.
        if (raw->size() < 3 || (*raw)[0] == '#') continue;
        ++counted;
        std::string line = *raw;
        NormalizeConfigLine(line);
        if (line.empty()) continue;
        // A named object, so that it lives until the end of this pass through the loop; a
        // temporary would be gone before the calls below run.
        ConfigPlace place(path, lineNumber, line);
        const std::vector<std::string> words = SplitWords(line, 2);
        const std::string& word1 = words[0];
        const std::string word2 = words.size() > 1 ? words[1] : std::string();
        const std::string rest = TakePrintable(RestAfterWords(line, 2), kActionArgumentMax);

        if (EqualsNoCase(word1, "REDIRECT")) {
            const bool domainForm = !word2.empty() && word2[0] == '@';
            if ((domainForm && ContainsNoCase(address, word2)) || (!word2.empty() && EqualsNoCase(word2, address))) {
                // Stops files that redirect to each other from recursing without end. The first
                // file has depth 0, so with a limit of 8 the eighth redirect is followed and the
                // ninth is refused; the current file is then read on.
                if (depth >= kMaxRedirectDepth) {
                    LogMessage(kLine, LOG_WARNING, "Warning: Not redirecting %s to file %s; %d redirects followed already.",
                               address.c_str(), rest.c_str(), depth);
                } else {
                    const std::string target = ConfiguredPath(rest);
                    platform::TextReader next;
                    if (!target.empty() && next.OpenCached(target)) {
                        LogMessage(kLine, LOG_HIGH, "Redirecting %s to file %s.", address.c_str(), rest.c_str());
                        // The new level comes from the form of the REDIRECT, not from where the
                        // target lies. A "@domain" line in the level 1 file thus loads its target
                        // at level 2, where DELETE_RECIPIENT is permitted.
                        LoadActions(s, target, domainForm ? kDomainLevel : kUserLevel, next, local, address,
                                    depth + 1);
                        // The target replaces the rest of this file; lines after a followed
                        // REDIRECT are never read. If the target cannot be opened, reading goes on
                        // with the next line instead.
                        return;
                    }
                    ConfigWarning(ConfigLogWriter::kLog, kLine, LOG_WARNING,
                                  "Warning: Could not redirect %s to file %s.%s", address.c_str(), rest.c_str(),
                                  target.empty() ? "" : OpenFailure(target).c_str());
                }
            }
        } else if (EqualsNoCase(word1, "WHITELISTFILE")) {
            std::string listFile;
            // An "@" in the second word decides the form. "@example.com list.txt" applies the list
            // only to matching addresses, while "list.txt" alone applies to everyone who uses this
            // file.
            if (word2.find('@') != std::string::npos) {
                if (!SenderEntryMatches(word2, address)) continue;
                listFile = rest;
                LogMessage(kLine, LOG_DEBUG, "extrastuff before whitelist %s", listFile.c_str());
            } else {
                listFile = word2;
                LogMessage(kLine, LOG_DEBUG, "theaction before whitelist %s", listFile.c_str());
            }
            // Once the message is whitelisted, further lists are not opened, which also keeps the
            // reason recorded first.
            if (!s.run.whitelisted) DoWhitelistFile(s, ConfiguredPath(listFile));
            continue;
        }

        const int index = FindTest(table, word1);
        // Unknown test names are passed over silently here; CheckActionFile is what reports them.
        // The size check guards the slot access in case the two arrays differ in length.
        if (index < 0 || static_cast<std::size_t>(index) >= table.recipientActions.size()) continue;
        TestAction& slot = table.recipientActions[static_cast<std::size_t>(index)];
        int code = ParseActionWord(word2);
        slot.argument.clear();
        // A refused action becomes IGNORE for this test only; the rest of the file still applies.
        // The check needs the level, because the same word may be allowed in a user file and not
        // in the default one.
        if (!CheckActionRestrictions(path, table.tests[static_cast<std::size_t>(index)].name, level, code))
            code = IGNORE;
        std::string argument = rest;
        switch (code) {
            case SUBJECT:
                if (argument.empty()) argument = "SPAM: ";
                break;
            case WARN:
                if (argument.empty()) argument = "X-RBL-Warning: %TESTNAME%: %WARNING%";
                break;
            case COPYFILE:
                // Makes the argument end in a backslash, so "spam" becomes "spam\" and "spam\"
                // stays. The empty test must come first, since back() on an empty string is
                // undefined.
                if (argument.empty() || argument.back() != '\\') argument += '\\';
                break;
            case HOLD:
                argument = ExpandDateMacro(argument);
                break;
            default:
                break;
        }
        slot.code = code;
        // The cases above can lengthen the argument after TakePrintable limited it, so the limit
        // is applied once more.
        slot.argument = Cut(argument, kActionArgumentMax);
    }
    LogMessage(kLine, LOG_DEBUG, "Processed %d lines in LoadActions(%x,%d,%s).", counted, level, local,
               address.c_str());
}

// A negative index means the sender, who is always loaded as local and with files of the "sender"
// kind. The address is cut to 127 characters before it is split, so the logs, the whitelist lookup
// and the file names all work from the same shortened text.
void LoadRecipientActions(const SpamRun& s, int& recipientLocal, const std::string& address, int index) {
    const auto& env = s.core.env;
    auto& table = s.run.table;
    const bool sender = index < 0;

    const std::string shortAddress = Cut(address, kActionAddressMax);
    const std::size_t at = shortAddress.rfind('@');
    const std::string user = at == std::string::npos ? shortAddress : shortAddress.substr(0, at);
    const std::string domain = at == std::string::npos ? std::string() : shortAddress.substr(at + 1);

    recipientLocal = 0;
    // An index past the end of the recipients is treated as not local instead of being read.
    if (!sender && index < static_cast<int>(env.recipients.size())) {
        const RecipientEntry& r = env.recipients[static_cast<std::size_t>(index)];
        if (r.flags & kRecipLocal) {
            recipientLocal = 1;
            LogMessage(kLine, LOG_DEBUG, "%s [%s-%s] *local*", user.c_str(), r.address.c_str(),
                       r.localAddress.c_str());
        }
    }

    // Both sides are cut to the same length, so an overlong address still equals itself. Someone
    // writing to their own address does not get past the filter through their own whitelist.
    if (!EqualsNoCase(shortAddress, Cut(env.mailFrom, kActionAddressMax)))
        CheckUserWhitelists(s.core, s.run, user, domain);
    else
        LogMessage(kLine, LOG_LOW,
                   "Skip AUTOWHITELIST due to the sender matches the recipient. sender=[%s] and recipient=[%s]",
                   env.mailFrom.c_str(), address.c_str());
    LogMessage(kLine, LOG_DEBUG, "Domain name = %s,  User name = %s.", domain.c_str(), user.c_str());

    // The user and domain become folder and file names.
    if (!IsSafePathComponent(user) || !IsSafePathComponent(domain)) {
        LogMessage(kLine, LOG_WARNING, "Address %s cannot name an action file; default actions used",
                   address.c_str());
        LoadDefaultActions(table, sender ? 1 : recipientLocal);
        return;
    }

    const std::string kind = sender ? "sender" : "spamward";
    // Looked up for every recipient of every message: the files' texts are
    // kept per stamp, and a missing one per stamp of its folder.
    const std::string places[] = {ProductPathAsSpelt(domain, user + "." + kind),
                                  ProductPathAsSpelt(domain, "$default$." + kind),
                                  ProductPathAsSpelt("$default$." + kind)};
    platform::TextReader file;
    int level = 0;
    std::string path;
    // The level follows from the position: index 0 gives 3 (user), 1 gives 2 (domain) and 2 gives
    // 1 (default). Reordering places would therefore change which restrictions apply.
    for (int i = 0; i < 3; ++i) {
        platform::Cached<std::string> found = platform::CachedFileText(places[i]);
        path = std::move(found.path);
        const bool opened = file.OpenText(std::move(found.value));
        LogMessage(kLine, LOG_DEBUG, "%d Tried %s: %x.", 3 - i, path.c_str(), opened ? 1u : 0u);
        if (opened) {
            level = 3 - i;
            break;
        }
    }
    // Level 0 means that none of the three opened; path then still holds the last one tried, which
    // is the one the message names.
    if (level == 0) {
        LogMessage(kLine, LOG_ERROR, "ERROR: Could not open %s.  Does it exist?", path.c_str());
        LogMessage(kLine, LOG_ERROR, "ERROR: Could not load any config file for %s@%s.", user.c_str(),
                   domain.c_str());
        LoadDefaultActions(table, sender ? 1 : recipientLocal);
        return;
    }
    // Having a domain or user file makes a recipient local even without the envelope's flag. With
    // only the default file, a recipient lacking that flag stays non-local and gets the global
    // actions.
    if (level >= kDomainLevel) recipientLocal = 1;
    const int local = sender ? 1 : recipientLocal;
    // LoadActions leaves the file unread for a non-local recipient, so the log names global.cfg,
    // where the actions really come from.
    const std::string shown = local ? path : std::string("global.cfg");
    LogMessage(kLine, LOG_DEBUG, "Final %s: %x.", shown.c_str(), 1u);
    if (sender)
        LogMessage(kLine, LOG_HIGH, "Using [sender] CFG file %s.", shown.c_str());
    else
        LogMessage(kLine, LOG_HIGH, "Using [%s] CFG file %s.", (env.flags & kEnvIncoming) ? "incoming" : "outgoing",
                   shown.c_str());
    LoadActions(s, path, level, file, local, address);
}

// Returns its first argument so that a caller can log and answer in one statement. The finished
// text is passed through "%s", because a percent sign in a file or test name would otherwise be
// taken as a format.
int ReportActionRestriction(int allowed, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    if (!allowed) text += " This action will be set to IGNORE";
    LogMessage(kLine, LOG_DEBUG, "%s", text.c_str());
    return allowed;
}

// Only DELETE_RECIPIENT at level 1 yields 0. The four message-changing actions are allowed at
// every level, but are logged at domain and user level because they alter the one message that all
// recipients share.
int CheckActionRestrictions(const std::string& path, const std::string& test, int level, int code) {
    const char* name = test.c_str();
    const char* file = path.c_str();
    const bool domain = level == kDomainLevel;
    const bool user = level == kUserLevel;
    switch (code) {
        case WARN:
            if (domain)
                return ReportActionRestriction(1,
                                               "WARNING *** WARN action for test [%s] in [%s] is allowed in domain "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            if (user)
                return ReportActionRestriction(1,
                                               "WARNING *** WARN action for test [%s] in [%s] is allowed in user "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            return 1;
        case FOOTER:
            if (domain)
                return ReportActionRestriction(1,
                                               "WARNING *** FOOTER action for test [%s] in [%s] is allowed in domain "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            if (user)
                return ReportActionRestriction(1,
                                               "WARNING *** FOOT action for test [%s] in [%s] is allowed in user "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            return 1;
        case HEADER:
            if (domain)
                return ReportActionRestriction(1,
                                               "WARNING *** HEADER action for test [%s] in [%s] is allowed in domain "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            if (user)
                return ReportActionRestriction(1,
                                               "WARNING *** HEADER action for test [%s] in [%s] is allowed in user "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            return 1;
        case SUBJECT:
            if (domain)
                return ReportActionRestriction(1,
                                               "WARNING *** SUBJECT action for test [%s] in [%s] is allowed in domain "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            if (user)
                return ReportActionRestriction(1,
                                               "WARNING *** SUBJECT action for test [%s] in [%s] is allowed in user "
                                               "level setting but will affect the email subject for ALL recipients.",
                                               name, file);
            return 1;
        case DELETE_RECIPIENT:
            if (level == kGlobalDefaultLevel)
                return ReportActionRestriction(0,
                                               "ERROR ** DELETE_RECIPIENT action for test [%s] in [%s] is not allowed "
                                               "in the $default$.spamward file. This is per user/domain setting.",
                                               name, file);
            return 1;
        default:
            return 1;
    }
}

// Does nothing when whitelisting is bypassed or the file cannot be opened. Reading goes on after a
// match, so if several entries match, the reason is set again for each.
void DoWhitelistFile(const SpamRun& s, const std::string& path) {
    auto& run = s.run;
    const std::string& mailFrom = s.core.env.mailFrom;
    LogMessage(kLine, LOG_DEBUG, "Doing whitelist file %s", path.c_str());
    if (run.whitelistBypassed) {
        LogMessage(kLine, LOG_DEBUG, "Bypassing whitelisting for whitelist file");
        return;
    }
    platform::TextReader file;
    if (path.empty() || !file.OpenCached(path)) {
        ConfigWarning(ConfigLogWriter::kLog, kLine, LOG_DEBUG, "Could not open whitelist file %s.", path.c_str());
        return;
    }
    LogMessage(kLine, LOG_DEBUG, "Using whitelist file %s. for e-mail from %s", path.c_str(), mailFrom.c_str());
    int lineNumber = 0;
    while (auto raw = ReadFileLine(file, kActionFileLineMax)) {
        ++lineNumber;
        if (!raw->empty() && (*raw)[0] == '#') continue;
        std::string entry = *raw;
        ChompLine(entry);
        if (const std::size_t lt = entry.find('<'); lt != std::string::npos) {
            const std::size_t gt = entry.find('>', lt + 1);
            entry = entry.substr(lt + 1, gt == std::string::npos ? std::string::npos : gt - lt - 1);
            LogMessage(kLine, LOG_DEBUG, "Using whitelist file %s. [%d]", path.c_str(), lineNumber);
        }
        if (StartsWithNoCase(entry, "all@")) {
            entry.erase(0, 3);
            LogMessage(kLine, LOG_DEBUG, "Using whitelist file %s. [%d] Found all@", path.c_str(), lineNumber);
        }
        if (!WhitelistEntryMatches(s.spam.WHITELISTEVERYONE, entry, mailFrom)) continue;
        LogMessage(kLine, LOG_LOW, "Skipping4 E-mail from %-20.20s; whitelisted [%-20.20s].", mailFrom.c_str(),
                   entry.c_str());
        run.whitelistReason =
            Cut(Format("[Whitelist file: %s, From: [%s]]", path.c_str(), mailFrom.c_str()), kWhitelistReasonMax);
        WhitelistMessage(s.core, run);
    }
    LogMessage(kLine, LOG_DEBUG, "End of Using whitelist file %s. for e-mail from %s", path.c_str(),
               mailFrom.c_str());
}

namespace {

// One action file read as the start-up check does: what it names must be
// there and its action words known.
void CheckActionFile(const TestTable& table, const std::string& path) {
    platform::TextReader file;
    if (!file.Open(path)) {
        ConfigMistake("Could not open action file%s", OpenFailure(path).c_str());
        return;
    }
    int lineNumber = 0;
    while (auto raw = ReadFileLine(file, kActionFileLineMax)) {
        ++lineNumber;
        if (raw->size() < 3 || (*raw)[0] == '#') continue;
        std::string line = *raw;
        if (NormalizeConfigLine(line).empty()) continue;
        ConfigPlace place(path, lineNumber, line);
        const std::vector<std::string> words = SplitWords(line, 2);
        const std::string word2 = words.size() > 1 ? words[1] : std::string();
        const std::string rest = TakePrintable(RestAfterWords(line, 2), kActionArgumentMax);
        if (EqualsNoCase(words[0], "REDIRECT")) {
            const std::string target = ConfiguredPath(rest);
            platform::TextReader next;
            // The target is only opened, not followed, so redirects in a circle cannot trap this
            // check.
            if (target.empty() || !next.Open(target))
                ConfigMistake("REDIRECT names no action file that can be read:%s",
                              target.empty() ? " no file named" : OpenFailure(target).c_str());
        } else if (EqualsNoCase(words[0], "WHITELISTFILE")) {
            const std::string listFile = ConfiguredPath(word2.find('@') != std::string::npos ? rest : word2);
            platform::TextReader list;
            if (listFile.empty() || !list.Open(listFile))
                ConfigMistake("Could not open whitelist file:%s",
                              listFile.empty() ? " no file named" : OpenFailure(listFile).c_str());
        } else if (FindTest(table, words[0]) < 0) {
            ConfigMistake("No test named %s in global.CFG; the line changes nothing", words[0].c_str());
        } else {
            // Called for what it reports about the word; the resulting code is dropped, and level
            // restrictions are not checked here.
            ParseActionWord(word2);
        }
    }
}

void CheckActionFilesIn(const TestTable& table, const std::string& folder) {
    for (const char* pattern : {"*.spamward", "*.sender"})
        for (const std::string& name : platform::ListFiles(folder, pattern))
            if (!platform::IsDir(platform::JoinPath(folder, name)))
                CheckActionFile(table, platform::JoinPath(folder, name));
}

}  // namespace

// Covers the product folder and the folders directly inside it, which is as deep as
// LoadRecipientActions looks. Files elsewhere are only tested for being readable when a line names
// them.
void CheckActionFiles(const TestTable& table) {
    const std::string product = ProductDirectory();
    CheckActionFilesIn(table, product);
    for (const std::string& name : platform::ListFiles(product, "*")) {
        const std::string folder = platform::JoinPath(product, name);
        if (platform::IsDir(folder)) CheckActionFilesIn(table, folder);
    }
}
