/*
 * Decides whether the connecting host may send mail for the sender's domain, by fetching that
 * domain's policy from DNS TXT records and testing its terms in order against the client's IPv4
 * address. CheckSpf drives it: its first call parses the address and completes the sender,
 * GetSpfRecord fetches the policy, and the terms are then expanded, classified and matched until
 * one settles the result. Include and redirect call CheckSpf again on the same SpfContext, which
 * carries the domains, counters, log and reason between the levels, so a new check needs a context
 * whose counters start at zero. The matching helpers keep "no match" apart from "not answered",
 * because a mechanism whose question gets no reply ends that evaluation as UNKNOWN.
 */
#include "spamtests/spf.h"

#include <algorithm>
#include <cstdarg>
#include <memory>
#include <vector>

#include "base/format.h"
#include "dns/dns_client.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/net.h"

namespace {

// Indexed directly by the result value in SpfResultName, so the order must follow the kSpf result
// constants from kSpfZero to kSpfError.
constexpr const char* kResultNames[] = {"ZERO", "UNKNOWN", "PASS", "FAIL", "ERROR"};
// DNS type numbers as compared with DnsRecord::type. A question names its type as text ("MX")
// while its answers are checked by number, so both must be changed together at a call.
constexpr int kTypeA = 1, kTypeCname = 5, kTypeSoa = 6, kTypePtr = 12, kTypeMx = 15, kTypeTxt = 16;
// Poll steps of a wait grow from 1 ms to this, so a nearby server's answer is
// taken at once while a slow one costs no busy loop.

void Log(SpfContext& context, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Log(SpfContext& context, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    // A line that does not fit the log is dropped there, so logging cannot fail an evaluation.
    AppendSpfLog(context, text);
}

// DNS names may arrive fully qualified as "mail.example.com."; without the dot they compare equal
// to names written in policies and can be asked for again.
std::string WithoutFinalDot(std::string name) {
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

// Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Mask(24) is
// 0xFFFFFF00, and Mask(0) is 0, which makes any two addresses equal.
std::uint32_t Mask(int prefix) { return prefix <= 0 ? 0u : ~std::uint32_t{0} << (32 - prefix); }

// One question, waited for up to waitMs. The client is answered afterwards
// unless the query timed out or could not be sent.
std::unique_ptr<DnsClient> Ask(const std::string& server, const std::string& name, const char* type, int waitMs) {
    auto client = std::make_unique<DnsClient>();
    // Asks the server to resolve the name itself, since this code talks to the one configured
    // server and does not walk the DNS tree.
    client->requestFlags = kDnsRecursionDesired;
    // The client is returned on failure too and is never null; callers test its answered flag and
    // can read errorText for the cause.
    if (client->StartQuery(server, name, type) != 1) return client;
    client->WaitForAnswerMs(waitMs);
    return client;
}

// The answer count and the number of records held can differ, so the smaller one bounds the loops
// over answers. A negative count becomes 0, which makes those loops do nothing.
int AnswerRecords(const DnsClient& client) { return std::max(0, std::min(client.answerCount, client.recordCount)); }

bool HasAnswerOfType(const DnsClient& client, int type) {
    for (int i = 0; i < AnswerRecords(client); ++i)
        if (client.records[static_cast<std::size_t>(i)].type == type) return true;
    return false;
}

// The target of the last CNAME among the answers, empty when there is none.
std::string LastCnameTarget(const DnsClient& client) {
    std::string target;
    // Later CNAMEs overwrite earlier ones: for answers a -> b and b -> c in that order the result
    // is c, so the next question skips b.
    for (int i = 0; i < AnswerRecords(client); ++i)
        if (client.records[static_cast<std::size_t>(i)].type == kTypeCname)
            target = WithoutFinalDot(client.records[static_cast<std::size_t>(i)].text2);
    return target;
}

// A question that got no reply in its wait, or could not be asked.
struct Unanswered {
    // Set only by NoteUnanswered. It tells the two meanings of a null client from
    // AskFollowingCnames apart: true for no reply, false for a chain that ended without the wanted
    // records.
    bool happened = false;
    std::string name;
    std::string type;
    // The client's error text, copied here because the client is gone by the time Unanswerable
    // reports it.
    std::string why;
};

// kUnanswered is kept separate from kNoMatch so that a silent server cannot let the evaluation run
// on to a later term such as "-all".
enum class Lookup { kNoMatch, kMatch, kUnanswered };

// Returns kUnanswered so that callers can record the failure and leave in one statement. A null
// pointer is accepted for callers that do not report the cause.
Lookup NoteUnanswered(Unanswered* unanswered, const std::string& name, const char* type, const DnsClient& client) {
    if (unanswered) *unanswered = {true, name, type, client.errorText};
    return Lookup::kUnanswered;
}

// Asks for `type` records of name, following CNAME answers that bring none,
// at most kSpfMaxCnameQueries questions. Null when the chain ends without
// such records or a question went unanswered (then *unanswered says which).
std::unique_ptr<DnsClient> AskFollowingCnames(const SpfContext& context, std::string name, const char* type,
                                              int wantedType, Unanswered* unanswered) {
    // The bound ends alias loops such as a -> b -> a, which would otherwise be asked about for
    // ever.
    for (int query = 0; query < kSpfMaxCnameQueries; ++query) {
        auto client = Ask(context.dnsServer, name, type, context.queryWaitMs);
        if (!client->answered) {
            NoteUnanswered(unanswered, name, type, *client);
            return nullptr;
        }
        // Tested before the alias, because a server often sends the CNAME and the wanted records
        // in one answer, and then no further question is needed.
        if (HasAnswerOfType(*client, wantedType)) return client;
        std::string target = LastCnameTarget(*client);
        if (target.empty()) return nullptr;
        name = std::move(target);
    }
    return nullptr;
}

bool AddressMatches(const DnsClient& client, std::uint32_t ip, std::uint32_t mask) {
    for (int i = 0; i < AnswerRecords(client); ++i) {
        const DnsRecord& r = client.records[static_cast<std::size_t>(i)];
        if (r.type == kTypeA && (r.numbers[0] & mask) == (ip & mask)) return true;
    }
    return false;
}

Lookup MatchA(const SpfContext& context, const std::string& domain, int prefix, Unanswered* unanswered) {
    auto client = AskFollowingCnames(context, domain, "A", kTypeA, unanswered);
    // The unanswered pointer is read here without a test, so unlike PtrLookup this function must
    // be given a real object; MatchMx has the same rule.
    if (!client) return unanswered->happened ? Lookup::kUnanswered : Lookup::kNoMatch;
    return AddressMatches(*client, context.ipNumber, Mask(prefix)) ? Lookup::kMatch : Lookup::kNoMatch;
}

Lookup MatchMx(const SpfContext& context, const std::string& domain, int prefix, Unanswered* unanswered) {
    auto mx = AskFollowingCnames(context, domain, "MX", kTypeMx, unanswered);
    if (!mx) return unanswered->happened ? Lookup::kUnanswered : Lookup::kNoMatch;
    for (int i = 0; i < AnswerRecords(*mx); ++i) {
        const DnsRecord& r = mx->records[static_cast<std::size_t>(i)];
        // The answer may also hold the CNAMEs that led to the MX records.
        if (r.type != kTypeMx) continue;
        std::string exchange = WithoutFinalDot(r.text);
        auto a = Ask(context.dnsServer, exchange, "A", context.queryWaitMs);
        // An exchange that does not answer ends the term at once, even if a later one might have
        // matched: the policy cannot be judged fully, and each further silent exchange would cost
        // another wait.
        if (!a->answered) return NoteUnanswered(unanswered, exchange, "A", *a);
        if (AddressMatches(*a, context.ipNumber, Mask(prefix))) return Lookup::kMatch;
    }
    return Lookup::kNoMatch;
}

// The name is the target or one of its subdomains: evilexample.com is no
// name of example.com.
bool IsNameOf(std::string_view name, std::string_view target) {
    if (!target.empty() && target.back() == '.') target.remove_suffix(1);
    // An empty target is a suffix of every name, so it has to be refused before the suffix test.
    if (target.empty()) return false;
    if (EqualsNoCase(name, target)) return true;
    // The character before the suffix must be a dot. For mail.example.com (16 characters) and
    // example.com (11) that is index 4, the dot; for evilexample.com it is index 3, an "l".
    return name.size() > target.size() && EndsWithNoCase(name, target) &&
           name[name.size() - target.size() - 1] == '.';
}

// Finds the names of the client address through PTR, confirms each by its A records and matches
// when a confirmed name lies in targetDomain. It reads context.ipNumber, so that must be filled
// first, and it may set validatedName and ptrResult as side effects. With a null unanswered
// pointer a missing reply is not recorded.
Lookup PtrLookup(SpfContext& context, std::string_view targetDomain, Unanswered* unanswered) {
    const std::uint32_t ip = context.ipNumber;
    std::string name = Format("%d.%d.%d.%d.in-addr.arpa", static_cast<int>(ip & 0xFF),
                              static_cast<int>((ip >> 8) & 0xFF), static_cast<int>((ip >> 16) & 0xFF),
                              static_cast<int>(ip >> 24));
    std::unique_ptr<DnsClient> ptr;
    // If every question brings only another alias, the loop ends with an answer that holds no PTR
    // record, and the scan below then finds nothing.
    for (int query = 0; query < kSpfMaxCnameQueries; ++query) {
        ptr = Ask(context.dnsServer, name, "PTR", context.queryWaitMs);
        if (!ptr->answered) return NoteUnanswered(unanswered, name, "PTR", *ptr);
        if (!ptr->success) return Lookup::kNoMatch;
        if (HasAnswerOfType(*ptr, kTypePtr)) break;
        std::string target = LastCnameTarget(*ptr);
        if (target.empty()) return Lookup::kNoMatch;
        name = std::move(target);
    }
    // Only a look-up for ptrTarget may fill validatedName, so a ptr term that names another domain
    // does not decide the value of the p macro.
    const bool keepName = targetDomain == context.ptrTarget;
    for (int i = 0; i < AnswerRecords(*ptr); ++i) {
        const DnsRecord& r = ptr->records[static_cast<std::size_t>(i)];
        if (r.type != kTypePtr) continue;
        std::string host = WithoutFinalDot(r.text);
        auto a = Ask(context.dnsServer, host, "A", context.queryWaitMs);
        // One name that does not answer ends the look-up: each would cost a
        // whole wait.
        if (!a->answered) return unanswered ? NoteUnanswered(unanswered, host, "A", *a) : Lookup::kNoMatch;
        for (int k = 0; k < AnswerRecords(*a); ++k) {
            const DnsRecord& address = a->records[static_cast<std::size_t>(k)];
            // The holder of an address can put any name into its PTR record, so a name counts only
            // if its own A records lead back to exactly this address.
            if (address.type != kTypeA || address.numbers[0] != ip) continue;
            std::string validated = WithoutFinalDot(address.owner);
            // The first confirmed name is kept whether or not it lies in the target domain; later
            // ones do not replace it.
            if (keepName && context.validatedName.empty()) {
                context.validatedName = validated;
                CutInPlace(context.validatedName, kSpfFieldMax);
            }
            if (IsNameOf(validated, targetDomain)) {
                context.ptrResult = 1;
                return Lookup::kMatch;
            }
        }
    }
    return Lookup::kNoMatch;
}

std::size_t AtSign(const std::string& mailFrom) { return mailFrom.rfind('@'); }

// Takes the letter in lower case; an unknown letter gives an empty value, not an error.
std::string MacroLetterValue(char letter, SpfContext& context) {
    const std::size_t at = AtSign(context.mailFrom);
    switch (letter) {
    case 'd':
        return context.currentDomain;
    case 's':
        return context.mailFrom;
    case 'l':
        return at == std::string::npos ? context.mailFrom : context.mailFrom.substr(0, at);
    case 'o':
        return at == std::string::npos ? std::string() : context.mailFrom.substr(at + 1);
    case 'i':
        return context.clientIp;
    case 'h':
        return context.HELO;
    case 'p':
        // Looked up on first use, as it costs several DNS questions. ptrTarget has to be the
        // target here, or PtrLookup would not store the name that the next line returns.
        if (context.validatedName.empty()) PtrLookup(context, context.ptrTarget, nullptr);
        return context.validatedName;
    case 'v':
        return "in-addr";
    case 't':
        return std::to_string(platform::UnixSeconds());
    default:
        return {};
    }
}

// Compares plain characters, so it does not depend on the locale and takes negative char values,
// which std::isdigit does not.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// One macro's body between the braces: letter, count, "r", delimiters.
std::string ExpandOneMacro(std::string_view body, SpfContext& context) {
    if (body.empty()) return {};
    const char letter = body[0];
    std::size_t pos = 1;
    std::size_t digitsEnd = pos;
    while (digitsEnd < body.size() && IsDigit(body[digitsEnd])) ++digitsEnd;
    const std::int64_t count = ReadDigits(body.substr(pos, digitsEnd - pos));
    pos = digitsEnd;
    bool reverse = false;
    if (pos < body.size() && (body[pos] == 'r' || body[pos] == 'R')) {
        reverse = true;
        ++pos;
    }
    // Each character of the delimiters separates on its own; without any, the value is split at
    // dots.
    std::string_view delimiters = pos < body.size() ? body.substr(pos) : std::string_view(".");

    const bool upper = letter >= 'A' && letter <= 'Z';
    std::string value = MacroLetterValue(static_cast<char>(upper ? letter - 'A' + 'a' : letter), context);
    CutInPlace(value, kSpfFieldMax);

    std::vector<std::string_view> parts;
    // The parts are views into value, so value must stay unchanged until they have been joined
    // into a separate string.
    std::string_view rest = value;
    for (;;) {
        std::size_t cut = rest.find_first_of(delimiters);
        parts.push_back(rest.substr(0, cut));
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    // A count of 0, or one as large as the number of parts, keeps all of them; this also keeps the
    // subtraction below from wrapping round.
    const bool keepFewer = count > 0 && static_cast<std::size_t>(count) < parts.size();
    if (reverse || keepFewer) {
        if (reverse) std::reverse(parts.begin(), parts.end());
        std::size_t first = keepFewer ? parts.size() - static_cast<std::size_t>(count) : 0;
        std::string joined;
        for (std::size_t i = first; i < parts.size(); ++i) {
            if (i > first) joined += '.';
            joined.append(parts[i]);
        }
        value = std::move(joined);
    }
    // An upper-case letter asks for the same value in URL-encoded form. Encoding comes after the
    // splitting, which has to see the original characters.
    if (upper) {
        std::string encoded;
        UrlEncode(value, encoded);
        value = std::move(encoded);
        Log(context, "URL encoded to %s.\r\n", value.c_str());
    }
    // Cut again because encoding can triple the length.
    CutInPlace(value, kSpfFieldMax);
    return value;
}

// The record from the text of a TXT record: its strings joined, as a policy
// split over several strings is meant. False when the client had to cut the
// text, so the record would be read incomplete.
bool RecordFromTxt(const std::string& text, std::string* record) {
    // A text at the client's limit counts as cut, and one without a closing quote has lost its
    // end. The lower bound of 2 keeps the length below from wrapping round when both quotes are
    // taken off.
    if (text.size() >= kDnsTextMax || text.size() < 2 || text.back() != '"') return false;
    std::string_view inner(text);
    inner = inner.substr(1, inner.size() - 2);
    record->clear();
    for (;;) {
        // The strings are parted by quote, blank, quote, three characters that are dropped without
        // a substitute: "v=spf1 a" " -all" becomes v=spf1 a -all, whose blank comes from inside
        // the second string.
        std::size_t next = inner.find("\" \"");
        record->append(inner.substr(0, next));
        if (next == std::string_view::npos) break;
        inner.remove_prefix(next + 3);
    }
    return true;
}

enum class TermKind {
    kA, kAll, kExists, kInclude, kBareInclude, kIp4, kIp6, kMx, kPtr, kRedirect, kExp, kModifier, kUnknown
};

// Expects the term without its qualifier. Mechanisms are tested before the "=" rule, so
// exists:a=b.example.com stays an exists term and is not passed over as a modifier.
TermKind KindOf(std::string_view term) {
    auto is = [&](std::string_view word) { return EqualsNoCase(term, word); };
    auto begins = [&](std::string_view prefix) { return StartsWithNoCase(term, prefix); };
    if (is("a") || begins("a:") || begins("a/")) return TermKind::kA;
    if (is("all")) return TermKind::kAll;
    if (begins("exists:")) return TermKind::kExists;
    if (begins("include:")) return TermKind::kInclude;
    if (is("include")) return TermKind::kBareInclude;
    if (begins("ip4:")) return TermKind::kIp4;
    if (begins("ip6:")) return TermKind::kIp6;
    if (is("mx") || begins("mx:") || begins("mx/")) return TermKind::kMx;
    if (is("ptr") || begins("ptr:")) return TermKind::kPtr;
    if (begins("redirect=")) return TermKind::kRedirect;
    if (begins("exp=")) return TermKind::kExp;
    // An unknown modifier, or a qualifier without a term, is passed over.
    if (term.empty() || term.find('=') != std::string_view::npos) return TermKind::kModifier;
    return TermKind::kUnknown;
}

// For the other kinds a "/" is left in the argument as part of the name.
bool TakesPrefix(TermKind kind) { return kind == TermKind::kA || kind == TermKind::kMx || kind == TermKind::kIp4; }

// These terms count towards kSpfMaxDnsTerms. The exp modifier also asks DNS but is not counted.
bool QueriesDns(TermKind kind) {
    switch (kind) {
    case TermKind::kA:
    case TermKind::kMx:
    case TermKind::kPtr:
    case TermKind::kExists:
    case TermKind::kInclude:
    case TermKind::kRedirect:
        return true;
    default:
        return false;
    }
}

// The IPv4 prefix length of a term's "/" part: "24", or "24//64" and "/64"
// with the IPv6 length that this IPv4-only check passes over. False for
// anything but a decimal number from 0 to 32 (an empty IPv4 part before an
// IPv6 length is 32).
bool ReadPrefix(std::string_view text, int* prefix) {
    std::string_view ip4 = text;
    std::size_t slash = text.find('/');
    if (slash != std::string_view::npos) {
        ip4 = text.substr(0, slash);
        std::string_view rest = text.substr(slash + 1);
        if (rest.empty() || rest[0] != '/') return false;
        std::string_view ip6 = rest.substr(1);
        // The length is limited before the number is read, so a long run of digits cannot reach
        // the range test as an overflowed value.
        if (ip6.empty() || ip6.size() > 3 || !std::all_of(ip6.begin(), ip6.end(), IsDigit) || ReadDigits(ip6) > 128)
            return false;
        if (ip4.empty()) {
            *prefix = 32;
            return true;
        }
    }
    if (ip4.empty() || ip4.size() > 2 || !std::all_of(ip4.begin(), ip4.end(), IsDigit)) return false;
    *prefix = static_cast<int>(ReadDigits(ip4));
    // A number such as 33 has been stored by now although it is refused, so the caller may use
    // prefix only when the result is true.
    return *prefix <= 32;
}

// The exp= modifier: the explanation from the TXT record of its domain.
void LookUpExplanation(SpfContext& context, std::string_view domainSpec) {
    std::string domain;
    if (!ExpandSpfMacro(domainSpec, domain, context)) {
        Log(context, "ERROR processing exp macro.\r\n");
        return;
    }
    Log(context, "\r\nLooking up TXT record for %s.\r\n", domain.c_str());
    Unanswered unanswered;
    // The note is needed only to satisfy the call; a missing reply is treated like a missing
    // record.
    auto client = AskFollowingCnames(context, domain, "TXT", kTypeTxt, &unanswered);
    if (!client || !client->success) {
        Log(context, "ERROR processing explanation TXT macro - does not exist.\r\n");
        return;
    }
    for (int i = 0; i < AnswerRecords(*client); ++i) {
        const DnsRecord& r = client->records[static_cast<std::size_t>(i)];
        if (r.type != kTypeTxt) continue;
        std::string text;
        if (!ExpandSpfMacro(r.text, text, context)) {
            Log(context, "ERROR processing explanation TXT macro.\r\n");
            break;
        }
        // Several TXT records are appended in the order received, and the total is cut each time
        // so that it stays within the field limit.
        context.explanation += text;
        CutInPlace(context.explanation, kSpfFieldMax);
    }
    if (!context.explanation.empty()) Log(context, "Got explanation: %s.\r\n", context.explanation.c_str());
}

// Returns the result as well as recording the reason, so that CheckSpf can leave at once. Within
// an include, the outer evaluation takes over this UNKNOWN as its own result.
int Unanswerable(SpfContext& context, const Unanswered& unanswered) {
    Log(context, "Error: The DNS query for %s (%s) was not answered: %s.  Returning UNKNOWN.\r\n",
        unanswered.name.c_str(), unanswered.type.c_str(), unanswered.why.c_str());
    context.reason = Format("The DNS query for %s (%s) was not answered (%s)", unanswered.name.c_str(),
                            unanswered.type.c_str(), unanswered.why.c_str());
    CutInPlace(context.reason, kSpfFieldMax);
    return kSpfUnknown;
}

// The first evaluation's set-up: the IP number, the completed MAIL FROM and
// the sender's domain. kSpfZero when the evaluation goes on.
int StartEvaluation(SpfContext& context) {
    context.reason.clear();
    if (!platform::ParseIpv4(context.clientIp, &context.ipNumber)) {
        Log(context, "Error: IP address is not valid.  Returning ERROR.\r\n");
        context.reason = Format("The connecting address %.100s is not an IPv4 address", context.clientIp.c_str());
        return kSpfError;
    }
    // No address found: checking 0.0.0.0 against a policy would fail every
    // sender whose address could not be read, an IPv6 client among them.
    if (context.ipNumber == 0) {
        Log(context, "Error: No IPv4 address for the connecting host (0.0.0.0).  Returning ERROR.\r\n");
        context.reason = "No IPv4 address was found for the connecting host";
        return kSpfError;
    }
    if (context.mailFrom.find('@') == std::string::npos) {
        if (!context.mailFrom.empty() && context.mailFrom != "<>") {
            if (context.mailFrom.find('.') != std::string::npos)
                context.mailFrom = "postmaster@" + context.mailFrom;
            else
                context.mailFrom += "@" + context.HELO;
        } else {
            context.mailFrom = "postmaster@" + context.HELO;
            // Without a dot the HELO name is no domain that could publish a policy, and a null
            // sender offers no other.
            if (context.HELO.find('.') == std::string::npos) {
                Log(context, "Error: Null sender and a HELO name without a dot.  Returning UNKNOWN.\r\n");
                return kSpfUnknown;
            }
        }
        CutInPlace(context.mailFrom, kSpfMailFromMax);
    }
    context.recordDomain = context.mailFrom.substr(AtSign(context.mailFrom) + 1);
    CutInPlace(context.recordDomain, kSpfFieldMax);
    // The two start equal but can part: GetSpfRecord moves recordDomain along CNAMEs, while
    // currentDomain keeps the policy's own name for the d macro and for terms without a target.
    context.currentDomain = context.recordDomain;
    return kSpfZero;
}

}  // namespace

const char* SpfResultName(int result) {
    // The range test guards the array index; other values give an empty string.
    return result >= kSpfZero && result <= kSpfError ? kResultNames[result] : "";
}

void AppendSpfLog(SpfContext& context, std::string_view text) {
    // A text that would reach the limit is dropped whole, not cut, so a shorter one may still be
    // added later.
    if (context.evaluationLog.size() + text.size() < kSpfLogLimit) context.evaluationLog.append(text);
}

// Returns by how many characters the text grew: "a b&" becomes a+b%26 and returns 2. The text must
// not be a view of out, which is cleared first.
int UrlEncode(std::string_view text, std::string& out) {
    static constexpr std::string_view kKept = "$-_.+!*'(),";
    out.clear();
    int added = 0;
    for (char c : text) {
        // Without this cast a byte above 127 could be negative and print as eight hex digits
        // instead of two.
        const unsigned char byte = static_cast<unsigned char>(c);
        if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || IsDigit(c) ||
            kKept.find(c) != std::string_view::npos) {
            out += c;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += Format("%%%02x", static_cast<unsigned>(byte));
            added += 2;
        }
    }
    return added;
}

// Returns 0 only for a "%{" without its closing brace; context.reason is then set and out holds
// just the part before it. The text must not view out. A p macro can send DNS queries from here,
// so an expansion may take several waits.
int ExpandSpfMacro(std::string_view text, std::string& out, SpfContext& context) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A "%" at the very end has nothing to introduce and is copied as it is.
        if (c != '%' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        const char next = text[i + 1];
        if (next == '%') {
            out += '%';
            ++i;
        } else if (next == '_') {
            out += ' ';
            ++i;
        } else if (next == '-') {
            out += "%20";
            ++i;
        } else if (next == '{') {
            std::size_t close = text.find('}', i + 2);
            if (close == std::string_view::npos) {
                context.reason = "Macro expansion failure - no trailing brace.";
                return 0;
            }
            out += ExpandOneMacro(text.substr(i + 2, close - i - 2), context);
            // The loop's own increment then steps past the brace.
            i = close;
        } else {
            // Only the "%" is copied here; the character after it is handled by the next round.
            out += '%';
        }
        // Values are cut on their own, so the expansion is bounded even before
        // its own cut.
        if (out.size() > kSpfFieldMax) break;
    }
    CutInPlace(out, kSpfFieldMax);
    return 1;
}

// A question without a reply counts as no match. The address comes from context.ipNumber, not
// clientIp, so that must have been parsed before.
int CheckSpfPtr(SpfContext& context, std::string_view targetDomain) {
    return PtrLookup(context, targetDomain, nullptr) == Lookup::kMatch ? 1 : 0;
}

// Returns 1 with the policy in record, or 0 with the cause in reason. The domain is also an
// output: it is moved to the alias target when a CNAME is followed.
int GetSpfRecord(std::string& domain, std::string& record, std::string& reason, const std::string& dnsServer,
                 int waitMs) {
    for (int query = 0; query < kSpfMaxCnameQueries; ++query) {
        auto client = Ask(dnsServer, domain, "TXT", waitMs);
        if (client->answered && client->rcode != 0) {
            reason = Format("Sorry, the DNS server (%s) did not respond with an answer (rcode=%d).",
                            dnsServer.c_str(), client->rcode);
            return 0;
        }
        if (!client->success) {
            // A negative answer carries its SOA in the authority section, so this looks at the
            // records held and not at the answers.
            if (client->recordCount > 0 && client->records[0].type == kTypeSoa)
                reason = Format("SPF not supported (the %s TXT record does not exist, negative TTL=%d).",
                                domain.c_str(), static_cast<int>(client->records[0].ttl));
            else
                reason = Format("SPF not supported (the %s TXT record does not exist).", domain.c_str());
            CutInPlace(reason, kSpfFieldMax);
            return 0;
        }
        // An alias is followed even if the TXT record came with it. The next question then asks
        // for the target itself, so the owner test below compares with the right name.
        std::string target = LastCnameTarget(*client);
        if (!target.empty()) {
            // The tenth question that still brings only an alias leaves the
            // name it asked for, with the no-record reason.
            if (query + 1 == kSpfMaxCnameQueries) break;
            domain = std::move(target);
            CutInPlace(domain, kSpfFieldMax);
            continue;
        }
        int found = 0;
        const DnsRecord* spf = nullptr;
        for (int i = 0; i < AnswerRecords(*client); ++i) {
            const DnsRecord& r = client->records[static_cast<std::size_t>(i)];
            // The owner is compared by its start, which lets one with a final dot match. The text
            // still has its quotes, hence the quote before v=spf.
            if (r.type == kTypeTxt && StartsWithNoCase(r.owner, domain) && StartsWithNoCase(r.text, "\"v=spf")) {
                ++found;
                // Points into the client's records and is valid only while this round's client
                // lives.
                spf = &r;
            }
        }
        // With two policies there is no telling which one applies, so neither is used.
        if (found > 1) {
            reason = "Multiple SPF records returned; handling as UNKNOWN per 2.1";
            return 0;
        }
        if (found == 0) {
            const int answers = client->answerCount;
            // Gives an empty string for an index outside the records, since the index passed
            // below, answers, is one past the last answer and often past the last record too. The
            // returned pointers stay valid while client lives.
            auto field = [&](int index, std::string DnsRecord::*member) {
                return index >= 0 && index < client->recordCount
                           ? (client->records[static_cast<std::size_t>(index)].*member).c_str()
                           : "";
            };
            reason = Format("SPF not supported: %s [j=%d an=%d type=%s rr=%s dom=%s n1=%s]",
                            field(answers, &DnsRecord::text), 0, answers, field(0, &DnsRecord::typeName),
                            field(0, &DnsRecord::owner), field(0, &DnsRecord::text), domain.c_str());
            CutInPlace(reason, kSpfFieldMax);
            return 0;
        }
        if (!RecordFromTxt(spf->text, &record)) {
            reason = Format("SPF not supported (the %s SPF record is longer than the %d characters read).",
                            domain.c_str(), static_cast<int>(kDnsTextMax) - 2);
            CutInPlace(reason, kSpfFieldMax);
            return 0;
        }
        CutInPlace(record, kSpfRecordMax);
        return 1;
    }
    // Reached when the last permitted question brought yet another alias.
    reason = Format("SPF not supported (the %s TXT record does not exist).", domain.c_str());
    CutInPlace(reason, kSpfFieldMax);
    return 0;
}

// Evaluates the policy of context.recordDomain and calls itself for include and redirect. The
// first matching term fixes the result; the later ones are parsed and logged but, apart from exp,
// not tested. Without a match the result is UNKNOWN.
int CheckSpf(SpfContext& context) {
    ++context.evaluationCount;
    // Only the outermost call does the set-up; an included or redirected one must keep the domain
    // its caller has just put into the context.
    if (context.evaluationCount == 1) {
        int early = StartEvaluation(context);
        if (early != kSpfZero) return early;
    }
    // Ends policies that include or redirect to each other in a circle. The count goes up with
    // each call and is not lowered on return, so it limits all evaluations of one check, not only
    // their depth.
    if (context.evaluationCount > kSpfMaxEvaluations) {
        Log(context, "Error: Recursion limit reached.\r\n");
        context.reason = "Recursion limit reached";
        return kSpfUnknown;
    }
    if (EqualsNoCase(context.clientIp, "127.0.0.1")) {
        Log(context, "RFC Rule: If the E-mail comes from localhost, it automatically passes.\r\n");
        return kSpfPass;
    }
    if (!GetSpfRecord(context.recordDomain, context.record, context.reason, context.dnsServer,
                      context.recordWaitMs)) {
        Log(context, "Error: I could not get the SPF string [%s].\r\n", context.reason.c_str());
        return kSpfUnknown;
    }
    Log(context, "Processing SPF string: %s.\r\n", context.record.c_str());
    // Everything up to the first blank is the version word, which is no term.
    const std::size_t blank = context.record.find(' ');
    if (blank == std::string::npos) {
        Log(context, "Error: No space in SPF string.  Returning UNKNOWN.\r\n");
        return kSpfUnknown;
    }
    // The record is copied: an include's evaluation fetches its own into the context.
    const std::vector<std::string> words = SplitWords(std::string_view(context.record).substr(blank + 1), 4096);

    int result = kSpfZero;
    for (const std::string& word : words) {
        std::string_view term = word;
        // A term without an argument, such as "a" or "mx", tests the policy's own domain.
        std::string target = context.currentDomain;
        int prefix = 32;
        // A term without a sign counts as "+".
        int qualifier = kSpfPass;
        switch (term[0]) {
        case '+':
            term.remove_prefix(1);
            break;
        case '-':
            qualifier = kSpfFail;
            term.remove_prefix(1);
            break;
        case '?':
        case '~':  // no softfail among the results: it counts as neutral
            qualifier = kSpfUnknown;
            term.remove_prefix(1);
            break;
        default:
            break;
        }
        const TermKind kind = KindOf(term);

        std::string_view argument;
        std::string_view prefixText;
        bool hasPrefix = false;
        if (std::size_t colon = term.find(':'); colon != std::string_view::npos) {
            argument = term.substr(colon + 1);
            if (TakesPrefix(kind)) {
                // The prefix is taken off before the macros are expanded, so a "/" in an expanded
                // value, for example in the sender's local part, is not read as a prefix:
                // a:example.com/24 gives example.com and 24.
                if (std::size_t slash = argument.find('/'); slash != std::string_view::npos) {
                    prefixText = argument.substr(slash + 1);
                    argument = argument.substr(0, slash);
                    hasPrefix = true;
                }
            }
            if (!ExpandSpfMacro(argument, target, context)) {
                Log(context, "ERROR processing target macro.\r\n");
                return kSpfError;
            }
        } else if (std::size_t slash = term.find('/'); TakesPrefix(kind) && slash != std::string_view::npos) {
            prefixText = term.substr(slash + 1);
            hasPrefix = true;
        }
        // This and the macro check above run even after a match, so a malformed later term turns
        // an earlier PASS or FAIL into ERROR.
        if (hasPrefix && !ReadPrefix(prefixText, &prefix)) {
            Log(context, "ERROR: Bad prefix length in '%s'.  Returning ERROR.\r\n", std::string(term).c_str());
            context.reason = Format("Bad prefix length in the term '%s'", std::string(term).c_str());
            CutInPlace(context.reason, kSpfFieldMax);
            return kSpfError;
        }

        Log(context, "Testing '%s' on IP=%s, target domain %s, CIDR %d, default=%s.  ", std::string(term).c_str(),
            context.clientIp.c_str(), target.c_str(), prefix, SpfResultName(qualifier));
        // Once the result is fixed only exp still has work to do, as it supplies the text for that
        // result.
        if (result != kSpfZero && kind != TermKind::kExp) {
            AppendSpfLog(context, "\r\n");
            continue;
        }
        // The counter lives in the context, so terms of included and redirected policies share one
        // allowance. The term that reaches the limit still runs; the next one ends the evaluation.
        if (QueriesDns(kind) && ++context.dnsTermCount > kSpfMaxDnsTerms) {
            Log(context, "Error: More than %d terms that query DNS.  Returning UNKNOWN.\r\n", kSpfMaxDnsTerms);
            context.reason = Format("DNS look-up limit reached (more than %d terms that query DNS)", kSpfMaxDnsTerms);
            return kSpfUnknown;
        }

        bool match = false;
        Unanswered unanswered;
        switch (kind) {
        case TermKind::kA:
        case TermKind::kMx: {
            Lookup found = kind == TermKind::kA ? MatchA(context, target, prefix, &unanswered)
                                                : MatchMx(context, target, prefix, &unanswered);
            if (found == Lookup::kUnanswered) return Unanswerable(context, unanswered);
            match = found == Lookup::kMatch;
            break;
        }
        case TermKind::kAll:
            match = true;
            break;
        case TermKind::kExists: {
            Log(context, "\r\nexists: macro expands to %s.  ", target.c_str());
            // The address found is not compared with the client's, which usually enters through a
            // macro in the name: exists:%{ir}.list.example.com asks for 1.2.0.192.list.example.com
            // when the client is 192.0.2.1.
            auto client = Ask(context.dnsServer, target, "A", context.queryWaitMs);
            if (!client->answered) {
                NoteUnanswered(&unanswered, target, "A", *client);
                return Unanswerable(context, unanswered);
            }
            // Only an address counts: a refusal or a server failure is no
            // sign that the name exists.
            match = client->rcode == 0 && HasAnswerOfType(*client, kTypeA);
            break;
        }
        case TermKind::kInclude: {
            Log(context, "\r\ninclude: including SPF at %s.\r\n", target.c_str());
            // The inner evaluation overwrites both domains, and a redirect or CNAME inside it may
            // move them further, so they are restored before this policy's next term uses them.
            std::string savedRecordDomain = context.recordDomain;
            std::string savedCurrentDomain = context.currentDomain;
            context.recordDomain = target;
            context.currentDomain = target;
            int included = CheckSpf(context);
            context.recordDomain = std::move(savedRecordDomain);
            context.currentDomain = std::move(savedCurrentDomain);
            // An explanation found by the included policy speaks for that domain and must not be
            // given for this one.
            context.explanation.clear();
            // Only a PASS inside counts as a match, and then this term's own qualifier decides:
            // "-include:x" with a PASS for x gives FAIL. A FAIL inside is merely no match, while
            // UNKNOWN and ERROR become the result here.
            if (included == kSpfPass)
                match = true;
            else if (included == kSpfUnknown || included == kSpfError)
                result = included;
            break;
        }
        case TermKind::kIp4: {
            std::uint32_t network = 0;
            if (platform::ParseIpv4(target, &network)) {
                match = (network & Mask(prefix)) == (context.ipNumber & Mask(prefix));
            } else {
                Log(context, "ERROR: Bogus IP in ip4 mechanism.\r\n");
                // Setting the result without a match stops further testing but lets the remaining
                // terms be logged.
                result = kSpfError;
            }
            break;
        }
        case TermKind::kIp6:
            Log(context, "NOTE: The platform this runs on does not support IPv6.  Ignoring.\r\n");
            break;
        case TermKind::kPtr: {
            Lookup found = PtrLookup(context, target, &unanswered);
            if (found == Lookup::kUnanswered) return Unanswerable(context, unanswered);
            match = found == Lookup::kMatch;
            break;
        }
        case TermKind::kRedirect: {
            std::string domain;
            // Skips the 9 characters of "redirect=" and expands the rest.
            if (!ExpandSpfMacro(term.substr(9), domain, context)) {
                Log(context, "ERROR processing redirect macro.\r\n");
                result = kSpfError;
                break;
            }
            Log(context, "redirect: expands to %s.\r\n", domain.c_str());
            // The domains are not saved as for include, because the new policy replaces this one
            // and its result is returned unchanged.
            context.currentDomain = domain;
            context.recordDomain = domain;
            return CheckSpf(context);
        }
        case TermKind::kExp:
            // Skips the 4 characters of "exp=". No match is set, so a result already fixed stays
            // as it is.
            LookUpExplanation(context, term.substr(4));
            break;
        case TermKind::kBareInclude:
        case TermKind::kModifier:
            break;
        case TermKind::kUnknown:
            Log(context, "ERROR: unrecognized mechanism '%s'.  Returning UNKNOWN per section 3.6.\r\n",
                std::string(term).c_str());
            return kSpfUnknown;
        }
        if (match) {
            result = qualifier;
            Log(context, "MATCH!\r\n");
        } else if (result == kSpfZero) {
            Log(context, "No match.\r\n");
        }
    }
    // kSpfZero only means "undecided" while the terms are tested; a policy that matched nothing
    // says nothing about the host and is reported as UNKNOWN.
    return result == kSpfZero ? kSpfUnknown : result;
}
