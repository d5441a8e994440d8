/*
 * Replaces %NAME% variables in texts with values of the message being processed, and builds
 * notification mails from the .eml templates in the product folder. ExpandVariables scans a text,
 * finds each variable in one table, calls its value function and adapts the value to the place it
 * goes to. SendVirusNotifications picks the templates and passes them one by one to
 * SendTemplateMail, which expands every line it uses, obeys the conditions in the head, writes the
 * body to a temporary file and injects it. The MessageContext is the state shared by all of this,
 * and some value functions also store into it, so expanding a text can change the context.
 */
#include "pipeline/templates.h"

#include <algorithm>
#include <optional>

#include "base/format.h"
#include "base/time_names.h"
#include "pipeline/message_context.h"
#include "message/inject.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "pipeline/header_fields.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "spamtests/hops.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;
constexpr LogKind kVirusLine = kLogVirus | kSortLine;

// A recipient list stops growing before it reaches this length.
constexpr std::size_t kRecipientListLimit = 1000;
constexpr const char* kRandomString = "SomeRandomStuffGoesHere";
// A virus name equal to this makes %HEADERS% give a fixed notice instead of the message's header
// block.
constexpr const char* kOutlookCrVulnerability = "[Outlook 'CR' Vulnerability]";
// Free temporary names tried for one notification before giving up.
constexpr int kTempNameTries = 100;

bool Contains(std::string_view text, std::string_view pattern) {
    return FindNoCase(text, pattern) != std::string_view::npos;
}

std::string BanText(const MessageContext& c) { return c.virus.scan.BanText; }
std::string BouncedExt(const MessageContext& c) { return c.virus.scan.BouncedExt; }

// The stored count is held between 0 and the real table size, so loops and index checks built on
// it stay inside the vector even when count is negative or too large.
int TestCount(const MessageContext& c) {
    const auto& table = c.testRun.table;
    return std::max(0, std::min(table.count, static_cast<int>(table.tests.size())));
}

// Gives null when no valid test is current. %WARNING%, %TESTDOMAIN% and %TESTNAME% then expand to
// nothing, so a new caller must check the pointer as they do.
const TestDefinition* CurrentTest(const MessageContext& c) {
    int index = c.worker.currentTest;
    if (index < 0 || index >= TestCount(c)) return nullptr;
    return &c.testRun.table.tests[static_cast<std::size_t>(index)];
}

// kAll lists the envelope addresses, kLocal only those of recipients flagged local, and kReal puts
// the local-delivery address in place of the envelope address where there is one.
enum class RecipientSet { kAll, kLocal, kReal };

std::string RecipientList(const MessageContext& c, RecipientSet set) {
    const auto& env = c.env;
    // The smaller of the two counts is used, so a recipCount larger than the vector cannot lead
    // past its end.
    const int count = std::min(env.recipCount, static_cast<int>(env.recipients.size()));
    std::string list;
    for (int i = 0; i < count; ++i) {
        const RecipientEntry& r = env.recipients[static_cast<std::size_t>(i)];
        // This name is matched against the whole envelope address and kept out of all three lists.
        // SendTemplateMail likewise refuses to write to it.
        if (EqualsNoCase(r.address, "copyall_account")) continue;
        if (set == RecipientSet::kLocal && !(r.flags & kRecipLocal)) continue;
        const std::string& address =
            (set == RecipientSet::kReal && !r.localAddress.empty()) ? r.localAddress : r.address;
        // An address that does not fit is passed over, but a later, shorter one may still get in.
        // With 990 characters in the list, one of 20 is left out (1010) and a following one of 5
        // is added (995). The ", " is not part of the check.
        if (list.size() + address.size() < kRecipientListLimit) {
            list += address;
            list += ", ";
        }
    }
    // Each entry was added with a trailing ", ", so the last two characters are the separator to
    // drop. An empty list is left alone, as resizing it by -2 would wrap around.
    if (list.size() >= 2) list.resize(list.size() - 2);
    return list;
}

std::string TestsFailed(const MessageContext& c, bool withWeights) {
    // Whitelisting takes precedence: the names of tests that fired are not listed at all.
    if (c.testRun.whitelisted) return "Whitelisted";
    std::string list;
    for (int i = 0; i < TestCount(c); ++i) {
        const TestDefinition& t = c.testRun.table.tests[static_cast<std::size_t>(i)];
        // The test name is searched for anywhere in the HIDETESTS text, ignoring case. Hidden
        // tests still count in Weight.
        if (!t.triggered || Contains(c.spam.HIDETESTS, t.name)) continue;
        list += t.name;
        list += withWeights ? Format(" [%d], ", t.weight) : std::string(", ");
    }
    if (list.size() >= 2 && list.compare(list.size() - 2, 2, ", ") == 0) list.resize(list.size() - 2);
    // "None" appears when no test fired and also when every test that fired is hidden.
    return list.empty() ? "None" : list;
}

int Weight(const MessageContext& c) {
    // Once the spam tests have run the stored total applies, which need not equal the sum of the
    // table entries below.
    if (c.templates.spamTestsRun) return c.testRun.totalWeight;
    // The sum is kept in 64 bits and clamped at the end, because adding ints could overflow, which
    // is undefined behaviour. Two fired tests of 2000000000 each give 2147483647.
    long long sum = 0;
    for (int i = 0; i < TestCount(c); ++i) {
        const TestDefinition& t = c.testRun.table.tests[static_cast<std::size_t>(i)];
        if (t.triggered) sum += t.weight;
    }
    return static_cast<int>(std::clamp<long long>(sum, INT32_MIN, INT32_MAX));
}

// Where the header block of the data file ends; without a blank line in the
// block the whole block is header.
std::size_t HeaderEnd(const EnvelopeInfo& env) {
    if (env.bodyStart == 0) return env.headerText.size();
    // The limit keeps the result within headerText. %BODY% passes it to substr as the start, which
    // throws when the start lies beyond the end. With bodyStart 0 the result is the full size, so
    // %BODY% is empty.
    return std::min(env.bodyStart, env.headerText.size());
}

// The address is taken from the headers only when it is first needed and stays in the envelope, so
// later expansions and the ONLYSENDIFIP condition see the same value.
std::string RemoteIp(MessageContext& c) {
    auto& env = c.env;
    if (env.remoteip.empty()) GetRemoteIpFromHeaders(env);
    return env.remoteip;
}

std::string RevDns(MessageContext& c) {
    auto& env = c.env;
    // The lookup is made only while both the name and the address are empty and no earlier lookup
    // has timed out. In every other case the stored name is returned as it is, even if empty.
    if (env.remotedns.empty() && env.remoteip.empty() && !c.hops.revdnsTimedOut) {
        GetRemoteIpFromHeaders(env);
        LookupReverseDns(c, c.spam, env.remoteip);
    }
    return env.remotedns;
}

using ValueFunction = std::string (*)(MessageContext&);

// The name includes both percent signs, which FindVariable relies on. The value function takes a
// context it may change, since several values are worked out on first use and then kept there.
struct Variable {
    const char* name;
    ValueFunction value;
};

// In the order in which they are tried.
const Variable kVariables[] = {
    {"%DATE%",
     [](MessageContext&) {
         auto t = platform::NowLocal();
         // The precision in these formats pads numbers with zeros, so day 5 is printed as "05",
         // and %-3.3s cuts the month name to three characters.
         return Format("%-2.2d %-3.3s %-4.4d", t.day, MonthName(t.month), t.year);
     }},
    {"%USDATE%",
     [](MessageContext&) {
         auto t = platform::NowLocal();
         return Format("%-2.2d/%-2.2d/%-4.4d", t.month, t.day, t.year);
     }},
    {"%EURDATE%",
     [](MessageContext&) {
         auto t = platform::NowLocal();
         return Format("%-2.2d/%-2.2d/%-4.4d", t.day, t.month, t.year);
     }},
    {"%ISODATE%",
     [](MessageContext&) {
         auto t = platform::NowLocal();
         return Format("%-4.4d-%-2.2d-%-2.2d", t.year, t.month, t.day);
     }},
    {"%TIME%",
     [](MessageContext&) {
         auto t = platform::NowLocal();
         return Format("%-2.2d:%-2.2d:%-2.2d", t.hour, t.minute, t.second);
     }},
    {"%LOCALHOST%", [](MessageContext& c) { return c.env.localHost; }},
    {"%REMOTEHOST%", [](MessageContext& c) { return c.env.remoteHost; }},
    {"%SENDERHOST%", [](MessageContext& c) { return c.env.senderHost; }},
    {"%RECIPHOST%", [](MessageContext& c) { return c.env.recipHost; }},
    {"%NRECIPS%", [](MessageContext& c) { return Format("%d", c.env.tokenCount); }},
    {"%MAILFROM%", [](MessageContext& c) { return c.env.mailFrom; }},
    {"%AUTH%", [](MessageContext& c) { return c.env.auth; }},
    {"%MSGID%", [](MessageContext& c) { return c.env.messageIdHeader; }},
    {"%SUBJECT%", [](MessageContext& c) { return c.env.subject; }},
    {"%ALLRECIPS%", [](MessageContext& c) { return RecipientList(c, RecipientSet::kAll); }},
    {"%LOCALRECIPS%", [](MessageContext& c) { return RecipientList(c, RecipientSet::kLocal); }},
    {"%REALRECIPS%", [](MessageContext& c) { return RecipientList(c, RecipientSet::kReal); }},
    {"%INOROUT%", [](MessageContext& c) { return std::string(c.env.flags & kEnvIncoming ? "incoming" : "outgoing"); }},
    {"%QUEUENAME%", [](MessageContext& c) { return c.paths.queueName; }},
    {"%VIRUSFILE%",
     [](MessageContext& c) {
         const std::string& file = c.virus.scan.infectedAttachment;
         return file.empty() ? std::string("Unknown File") : file;
     }},
    {"%VIRUSNAME%",
     [](MessageContext& c) {
         // An empty virus name is replaced by a readable text here. %NOUNKNOWNVIRUSNAME% gives the
         // same field without that replacement.
         const std::string& name = c.virus.scan.virusName;
         return name.empty() ? std::string("Unknown Virus") : name;
     }},
    {"%NOUNKNOWNVIRUSNAME%", [](MessageContext& c) { return c.virus.scan.virusName; }},
    {"%VERSION%", [](MessageContext&) { return std::string(kMailvetVersion); }},
    {"%WARNING%",
     [](MessageContext& c) {
         const TestDefinition* t = CurrentTest(c);
         return t ? t->resultText : std::string();
     }},
    {"%TESTDOMAIN%",
     [](MessageContext& c) {
         const TestDefinition* t = CurrentTest(c);
         return t ? t->argument : std::string();
     }},
    {"%TESTNAME%",
     [](MessageContext& c) {
         const TestDefinition* t = CurrentTest(c);
         return t ? t->name : std::string();
     }},
    {"%REVDNS%", RevDns},
    {"%REMOTEIP%", RemoteIp},
    {"%CONFIRMREQUEST%", [](MessageContext& c) { return c.confirm.request; }},
    {"%FULLMSG%", [](MessageContext& c) { return Cut(c.testRun.messageText, kMessageTextSize - 1); }},
    {"%BODY%", [](MessageContext& c) { return c.env.headerText.substr(HeaderEnd(c.env)); }},
    {"%HEADERS%",
     [](MessageContext& c) {
         if (EqualsNoCase(c.virus.scan.virusName, kOutlookCrVulnerability))
             return std::string("[Deleted due to dangerous content]\r\n");
         return c.env.headerText.substr(0, HeaderEnd(c.env));
     }},
    {"%WEIGHT%", [](MessageContext& c) { return Format("%d", Weight(c)); }},
    {"%BANEXT%", [](MessageContext& c) { return BanText(c); }},
    {"%BOUNCEDEXT%", [](MessageContext& c) { return BouncedExt(c); }},
    {"%HEADERCODE%", [](MessageContext& c) { return Format("%x", c.hops.HeaderCode); }},
    {"%TESTSFAILED%", [](MessageContext& c) { return TestsFailed(c, false); }},
    {"%TESTSFAILEDWITHWEIGHTS%", [](MessageContext& c) { return TestsFailed(c, true); }},
    {"%CR%", [](MessageContext&) { return std::string("\r\n"); }},
    {"%RANDOMSTRING%",
     [](MessageContext& c) {
         std::string& random = c.templates.randomString;
         if (random.empty()) random = kRandomString;
         return random;
     }},
    {"%RFCDATETIME%",
     [](MessageContext&) {
         // The text ends in a fixed "-0000", so the time has to be UTC. Local time here would
         // state a wrong moment.
         auto t = platform::NowUtc();
         return Format("%s, %d %s %d %-2.2d:%-2.2d:%-2.2d -0000", WeekdayName(t.weekday), t.day,
                       MonthName(t.month), t.year, t.hour, t.minute, t.second);
     }},
    {"%COUNTRYCHAIN%", [](MessageContext& c) { return c.testRun.countryChainText; }},
    {"%USER%",
     [](MessageContext& c) {
         const std::string& user = c.templates.currentUser;
         // Without an "@", find returns npos and substr keeps the whole text.
         return user.substr(0, user.find('@'));
     }},
    {"%IP4R%",
     [](MessageContext& c) {
         std::uint32_t ip = c.env.remoteIpNum;
         return Format("%u.%u.%u.%u", ip & 0xff, (ip >> 8) & 0xff, (ip >> 16) & 0xff, ip >> 24);
     }},
    {"%HELO%", [](MessageContext& c) { return c.env.helo; }},
    {"%RHSBL%",
     [](MessageContext& c) {
         const std::string& from = c.env.mailFrom;
         std::size_t at = from.find('@');
         return at == std::string::npos ? std::string() : from.substr(at + 1);
     }},
    {"%MAILFROMBL%",
     [](MessageContext& c) {
         std::string from = c.env.mailFrom;
         if (std::size_t at = from.find('@'); at != std::string::npos) from[at] = '.';
         return from;
     }},
};
// A variable added to or removed from the table must be matched by a change of this number, or the
// build stops.
static_assert(std::size(kVariables) == 47);

// The argument starts at a percent sign and may run on past the variable. Names have a percent
// sign at both ends and none inside, so a match always ends at the next percent sign of the text
// and no name can hide a longer one, such as %TESTSFAILED% and %TESTSFAILEDWITHWEIGHTS%.
const Variable* FindVariable(std::string_view fromPercent) {
    for (const Variable& v : kVariables)
        if (StartsWithNoCase(fromPercent, v.name)) return &v;
    return nullptr;
}

void EraseChars(std::string& text, std::string_view chars) {
    text.erase(
        std::remove_if(text.begin(), text.end(), [&](char ch) { return chars.find(ch) != std::string_view::npos; }),
        text.end());
}

void AppendValue(std::string& out, std::string value, ExpandTarget target, bool inQuotes, bool lineBreak) {
    using namespace std::string_view_literals;
    switch (target) {
        case ExpandTarget::kText:
            break;
        case ExpandTarget::kLine:
            // Line breaks inside a value, for example in a subject, would split one header line in
            // two, so they are removed. %CR% is exempt because the template asks for a break
            // there. The sv literal is needed to make the zero character part of the set.
            if (!lineBreak) EraseChars(value, "\r\n\0"sv);
            break;
        case ExpandTarget::kCommandLine:
            // The value must stay one argument. Its own quotes are removed first, then it is
            // quoted unless the text already opened a quote: a"b becomes "ab" outside quotes and
            // ab inside them.
            EraseChars(value, "\"\0"sv);
            if (!inQuotes) value = "\"" + value + "\"";
            break;
    }
    out += value;
}

// Blanks around the entries of a comma-separated address list go.
std::string TrimListEntries(std::string_view list) {
    std::string out;
    bool first = true;
    for (std::string_view entry : SplitAt(list, ',')) {
        while (!entry.empty() && (entry.front() == ' ' || entry.front() == '\t')) entry.remove_prefix(1);
        while (!entry.empty() && (entry.back() == ' ' || entry.back() == '\t')) entry.remove_suffix(1);
        if (!first) out += ',';
        first = false;
        out += entry;
    }
    return out;
}

// The text after a condition word and one separator character, or nothing
// when the line does not start with the word.
std::optional<std::string> ConditionArgument(const std::string& line, std::string_view word) {
    // Having a value at all means that the word is present, even if the argument is empty.
    // Conditions without an argument test just that.
    if (!StartsWithNoCase(line, word)) return std::nullopt;
    // Exactly one character after the word is skipped, whatever it is. For "SKIPIFEXT exe" the
    // word has 9 characters and the argument starts at 10, giving "exe".
    std::size_t at = word.size() + 1;
    return at < line.size() ? line.substr(at) : std::string();
}

bool AnyRecipientContains(const EnvelopeInfo& env, std::string_view pattern) {
    const int count = std::min(env.recipCount, static_cast<int>(env.recipients.size()));
    for (int i = 0; i < count; ++i) {
        const RecipientEntry& r = env.recipients[static_cast<std::size_t>(i)];
        // Either form of the address is enough, so a condition can name the envelope address or
        // the one used for local delivery.
        if (Contains(r.address, pattern) || Contains(r.localAddress, pattern)) return true;
    }
    return false;
}

// The virus-log line of the first condition of a head line that forbids the
// mail, or nothing when the line allows it.
std::optional<std::string> RefusingCondition(const MessageContext& c, const std::string& line, bool senderDirected) {
    const auto& env = c.env;
    const std::string& virusName = c.virus.scan.virusName;
    auto refuse = [](const char* word, const std::string& arg) {
        return Format("Not sending .eml file due to '%s %s'.", word, arg.c_str());
    };
    // A line holds at most one condition word at its start, and lines without one pass every
    // check. The ONLYSENDIF conditions refuse when the pattern is missing, most SKIPIF ones when
    // it is found.
    if (auto arg = ConditionArgument(line, "ONLYSENDIFSENDER"); arg && !Contains(env.mailFrom, *arg))
        return refuse("ONLYSENDIFSENDER", *arg);
    if (auto arg = ConditionArgument(line, "ONLYSENDIFIP"); arg && !Contains(env.remoteip, *arg))
        return refuse("ONLYSENDIFIP", *arg);
    if (ConditionArgument(line, "ONLYSENDIFLOCALSENDER") && !(env.flags & kEnvLocalSender))
        return std::string("Not sending .eml file due to 'ONLYSENDIFLOCALSENDER'.");
    if (ConditionArgument(line, "ONLYSENDIFREMOTESENDER") && (env.flags & kEnvLocalSender))
        return std::string("Not sending .eml file due to 'ONLYSENDIFREMOTESENDER'.");
    // Whether the recipient counts as local is read from the direction of the message, not from
    // the flags of the single recipients.
    if (ConditionArgument(line, "ONLYSENDIFLOCALRECIPIENT") && !(env.flags & kEnvIncoming))
        return std::string("Not sending .eml file due to 'ONLYSENDIFLOCALRECIP'.");
    if (ConditionArgument(line, "ONLYSENDIFREMOTERECIPIENT") && (env.flags & kEnvIncoming))
        return std::string("Not sending .eml file due to 'ONLYSENDIFREMOTERECIP'.");
    if (auto arg = ConditionArgument(line, "ONLYSENDIFRECIP"); arg && !AnyRecipientContains(env, *arg))
        return refuse("ONLYSENDIFRECIP", *arg);
    if (auto arg = ConditionArgument(line, "SKIPIFVIRUSNAMEHAS"); arg && Contains(virusName, *arg))
        return refuse("SKIPIFVIRUSNAMEHAS", *arg);
    if (auto arg = ConditionArgument(line, "ONLYSENDIFVIRUSNAMEHAS"); arg && !Contains(virusName, *arg))
        return refuse("ONLYSENDIFVIRUSNAMEHAS", *arg);
    // For templates directed at the sender this applies without any condition word, so their first
    // head line already stops the mail when the sender is presumed forged. Other templates have to
    // ask for it with SKIPIFFORGING.
    if ((senderDirected || ConditionArgument(line, "SKIPIFFORGING")) && c.virus.SenderPresumedForged != 0)
        return std::string("Not sending .eml file since AUTOFORGING detected a forging virus.");
    if (auto arg = ConditionArgument(line, "SKIPIFVIRUSNAMEDOESNOTHAVE"); arg && !Contains(virusName, *arg))
        return refuse("SKIPIFVIRUSNAMEDOESNOTHAVE", *arg);
    if (auto arg = ConditionArgument(line, "SKIPIFSENDER"); arg && Contains(env.mailFrom, *arg))
        return refuse("SKIPIFSENDER", *arg);
    if (auto arg = ConditionArgument(line, "SKIPIFRECIP"); arg && AnyRecipientContains(env, *arg))
        return refuse("SKIPIFRECIP", *arg);
    // Unlike the other patterns, this one has to match at the start of the ban text, not anywhere
    // in it.
    if (auto arg = ConditionArgument(line, "SKIPIFEXT"); arg && StartsWithNoCase(BanText(c), *arg))
        return refuse("SKIPIFEXT", *arg);
    return std::nullopt;
}

// "X<index><data file name>" in the data file's folder. An index whose body,
// envelope or spool names are taken (another notification of this message
// still waiting in the spool) moves on to the next one, so that no
// notification replaces or loses another.
std::string TemporaryBodyPath(const MessagePaths& p, int index) {
    const std::string folder = platform::DirName(p.dataPath);
    const std::string spool = MailServer().SpoolDirectory.Get();
    std::string path;
    for (int tries = 0; tries < kTempNameTries; ++tries, ++index) {
        const std::string name = Format("X%d%s", index, p.dataFileName.c_str());
        path = platform::JoinPath(folder, name);
        // The last four characters are cut off as a dot and a three-letter extension. Index 0 and
        // data file "D12.SMD" give the name "X0D12.SMD" and the stem "X0D12", so "X0D12.hdr" and
        // "X0D12.xxx" are checked as well.
        const std::string stem = name.size() > 4 ? name.substr(0, name.size() - 4) : name;
        bool taken = platform::Exists(path);
        for (const std::string& other :
             {platform::JoinPath(folder, stem + ".hdr"), platform::JoinPath(folder, stem + ".xxx"),
              spool.empty() ? std::string() : platform::JoinPath(spool, name),
              spool.empty() ? std::string() : platform::JoinPath(spool, stem + ".hdr")})
            taken = taken || (!other.empty() && platform::Exists(other));
        if (!taken) break;
    }
    return path;
}

}  // namespace

// Labels are compared exactly, including case, and one not listed here gets kText, which inserts
// values unchanged. A new label whose text ends up in a header line or on a command line therefore
// has to be added.
ExpandTarget ExpandTargetForLabel(std::string_view label) {
    if (label == "SW-External2" || label == "SW-Bitmask2") return ExpandTarget::kCommandLine;
    for (std::string_view line : {"DoAction-HEADER", "DoAction-SUBJECT", "DoAction-COPYTO", "DoAction-ROUTETO",
                                  "Final Action-1", "Final Action-2", "DoAttach", "Alter-Subject"})
        if (label == line) return ExpandTarget::kLine;
    // The WARN action adds its text to the header block.
    if (label.starts_with("DoAction-WARN")) return ExpandTarget::kLine;
    return ExpandTarget::kText;
}

std::string& ExpandVariables(MessageContext& c, std::string& text, std::string_view label) {
    return ExpandVariables(c, text, label, ExpandTargetForLabel(label));
}

// Here the caller sets the target and the label serves only for the log lines. The text is changed
// in place and also returned.
std::string& ExpandVariables(MessageContext& c, std::string& text, std::string_view label, ExpandTarget target) {
    if (text.empty()) return text;
    auto& table = c.testRun.table;
    if (table.count > kMaxSaneTestCount) {
        LogMessage(kSpamLine, LOG_ERROR, "ERROR: nTests corrupted (1b): %x, %s", table.count,
                   std::string(label).c_str());
        // With the count at 0 the variables about tests behave as if there were no tests, here and
        // in later expansions of the message.
        table.count = 0;
    }
    // The view points into text, so text must not change before the loop is done. Values go to out
    // and are not scanned again, so a percent sign inside a subject is never taken for a variable.
    const std::string_view source(text);
    std::string out;
    out.reserve(text.size());
    // On a command line: whether the text's own double quotes leave us inside a quoted argument.
    bool inQuotes = false;
    // Only quotes in the text itself are counted, since inserted values bring none or a closed
    // pair. In -s "%SUBJECT%" the part before the variable holds one quote, so the value goes in
    // without further quotes.
    auto copyLiteral = [&](std::string_view literal) {
        out += literal;
        if (target == ExpandTarget::kCommandLine)
            inQuotes ^= (std::count(literal.begin(), literal.end(), '"') % 2) != 0;
    };
    std::size_t pos = 0;
    while (pos < source.size()) {
        std::size_t percent = source.find('%', pos);
        if (percent == std::string_view::npos) {
            copyLiteral(source.substr(pos));
            break;
        }
        copyLiteral(source.substr(pos, percent - pos));
        std::size_t second = source.find('%', percent + 1);
        if (second == std::string_view::npos) {
            // A percent sign with no partner is dropped and the rest copied: "100% sure" becomes
            // "100 sure".
            copyLiteral(source.substr(percent + 1));
            break;
        }
        const std::string_view fromPercent = source.substr(percent);
        if (const Variable* v = FindVariable(fromPercent)) {
            AppendValue(out, v->value(c), target, inQuotes, std::string_view(v->name) == "%CR%");
        } else {
            // Percent signs are paired from left to right, and everything between an unknown pair
            // is replaced. "50% of %USER%" pairs the first two signs and gives "50[Unknown
            // Var]USER".
            out += "[Unknown Var]";
            LogMessage(kSpamLine, LOG_HIGH, "Unknown Var: %-.20s|%.30s [%s]",
                       std::string(fromPercent.substr(0, 20)).c_str(), std::string(source.substr(0, 30)).c_str(),
                       std::string(label).c_str());
        }
        pos = second + 1;
    }
    text = std::move(out);
    return text;
}

bool SendTemplateMail(MessageContext& c, const std::string& templatePath, int index, LogKind kind) {
    LogMessage(kind, LOG_DEBUG, "%s", templatePath.c_str());
    HandleLineReader reader;
    if (!reader.Open(templatePath)) {
        LogMessage(kind, LOG_WARNING, "Couldn't open E-mail file [%s].", templatePath.c_str());
        return false;
    }
    LogMessage(kind, LOG_DEBUG, "Starting E-mail file %s", templatePath.c_str());

    // These mails go back towards the sending side, which is why RefusingCondition holds them back
    // when the sender is presumed forged.
    const bool senderDirected = Contains(templatePath, "sender.eml") || Contains(templatePath, "otherpostmaster.eml");
    bool inHead = true;
    std::optional<std::string> subject, to, from;
    std::string body;
    while (auto read = reader.ReadHandleLine(kTemplateLineMax)) {
        std::string line = std::move(*read);
        line.resize(line.size() - 2);  // the reader ends every line with CR LF
        // Expansion comes before the checks, so conditions and addresses may contain variables and
        // are judged by their values. Head lines lose line breaks from values, while body lines
        // keep them.
        ExpandVariables(c, line, "AV E-mail", inHead ? ExpandTarget::kLine : ExpandTarget::kText);
        if (!inHead) {
            // Only whole lines are added. The first one that would bring the body to the limit
            // ends the reading, and the mail is still sent with what was collected.
            if (body.size() + line.size() + 2 >= kTemplateBodyLimit) break;
            body += line;
            body += "\r\n";
            continue;
        }
        if (auto refusal = RefusingCondition(c, line, senderDirected)) {
            LogVirusMessage(kVirusLine, LOG_DEBUG, "%s", refusal->c_str());
            return false;
        }
        if (line.starts_with("To: ")) {
            const std::string rest = line.substr(4);
            if (rest == "copyall_account" || rest.find("@copyall_account") != std::string::npos) {
                LogVirusMessage(kVirusLine, LOG_DEBUG, "Not sending .eml file to %s.", rest.c_str());
                return false;
            }
        }
        // The length is taken after expansion, so a head line that shrinks to fewer than three
        // characters ends the head just as a blank line does. Of repeated Subject, To or From
        // lines the last one counts, and other head lines are ignored.
        if (line.size() < 3) {
            inHead = false;
        } else if (StartsWithNoCase(line, "Subject: ")) {
            subject = Cut(line.substr(9), kTemplateSubjectMax);
        } else if (line.starts_with("To: ")) {
            to = Cut(line.substr(4), kTemplateToMax);
        } else if (line.starts_with("From: ")) {
            from = Cut(line.substr(6), kTemplateFromMax);
        }
    }
    reader.Reset();

    if (!to) {
        LogMessage(kind, LOG_ERROR, "ERROR: No recipients in %s (is there a To: line before the first blank line?)",
                   templatePath.c_str());
        return false;
    }
    // These marks in the expanded address show that there is no real recipient, so the mail is
    // dropped with a debug line and not reported as an error.
    if (to->find("@Unknown") != std::string::npos || to->find("<>") != std::string::npos ||
        to->find("[forged]") != std::string::npos) {
        LogMessage(kind, LOG_DEBUG, "Skipping E-mail to an unknown (<>) domain");
        return false;
    }
    if (from && from->find("@Unknown") != std::string::npos) {
        LogMessage(kind, LOG_DEBUG, "Skipping E-mail from an unknown (<>) domain");
        return false;
    }
    if (!from) {
        LogMessage(kind, LOG_ERROR, "ERROR: No from address");
        return false;
    }

    // Without a data path there is no folder for the body file. The empty name then leads to the
    // error return below.
    const std::string tempPath = c.paths.dataPath.empty() ? std::string() : TemporaryBodyPath(c.paths, index);
    if (tempPath.empty() || !platform::CreateExclusive(tempPath, body)) {
        LogMessage(kind, LOG_ERROR, "Couldn't open E-mail temp file %s", tempPath.c_str());
        return false;
    }
    const bool sent = InjectMessage(TrimListEntries(*to), TrimListEntries(*from), subject.value_or(""), tempPath, kind);
    // The body file may still be there after the injection, whether it worked or not. A failed
    // delete is only logged and does not change the result.
    if (platform::Exists(tempPath)) {
        int code = 0;
        if (!platform::DeleteFile(tempPath, &code))
            LogVirusMessage(kVirusLine, LOG_WARNING, "Couldn't delete E-mail temp file %s: %d. Error String: [%s]",
                            tempPath.c_str(), code, SystemErrorText(code).c_str());
    }
    return sent;
}

void SendVirusNotifications(MessageContext& c) {
    const std::string folder = ProductDirectory();
    const std::vector<std::string> names = platform::ListFiles(folder, "*.eml");
    if (names.empty()) {
        LogVirusMessage(kVirusLine, LOG_DEBUG, "No E-mails to send out from %s.",
                        platform::JoinPath(folder, "*.eml").c_str());
        return;
    }
    int handedOver = 0;
    for (const std::string& name : names) {
        bool other = false;
        // Templates with one of these words anywhere in the file name, in any case, are not virus
        // notifications and are passed over.
        for (const char* word : {"HijackNotify.eml", "confirm", "bounce", "alert", "BANnotify", "spamattach"})
            other = other || Contains(name, word);
        if (other) {
            LogVirusMessage(kVirusLine, LOG_DEBUG, "Skipping non-AV E-mail %s", name.c_str());
            continue;
        }
        const std::string path = platform::JoinPath(folder, name);
        // The index is where the search for a free temporary name starts, and it moves on for each
        // template tried, even one that is refused; skipped files use none. The result is ignored
        // so that one failed notification does not hold up the rest.
        SendTemplateMail(c, path, handedOver++, kVirusLine);
        LogVirusMessage(kVirusLine, LOG_DEBUG, "TempName = %s", path.c_str());
    }
}
