// The list-file test types: ipfile (a hop's address against a file of
// addresses and ranges) and fromfile (the envelope sender against a file of
// addresses and domains).
#include <cstdint>
#include <string>
#include <string_view>

#include "base/format.h"
#include "message/log.h"
#include "message/state/envelope_state.h"
#include "message/strings.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "spamtests/list_files.h"
#include "spamtests/test_config.h"
#include "spamtests/test_run_state.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr LogKind kErrorLine = kLogSpam | kSortLine2;
constexpr std::size_t kIpFileLineMax = 1023;
constexpr std::size_t kFromFileLineMax = 1024;
// A rest of a line shorter than this is no result text; the entry stands instead.
constexpr std::size_t kResultRestMin = 3;

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

std::string_view SkipBlankRun(std::string_view text) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    return text;
}

// Numbers as sscanf's "%d" reads them, separated by the given characters; the count read.
int ScanInts(std::string_view s, std::string_view seps, long long (&n)[5]) {
    std::size_t pos = 0;
    int read = 0;
    for (std::size_t k = 0; k <= seps.size() && k < 5; ++k) {
        if (k > 0) {
            if (pos >= s.size() || s[pos] != seps[k - 1]) break;
            ++pos;
        }
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        bool negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
        if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') break;
        long long v = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Once v reaches 2^40 further digits are consumed but not added, so a long digit run
            // cannot overflow and the next separator is still found.
            if (v < (1LL << 40)) v = v * 10 + (s[pos] - '0');
            ++pos;
        }
        n[k] = negative ? -v : v;
        ++read;
    }
    return read;
}

std::uint32_t Compose(const long long (&n)[5]) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v * 256u + static_cast<std::uint32_t>(n[k]);
    return v;
}

// Prefix lengths of 0, below 0 or above 32 compare the whole address.
std::uint32_t ListMask(long long prefix) {
    // These values must leave early: a prefix of 0 would shift a 32-bit value by 32, which is
    // undefined. For 24 the next line computes ~(256 - 1), that is 0xffffff00.
    if (prefix <= 0 || prefix >= 32) return 0xffffffffu;
    return ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

// Tests each line in two ways, as text against ipText and as a range against address. ipText must
// not be empty, since an empty text would equal the start of every line; RunIpFileTests makes sure
// of that. Reading goes on after a match, so the last matching line supplies the result text.
void RunIpFile(TestDefinition& t, std::string_view ipText, std::uint32_t address) {
    const std::string path = ConfiguredPath(t.argument);
    platform::TextReader file;
    if (path.empty() || !file.Open(path)) {
        ReportTestFile(t, LOG_WARNING, Format("Could not load ipfile %s.", t.argument.c_str()), path);
        return;
    }
    LogMessage(kLine, LOG_DEBUG, "Load ipfile %s.", t.argument.c_str());
    while (auto raw = ReadFileLine(file, kIpFileLineMax)) {
        const std::string_view line = WithoutLineEnd(*raw);
        if (line.substr(0, ipText.size()) == ipText) {
            LogMessage(kLine, LOG_DEBUG, "ipfile exact/partial match");
            t.triggered = 1;
            // The one character after the address is dropped whatever it is. The size test keeps
            // substr within the line when nothing follows the address.
            std::string_view rest = line.size() > ipText.size() ? line.substr(ipText.size() + 1) : std::string_view{};
            rest = SkipBlankRun(rest);
            t.resultText = Cut(rest.size() >= kResultRestMin ? rest : line, kResultTextMax);
        }
        long long n[5] = {};
        if (ScanInts(line, ".../", n) == 5 && (Compose(n) & ListMask(n[4])) == (address & ListMask(n[4]))) {
            t.triggered = 1;
            std::string_view rest = line.substr(line.find('/') + 1);
            // Steps over the prefix length, at most three characters, to reach the remark behind
            // it.
            for (int k = 0; k < 3 && !rest.empty() && rest.front() != ' '; ++k) rest.remove_prefix(1);
            rest = SkipBlankRun(rest);
            const std::string range = Format("%lld.%lld.%lld.%lld/%lld", n[0], n[1], n[2], n[3], n[4]);
            t.resultText = Cut(rest.size() >= kResultRestMin ? std::string(rest) : range, kResultTextMax);
            LogMessage(kLine, LOG_DEBUG, "Match IP = %s", range.c_str());
        }
    }
}

// The rest of a list line after its entry and one separator, when it is
// long enough to be a result text, else the entry.
std::string FromFileResult(std::string_view line, std::size_t entryEnd, std::string_view entry) {
    std::string_view rest = entryEnd + 1 <= line.size() ? line.substr(entryEnd + 1) : std::string_view{};
    return Cut(rest.size() >= kResultRestMin ? rest : entry, kResultTextMax);
}

}  // namespace

void RunIpFileTests(const HopState& hops, TestTable& table) {
    const std::string& ipText = hops.hopIpText;
    long long n[5] = {};
    const int read = ScanInts(ipText, "...", n);
    const std::uint32_t address = Compose(n);
    if (ipText.size() < 7 || address == 0) {
        LogMessage(kLine, LOG_WARNING, "Bogus IP: %s", ipText.c_str());
        return;
    }
    LogMessage(kLine, LOG_DEBUG, "iptext=%s myip1=%x i=%d", ipText.c_str(), address, read);
    for (TestDefinition& t : table.tests)
        if (EqualsNoCase(t.type, "ipfile")) RunIpFile(t, ipText, address);
}

void RunFromFileTests(const EnvelopeInfo& env, TestTable& table) {
    if (table.count > table.capacity) {
        LogMessage(kErrorLine, LOG_ERROR, "ERROR: nTests corrupted (1): %d-%d", table.count, table.capacity);
        table.count = table.capacity - 1;
    }
    const std::string& mailFrom = env.mailFrom;
    for (std::size_t index = 0; index < table.tests.size(); ++index) {
        TestDefinition& t = table.tests[index];
        if (!EqualsNoCase(t.type, "fromfile")) continue;
        LogMessage(kLine, LOG_DEBUG, "fromfile: Starting %s", t.name.c_str());
        const std::string path = ConfiguredPath(t.argument);
        HandleLineReader file;
        if (path.empty() || !file.Open(path)) {
            // Taken directly after the failed open, before the formatting and reporting calls come
            // between.
            const int error = platform::LastError();
            ReportTestFile(t, LOG_WARNING, Format("fromfile: Could not load %s [%d].", t.argument.c_str(), error),
                           path);
            continue;
        }
        int counted = 0;
        while (auto raw = file.ReadHandleLine(kFromFileLineMax)) {
            // The length is measured before the line end is removed, and '#' marks a remark only
            // in the first column. Lines skipped here are not in the logged count.
            if (raw->size() <= 3 || raw->front() == '#') continue;
            ++counted;
            const std::string_view line = WithoutLineEnd(*raw);
            std::size_t start = 0;
            while (start < line.size() && (line[start] == ' ' || line[start] == '\t')) ++start;
            std::size_t end = start;
            while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
            const std::string_view entry = line.substr(start, end - start);
            // A longer line of nothing but blanks ends the reading of this file.
            if (entry.empty()) break;
            const std::size_t at = entry.find('@');
            const bool wholeAddress = at != std::string_view::npos && at != 0;
            if (!ContainsNoCase(mailFrom, entry) || (wholeAddress && !EqualsNoCase(entry, mailFrom))) continue;
            t.triggered = 1;
            t.resultText = FromFileResult(line, end, entry);
            LogMessage(kLine, LOG_DEBUG, "Triggered fromfile on %-.100s.", std::string(entry).c_str());
            // The first matching line decides, unlike in RunIpFile.
            break;
        }
        LogMessage(kLine, LOG_DEBUG, "fromfile: Done with %s [%d lines processed]", t.name.c_str(), counted);
        if (table.count > table.capacity || static_cast<int>(index) > table.capacity) {
            LogMessage(kErrorLine, LOG_ERROR, "ERROR: nTests corrupted (%d-%d)", table.count, static_cast<int>(index));
            table.count = table.capacity - 1;
            return;
        }
    }
}
