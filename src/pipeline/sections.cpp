/*
 * Decides what happens to a message by sender address, whitelist and spam tests, and moves its
 * envelope and data files accordingly. CheckBannedIp compares the connecting address with
 * bannedip.lst and holds a match. RunSpamSection lets DoPreWhitelist end the section early, and
 * otherwise runs the tests and applies the actions of each recipient and then of the sender.
 * PassMessageOn gives the pair back to the mail server's spool. Both movers use PairToError as the
 * last resort for a pair that could not be moved. Results travel in the message context, chiefly
 * worker.keepGoing, worker.finalAction and the whitelist fields of testRun.
 */
#include "pipeline/sections.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/format.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/spool_binding.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/actions.h"
#include "pipeline/header_fields.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/pair_move.h"
#include "platform/syserr.h"
#include "spamtests/action_files.h"
#include "spamtests/hops.h"
#include "spamtests/test_run.h"
#include "spamtests/whitelist_match.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;
constexpr int kActionHold = 17;

// The spool root, work and error folders of the current message.
std::string SpoolRoot() { return MailServer().SpoolDirectory.Get(); }
std::string ErrorFolder() { return spool::SpoolFoldersOf(SpoolRoot()).error; }

// Puts whatever of the pair there is into proc/error under the names of
// `names`: a whole pair together, so it is never split between two places.
void PairToError(const platform::PairFiles& pair, const platform::PairFiles& names) {
    const std::string folder = ErrorFolder();
    if (!EnsureOwnFolder(folder)) return;
    const platform::PairFiles to{platform::JoinPath(folder, names.envelope), platform::JoinPath(folder, names.data)};
    // Looked up before the move, because afterwards a missing source no longer tells a moved file
    // from one that was never there. Only a file that existed is reported as failed.
    const bool envelopeThere = platform::Exists(pair.envelope), dataThere = platform::Exists(pair.data);
    const spool::ErrorMoveResult r = spool::ToError(pair, to);
    constexpr LogKind kMoved = kLogSpam | kSortMoved;
    // The two files were moved as one, so a single result covers both and the checks per file
    // below do not apply.
    if (r.asPair) {
        if (!r.pair.ok)
            LogMessage(kMoved, LOG_ERROR, "Cannot move %s to %s", r.pair.failedFrom.c_str(), r.pair.failedTo.c_str());
        return;
    }
    if (envelopeThere && !r.envelopeMoved)
        LogMessage(kMoved, LOG_ERROR, "Cannot move %s to %s", pair.envelope.c_str(), to.envelope.c_str());
    if (dataThere && !r.dataMoved)
        LogMessage(kMoved, LOG_ERROR, "Cannot move %s to %s", pair.data.c_str(), to.data.c_str());
}

// The WHITELIST ip entry: a prefix ending in ".", the address itself, or a range.
bool PreWhitelistIp(const EnvelopeInfo& env, const WhitelistEntry& e) {
    // placeholder
    const char* ip = env.remoteip.c_str();
    const char* value = e.value.c_str();
    // "192.168." names the addresses that begin with it, never one that only contains it.
    if (e.value.back() == '.' && env.remoteip.compare(0, e.value.size(), e.value) == 0) {
        LogMessage(kSpamLine, LOG_LOW, "Skipping2 E-mail from IP %.20s; whitelisted [%.20s].", ip, value);
        return true;
    }
    if (env.remoteip == e.value) {
        LogMessage(kSpamLine, LOG_LOW, "Skipping3 E-mail from IP %.20s; whitelisted [%.20s].", ip, value);
        return true;
    }
    std::uint32_t mask = 0;
    const IpRange range = ParseIpRange(e.value);
    // Five numbers mean the entry has a "/length" part. A plain address has already been compared
    // as text above, so with fewer numbers nothing is left to try and the log shows nm=0.
    if (range.numbersRead == 5) {
        if (range.numbers[4] > 32) LogMessage(kSpamLine, LOG_WARNING, "Warning: Bogus CIDR range in WHITELIST: %s", value);
        // This mask is for the log lines; InRange works out the same one itself. Length 24 gives
        // 0xffffffff >> 24 = 0xff, inverted 0xffffff00. A length over 32 only draws the warning:
        // ParseIpRange has already made it 32, so the entry matches its one address.
        mask = range.prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> range.prefix);
        if (InRange(env.remoteIpNum, range.address, range.prefix)) {
            LogMessage(kSpamLine, LOG_HIGH, "Skipping4 E-mail from IP %.20s; whitelisted (%.20s). nm=%x", ip, value,
                       mask);
            return true;
        }
    }
    LogMessage(kSpamLine, LOG_HIGH, "IP %.20s not in whitelist (%.20s). nm=%x", ip, value, mask);
    return false;
}

// Adds an address and a space if the text stays under the limit. One that does not fit is left out
// whole, and a shorter one later may still be added.
void AppendProcessedRecipient(ActionState& a, const std::string& address) {
    std::string& text = a.processedRecipients;
    if (text.size() + address.size() + 1 < kProcessedRecipientsLimit) {
        text += address;
        text += ' ';
    }
}

bool IsCopyAllAccount(const std::string& address) {
    return EqualsNoCase(address, "copyall_account") || ContainsNoCase(address, "@copyall_account");
}

// The whitelist file of the recipient's own domain (DOMAINWHITELISTS).
void DomainWhitelist(const SpamRun& s, const RecipientEntry& r) {
    // The part after the first '@' becomes a folder name under the product's path. It comes from
    // the message's recipient, so it is checked before it is used: a domain such as ".." must not
    // lead to another folder.
    const std::size_t at = r.localAddress.find('@');
    const std::string domain = at == std::string::npos ? std::string() : r.localAddress.substr(at + 1);
    if (!IsSafePathComponent(domain)) {
        LogMessage(kSpamLine, LOG_WARNING, "Domain of %s cannot name a folder; domain whitelist file skipped",
                   r.localAddress.c_str());
        return;
    }
    DoWhitelistFile(s, ProductPath(domain, "whitelist.txt"));
}

// The other recipients after the one whose actions deleted the message.
std::string RemainingRecipients(const EnvelopeInfo& env, int from) {
    // Builds a comma-separated list for the log, preferring the local address. It stops before the
    // first name that would pass the limit, so no address is cut in half. The comma is counted in
    // `added` for every name but the first.
    std::string list;
    for (int k = from; k < static_cast<int>(env.recipients.size()) && k < env.recipCount; ++k) {
        const RecipientEntry& r = env.recipients[static_cast<std::size_t>(k)];
        const std::string& name = r.localAddress.empty() ? r.address : r.localAddress;
        const std::size_t added = name.size() + (list.empty() ? 0 : 1);
        if (list.size() + added > kRemainingRecipientsMax) break;
        if (!list.empty()) list += ',';
        list += name;
    }
    return list;
}

}  // namespace

IpRange ParseIpRange(std::string_view text) {
    // Reads "%d.%d.%d.%d/%d" as scanf does: stop at the first piece that does not fit.
    IpRange r;
    std::size_t pos = 0;
    const char separators[] = {'.', '.', '.', '/'};
    for (int i = 0; i < 5; ++i) {
        std::size_t start = pos;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
        std::size_t digits = pos;
        if (digits < text.size() && (text[digits] == '-' || text[digits] == '+')) ++digits;
        std::size_t end = digits;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
        if (end == digits) {
            pos = start;
            break;
        }
        r.numbers[i] = ReadSignedInt(text.substr(pos, end - pos));
        r.numbersRead = i + 1;
        pos = end;
        if (i == 4) break;
        if (pos >= text.size() || text[pos] != separators[i]) break;
        ++pos;
    }
    r.address = (static_cast<std::uint32_t>(r.numbers[0] & 0xff) << 24) |
                (static_cast<std::uint32_t>(r.numbers[1] & 0xff) << 16) |
                (static_cast<std::uint32_t>(r.numbers[2] & 0xff) << 8) | static_cast<std::uint32_t>(r.numbers[3] & 0xff);
    r.prefix = (r.numbersRead < 5 || r.numbers[4] <= 0 || r.numbers[4] > 32) ? 32 : r.numbers[4];
    return r;
}

bool InRange(std::uint32_t ip, std::uint32_t rangeAddress, int prefix) {
    std::uint32_t mask = prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
    return (ip & mask) == (rangeAddress & mask);
}

// Goes through the list in file order and acts on the first entry that covers the address. A
// missing or unreadable list bans nobody.
bool CheckBannedIp(MessageCore& core) {
    auto& env = core.env;
    HandleLineReader reader;
    // Read for every message: its lines are kept until the file changes.
    if (!reader.OpenCached(ProductPath("bannedip.lst"))) return true;
    while (auto line = reader.ReadHandleLine(1024)) {
        if (!line->empty() && (*line)[0] == '#') continue;
        IpRange r = ParseIpRange(*line);
        // The four address numbers are required and the length is optional. A bad line is logged
        // and skipped, so the entries after it still count.
        if (r.numbersRead < 4) {
            LogMessage(kSpamLine, LOG_LOW, "BOGUS bannedip.lst entry: %d.%d.%d.%d/%d", r.numbers[0], r.numbers[1],
                       r.numbers[2], r.numbers[3], r.numbers[4]);
            continue;
        }
        if (!InRange(env.remoteIpNum, r.address, r.prefix)) continue;
        reader.Reset();
        LogMessage(kSpamLine, LOG_LOW, "BANNED an E-mail: %s vs. %d.%d.%d.%d/%d", env.remoteip.c_str(), r.numbers[0],
                   r.numbers[1], r.numbers[2], r.numbers[3], r.numbers[4]);
        core.worker.finalAction = kActionHold;
        const auto& p = core.paths;
        std::string folder = spool::BannedIpFolderIn(p.holdBase);
        EnsureHoldFolder(folder);
        const platform::PairFiles held{platform::JoinPath(folder, p.envelopeFileName),
                                       platform::JoinPath(folder, p.dataFileName)};
        // Both files keep their own names in the hold folder and move as a pair, so that a held
        // message stays complete.
        platform::PairMoveResult moved = MovePairOutOfWork(core, {p.envelopePath, p.dataPath}, held);
        // Only a pair that stayed together at its work paths goes to the error folder. A split one
        // is not touched here, as its files are no longer in one place.
        if (!moved.ok && !moved.split) {
            LogMessage(kLogSpam | kSortMoved, LOG_ERROR, "Cannot move %s to %s: %s", moved.failedFrom.c_str(),
                       moved.failedTo.c_str(), platform::ErrorText(moved.err).c_str());
            PairToError({p.envelopePath, p.dataPath}, {p.envelopeFileName, p.dataFileName});
        }
        core.worker.keepGoing = 0;
        EndMessageEarlyQuietly(core);
    }
    LogMessage(kSpamLine, LOG_DEBUG, "No BANNEDIP.LST match to %s", env.remoteip.c_str());
    return true;
}

// Three outcomes need different care: a clean move ends here, a split pair stays where HandBack
// left it, and a failed but unsplit pair goes to the error folder under its own names.
void PassMessageOn(const MessagePaths& p) {
    const std::string envelopeName = platform::BaseName(p.envelopePath);
    const std::string dataName = platform::BaseName(p.dataPath);
    const platform::PairFiles from{p.envelopePath, p.dataPath};
    // The mail server keys on the envelope: it reaches the spool root last,
    // and a failed envelope move takes the data file back out.
    const spool::HandBackResult handed = spool::HandBack(from, SpoolRoot());
    const platform::PairFiles& to = handed.to;
    const platform::PairMoveResult& r = handed.moved;
    if (r.ok) return;
    if (r.failedFrom == p.dataPath)
        LogMessage(kSpamLine, LOG_DEBUG, "Cannot move data file to spool");
    else
        LogMessage(kSpamLine, LOG_DEBUG, "Cannot move Envelope file to spool");
    LogMessage(kLogSpam | kSortMoved, LOG_ERROR, "Cannot move %s to %s: %s", r.failedFrom.c_str(),
               r.failedTo.c_str(), platform::ErrorText(r.err).c_str());
    // The data file is already in the spool root, so moving the envelope to the error folder would
    // separate the two for good. If the envelope followed after all, the hand-back is complete and
    // needs no further log line.
    if (r.split) {
        // The data file could not come back, and the envelope did not follow it.
        if (handed.followed) return;
        LogMessage(kLogSpam | kSortMoved, LOG_ERROR, "Cannot move %s to %s: %s; start-up will finish the hand-back",
                   from.envelope.c_str(), to.envelope.c_str(), platform::ErrorText(handed.followErr).c_str());
        return;
    }
    PairToError(from, {envelopeName, dataName});
}

// Returns true at the first entry that matches, in list order, and records the reason for it.
// Inside the switch, `continue` moves on to the next entry, while `break` means a match and leads
// to the shared code below the switch. Entries of other types are ignored here.
bool DoPreWhitelist(MessageContext& c) {
    const auto& env = c.env;
    auto& run = c.testRun;
    for (const WhitelistEntry& e : run.whitelist) {
        std::string reason;
        switch (e.type) {
            case kWhitelistFrom:
                // An entry without a value would match every sender.
                if (e.value.empty() || !SenderEntryMatches(e.value, env.mailFrom)) continue;
                LogMessage(kSpamLine, LOG_LOW, "Skipping E-mail from %-20.20s; whitelisted [%-20.20s].",
                           env.mailFrom.c_str(), e.value.c_str());
                reason = Format("[%s; %s]", e.typeWord.c_str(), e.value.c_str());
                break;
            case kWhitelistIp:
                // The empty check must come first, because PreWhitelistIp looks at the last
                // character of the value.
                if (e.value.empty() || !PreWhitelistIp(env, e)) continue;
                reason = Format("[%s; %s]", e.typeWord.c_str(), e.value.c_str());
                break;
            case kWhitelistAuth:
                // An entry of this type carries no value to compare: any authenticated sender
                // matches.
                if (env.auth.empty()) continue;
                LogMessage(kSpamLine, LOG_LOW, "Skipping E-mail from authenticated user %s; whitelisted.",
                           env.auth.c_str());
                reason = Format("Authenticated; %s", env.auth.c_str());
                break;
            default:
                continue;
        }
        run.whitelistReason = reason.substr(0, kWhitelistReasonMax);
        run.whitelisted = 1;
        c.worker.keepGoing = 1;
        return true;
    }
    return false;
}

// Works in a fixed order: direction check, IP bypass, prewhitelist, tests, recipient actions,
// sender actions, then saving and statistics. The early returns skip everything after them.
void RunSpamSection(MessageContext& c) {
    auto& env = c.env;
    const auto& spam = c.spam;
    auto& run = c.testRun;
    auto& a = c.action;
    auto& w = c.worker;
    const SpamRun s{c, c.testRun, c.spam, c.hops, c.commtouch};

    const bool incoming = (env.flags & kEnvIncoming) != 0;
    // Each direction has its own bit in scanDirections, so a message passes only if the bit for
    // its direction is set.
    if (!(spam.scanDirections & kScanOutgoing) && !incoming) {
        LogMessage(kSpamLine, LOG_LOW, "SKIPPING Spam Ward scanning for outgoing E-mail");
        return;
    }
    if (!(spam.scanDirections & kScanIncoming) && incoming) {
        LogMessage(kSpamLine, LOG_LOW, "SKIPPING: Spam Ward scanning for Incoming E-mail");
        return;
    }
    // Keeps the action as it stood on entry, before the tests and recipient actions below run.
    a.finalActionBeforeSpam = w.finalAction;
    PresetHoldTargets(a, c.paths);

    if (!c.hops.IPBYPASS.empty()) {
        LogMessage(kSpamLine, LOG_DEBUG, "Start: CheckForIPBypass");
        CheckForIPBypass(s);
        LogMessage(kSpamLine, LOG_DEBUG, "END: CheckForIPBypass");
    }
    LogMessage(kSpamLine, LOG_DEBUG, "Start: doprewhitelist");
    // A match leaves the whole section: no tests, no recipient or sender actions, no statistics
    // flag. DoPreWhitelist has set keepGoing to 1 by then.
    if (spam.PREWHITELIST && DoPreWhitelist(c)) return;
    LogMessage(kSpamLine, LOG_DEBUG, "END: doprewhitelist");
    LogMessage(kSpamLine, LOG_DEBUG, "About to run spam tests");
    RunSpamTests(s);
    c.templates.spamTestsRun = 1;
    w.keepGoing = 1;

    // These two are declared outside the loop because they carry over from one DoAction call to
    // the next, the sender's included. messageSet ends up in the cumulative log line.
    int headerDone = 0;
    ActionSet messageSet = 0;
    // The smaller of the two counts keeps the index inside the vector: with recipCount 5 and three
    // entries, three are handled.
    const int count = std::min(env.recipCount, static_cast<int>(env.recipients.size()));
    // Declared outside the loop because the sender actions below use it to see where the loop
    // ended.
    int index = 0;
    for (; index < count; ++index) {
        const RecipientEntry& r = env.recipients[static_cast<std::size_t>(index)];
        LogMessage(kSpamLine, LOG_DEBUG, "Looping #%d [flags=%d]", index, r.flags);
        bool loadActions = true;
        if (IsCopyAllAccount(r.address)) {
            LogMessage(kSpamLine, LOG_DEBUG,
                       "Recipient is the COPYALL acccount - validate with this email [%s] (This setting must have "
                       "been set in IMail) ACTIONONCOPYALL must have been set to ON in global.cfg",
                       r.address.c_str());
            LogMessage(kSpamLine, LOG_DEBUG, "%s",
                       spam.ACTIONSONCOPYALL ? "ACTIONONCOPYALL Setting was found to be ON"
                                             : "ACTIONONCOPYALL Setting was not found or commented");
            // Without ACTIONSONCOPYALL the account takes the actions loaded before it.
            loadActions = spam.ACTIONSONCOPYALL != 0;
        }
        if (loadActions) {
            // SWITCHRECIP selects which form of the address the actions are looked up by.
            // currentUser keeps the local address either way.
            const std::string who = spam.SWITCHRECIP ? r.address : r.localAddress;
            AppendProcessedRecipient(a, who);
            c.templates.currentUser = r.localAddress;
            LoadRecipientActions(s, a.recipientLocal, who, index);
            if (spam.SWITCHRECIP) LogMessage(kSpamLine, LOG_DEBUG, "Used SWITCHRECIP ON");
        }
        // Runs before DoAction so that a match already counts for this recipient. Once the message
        // is whitelisted, the files of later recipients are not read.
        if (spam.DOMAINWHITELISTS && !run.whitelisted) DomainWhitelist(s, r);

        a.recipientsHandled++;
        int goOn = 1;
        // Each call overwrites keepGoing, so the last recipient's result stands unless sender
        // actions replace it. goOn starts at 1 for every recipient, and a zero afterwards can end
        // the loop.
        w.keepGoing = DoAction(c, r.address, headerDone, messageSet, &goOn);
        if (spam.STOPPROCESSINGONFIRSTDELETE && !goOn) {
            // index + 1 leaves out the recipient whose actions caused the stop; the log names only
            // those who were not handled.
            const std::string rest = RemainingRecipients(env, index + 1);
            if (!rest.empty())
                LogMessage(kSpamLine, LOG_LOW,
                           "Action(s) taken for [%s] = Prior recipient actions determined this email to be DELETE "
                           "[LAST ACTION=DELETE]",
                           rest.c_str());
            break;
        }
    }

    // All four conditions must hold before the collected header lines are dropped. It happens
    // after the loop, when every handled recipient has had the chance to add to them.
    if (!a.headerBlock.empty() && run.whitelisted && spam.ACTIONSONCOPYALL && spam.NOACTIONSONCOPYALLWHENWHITELISTED) {
        LogMessage(kSpamLine, LOG_DEBUG, "EMail being whitelisted (BOTH (NO)ACTIONSONCOPYACCOUT)");
        a.headerBlock.clear();
    }

    if (spam.DOSENDERACTIONS) {
        LogMessage(kSpamLine, LOG_DEBUG, "Doing sender actions: %x %-10.10s", static_cast<unsigned>(spam.DOSENDERACTIONS),
                   env.mailFrom.c_str());
        // The sender's actions are loaded into the same place as a recipient's. The index -1
        // stands for no entry in the recipient list.
        LoadRecipientActions(s, a.recipientLocal, env.mailFrom, -1);
        // The recipient where the loop ended: none after a full pass.
        const std::string label = index < count ? env.recipients[static_cast<std::size_t>(index)].address : "";
        // The null pointer replaces goOn, since there is no loop left to stop.
        w.keepGoing = DoAction(c, label, headerDone, messageSet, nullptr);
    }

    LogMessage(kSpamLine, LOG_DEBUG, "Done Looping");
    std::string noRecipient;
    AlterRecip(c, kAlterSave, noRecipient, "");
    LogActionSummary("Cumulative action(s) on this email = ", messageSet);

    // One triggered test is enough to count the message as spam. Tests of type "catchallmails" are
    // passed over, so a message that triggered nothing else is not counted.
    for (const TestDefinition& t : run.table.tests) {
        if (t.triggered && !EqualsNoCase(t.type, "catchallmails")) {
            w.statisticsFlags |= kStatSpam;
            break;
        }
    }
}
