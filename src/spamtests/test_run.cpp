/*
 * Runs the spam tests of one message and leaves the outcome in the run state: fired tests, total
 * weight, whitelisting and the message text. RunSpamTests drives it. ReadDataFile builds the text
 * and hands unfolded headers to CheckOneHeader, which collects findings as bits in HeaderCode. The
 * later stages work on that text and on the triggered marks in the test table. The weights are
 * summed after these stages, since the sum reads their marks; whitelisting follows, and the bypass
 * tests come last because they need both the sum and the whitelist result.
 */
#include "spamtests/test_run.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/time_names.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "spamtests/addresses.h"
#include "spamtests/country.h"
#include "spamtests/filter_files.h"
#include "spamtests/final_tests.h"
#include "spamtests/hops.h"
#include "spamtests/list_files.h"
#include "spamtests/spam_run.h"
#include "spamtests/supertest.h"
#include "spamtests/whitelist_match.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr LogKind kErrorLine = kLogSpam | kSortLine2;

// The Message-ID and Date checks look at no more than this many characters; a defect beyond it is
// not reported.
constexpr std::size_t kHeaderCheckMax = 1024;
constexpr std::string_view kRspSetOff = "rsp set off ";
constexpr std::string_view kHabeasLine = "X-Habeas-SWE-3: like Habeas SWE (tm)";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }


// The minutes are what local time is ahead of UTC, so zones west of Greenwich are negative and
// subtracting the offset gives UTC.
struct ZoneOffset {
    const char* name;
    int minutes;
};
// ZoneMinutes compares whole names with this table, while CheckDateHeader accepts a zone that
// merely starts with one of them.
constexpr ZoneOffset kZones[] = {{"UT", 0},     {"GMT", 0},    {"EST", -300}, {"EDT", -240}, {"CST", -360},
                                 {"CDT", -300}, {"MST", -420}, {"MDT", -360}, {"PST", -480}, {"PDT", -420}};

// Days since 1970-01-01 of a civil date, and back.
std::int64_t DaysFromCivil(std::int64_t y, int m, int d) {
    // Years are counted from March, so that a leap day is the last day of its year. For 1970-01-01
    // this makes y 1969, era 4, yoe 369 and doy 306; doe is then 135080, and 4 * 146097 + 135080 -
    // 719468 gives 0.
    y -= m <= 2;
    // Division truncates toward zero, so the 399 is taken off to round negative years down:
    // January of year 0 has y = -1 and belongs to era -1.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

struct Civil {
    std::int64_t year;
    int month, day, hour, minute, second;
};

// The inverse of DaysFromCivil with the time of day added; it uses the same 400-year eras of
// 146097 days and years that start in March.
Civil CivilFromSeconds(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // A time before 1970 leaves a negative remainder. For -1 second, days becomes -1 and rest
    // 86399, which is 23:59:59 on 31 December 1969.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const std::int64_t doe = days - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts months from March as 0, so 10 and 11 are January and February, which belong to the
    // next civil year; the year line below adds that 1.
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(rest / 3600);
    c.minute = static_cast<int>(rest / 60 % 60);
    c.second = static_cast<int>(rest % 60);
    return c;
}

// A small reader for the date forms "%d %3s %d %d:%d[:%d] %10s".
class DateScanner {
public:
    // Keeps a view and no copy, so the text has to outlive the scanner.
    explicit DateScanner(std::string_view text) : text_(text) {}
    // Skips leading blanks, then takes an optional sign and digits. Without a digit it returns
    // false, leaves out unchanged and does not consume the sign.
    bool Int(std::int64_t& out) {
        SkipSpace();
        std::size_t i = pos_;
        bool negative = false;
        if (i < text_.size() && (text_[i] == '+' || text_[i] == '-')) negative = text_[i++] == '-';
        std::size_t digits = i;
        while (i < text_.size() && IsDigit(text_[i])) ++i;
        if (i == digits) return false;
        out = ReadDigits(text_.substr(digits, i - digits));
        if (negative) out = -out;
        pos_ = i;
        return true;
    }
    // Takes at most max characters and leaves the rest of a longer word for the next read. With
    // max 3, "January" yields "Jan", and the following Int fails on "uary".
    bool Word(std::string& out, std::size_t max) {
        SkipSpace();
        std::size_t i = pos_;
        while (i < text_.size() && i - pos_ < max && !IsSpace(text_[i])) ++i;
        if (i == pos_) return false;
        out.assign(text_.substr(pos_, i - pos_));
        pos_ = i;
        return true;
    }
    // Unlike Int and Word it skips no blanks, so "10 :30" fails at the colon while "10: 30" is
    // read.
    bool Literal(char c) {
        if (pos_ >= text_.size() || text_[pos_] != c) return false;
        ++pos_;
        return true;
    }

private:
    void SkipSpace() {
        while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    }
    std::string_view text_;
    std::size_t pos_ = 0;
};

// The zone's offset from UTC in minutes; 0 for a zone it does not know.
int ZoneMinutes(std::string_view zone) {
    // A numeric zone is judged by its first five characters and anything after them is ignored.
    // "-0530" gives 5 * 60 + 30 = 330, returned as -330.
    if (zone.size() >= 5 && (zone[0] == '+' || zone[0] == '-') &&
        std::all_of(zone.begin() + 1, zone.begin() + 5, IsDigit)) {
        const int hours = (zone[1] - '0') * 10 + (zone[2] - '0');
        const int minutes = (zone[3] - '0') * 10 + (zone[4] - '0');
        const int total = hours * 60 + minutes;
        return zone[0] == '-' ? -total : total;
    }
    for (const ZoneOffset& z : kZones)
        if (EqualsNoCase(zone, z.name)) return z.minutes;
    return 0;
}

// Logs when the message says it was sent, against the current UTC time.
void LogDateTime(std::string_view header) {
    // Everything up to the first comma is taken as the weekday. Without a comma the five
    // characters of "Date:" are dropped, so the header must have at least that length, which the
    // prefix test in CheckOneHeader ensures.
    std::size_t comma = header.find(',');
    std::string_view text = comma != std::string_view::npos ? header.substr(comma + 1) : header.substr(5);
    // Two colons mean that seconds are present; with fewer, the scan must not demand a third time
    // field.
    const bool withSeconds = std::count(text.begin(), text.end(), ':') >= 2;

    DateScanner scan(text);
    std::int64_t day = 0, year = 0, hour = 0, minute = 0, second = 0;
    std::string monthName, zone;
    // Counts the fields read, colons excluded, so that the error line shows where the scan
    // stopped: "12 Mar 2024 10" logs 4.
    int read = 0;
    auto step = [&](bool ok) {
        if (ok) ++read;
        return ok;
    };
    bool complete = step(scan.Int(day)) && step(scan.Word(monthName, 3)) && step(scan.Int(year)) &&
                    step(scan.Int(hour)) && scan.Literal(':') && step(scan.Int(minute)) &&
                    (!withSeconds || (scan.Literal(':') && step(scan.Int(second))));
    if (!complete) {
        LogMessage(kLine, LOG_DEBUG, "Time error 1: %d", read);
        return;
    }
    // An absent zone is an empty zone.
    scan.Word(zone, 10);

    const int month = MonthNumber(monthName);
    // The ranges are checked before day is narrowed to int and before the arithmetic. Second 60 is
    // allowed for a leap second. Day 31 passes for every month, and DaysFromCivil then runs on
    // into the next one: 31 April counts as 1 May.
    if (month == 0 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 ||
        second > 60 || year < 0 || year > 9999) {
        LogMessage(kLine, LOG_DEBUG, "TIME ERROR2");
        return;
    }
    const int offset = ZoneMinutes(zone);
    const std::int64_t local = DaysFromCivil(year, month, static_cast<int>(day)) * 86400 + hour * 3600 +
                               minute * 60 + second;
    // With zone -0500 the offset is -300, so 10:00 local time becomes 15:00 UTC.
    const std::int64_t sent = local - offset * 60;
    const std::int64_t now = platform::UnixSeconds();
    // Positive when the message was sent in the past, negative when its date lies ahead. The clamp
    // comes before the cast because a far-off year gives more minutes than an int is sure to hold.
    const int delta = static_cast<int>(std::clamp<std::int64_t>((now - sent) / 60, INT32_MIN, INT32_MAX));

    const Civil s = CivilFromSeconds(sent);
    LogMessage(kLine, LOG_DEBUG, "Time sent: %d %d %d %d:%d:%d %s (zone was %s; offset=%d). Delta=%d minutes.",
               static_cast<int>(s.year), s.month, s.day, s.hour, s.minute, s.second, "GMT", zone.c_str(), offset,
               delta);
    const Civil n = CivilFromSeconds(now);
    LogMessage(kLine, LOG_DEBUG, "Time2: %d %d %d %d:%d:%d %s (zone was %s; offset=%d). Delta=%d minutes.",
               static_cast<int>(n.year), n.month, n.day, n.hour, n.minute, n.second, "GMT", "GMT", 0, delta);
}

// A Subject header with a run of five blanks followed by a short tail.
bool IsPaddedSubject(std::string_view header) {
    // The first run of five or more blanks decides. "Subject: Hello      x7q" leaves the tail
    // "x7q", three characters and within the limit of eight; a subject that ends in the blanks has
    // an empty tail and counts too.
    std::size_t run = header.find("     ");
    if (run == std::string_view::npos) return false;
    std::size_t after = run;
    while (after < header.size() && header[after] == ' ') ++after;
    std::string_view tail = header.substr(after);
    return tail.size() <= 8 && (tail.empty() || (tail[0] != '\r' && tail[0] != '\n'));
}

// Sets the mark and its explanation together; firing a test again replaces the earlier text.
void FireTest(TestDefinition& t, std::string text) {
    t.triggered = 1;
    t.resultText = Cut(text, kResultTextMax);
}

bool HasType(const TestDefinition& t, const char* type) { return EqualsNoCase(t.type, type); }

// Whether the WHITELIST entry matches the message; logs what it finds.
bool WhitelistEntryMatches(const SpamRun& s, const WhitelistEntry& e, std::string& reason) {
    const auto& env = s.core.env;
    const char* value = e.value.c_str();
    // The default reason, which the authenticated and local cases replace. The caller uses it only
    // after a match.
    reason = Format("[%s; %s]", e.typeWord.c_str(), value);
    // An entry without a value would match every message.
    const bool usesValue = e.type != kWhitelistHabeas && e.type != kWhitelistAuth && e.type != kWhitelistLocal;
    if (usesValue && e.value.empty()) return false;

    switch (e.type) {
        case kWhitelistFrom:
            if (!SenderEntryMatches(e.value, env.mailFrom)) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping1 E-mail from %.20s; whitelisted [%.20s].", env.mailFrom.c_str(),
                       value);
            return true;
        case kWhitelistIp: {
            const char* ip = env.remoteip.c_str();
            // "192.168." names the addresses that begin with it, never one that only contains it.
            if (e.value.back() == '.' && env.remoteip.rfind(e.value, 0) == 0) {
                LogMessage(kLine, LOG_DEBUG, "Skipping2 E-mail from IP %.20s; whitelisted [%.20s].", ip, value);
                return true;
            }
            if (env.remoteip == e.value) {
                LogMessage(kLine, LOG_DEBUG, "Skipping3 E-mail from IP %.20s; whitelisted [%.20s].", ip, value);
                return true;
            }
            std::int64_t v[5];
            std::uint32_t mask = 0;
            if (ScanNumbers(e.value, ".../", v) == 5) {
                std::int64_t prefix = v[4];
                if (prefix > 32) {
                    LogMessage(kLine, LOG_WARNING, "Warning: Bogus CIDR range in WHITELIST: %s", value);
                    prefix = 32;
                }
                // A prefix of 0 would match every address, so it is narrowed to 32, the single
                // address written in the entry.
                if (prefix <= 0) prefix = 32;
                mask = MaskFor(static_cast<int>(prefix));
                const std::uint32_t net = (static_cast<std::uint32_t>(v[0] & 0xff) << 24) |
                                          (static_cast<std::uint32_t>(v[1] & 0xff) << 16) |
                                          (static_cast<std::uint32_t>(v[2] & 0xff) << 8) |
                                          static_cast<std::uint32_t>(v[3] & 0xff);
                if ((RemoteIpNumber(env.remoteip) & mask) == (net & mask)) {
                    LogMessage(kLine, LOG_DEBUG, "Skipping E-mail from IP %.20s; whitelisted (%.20s). nm=%x", ip,
                               value, mask);
                    return true;
                }
            }
            LogMessage(kLine, LOG_DEBUG, "IP %.20s not in whitelist (%.20s). nm=%x", ip, value, mask);
            return false;
        }
        case kWhitelistAnywhere:
            // The text searched holds headers and body as they were stored, line by line with CR
            // LF, so a phrase that is broken across two lines is not found.
            if (FindNoCase(s.run.messageText, e.value) == std::string::npos) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail containing %.20s; whitelisted.", value);
            return true;
        case kWhitelistTo: {
            bool found = false;
            for (const RecipientEntry& r : env.recipients) {
                // One matching recipient is enough to whitelist the whole message; the loop goes
                // on so that every match is logged.
                if (!EqualsNoCase(r.address, e.value) && !EqualsNoCase(r.localAddress, e.value)) continue;
                LogMessage(kLine, LOG_DEBUG, "Skipping E-mail to %.20s [%.20s]; whitelisted.", r.address.c_str(),
                           r.localAddress.c_str());
                found = true;
            }
            return found;
        }
        case kWhitelistToDomain: {
            bool found = false;
            for (const RecipientEntry& r : env.recipients) {
                // This entry is passed over before the substring comparison, so neither of its
                // addresses can whitelist the message.
                if (EqualsNoCase(r.address, "copyall_account")) continue;
                if (!ContainsNoCase(r.address, e.value) && !ContainsNoCase(r.localAddress, e.value)) continue;
                LogMessage(kLine, LOG_DEBUG, "Skipping E-mail to domain %.20s; whitelisted.", r.address.c_str());
                found = true;
            }
            return found;
        }
        case kWhitelistHabeas:
            // Only the header text is searched; the same line quoted in the body does not count.
            if (FindNoCase(env.headerText, kHabeasLine) == std::string::npos) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail with habeas headers; whitelisted.");
            return true;
        case kWhitelistRevdns:
            // A name with a dot is a domain: the sender's host lies in it, never
            // in one that merely contains it ("bank.example.attacker.test").
            if (e.value.find('.') == std::string::npos ? !ContainsNoCase(env.remotedns, e.value)
                                                      : !DomainEndsWith(env.remotedns, e.value))
                return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail with reverse DNS of %.20s; whitelisted [%.20s].",
                       env.remotedns.c_str(), value);
            return true;
        case kWhitelistHelo:
            if (!ContainsNoCase(env.helo, e.value)) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail with HELO of %.20s; whitelisted [%.20s].",
                       env.helo.c_str(), value);
            return true;
        case kWhitelistSubject:
            if (!ContainsNoCase(env.subject, e.value)) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail with subject of %.60s; whitelisted [%.60s].",
                       env.subject.c_str(), value);
            return true;
        case kWhitelistAuth:
            if (env.auth.empty()) return false;
            LogMessage(kLine, LOG_DEBUG, "Skipping E-mail from authenticated user %s; whitelisted.",
                       env.auth.c_str());
            reason = Format("Authenticated; %s", env.auth.c_str());
            return true;
        case kWhitelistLocal: {
            // Keeps the reason already recorded in the run, so a match here does not put the
            // entry's type and value in its place.
            reason = s.run.whitelistReason;
            // A single non-local recipient rules the entry out. With no recipients the loop
            // decides nothing and the sender's flag alone counts.
            for (const RecipientEntry& r : env.recipients) {
                if (!(r.flags & kRecipLocal)) {
                    LogMessage(kLine, LOG_DEBUG, "Not whitelisting LOCAL due to non-local recipient");
                    return false;
                }
            }
            if (!(env.flags & kEnvLocalSender)) {
                LogMessage(kLine, LOG_DEBUG, "Not whitelisting LOCAL due to non-local sender");
                return false;
            }
            LogMessage(kLine, LOG_DEBUG, "Whitelisting local E-mail");
            return true;
        }
        default:
            return false;
    }
}

void RunWhitelistEntries(const SpamRun& s) {
    auto& run = s.run;
    int index = 0;
    for (const WhitelistEntry& e : run.whitelist) {
        // Ends the loop after the first match, whose reason is the one kept. It also skips every
        // entry when the message was already whitelisted before this call.
        if (run.whitelisted) break;
        LogMessage(kLine, LOG_DEBUG, "Testing whitelist #%d %d %-20.20s.", index++, e.type, e.value.c_str());
        std::string reason;
        if (WhitelistEntryMatches(s, e, reason)) {
            run.whitelisted = 1;
            run.whitelistReason = Cut(reason, kWhitelistReasonMax);
        }
    }
}

// Reads the data file: headers through CheckOneHeader, then the body, into
// messageText. False when the file cannot be opened.
bool ReadDataFile(const SpamRun& s) {
    auto& c = s.core;
    auto& run = s.run;
    platform::TextReader reader;
    if (!reader.Open(c.paths.dataPath, platform::Links::kNoFollow)) {
        // Read before anything else is called, because a later system call could overwrite the
        // error.
        const int error = platform::LastError();
        LogMessage(kErrorLine, LOG_ERROR, "Error: Failed; could not open %s [error # = %d ; %s]",
                   c.paths.dataPath.c_str(), error, SystemErrorText(error).c_str());
        return false;
    }
    s.hops.hopNumber = 0;
    LogMessage(kLine, LOG_DEBUG, "Going through datafile");

    std::string header;
    while (auto raw = ReadFileLine(reader, kHeaderLineMax)) {
        std::string line = std::move(*raw);
        ChompLine(line);
        // A line that does not fit is left out of the text, but reading goes on so that the
        // remaining headers are still checked. The blank line that ends the headers is stored as
        // well.
        if (run.messageText.size() + line.size() + 3 < kMessageTextSize) {
            run.messageText += line;
            run.messageText += "\r\n";
        }
        // Continuation lines are joined with their leading blank but no line break; one that would
        // exceed the limit is dropped whole. This test comes before the end-of-headers test, so a
        // line holding a single blank continues the header instead of ending the block.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (header.size() + line.size() <= kUnfoldedHeaderMax) header += line;
            continue;
        }
        if (line.size() < 2) break;
        // A header is complete only when the next one starts, so the check runs one header behind
        // and the last one is checked after the loop. The size test skips the empty start value.
        if (header.size() > 1) CheckOneHeader(s, header);
        header = line;
        if (StartsWithNoCase(line, "Subject:")) {
            // Takes the first line of the Subject only, without folded parts, and removes one
            // blank after the colon. A later Subject header replaces the value.
            std::string_view subject = std::string_view(line).substr(8);
            if (!subject.empty() && (subject[0] == ' ' || subject[0] == '\t')) subject.remove_prefix(1);
            run.rawSubject = Cut(subject, kRawSubjectMax);
        }
    }
    LogMessage(kLine, LOG_DEBUG, "Last line of headers: %s", header.c_str());
    CheckOneHeader(s, header);
    LogMessage(kLine, LOG_DEBUG, "Return CheckOneHeader");

    auto& hc = s.hops.HeaderCode;
    // At this point header still holds the last header of the block, so this form is recognised
    // only there, and with exact case.
    if (!s.spam.LOOSENSPAMHEADERS && header.rfind("Message-Id: <200", 0) == 0 &&
        header.find(".SM") != std::string::npos)
        hc |= kHcMessageIdForm;
    // Absence can be judged only after the whole block has set its seen bits. A Cc or Bcc header
    // makes up for a missing To.
    if (!(hc & kHcDateSeen)) hc |= kHcNoDate;
    if (!(hc & (kHcToSeen | kHcCcSeen))) hc |= kHcNoTo;
    if (!(hc & kHcFromSeen)) hc |= kHcNoFrom;
    if (EqualsNoCase(c.env.helo, "$domain")) hc |= kHcHeloPlaceholder;

    std::optional<std::string> body = reader.ReadLine(kBodyLineMax);
    if (body) {
        std::string first = *body;
        ChompLine(first);
        // Only the first body line can request tests. A test fires when the rest of the line
        // starts with its name, so "rsp set off SPAMCOP" fires SPAMCOP and would also fire a test
        // named SPAM.
        if (StartsWithNoCase(first, kRspSetOff)) {
            std::string_view names = std::string_view(first).substr(kRspSetOff.size());
            for (TestDefinition& t : run.table.tests)
                if (!t.name.empty() && StartsWithNoCase(names, t.name)) FireTest(t, "Requested by rsp set off.");
        }
    }
    // Taken after the headers and their closing line but before any body line is added, so it is
    // the offset of the body's first character.
    run.bodyStart = run.messageText.size();
    while (body) {
        std::string line = std::move(*body);
        ChompLine(line);
        // Unlike the header loop, this one stops at the first line that does not fit, so the
        // stored body has no gaps and ends with a whole line.
        if (run.messageText.size() + line.size() + 2 >= kMessageTextSize) break;
        run.messageText += line;
        run.messageText += "\r\n";
        body = reader.ReadLine(kBodyLineMax);
    }
    return true;
}

// The sum is kept in 64 bits so that it cannot wrap, and an extreme total is held at the int
// limits when it is narrowed.
int ClampToInt(std::int64_t v) {
    return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(),
                                                     std::numeric_limits<int>::max()));
}

void SumWeights(const SpamRun& s) {
    auto& run = s.run;
    // Starts from the weight the run already carries, so a second call for the same message would
    // add the tests again.
    std::int64_t total = run.totalWeight;
    std::string summary;
    for (const TestDefinition& t : run.table.tests) {
        // Types beginning with "weight" are judged by the total; their weight fields are limits
        // and must not be added to it.
        if (StartsWithNoCase(t.type, "weight")) continue;
        // A test that did not fire contributes its antiweight. A fired test A with weight 10 and
        // an unfired B with antiweight -2 make 8, logged as "A:10 nB:-2".
        const int value = t.triggered ? t.weight : t.antiweight;
        total += value;
        if (value == 0) continue;
        std::string entry = Format("%s%s:%d ", t.triggered ? "" : "n", t.name.c_str(), value);
        // An entry too long for the summary is missing from the log line, but its value is already
        // in the total.
        if (summary.size() + entry.size() <= kWeightSummaryMax) summary += entry;
    }
    int weight = ClampToInt(total);
    if (weight < 0 && s.spam.MINWEIGHTZERO) weight = 0;
    run.totalWeight = weight;
    // Keeps the computed weight apart, since RunSpamTests sets totalWeight to 0 for a whitelisted
    // message.
    if (s.core.settings.BLKLST) run.blklstWeight = weight;

    // This second pass needs the finished total. For weightrange, weight and antiweight are the
    // lower and upper limits, both included.
    for (TestDefinition& t : run.table.tests) {
        if (HasType(t, "weight")) {
            if (weight >= t.weight)
                FireTest(t, Format("Weight of %d reaches or exceeds the limit of %d.", weight, t.weight));
        } else if (HasType(t, "weightmatch")) {
            if (weight == t.weight) FireTest(t, Format("Total weight matches %d.", t.weight));
        } else if (HasType(t, "weightrange")) {
            if (t.weight <= weight && weight <= t.antiweight)
                FireTest(t, Format("Total weight between %d and %d.", t.weight, t.antiweight));
        }
    }
    if (!summary.empty()) LogMessage(kLine, LOG_MID, "%s.  Total weight = %d.", summary.c_str(), weight);
}

void RunBypassWhitelistTests(const SpamRun& s) {
    auto& run = s.run;
    const int recipients = s.core.env.recipCount;
    for (TestDefinition& t : run.table.tests) {
        if (!HasType(t, "bypasswhitelist")) continue;
        // The argument is the least weight and the code the least number of recipients; both must
        // be reached. The test relies on the sum and must come before a whitelisted message's
        // weight is reset.
        if (run.totalWeight >= ReadSignedInt(t.argument) && recipients >= ReadSignedInt(t.code)) {
            // Fires after the sum, so the total does not change. whitelistBypassed is set even
            // when no entry had whitelisted the message.
            t.triggered = 1;
            run.whitelisted = 0;
            run.whitelistBypassed = 1;
            LogMessage(kLine, LOG_ERROR,
                       "Bypassing whitelisting of E-mail with weight >=%s (%d) and at least %s recipients (%d).",
                       t.argument.c_str(), run.totalWeight, t.code.c_str(), recipients);
        } else {
            LogMessage(kLine, LOG_LOW,
                       "NOT bypassing whitelisting of E-mail with weight >=%s (%d) and at least %s recipients (%d).",
                       t.argument.c_str(), run.totalWeight, t.code.c_str(), recipients);
        }
    }
}

}  // namespace

void ClearTriggeredTests(TestTable& table) {
    // Tests of type catchallmails keep their mark even for a whitelisted message. The result texts
    // of the others are not erased.
    for (TestDefinition& t : table.tests)
        if (!HasType(t, "catchallmails")) t.triggered = 0;
}

std::uint32_t CheckMessageIdHeader(std::string_view header) {
    const std::string_view h = header.substr(0, kHeaderCheckMax);
    constexpr auto npos = std::string_view::npos;
    if (h.find(".ccom>") != npos) return kHcIdBadDomain;
    // Each search starts at the previous hit, so the signs must come in the order "<", "@", ">".
    // The first defect found decides the result, and one bit at most is returned.
    const std::size_t lt = h.find('<');
    if (lt == npos) return kHcIdNoBrackets;
    const std::size_t at = h.find('@', lt);
    if (at == npos) return kHcIdNoAt;
    const std::size_t gt = h.find('>', at);
    if (gt == npos) return kHcIdNoBrackets;
    const std::string_view part = h.substr(lt, gt - lt + 1);
    const std::string_view fromAt = h.substr(at, gt - at + 1);
    if (part.find("@>") != npos) return kHcIdEmptyDomain;
    if (part.find(".>") != npos) return kHcIdBadDomain;
    if (IsDigit(h[gt - 1]) && fromAt.find('.') != npos) return kHcIdBadDomain;
    if (StartsWithNoCase(fromAt, "@. >")) return kHcIdBadDomain;
    // A quoted local part may contain the characters rejected below, so a quotation mark ends the
    // check here; the domain checks above have already run.
    if (h.find('"') != npos) return 0;
    if (part.find_first_of("(),;:\\") != npos) return kHcIdBadChars;
    const std::size_t blank = part.find(' ');
    if (blank != npos && blank + 2 < part.size()) return kHcIdBadChars;
    return 0;
}

std::uint32_t CheckDateHeader(std::string_view header) {
    std::string_view text = header.size() > 5 ? header.substr(5) : std::string_view();
    text = text.substr(0, kHeaderCheckMax);
    // A trailing comment such as "(EST)" is cut off first, so that a colon inside it cannot be
    // mistaken for the last colon of the time.
    text = text.substr(0, text.find('('));

    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    for (std::string_view day : {"Mon,", "Tue,", "Wed,", "Thu,", "Fri,", "Sat,", "Sun,"}) {
        if (StartsWithNoCase(text.substr(i), day)) {
            i += day.size();
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
            break;
        }
    }
    DateScanner scan(text.substr(i));
    std::int64_t day = 0;
    std::string month, year;
    if (scan.Int(day)) {
        scan.Word(month, std::string::npos);
        scan.Word(year, std::string::npos);
    }
    // Also catches a day that could not be read, since both words are then still empty. A
    // two-digit year is reported as unreadable.
    if (month.empty() || year.size() < 4) return kHcDateUnreadable;

    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return kHcDateUnreadable;
    // Skips the colon, two digits and one blank, which works with or without seconds: in "10:20:30
    // +0100" the zone starts four places after the last colon. A missing zone stays empty and ends
    // as kHcDateBadZone.
    std::string_view zone = colon + 4 < text.size() ? text.substr(colon + 4) : std::string_view();
    if (!zone.empty() && (zone[0] == '+' || zone[0] == '-')) {
        // Needs four digits, the first of them 0 or 1, so "+1400" passes and "+2000" does not.
        if (zone.size() < 5 || !std::all_of(zone.begin() + 1, zone.begin() + 5, IsDigit) ||
            (zone[1] != '0' && zone[1] != '1'))
            return kHcDateBadZone;
    } else {
        if (!zone.empty() && zone[0] == '"') zone.remove_prefix(1);
        bool named = false;
        for (const ZoneOffset& z : kZones) named = named || StartsWithNoCase(zone, z.name);
        if (!named) return kHcDateBadZone;
    }
    const std::int64_t y = ReadSigned(year);
    // Next year is still accepted, which leaves room for clocks and time zones around the turn of
    // the year.
    if (y < 1900 || y > platform::NowLocal().year + 1) return kHcDateYear;
    return 0;
}

std::uint32_t CheckToHeader(std::string_view header) {
    if (StartsWithNoCase(header, "To: @")) return kHcToEmptyAddress;
    // The caller has matched "To:", so index 3 is the character after the colon; a header that
    // ends there is reported as well.
    if (header.size() < 4 || (header[3] != ' ' && header[3] != '\t')) return kHcToNoBlank;
    return 0;
}

void CheckOneHeader(const SpamRun& s, std::string_view header) {
    // Bits are only added, so with repeated headers one defective copy marks the message even if
    // another is in order.
    auto& hc = s.hops.HeaderCode;
    if (header.find(':') == std::string_view::npos) {
        hc |= kHcBogusHeader;
        LogMessage(kLine, LOG_DEBUG, "BOGUS HEADER: %.60s.", std::string(header).c_str());
    } else if (StartsWithNoCase(header, "Message-ID:")) {
        hc |= CheckMessageIdHeader(header);
    } else if (StartsWithNoCase(header, "Date:")) {
        LogDateTime(header);
        // The seen bit is set even for a defective date, so that ReadDataFile does not also report
        // the header as missing.
        hc |= kHcDateSeen | CheckDateHeader(header);
    } else if (StartsWithNoCase(header, "To:")) {
        hc |= kHcToSeen | CheckToHeader(header);
    } else if (StartsWithNoCase(header, "Bcc:") || StartsWithNoCase(header, "Cc:")) {
        hc |= kHcCcSeen;
    } else if (StartsWithNoCase(header, "X-Mailer:")) {
        for (std::string_view mailer : {"DiffondiCool", "FlashSend", "Prospect Mailer", "MailWorkz"})
            if (ContainsNoCase(header, mailer)) hc |= kHcBulkMailer;
    } else if (StartsWithNoCase(header, "Subject:")) {
        if (IsPaddedSubject(header)) hc |= kHcPaddedSubject;
    } else if (StartsWithNoCase(header, "From:")) {
        hc |= kHcFromSeen;
        const std::size_t lt = header.find('<');
        if (lt != std::string_view::npos && lt > 0 && header[lt - 1] != ' ') hc |= kHcFromGlued;
    }
    // With IPBYPASS entries the hops were walked before the tests.
    if (s.hops.IPBYPASS.empty()) ReceivedLineCheck(s, header);
}

void RunSpamTests(const SpamRun& s) {
    auto& run = s.run;
    LookupCountry("", ProductPath("all_list.dat"));
    // Needs only the envelope and the test table, so its marks stand even when the data file
    // cannot be opened.
    RunFromFileTests(s.core.env, run.table);
    // Without the file nothing further runs: no weights are summed and no whitelist entry is
    // tried.
    if (!ReadDataFile(s)) return;

    RunFinalTests(s);
    RunFilterFiles(s);
    RunSupertests(s.core.env, s.run);

    SumWeights(s);
    RunWhitelistEntries(s);
    RunBypassWhitelistTests(s);
    // Checked after the bypass tests, which may have withdrawn the whitelisting. The marks and the
    // weight are cleared only now because those tests compare the real total.
    if (run.whitelisted) {
        ClearTriggeredTests(run.table);
        run.totalWeight = 0;
        LogMessage(kLine, LOG_LOW, "E-mail whitelisted - automatically passing all spam tests [%s]",
                   run.whitelistReason.c_str());
    }
    // Built for whitelisted messages too, from the chain collected during the run.
    run.countryChainText = BuildCountryChainText(run.countryChain);
}
