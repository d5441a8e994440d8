/*
 * Carries out, for one recipient, the actions of the tests a message triggered. DoAction walks the
 * test table and calls Perform for each triggered test, which either acts at once (a copy, a beep,
 * a changed recipient through AlterRecip) or stores texts and hold targets in the message's
 * ActionState for the final actions. Action codes are ordered by strength: the highest one seen
 * becomes the message's finalAction, which is kept from recipient to recipient. Whitelisting is
 * applied after the walk and can take that final action back.
 */
#include "pipeline/actions.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <utility>

#include "base/format.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/strings.h"
#include "pipeline/attach.h"
#include "pipeline/templates.h"
#include "platform/fs.h"
#include "platform/speaker.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;
constexpr LogKind kOkLine = kLogSpam | kSortOk;
// The weight line of DoAction keeps no more entries than fit this length.
constexpr std::size_t kWeightLineMax = 8191;

// The summary's words, in the order the line lists them (COPYFILE before COPYTO).
constexpr std::array<std::pair<int, const char*>, kActionCodeCount> kSummaryWords = {{
    {IGNORE, "IGNORE"},
    {LOG, "LOG"},
    {WHITELIST, "WHITELIST"},
    {BEEP, "BEEP"},
    {POPUP, "POPUP"},
    {COPYFILE, "COPYFILE"},
    {COPYTO, "COPYTO"},
    {WARN, "WARN"},
    {FOOTER, "FOOTER"},
    {HEADER, "HEADER"},
    {SUBJECT, "SUBJECT"},
    {ATTACH, "ATTACH"},
    {MAILBOX, "MAILBOX"},
    {DIGEST, "DIGEST"},
    {ALERT, "ALERT"},
    {CONFIRM, "CONFIRM"},
    {ROUTETO, "ROUTETO"},
    {HOLD, "HOLD"},
    {BOUNCEONLYIFYOUMUST, "BOUNCEONLYIFYOUMUST"},
    {DELETE_RECIPIENT, "'DELETED RECIPIENT'"},
    {DELETE, "DELETE"},
}};

// Atomic because SetAttachRewrite may swap it while workers call it. It is never null: a null
// argument there puts DoAttach back.
std::atomic<AttachRewrite> g_attachRewrite{&DoAttach};

// The smaller of the two sizes, so that one index is valid in both vectors: 12 tests with 10
// recipient actions give 10.
int TestCount(const TestTable& table) {
    return static_cast<int>(std::min(table.tests.size(), table.recipientActions.size()));
}

bool IsCatchAll(const TestDefinition& t) { return EqualsNoCase(t.type, "catchallmails"); }

// Codes that the final actions carry out on the whole message: a recipient
// whose tests carry one of them gets no "Message OK" line.
bool IsMessageAction(const SpamTestSettings& spam, int code) {
    switch (code) {
        case DIGEST:
        case ALERT:
        case CONFIRM:
        case HOLD:
        case BOUNCEONLYIFYOUMUST:
        case DELETE_RECIPIENT:
        case DELETE:
            return true;
        case COPYFILE:
            // With this setting on, CopyFile does nothing during the recipient's walk, and the
            // copy counts as an action on the whole message instead.
            return spam.COPYFILEACTIONWITHHEADERS != 0;
        default:
            return false;
    }
}

// Numbers missing from the argument keep the defaults of BeepArguments. The duration is capped at
// kMaxBeepMs, so that a large configured number cannot hold up the worker for long.
void Beep(const std::string& argument) {
    BeepArguments beep = ParseBeepArgument(argument);
    platform::Beep(beep.frequency, std::min(beep.duration, kMaxBeepMs));
    LogMessage(kSpamLine, LOG_DEBUG, "Beeped!");
}

// One bad address in the list means no copy at all, since ExpandAddressArgument then returns
// nothing.
void CopyTo(MessageContext& c, const std::string& currentUser, const std::string& argument) {
    LogMessage(kSpamLine, LOG_DEBUG, "%s", argument.c_str());
    std::optional<std::string> copies = ExpandAddressArgument(c, argument, "DoAction-COPYTO", "COPYTO");
    if (!copies) return;
    LogMessage(kSpamLine, LOG_DEBUG, "Copying spam to %s.", copies->c_str());
    // A copy of the name goes to AlterRecip, so the current recipient stays the same for the
    // actions that follow. Mailbox and RouteTo hand over the real one.
    std::string user = currentUser;
    AlterRecip(c, kAlterCopyTo, user, *copies);
}

// Adds one expanded line to the header block, unless it is empty, already there or too long.
void Warn(MessageContext& c, ActionState& a, int index, const TestDefinition& test, const std::string& argument) {
    auto& block = a.headerBlock;
    std::string text = argument;
    // Only part of the label that ExpandVariables gets; the argument itself is not read through
    // this offset.
    const unsigned offset = static_cast<unsigned>(index) * static_cast<unsigned>(kActionArgumentMax + 1);
    ExpandVariables(c, text, Format("DoAction-WARN*%d*%x*%.50s*%.50s*%.300s", index, offset, argument.c_str(),
                                 test.name.c_str(), text.c_str()));
    // An empty line would end the message's headers.
    if (text.empty()) return;
    // A substring search without regard to case: "X-Test: Yes" is not added when the block already
    // holds "x-test: yes, high". This keeps a second recipient with the same WARN from doubling
    // the line.
    if (FindNoCase(block, text) != std::string::npos) return;
    // The CR LF is not counted: with 4000 bytes in the block a text of 95 is added (4095) and one
    // of 96 is not. A line left out is still logged below.
    if (block.size() + text.size() < kHeaderBlockLimit) {
        block += text;
        block += "\r\n";
    }
    LogMessage(kSpamLine, LOG_DEBUG, "%s", text.c_str());
}

// Replaces the footer, so the last FOOTER action wins. The cut comes after the expansion, since
// variables can make the text longer.
void Footer(MessageContext& c, ActionState& a, const std::string& argument) {
    auto& footer = a.footer;
    LogMessage(kSpamLine, LOG_DEBUG, "Marking to add footer [%-10.10s]", argument.c_str());
    footer = argument + "\r\n";
    ExpandVariables(c, footer, "DoAction-Footer");
    footer = Cut(std::move(footer), kFooterMax);
}

// Unlike the footer, the text is appended to what earlier calls left. The caller owns headerDone:
// while it is set, further HEADER actions are ignored, and a text refused for its length sets it
// too.
void BodyTop(MessageContext& c, ActionState& a, const std::string& argument, int& headerDone) {
    if (headerDone) return;
    auto& top = a.bodyTop;
    // Tested before the expansion and without the CR LF: 3000 bytes kept plus 999 new ones pass,
    // plus 1000 do not. The expanded result is then held to kBodyTopMax.
    if (argument.size() + top.size() < kBodyTopLimit) {
        top += argument;
        top += "\r\n";
        ExpandVariables(c, top, "DoAction-HEADER");
        top = Cut(std::move(top), kBodyTopMax);
    } else {
        LogMessage(kSpamLine, LOG_HIGH, "WARNING: Very long header: ahlen=%d adlen=%d ah=%.100s ad=%.100s",
                   static_cast<int>(top.size()), static_cast<int>(argument.size()), top.c_str(), argument.c_str());
    }
    headerDone = 1;
}

// Replaces the text of an earlier SUBJECT action; the last one triggered wins.
void Subject(MessageContext& c, ActionState& a, const std::string& argument) {
    auto& subject = a.subject;
    subject = argument;
    ExpandVariables(c, subject, "DoAction-SUBJECT");
    subject = Cut(std::move(subject), kSubjectActionMax);
}

// Copies the data file before the envelope, and only while COPYFILEACTIONWITHHEADERS is off.
void CopyFile(const MessageContext& c, const TestDefinition& test, const std::string& argument) {
    if (c.spam.COPYFILEACTIONWITHHEADERS) return;
    CopyMessagePair(c.paths, test, argument, false);
}

void Attach(MessageContext& c) {
    auto& a = c.action;
    if (a.attachDone) {
        LogMessage(kSpamLine, LOG_DEBUG, "Skipping ATTACH action, since already done.");
        return;
    }
    g_attachRewrite.load()(c);
    // The flag lives in the message's ActionState, so later tests and recipients do not rewrite
    // the data file again. It is set after the call: a rewrite that throws does not count as done.
    a.attachDone = 1;
}

void Mailbox(MessageCore& c, std::string& user, const std::string& argument) {
    // Only the part before the first blank names the mailbox: "Junk mail" gives "Junk". Without a
    // blank the whole argument is taken.
    const std::string box = argument.substr(0, argument.find(' '));
    LogMessage(kSpamLine, LOG_DEBUG, "Moving spam to %s's mailbox %s.", user.c_str(), box.c_str());
    AlterRecip(c, kAlterMailbox, user, box);
}

// An argument that does not expand to valid addresses leaves the recipient as it is.
void RouteTo(MessageContext& c, std::string& user, const std::string& argument) {
    std::optional<std::string> target = ExpandAddressArgument(c, argument, "DoAction-ROUTETO", "ROUTETO");
    if (!target) return;
    LogMessage(kSpamLine, LOG_DEBUG, "Re-routing spam from %s to %s.", user.c_str(), target->c_str());
    AlterRecip(c, kAlterRouteTo, user, *target);
}

// Chooses where the pair would be held; nothing is moved here. An absolute argument replaces the
// hold folder, a relative one names a folder below it.
void Hold(ActionState& a, const MessagePaths& p, const std::string& argument) {
    LogMessage(kSpamLine, LOG_DEBUG, "actionsdata[ i ] = [%s]", argument.c_str());
    // Has to come first: the relative case below joins onto holdFolder, which may still be empty.
    PresetHoldTargets(a, p);
    std::string folder = platform::ToNativePath(argument);
    if (platform::IsAbsolutePath(folder)) {
        while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
        // Trailing slashes are gone by now, though a lone "/" stays: "/q/spam/" gives the folder
        // /q/spam and the data target /q/spam/<data file name>.
        a.holdFolder = folder;
        a.holdData = platform::JoinPath(a.holdFolder, p.dataFileName);
        a.holdEnvelope = platform::JoinPath(a.holdFolder, p.envelopeFileName);
    } else {
        // holdFolder itself stays unchanged: with /spool/hold and the argument "low", the data
        // target is /spool/hold/low/<data file name>, while the log line below shows /spool/hold.
        a.holdData = platform::JoinPath(a.holdFolder, folder, p.dataFileName);
        a.holdEnvelope = platform::JoinPath(a.holdFolder, folder, p.envelopeFileName);
    }
    LogMessage(kSpamLine, LOG_DEBUG, "ACTION_HOLD - holddir [%s]", a.holdFolder.c_str());
    LogMessage(kSpamLine, LOG_DEBUG, "ACTION_HOLD - datafile [%s]", p.dataPath.c_str());
    LogMessage(kSpamLine, LOG_DEBUG, "ACTION_HOLD - recipfile [%s]", p.envelopePath.c_str());
    LogMessage(kSpamLine, LOG_DEBUG, "ACTION_HOLD - datahold [%s]", a.holdData.c_str());
    LogMessage(kSpamLine, LOG_DEBUG, "ACTION_HOLD - reciphold [%s]", a.holdEnvelope.c_str());
}

void DeleteRecipient(MessageCore& c, ActionState& a, std::string& currentUser, const std::string& argument) {
    a.deletedRecipients++;
    AlterRecip(c, kAlterDeleteRecipient, currentUser, argument);
}

// Carries out one action; index must be below TestCount. goOn may be null.
void Perform(MessageContext& c, int index, int code, const std::string& argument, int& headerDone, int* goOn) {
    const TestDefinition& test = c.testRun.table.tests[static_cast<std::size_t>(index)];
    // Every text expanded for this action shows this test's name and result.
    c.worker.currentTest = index;
    switch (code) {
        case BEEP:
            Beep(argument);
            break;
        case COPYTO:
            CopyTo(c, c.templates.currentUser, argument);
            break;
        case WARN:
            Warn(c, c.action, index, test, argument);
            break;
        case FOOTER:
            Footer(c, c.action, argument);
            break;
        case HEADER:
            BodyTop(c, c.action, argument, headerDone);
            break;
        case SUBJECT:
            Subject(c, c.action, argument);
            break;
        case COPYFILE:
            CopyFile(c, test, argument);
            break;
        case ATTACH:
            Attach(c);
            break;
        case MAILBOX:
            Mailbox(c, c.templates.currentUser, argument);
            break;
        case ROUTETO:
            RouteTo(c, c.templates.currentUser, argument);
            break;
        case HOLD:
            Hold(c.action, c.paths, argument);
            break;
        case DELETE_RECIPIENT:
            DeleteRecipient(c, c.action, c.templates.currentUser, argument);
            break;
        case DELETE:
            LogMessage(kSpamLine, LOG_DEBUG, "Deleting email, processing stopped because this email will be deleted");
            // This only tells the caller to stop. DoAction ends its own walk over the tests by
            // itself when it sees DELETE.
            if (goOn) *goOn = 0;
            break;
        // Codes such as ALERT, CONFIRM, DIGEST and BOUNCEONLYIFYOUMUST need nothing at this point:
        // DoAction has already recorded them in the sets and in finalAction. POPUP gets its line
        // from LogPopupLines.
        default:
            break;
    }
}

}  // namespace

// The range check protects the table index; -1, for example, gives the placeholder text.
std::string GetActionName(int code) {
    if (code < 0 || code >= kActionCodeCount) return "NO ACTION DEFINE";
    return std::string(kActionNames[static_cast<std::size_t>(code)]);
}

// A code out of range is ignored, since shifting by it could be undefined. Code 3 sets the bit
// with value 8.
void SetActionBit(ActionSet& set, int code) {
    if (code < 0 || code >= kActionCodeCount) return;
    set |= ActionSet{1} << code;
}

// The words follow the order of kSummaryWords, not the order in which the tests fired. "Last
// action" is therefore the last one in that table: a set of HOLD and WARN lists WARN, then HOLD,
// and names HOLD as last.
std::string ActionSummaryText(std::string_view prefix, ActionSet set) {
    std::string text(prefix);
    int last = -1;
    for (const auto& [code, word] : kSummaryWords) {
        if (!(set & (ActionSet{1} << code))) continue;
        text += word;
        text += ' ';
        last = code;
    }
    if (last < 0) return text + "NO ACTIONS WERE TAKEN ";
    return text + " [LAST ACTION=" + GetActionName(last) + "]";
}

void LogActionSummary(std::string_view prefix, ActionSet set) {
    LogMessage(kSpamLine, LOG_LOW, "%s", ActionSummaryText(prefix, set).c_str());
}

void SetAttachRewrite(AttachRewrite rewrite) { g_attachRewrite = rewrite ? rewrite : &DoAttach; }

// Reads up to two numbers parted by blanks or commas: "800, 200" gives frequency 800 and duration
// 200. Reading stops at any other character, so "800x200" sets the frequency only.
BeepArguments ParseBeepArgument(std::string_view argument) {
    BeepArguments beep;
    auto readNumber = [&](int& out) {
        while (!argument.empty() && (argument.front() == ' ' || argument.front() == ',')) argument.remove_prefix(1);
        std::size_t end = 0;
        while (end < argument.size() && std::isdigit(static_cast<unsigned char>(argument[end]))) ++end;
        if (end == 0) return false;
        out = ReadDigitsInt(argument.substr(0, end));
        argument.remove_prefix(end);
        return true;
    };
    // The duration is read only after a frequency was found; an empty argument changes neither
    // default.
    if (readNumber(beep.frequency)) readNumber(beep.duration);
    return beep;
}

// Returns the expanded addresses joined by commas, or nothing as soon as one fails the test.
std::optional<std::string> ExpandAddressArgument(MessageContext& c, std::string_view argument, std::string_view label,
                                                 std::string_view action) {
    // Each address the admin wrote is expanded on its own, so inserted text
    // can neither add an address nor start a new line.
    std::string joined;
    for (std::string_view piece : SplitAt(argument, ',')) {
        std::string address(piece);
        ExpandVariables(c, address, label);
        // Tested after the expansion, because a variable can bring in a comma, a blank or a line
        // break. One failure drops the whole list: with three pieces and a bad third, the first
        // two are not used either.
        if (!IsEnvelopeAddress(address)) {
            LogMessage(kSpamLine, LOG_WARNING, "%.*s skipped: [%s] is not one address", static_cast<int>(action.size()),
                       action.data(), address.c_str());
            return std::nullopt;
        }
        if (!joined.empty()) joined += ',';
        joined += address;
    }
    return joined;
}

// Fills only what is still empty, so it can be called repeatedly and never undoes the targets an
// earlier HOLD action chose.
void PresetHoldTargets(ActionState& a, const MessagePaths& p) {
    if (a.holdFolder.empty()) a.holdFolder = p.holdBase;
    if (a.holdData.empty()) a.holdData = p.spamHoldData;
    if (a.holdEnvelope.empty()) a.holdEnvelope = p.spamHoldEnvelope;
}

// Runs the actions for the current recipient in table order and returns 1. messageSet and
// finalAction gather over the calls for one message, while recipientSet and highest start anew
// with each call.
int DoAction(MessageContext& c, const std::string& label, int& headerDone, ActionSet& messageSet, int* goOn) {
    auto& run = c.testRun;
    auto& table = run.table;
    auto& finalAction = c.worker.finalAction;
    const int count = TestCount(table);

    std::string weights = Format("Tests failed [weight=%d]: ", run.totalWeight);
    for (int i = 0; i < count; ++i) {
        const TestDefinition& t = table.tests[static_cast<std::size_t>(i)];
        if (!t.triggered) continue;
        std::string entry = Format("%s=%s[%d] ", t.name.c_str(),
                                   GetActionName(table.recipientActions[static_cast<std::size_t>(i)].code).c_str(),
                                   t.weight);
        // An entry that does not fit is left out whole, and a shorter one after it may still get
        // in.
        if (weights.size() + entry.size() <= kWeightLineMax) weights += entry;
    }
    LogMessage(kSpamLine, LOG_LOW, "%s", weights.c_str());

    ActionSet recipientSet = 0;
    int highest = 0;
    bool catchAllFired = false;
    bool messageAction = false;
    for (int i = 0; i < count; ++i) {
        const TestDefinition& t = table.tests[static_cast<std::size_t>(i)];
        if (!t.triggered) continue;
        // A copy: expanding the argument must not change the recipient's slot.
        const TestAction action = table.recipientActions[static_cast<std::size_t>(i)];
        // A code out of range is handled as IGNORE from here on, which keeps the bits and names
        // below valid. The weight line above shows it with GetActionName's placeholder instead.
        const int code = action.code >= 0 && action.code < kActionCodeCount ? action.code : IGNORE;
        if (IsCatchAll(t)) catchAllFired = true;
        SetActionBit(recipientSet, code);
        SetActionBit(messageSet, code);
        if (code > highest) {
            highest = code;
            // highest belongs to this recipient, finalAction to the message: after an earlier
            // recipient raised finalAction to 12, a code of 10 sets highest but leaves finalAction
            // at 12. Only a strictly higher code takes over, so on equal codes the first test
            // keeps its template.
            if (code > finalAction) {
                finalAction = code;
                c.action.finalActionTest = i;  // its template serves an ALERT or BOUNCE
            }
        }
        if (code > 0 || t.weight != 0)
            LogMessage(kSpamLine, LOG_HIGH, "Msg failed %s (%s). Action=%s.", t.name.c_str(), t.resultText.c_str(),
                       GetActionName(code).c_str());
        if (IsMessageAction(c.spam, code)) messageAction = true;
        Perform(c, i, code, action.argument, headerDone, goOn);
        // Tests after this one are neither performed nor logged as failed, though the weight line,
        // built before the walk, lists them. A catch-all test further down does not set
        // catchAllFired either.
        if (code == DELETE) break;
    }

    auto& a = c.action;
    if (!messageAction)
        LogMessage(kOkLine, LOG_LOW, "%s%d Message OK", a.recipientLocal ? "L" : "R", a.recipientsHandled);

    // Only the final action is corrected here. What Perform already did in the walk, such as a
    // WARN line or a COPYTO address, stays.
    if (run.whitelisted) {
        // Whitelisting replaces only what the spam tests asked for, never a
        // stronger action the virus section chose.
        if (catchAllFired) {
            for (int i = 0; i < count; ++i) {
                if (!IsCatchAll(table.tests[static_cast<std::size_t>(i)])) continue;
                highest = table.recipientActions[static_cast<std::size_t>(i)].code;
                // Suppose the catch-all action has code 8. With 5 before the spam section the
                // result is 8 and this test supplies the template; with 17 before it, 17 stays and
                // no test is named.
                finalAction = std::max(a.finalActionBeforeSpam, highest);
                a.finalActionTest = finalAction == highest ? i : -1;
            }
        } else {
            LogMessage(kSpamLine, LOG_DEBUG, "EMail was whitelisted - final actions set to 0");
            // Goes back to the code from before the spam section, which also drops what earlier
            // recipients of this message had raised it to.
            finalAction = a.finalActionBeforeSpam;
            a.finalActionTest = -1;
        }
    }

    // Without an action or whitelisting these details are written only when the spam log level is
    // at least LOG_MID.
    if (highest > 0 || run.whitelisted || c.log.spamLevel >= LOG_MID) {
        LogMessage(kSpamLine, LOG_MID, "Subject: %s", run.rawSubject.c_str());
        LogMessage(kSpamLine, LOG_MID, "From: %s To: %s IP: %s ID: %s", c.env.mailFrom.c_str(),
                   a.processedRecipients.c_str(), c.env.remoteip.c_str(), c.env.receivedId.c_str());
    }

    if (run.whitelisted)
        LogMessage(kSpamLine, LOG_LOW, "Action(s) taken for [%s] = WHITELISTED [LAST ACTION=WHITELISTED]",
                   label.c_str());
    else
        LogActionSummary(Format("Action(s) taken for [%s] = ", label.c_str()), recipientSet);
    return 1;
}

// Reads the action slots as they stand at the time of the call and names only the first recipient;
// without recipients the address is empty.
void LogPopupLines(const MessageContext& c) {
    const auto& table = c.testRun.table;
    const std::string first = c.env.recipients.empty() ? std::string() : c.env.recipients.front().address;
    for (int i = 0; i < TestCount(table); ++i) {
        const TestDefinition& t = table.tests[static_cast<std::size_t>(i)];
        if (!t.triggered || table.recipientActions[static_cast<std::size_t>(i)].code != POPUP) continue;
        LogMessage(kSpamLine, LOG_DEBUG, "An E-mail from %s to %s triggered the %s test in Mailvet.\r\nSubject: %s",
                   c.env.mailFrom.c_str(), first.c_str(), t.name.c_str(), c.env.subject.c_str());
    }
}

// Returns false only when the argument names no folder. True means both copies were tried, not
// that they succeeded: failures are logged.
bool CopyMessagePair(const MessagePaths& p, const TestDefinition& test, const std::string& argument,
                     bool envelopeFirst) {
    std::string folder = argument;
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/')) folder.pop_back();
    // An empty folder would name the root of the file system.
    if (folder.empty()) {
        LogMessage(kSpamLine, LOG_WARNING, "COPYFILE of test %s names no folder; nothing copied", test.name.c_str());
        return false;
    }
    std::pair<std::string, std::string> files[] = {{p.dataPath, p.dataFileName}, {p.envelopePath, p.envelopeFileName}};
    // The order decides which file appears first in the target folder, which matters to a reader
    // that starts on one of the two.
    if (envelopeFirst) std::swap(files[0], files[1]);
    for (const auto& [source, name] : files) {
        // The argument is put before the name exactly as written, without a separator: "copies/"
        // gives copies/X.eml under the install folder, "copies/a_" gives copies/a_X.eml. The
        // stripped folder above serves only for the empty test.
        const std::string target = ConfiguredPath(argument + name);
        int error = 0;
        // A file already at the target is left alone. After an error the loop still goes on to the
        // other file of the pair.
        if (platform::CopyFileNoReplace(source, target, &error))
            LogMessage(kSpamLine, LOG_DEBUG, "Copy [%s] to [%s]", source.c_str(), target.c_str());
        else
            LogMessage(kSpamLine, LOG_HIGH, "Error while attempting to copy [%s] to [%s] Error String: [%s]",
                       source.c_str(), target.c_str(), SystemErrorText(error).c_str());
    }
    return true;
}
