/*
 * Carries out the final action chosen for a tested message. DoFinalActions first completes the
 * header block, footer and subject tag and has AlterMessage apply them; after that it copies,
 * digests, notifies, holds or deletes, so each action works on the files as AlterMessage left
 * them. What the steps share travels in the MessageContext: the tests with their recipient
 * actions, the paths and the action texts. Holds choose a charset, virus or spam folder and fall
 * back to the error folder. Actions that take the message out of work set worker.keepGoing to 0.
 * The hold timing is process-wide.
 */
#include "pipeline/final_actions.h"

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "message/blklst.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/spool_binding.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/actions.h"
#include "pipeline/alter_message.h"
#include "pipeline/templates.h"
#include "platform/clock.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/pair_move.h"
#include "platform/random.h"
#include "platform/textfile.h"
#include "spamtests/commtouch.h"
#include "spamtests/snf.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;
constexpr LogKind kVirusLine = kLogVirus | kSortLine;
// XSENDER, XSPOOLNAME and XWHITELIST bits of SpamTestSettings::addedHeaders.
constexpr int kAddedSender = 1;
// The values are bits and combine: 5 asks for the sender and whitelist lines but not for the spool
// name.
constexpr int kAddedSpoolname = 2;
constexpr int kAddedWhitelist = 4;

// Atomic, so a hold on one thread can read them while SetHoldTiming writes on another.
std::atomic<int> g_holdRetryDelayMs{kDefaultHoldTiming.retryDelayMs};
std::atomic<int> g_holdTimeoutMs{kDefaultHoldTiming.timeoutMs};

// Built afresh for each hold, so a timing change takes effect with the next hold and not in the
// middle of one.
spool::RetryPolicy HoldPolicy() {
    return {spool::kHoldRetry.retries, g_holdRetryDelayMs.load(), g_holdTimeoutMs.load()};
}

bool Incoming(const EnvelopeInfo& env) { return (env.flags & kEnvIncoming) != 0; }

// The tests and the recipient's actions are parallel lists. Taking the shorter length keeps an
// index valid in both: 12 tests with 10 actions give 10.
int TestCount(const TestTable& table) {
    return static_cast<int>(std::min(table.tests.size(), table.recipientActions.size()));
}

// A value taken from the envelope or the message must not end the header line.
std::string OneLine(std::string_view text) {
    // Each CR, LF or NUL becomes one space, so the length stays the same: "a\r\nb" becomes "a",
    // two spaces, "b".
    std::string out;
    for (char c : text) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    return out;
}

// The unconditional lines go in while the block stays within its size.
void AddHeaderLine(ActionState& a, const std::string& line) {
    auto& block = a.headerBlock;
    // A line that does not fit is left out whole, since half a header line would damage the
    // message's header. A shorter line that comes later can still go in.
    if (block.size() + line.size() <= kHeaderBlockMax) block += line;
}

// The SNF and XINHEADER / XOUTHEADER texts go in only while the block stays short.
void AddHeaderText(ActionState& a, std::string text) {
    auto& block = a.headerBlock;
    if (text.empty()) return;
    // The line end is added before the size is checked, so it counts towards the limit, and
    // whatever is appended next starts on a line of its own.
    if (text.back() != '\n') text += "\r\n";
    if (block.size() + text.size() < kHeaderBlockLimit) block += text;
}

// Collects the tests with their weights and fired state, the recipients, the sender and the
// subject, and names the final action as GetActionName spells it.
void WriteMessageBlklstLine(const MessageContext& c, int finalAction) {
    BlklstMessage line;
    for (const TestDefinition& t : c.testRun.table.tests) line.tests.push_back({t.name, t.weight, t.triggered != 0});
    for (const RecipientEntry& r : c.env.recipients) line.recipients.push_back(r.address);
    line.actionName = GetActionName(finalAction);
    line.mailFrom = c.env.mailFrom;
    line.subject = c.env.subject;
    WriteBlklstLine(c.paths.messageId, c.env.remoteip, c.testRun.blklstWeight, line);
}

// The virus header's %REVDNS% is the only variable expanded in it: the virus
// name stays text even when it holds a percent sign.
std::string VirusHeaderText(MessageContext& c, std::string header, std::string_view label) {
    while (!header.empty() && (header.back() == '\n' || header.back() == '\r')) header.pop_back();
    // An empty header must stay empty: a bare CR LF would be an empty line, which ends a mail
    // header and turns the lines after it into body text.
    if (header.empty()) return header;
    header = OneLine(header) + "\r\n";
    std::string name = "%REVDNS%";
    ExpandVariables(c, name, label);
    // The variable is expanded in a string of its own and then put in by position, which is how
    // the rest of the header escapes expansion. The last occurrence is the one replaced; 8 is the
    // length of "%REVDNS%".
    const std::size_t at = header.rfind("%REVDNS%");
    if (at != std::string::npos) header.replace(at, 8, name);
    return header;
}

// The order of the calls is the order of the lines in the message, and also decides who gets the
// room when the block fills up: earlier texts go in first.
void CompleteHeaderBlock(MessageContext& c) {
    const auto& env = c.env;
    const int added = c.spam.addedHeaders;
    AddHeaderText(c.action, SnfHeaderText(c.commtouch));
    if (added & kAddedSender)
        AddHeaderLine(c.action, Format("X-Mailvet-Sender: %s [%s]\r\n", OneLine(env.mailFrom).c_str(),
                                OneLine(env.remoteip).c_str()));
    if (added & kAddedSpoolname)
        AddHeaderLine(c.action, Format("X-Mailvet-Spoolname: %s\r\n", OneLine(c.paths.dataFileName).c_str()));
    // Needs both the setting and a whitelisted message; the setting alone adds nothing.
    if ((added & kAddedWhitelist) && c.testRun.whitelisted)
        AddHeaderLine(c.action, Format("X-Mailvet-Whitelist: %s\r\n", OneLine(c.testRun.whitelistReason).c_str()));
    std::string refId;
    GetCommtouchRefId(c.commtouch, refId);
    // Depends on no setting, unlike the three lines before it.
    AddHeaderLine(c.action, Format("X-Mailvet-RefID: %s\r\n", OneLine(refId).c_str()));

    const bool incoming = Incoming(env);
    const char* label = incoming ? "Final Action-1" : "Final Action-2";
    std::string text = incoming ? c.spam.XINHEADER : c.spam.XOUTHEADER;
    // Expansion has to come before the virus header is appended. The other way round, a percent
    // sign in a virus name would be taken for a variable.
    ExpandVariables(c, text, label);
    text += VirusHeaderText(c, c.virus.virusHeader, label);
    // The configured text and the virus header go in as one piece, so they are added together or
    // dropped together.
    AddHeaderText(c.action, std::move(text));
}

// The footer gathered by the actions comes first, then the Virus.CFG text for the message's
// direction. The cut at kFooterMax takes from the end, so the configured text is shortened first.
std::string AssembleFooter(const MessageContext& c) {
    std::string footer = c.action.footer;
    const std::string& added = Incoming(c.env) ? c.virus.settings.footerIn : c.virus.settings.footerOut;
    footer += added;
    if (footer.size() > kFooterMax) footer.resize(kFooterMax);
    return footer;
}

// The Virus.CFG tag (expanded here) followed by the SUBJECT action's text,
// which DoAction has expanded already.
std::string AssembleSubjectTag(MessageContext& c) {
    std::string tag = c.virus.settings.subjectText;
    ExpandVariables(c, tag, "Alter-Subject");
    // Appended after the expansion, so the action's text is not expanded a second time. When the
    // tag is too long, the end of this text is lost first.
    tag += c.action.subject;
    if (tag.size() > kSubjectTagMax) tag.resize(kSubjectTagMax);
    return tag;
}

// Makes one copy even when several fired tests ask for COPYFILE: the first in table order supplies
// both the test and the argument.
void CopyWithHeaders(const MessageContext& c) {
    if (!c.spam.COPYFILEACTIONWITHHEADERS) return;
    const auto& table = c.testRun.table;
    int index = -1;
    for (int i = 0; i < TestCount(table) && index < 0; ++i)
        if (table.tests[static_cast<std::size_t>(i)].triggered &&
            table.recipientActions[static_cast<std::size_t>(i)].code == COPYFILE)
            index = i;
    if (index < 0) return;
    const TestDefinition& test = table.tests[static_cast<std::size_t>(index)];
    const std::string& argument = table.recipientActions[static_cast<std::size_t>(index)].argument;
    LogMessage(kSpamLine, LOG_DEBUG, "Copy message with Headers Start");
    CopyMessagePair(c.paths, test, argument, true);
}

// Appends the message to one digest file per recipient. The folder comes from the domain of
// localAddress, the file name from the part of address before the "@": a domain "example.com" and
// a user "joe" give example.com/digest/joe.txt below the product folder. A recipient that fails is
// logged and skipped, and the rest still get their entry.
void AppendDigests(const MessageCore& c) {
    const auto& env = c.env;
    std::optional<std::string> content;
    bool read = false;
    for (const RecipientEntry& r : env.recipients) {
        const std::size_t at = r.localAddress.find('@');
        LogMessage(kSpamLine, LOG_DEBUG, "ado=%d", at == std::string::npos ? 0 : static_cast<int>(at + 1));
        const std::string domain = at == std::string::npos ? std::string() : r.localAddress.substr(at + 1);
        const std::string user = r.address.substr(0, r.address.find('@'));
        // Both become path components.
        if (!IsSafePathComponent(domain) || !IsSafePathComponent(user)) {
            LogMessage(kSpamLine, LOG_WARNING, "Recipient %s cannot name a digest file; digest skipped",
                       r.address.c_str());
            continue;
        }
        const std::string domainFolder = ProductPath(domain);
        const std::string digestFolder = ProductPath(domain, "digest");
        platform::CreateDirs(domainFolder);
        platform::CreateDirs(digestFolder);
        // The data file is read once, when the first usable recipient needs it. The flag is
        // separate from content so that a failed read is remembered too and is not repeated for
        // each further recipient.
        if (!read) {
            content = platform::ReadFile(c.paths.dataPath, platform::Links::kNoFollow);
            read = true;
        }
        if (!content) {
            LogMessage(kSpamLine, LOG_WARNING, "Could not open datafile for digest.");
            continue;
        }
        // One write per entry: digests of one user from several workers never mix.
        if (!platform::AppendFile(platform::JoinPath(digestFolder, user + ".txt"),
                                  DigestEntry(env.subject, env.mailFrom, *content)))
            LogMessage(kSpamLine, LOG_WARNING, "Could not create digest file");
    }
}

// The test whose template an ALERT or BOUNCEONLYIFYOUMUST sends: the one
// remembered when it raised the final action, else the first fired test
// whose action for the recipient handled last is that code.
int NotifyingTest(const MessageContext& c, int finalAction) {
    const auto& table = c.testRun.table;
    const int remembered = c.action.finalActionTest;
    // The remembered index is checked against the table and the fired state before use; a negative
    // or stale one falls through to the search.
    if (remembered >= 0 && remembered < TestCount(table) && table.tests[static_cast<std::size_t>(remembered)].triggered)
        return remembered;
    for (int i = 0; i < TestCount(table); ++i)
        if (table.tests[static_cast<std::size_t>(i)].triggered &&
            table.recipientActions[static_cast<std::size_t>(i)].code == finalAction)
            return i;
    // Tells SendAlertOrBounce that there is no test to name a template after, so it sends nothing.
    return -1;
}

// Another worker may read the template the moment its name appears, so it is
// written whole under a name of this worker's own and then linked in place.
// An administrator's template, or another worker's copy, is never replaced.
void CreateTemplateWhole(const std::string& path, const std::string& content) {
    std::uint64_t tag = 0;
    // Without random bytes the tick count serves as the tag. It is printed as 16 hexadecimal
    // digits: a tag of 42 gives the ending ".000000000000002a.new".
    if (!platform::RandomBytes(&tag, sizeof tag)) tag = static_cast<std::uint64_t>(platform::TickMs());
    const std::string temp = path + Format(".%016llx.new", static_cast<unsigned long long>(tag));
    int code = 0;
    if (!platform::WriteFileSynced(temp, content, &code)) {
        LogMessage(kSpamLine, LOG_ERROR, "ERROR: Could not write the template %s [%d]", temp.c_str(), code);
        return;
    }
    // A link fails when the name is already taken, where a rename could replace the file. EEXIST
    // therefore means a template is already in place and is not logged as an error.
    if (!platform::LinkFile(temp, path, &code) && code != EEXIST)
        LogMessage(kSpamLine, LOG_ERROR, "ERROR: Could not create the template %s [%d]", path.c_str(), code);
    // After a successful link the content has two names, and removing this one leaves the template
    // itself. After a failed link it removes the unused copy.
    platform::DeleteFile(temp);
}

// Each test has its own template, named by the test's name plus "bounce.eml" or "alert.eml". A
// missing one is created from the built-in text and then used like any other, so an administrator
// can edit it for later messages.
void SendAlertOrBounce(MessageContext& c, int finalAction) {
    const bool bounce = finalAction == BOUNCEONLYIFYOUMUST;
    const int index = NotifyingTest(c, finalAction);
    if (index < 0) {
        LogMessage(kSpamLine, LOG_WARNING, "No fired test carries the final action %s; no %s template sent",
                   GetActionName(finalAction).c_str(), bounce ? "bounce" : "alert");
        return;
    }
    LogMessage(kSpamLine, LOG_DEBUG, "Starting bounce/alert");
    const std::string& name = c.testRun.table.tests[static_cast<std::size_t>(index)].name;
    const std::string path = ProductPath(name + (bounce ? "bounce.eml" : "alert.eml"));
    if (!platform::Exists(path)) {
        CreateTemplateWhole(path, bounce ? BuiltInBounceTemplate(name) : BuiltInAlertTemplate(name));
        LogMessage(kSpamLine, LOG_LOW, "Creating .eml bounce file");
    }
    // Set before sending, because SendTemplateMail receives the context and the path but not the
    // test's index.
    c.worker.currentTest = index;
    SendTemplateMail(c, path, 0, kSpamLine);
}

// Used here for log texts; the moves themselves go through MoveToErrorFolder. Empty when no proc
// directory is known.
std::string ErrorDirectory() {
    const std::string proc = MailServer().ProcDirectory.Get();
    return proc.empty() ? std::string() : spool::ErrorFolderIn(proc);
}

// Changes the wording of the log lines only; HoldWithRetries moves both kinds in the same way.
enum class HoldKind { kCharset, kVirus };

// The data file's move into the charset or virus folder is tried again
// while it fails until the time-out; each failed attempt is logged.
void LogDataMoveFailure(HoldKind kind, const std::string& from, const std::string& to, int code) {
    const std::string text = SystemErrorText(code);
    if (kind == HoldKind::kCharset)
        LogVirusMessage(kVirusLine, LOG_ERROR,
                        "ERROR: Could not banned charset E-mail!  Code: %d %d Error String: [%s] %s %s.  "
                        "Re-trying.",
                        code, 0, text.c_str(), from.c_str(), to.c_str());
    else
        LogVirusMessage(kVirusLine, LOG_ERROR,
                        "ERROR: Could not move virus-infected E-mail!  Code: %d %d Error String: [%s] %s %s.  "
                        "Re-trying.",
                        code, 0, text.c_str(), from.c_str(), to.c_str());
}

// The envelope path as first derived, also under the upper-case extension,
// once the envelope has left the working folder.
void DeleteOrigfile(const MessagePaths& p) {
    const std::string& origfile = p.origfilePath;
    if (origfile.empty()) return;
    platform::DeleteFile(origfile);
    const std::size_t dot = origfile.rfind('.');
    const std::size_t sep = origfile.find_last_of("\\/");
    // The dot must come after the last separator, or it belongs to a folder name: "/spool/q1.hdr"
    // also deletes "/spool/q1.HDR", while "/spool.d/q1" has no extension and gets no second
    // delete.
    if (dot != std::string::npos && (sep == std::string::npos || dot > sep))
        platform::DeleteFile(origfile.substr(0, dot) + ".HDR");
}

// Charset and virus holds: existing targets give way, the data file is
// moved with retries, the envelope once; a failure leaves the pair in the
// error folder.
void HoldWithRetries(MessageCore& c, HoldKind kind, const std::string& dataTarget,
                     const std::string& envelopeTarget) {
    const MessagePaths& p = c.paths;
    // The envelope is listed first here and in the targets, although the data file is the first to
    // move. Both lists must keep this order, or the files would swap names.
    const platform::PairFiles pair{p.envelopePath, p.dataPath};
    platform::DeleteFile(dataTarget);
    platform::DeleteFile(envelopeTarget);
    // Start-up finishes the hold when the process ends between the two moves;
    // without the note such a kill would split the pair, so it does not
    // move: on a full disk it waits in proc for room, else it goes to the
    // error folder whole.
    int noteErr = 0;
    if (!WriteMoveNote(pair, {envelopeTarget, dataTarget}, &noteErr)) {
        // The next line would send the pair to the error folder, so the wait for room relies on
        // ReturnForLackOfRoom leaving this function itself.
        if (IsNoRoomError(noteErr)) ReturnForLackOfRoom(c, "the move note of " + p.dataPath, noteErr);
        MoveToErrorFolder(p);
        return;
    }
    // Settles the move note on each way out below. It runs after any move to the error folder, so
    // its check sees where the files ended up: DropOriginals is called only once neither file is
    // left in work, while the note goes in either case unless keep is set.
    struct NoteCleared {
        const platform::PairFiles& pair;
        bool keep = false;
        ~NoteCleared() {
            if (keep) return;
            if (!platform::Exists(pair.data) && !platform::Exists(pair.envelope)) DropOriginals(pair);
            ClearMoveNote(pair);
        }
    } cleared{pair};
    // The callback runs for failed attempts at the data file. In the result, failedMove 1 means
    // the data file could not be moved in time, and 2 means it moved but the envelope did not.
    const platform::PairMoveResult r =
        spool::HoldStepwise(pair, {envelopeTarget, dataTarget}, HoldPolicy(),
                            [&](int code) { LogDataMoveFailure(kind, p.dataPath, dataTarget, code); });
    if (r.failedMove == 1) {
        if (kind == HoldKind::kCharset)
            LogVirusMessage(kVirusLine, LOG_ERROR, "ERROR: Could not move banned charset E-mail: Timed out!");
        else
            LogVirusMessage(kVirusLine, LOG_ERROR, "ERROR: Could not move virus-infected E-mail: Timed out!");
        MoveToErrorFolder(p);
        // The original envelope is deleted only once the working envelope is gone. If the move to
        // the error folder failed as well, the message keeps its envelope.
        if (!platform::Exists(p.envelopePath)) DeleteOrigfile(p);
        return;
    }
    if (r.failedMove == 2) {
        const int code = r.err;
        const std::string text = SystemErrorText(code);
        if (kind == HoldKind::kCharset)
            LogVirusMessage(kVirusLine, LOG_ERROR,
                            "ERROR: Could not move banned charset E-mail2!  Code: %d %d Error String: [%s] %s %s", code,
                            0, text.c_str(), p.envelopePath.c_str(), envelopeTarget.c_str());
        else
            LogVirusMessage(kVirusLine, LOG_ERROR,
                            "ERROR: Could not move virus-infected E-mail2!  Code: %d %d Error String: [%s] %s %s",
                            code, 0, text.c_str(), p.envelopePath.c_str(), envelopeTarget.c_str());
        // Split means the data file is in the hold folder, the envelope is still in work, and
        // moving the data file back failed too.
        if (r.split) {
            // The data file stays held without its envelope: the move note
            // stays too, and start-up finishes the hold.
            LogVirusMessage(kVirusLine, LOG_ERROR, "Cannot move %s back to %s; start-up will finish the hold",
                            dataTarget.c_str(), p.dataPath.c_str());
            // Without this the guard would clear the note on return, and start-up would no longer
            // know that the two files belong together.
            cleared.keep = true;
            return;
        }
        // The data file was moved back, so the pair is whole again and can go to the error folder
        // together.
        MoveToErrorFolder(p);
    }
    if (!platform::Exists(p.envelopePath)) DeleteOrigfile(p);
}

// The folder is derived from the spam hold folder, which Hold has filled in beforehand. When none
// can be derived the pair goes to the error folder, so the message does not stay in work.
void CharsetHold(MessageCore& c, const ActionState& a) {
    const MessagePaths& p = c.paths;
    const std::string folder = CharsetHoldFolder(a.holdFolder);
    if (folder.empty()) {
        LogVirusMessage(kVirusLine, LOG_ERROR, "ERROR: No hold folder is known; E-mail moved to %s",
                        ErrorDirectory().c_str());
        MoveToErrorFolder(p);
        return;
    }
    EnsureHoldFolder(folder);
    HoldWithRetries(c, HoldKind::kCharset, platform::JoinPath(folder, p.dataFileName),
                    platform::JoinPath(folder, p.envelopeFileName));
    LogMessage(kSpamLine, LOG_DEBUG, "Moving file to charset hold directory: %s", folder.c_str());
    LogVirusMessage(kVirusLine, LOG_DEBUG, "Moving file to charset hold directory: %s", folder.c_str());
}

// Takes its targets from the message's paths, not from the spam section's hold folder. An empty
// data target means VIRDIR is not configured.
void VirusHold(MessageCore& c) {
    const MessagePaths& p = c.paths;
    LogVirusMessage(kVirusLine, LOG_DEBUG, "Moving file to virus hold directory: %s", p.VIRDIR.c_str());
    LogMessage(kSpamLine, LOG_LOW, "LAST ACTION: Moving file to virus hold directory: %s", p.VIRDIR.c_str());
    if (p.virusHoldData.empty()) {
        LogVirusMessage(kVirusLine, LOG_ERROR, "ERROR: No virus folder (VIRDIR) is configured; E-mail moved to %s",
                        ErrorDirectory().c_str());
        MoveToErrorFolder(p);
        return;
    }
    HoldWithRetries(c, HoldKind::kVirus, p.virusHoldData, p.virusHoldEnvelope);
}

void SpamHold(MessageCore& c, const ActionState& a) {
    const MessagePaths& p = c.paths;
    CreateHoldFolder(a.holdData);
    LogMessage(kSpamLine, LOG_DEBUG, "Moving file to spam hold directory  [%s][%s]", p.dataPath.c_str(),
               a.holdData.c_str());
    if (a.holdData.empty() || a.holdEnvelope.empty()) {
        // No system call has failed at this point, hence the code 0 and the empty error text.
        LogMessage(kSpamLine, LOG_ERROR, "ERROR: Could not move spam to hold!  Code: [%d] Error String: [%s] [%s] [%s]",
                   0, "", p.dataPath.c_str(), a.holdData.c_str());
        MoveToErrorFolder(p);
        return;
    }
    // Unlike the charset and virus holds, this one does not delete existing targets beforehand or
    // pass the hold timing.
    platform::PairMoveResult r = MovePairOutOfWork(c, {p.envelopePath, p.dataPath}, {a.holdEnvelope, a.holdData});
    if (r.ok) {
        LogMessage(kSpamLine, LOG_DEBUG, "Successfully move [%s] to [%s]", p.dataPath.c_str(), a.holdData.c_str());
        LogMessage(kSpamLine, LOG_DEBUG, "Moving file to spam hold directory  [%s][%s]", p.envelopePath.c_str(),
                   a.holdEnvelope.c_str());
        LogMessage(kSpamLine, LOG_DEBUG, "Successfully move [%s] to [%s]", p.envelopePath.c_str(),
                   a.holdEnvelope.c_str());
        return;
    }
    LogMessage(kSpamLine, LOG_ERROR, "ERROR: Could not move spam to hold!  Code: [%d] Error String: [%s] [%s] [%s]",
               r.err, SystemErrorText(r.err).c_str(), r.failedFrom.c_str(), r.failedTo.c_str());
    // A failed second move was undone: both files are still in work.
    if (!r.split) MoveToErrorFolder(p);
}

void Hold(MessageContext& c) {
    // The spam section fills these; a message it did not reach holds under the spool's spam folder.
    PresetHoldTargets(c.action, c.paths);
    // The first match decides: a message with both a banned charset and a virus goes to the
    // charset folder, and the spam folder takes what is neither.
    if (c.virus.scan.bannedCharset)
        CharsetHold(c, c.action);
    else if (c.worker.verflag & kVerflagFound)
        VirusHold(c);
    else
        SpamHold(c, c.action);
}

}  // namespace

void SetHoldTiming(HoldTiming timing) {
    // The two values are stored one after the other, so a hold starting in between can see the new
    // delay with the old time-out.
    g_holdRetryDelayMs = timing.retryDelayMs;
    g_holdTimeoutMs = timing.timeoutMs;
}

std::string CharsetHoldFolder(const std::string& holdBase) { return spool::CharsetHoldFolder(holdBase); }

// The test's name is fixed in the text because the file belongs to that one test. The names
// between percent signs stay as they are, so the stored template serves any message.
std::string BuiltInBounceTemplate(const std::string& testName) {
    return "From: postmaster@%LOCALHOST%\r\nTo: %MAILFROM%\r\nSubject: Undeliverable Mail\r\n\r\n"
           "Delivery Failed: %ALLRECIPS%\r\n\r\nThe mail server for %LOCALHOST% does not accept E-mail that fails "
           "the " +
           testName + " spam test.\r\n\r\nOriginal message follows:\r\n\r\n%FULLMSG%\r\n";
}

// Differs from the bounce in telling the sender that the message was delivered; after an ALERT the
// message does stay in work.
std::string BuiltInAlertTemplate(const std::string& testName) {
    return "From: postmaster@%LOCALHOST%\r\nTo: %MAILFROM%\r\nSubject: Deliverable Mail\r\n\r\n"
           "Delivery Succeeded: %ALLRECIPS%\r\n\r\nThe mail server for %LOCALHOST% does not want E-mail that fails "
           "the " +
           testName + " spam test.  However, your message WAS delivered.\r\n\r\nOriginal message follows:\r\n\r\n"
                      "%FULLMSG%\r\n";
}

// Builds a short notice followed by the whole message as an attachment. Only the notice goes
// through Format: the other pieces contain percent signs, which a format string would read as
// conversions. The message's line ends are made CR LF to match the text around them.
std::string DigestEntry(const std::string& subject, const std::string& mailFrom, const std::string& dataContent) {
    std::string entry =
        "--%RANDOMSTRING%\r\nContent-Type: text/plain;\r\n\tcharset=\"iso-8859-1\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\n\r\n";
    entry += Format(
        "You have spam!\r\n\r\nSubject:      %s\r\nFrom:         %s\r\nTests Failed: [TODO]\r\n\r\n"
        "To view the E-mail, just click the attachment.\r\n\r\n",
        subject.c_str(), mailFrom.c_str());
    entry +=
        "--%RANDOMSTRING%\r\nContent-Type: message/rfc822;\r\n\tname=\"spam.eml\"\r\n"
        "Content-Transfer-Encoding: 7bit\r\nContent-Disposition: attachment;\r\n\tfilename=\"spam.eml\"\r\n\r\n";
    entry += platform::ToCrLf(dataContent);
    return entry;
}

// Expects the path of a file, not of a folder, and creates the folder that holds it:
// "/spool/spam/D1.eml" creates "/spool/spam". Passing a folder would create its parent instead.
void CreateHoldFolder(const std::string& filePath) {
    LogMessage(kSpamLine, LOG_DEBUG, "CreateHoldFolder parameter [%s]", filePath.c_str());
    const std::string folder = platform::DirName(platform::ToNativePath(filePath));
    EnsureHoldFolder(folder);
    LogMessage(kSpamLine, LOG_DEBUG, "Hold directory is [%s]", folder.c_str());
}

// The caller learns through worker.keepGoing whether the message is still there:
// BOUNCEONLYIFYOUMUST, HOLD and DELETE set it to 0, while the other codes leave it unchanged.
void DoFinalActions(MessageContext& c, int finalAction) {
    auto& a = c.action;
    if (c.settings.BLKLST) WriteMessageBlklstLine(c, finalAction);
    CompleteHeaderBlock(c);
    const std::string footer = AssembleFooter(c);
    const std::string tag = AssembleSubjectTag(c);
    // Must come before the switch, which may move or delete the files that are altered here. It
    // runs whatever the final action is, so a held message carries the added headers too.
    AlterMessage(c, a.headerBlock, tag, a.bodyTop, footer);

    switch (finalAction) {
        case COPYFILE:
            CopyWithHeaders(c);
            break;
        case DIGEST:
            AppendDigests(c);
            break;
        case ALERT:
            SendAlertOrBounce(c, ALERT);
            break;
        case BOUNCEONLYIFYOUMUST:
            SendAlertOrBounce(c, BOUNCEONLYIFYOUMUST);
            // Comes after the bounce is sent, since a template can quote the message with
            // %FULLMSG%, as the built-in one does.
            DeleteMessageFiles(c.paths);
            c.worker.keepGoing = 0;
            break;
        case HOLD:
            Hold(c);
            c.worker.keepGoing = 0;
            break;
        case DELETE:
            DeleteMessageFiles(c.paths);
            c.worker.keepGoing = 0;
            break;
        // Any other code needs nothing beyond the alteration above, and the message goes on.
        default:
            break;
    }
}
