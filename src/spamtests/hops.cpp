#include "spamtests/hops.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/format.h"
#include "dns/dns_client.h"
#include "message/dns_wait.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/textfile.h"
#include "spamtests/addresses.h"
#include "spamtests/country.h"
#include "spamtests/dnsbl.h"
#include "spamtests/list_files.h"
#include "spamtests/test_config.h"
#include "spamtests/work_clock.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr const char* kNoAddress = "0.0.0.0";

// The outside relay service whose Received headers carry the sender's
// address in the first "([" when POSTINIFIX is on.
constexpr std::string_view kPostiniDomain = "postini.com";

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Four numbers from 0 to 255 separated by dots.
bool IsDottedQuad(std::string_view text) {
    std::int64_t v[4];
    if (ScanNumbers(text, "...", v) != 4) return false;
    return std::all_of(v, v + 4, [](std::int64_t x) { return x >= 0 && x <= 255; });
}

// The bracket, parenthesis or "from " forms of a Received header's address.
std::string ReceivedIpFromParentheses(std::string_view header, bool& ended) {
    ended = false;
    std::size_t open = header.find('(');
    while (open != std::string_view::npos) {
        std::size_t close = header.find(')', open + 1);
        if (close == std::string_view::npos) {
            LogMessage(kLine, LOG_HIGH, "No ending parenthesis; skipping IP %-20.20s.",
                       std::string(header.substr(open)).c_str());
            ended = true;
            return {};
        }
        std::string_view inner = header.substr(open + 1, close - open - 1);
        if (IsDottedQuad(inner)) {
            std::size_t end = 0;
            while (end < inner.size() && (IsDigit(inner[end]) || inner[end] == '.')) ++end;
            std::string ip = Cut(inner.substr(0, end), 15);
            LogMessage(kLine, LOG_DEBUG, "Setting IPTEXT2 to %s", ip.c_str());
            return ip;
        }
        open = header.find('(', open + 1);
    }
    return {};
}
using Octets = std::array<int, 4>;

int ToInt(std::int64_t v) { return static_cast<int>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)); }

// The four numbers of an address text, a missing one read as 0; the count
// actually read.
int ReadOctets(std::string_view text, Octets& octets) {
    std::int64_t v[4] = {0, 0, 0, 0};
    const int read = ScanNumbers(text, "...", v);
    for (int i = 0; i < 4; ++i) octets[i] = ToInt(v[i]);
    return read;
}

// The 32-bit number of four numbers, first most significant, unmasked.
std::uint32_t Compose(const std::int64_t* v) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) + static_cast<std::uint32_t>(v[i]);
    return n;
}

std::uint32_t Compose(const Octets& o) {
    const std::int64_t v[4] = {o[0], o[1], o[2], o[3]};
    return Compose(v);
}

// One PTR question and its wait; the client keeps what came back.
std::unique_ptr<DnsClient> AskPtr(const SpamTestSettings& spam, const std::string& name, DnsWait wait) {
    auto client = std::make_unique<DnsClient>();
    client->requestFlags = kDnsRecursionDesired;
    if (client->StartQuery(MessageDnsServer(spam), name, "PTR")) client->WaitForAnswer(DnsWaitSeconds(wait));
    return client;
}

// The look-up of remotedns after remoteip has been set. revdnsTimedOut: made
// for the Received line at hop HOP, which keeps there whether it timed out;
// null for any other look-up.
void ReverseLookup(MessageCore& core, const SpamTestSettings& spam, const Octets& n, int* revdnsTimedOut) {
    auto& env = core.env;
    if (n[0] == 0 || n[0] == 10 || n[0] == 127 || (n[0] == 192 && n[1] == 168) ||
        (n[0] == 172 && n[1] >= 16 && n[1] <= 31)) {
        env.remotedns = "(Private IP)";
        LogMessage(kLine, LOG_DEBUG, "revdns: Private IP");
        return;
    }
    const std::string name = Format("%d.%d.%d.%d.in-addr.arpa", n[3], n[2], n[1], n[0]);
    LogMessage(kLine, LOG_DEBUG, "%s", name.c_str());

    PauseWorkClock(core.worker);
    std::unique_ptr<DnsClient> client = AskPtr(spam, name, kWaitReverseFirst);
    ResumeWorkClock(core.worker);
    if (client->timedOut) {
        client.reset();
        PauseWorkClock(core.worker);
        LogMessage(kLine, LOG_DEBUG, "First reverse DNS lookup timed out; trying again.");
        client = AskPtr(spam, name, kWaitReverseRetry);
        ResumeWorkClock(core.worker);
    }
    if (revdnsTimedOut) {
        *revdnsTimedOut = client->timedOut ? 1 : 0;
        if (client->timedOut) LogMessage(kLine, LOG_DEBUG, "Second reverse DNS lookup timed out; giving up.");
    }
    LogMessage(kLine, LOG_DEBUG, "Done with reverse DNS lookup; processing it.");

    if (client->success && client->answered) {
        const int answers = std::min(client->answerCount, client->recordCount);
        for (int i = 0; i < answers; ++i) {
            const DnsRecord& r = client->records[static_cast<std::size_t>(i)];
            if (!EqualsNoCase(r.typeName, "PTR")) continue;
            env.remotedns = RemoteDnsName(r.text);
            LogMessage(kLine, LOG_DEBUG, "revdns: %s.", env.remotedns.c_str());
            break;
        }
    } else if (client->timedOut) {
        env.remotedns = "(timeout)";
        LogMessage(kLine, LOG_DEBUG, "revdns: PTR timeout");
    } else if (client->answered) {
        env.remotedns = "[No Reverse DNS]";
        LogMessage(kLine, LOG_DEBUG, "revdns: Not found: %d %d %d %d", client->rcode, client->answered,
                   client->success, client->answerCount);
    }
}

// Whether an IPBYPASS entry names the hop's address; logs the bypass.
bool BypassedBy(const std::string& entry, const std::string& ip, std::uint32_t address, int hop) {
    if (EqualsNoCase(entry, ip)) {
        LogMessage(kLine, LOG_DEBUG, "Hop %d: Bypassing IP address %s.", hop, ip.c_str());
        return true;
    }
    std::int64_t v[5];
    if (ScanNumbers(entry, ".../", v) != 5) return false;
    // A prefix length outside 1 to 32 names the one address.
    const int prefix = v[4] <= 0 || v[4] > 32 ? 32 : static_cast<int>(v[4]);
    if (((Compose(v) ^ address) & MaskFor(prefix)) != 0) return false;
    LogMessage(kLine, LOG_DEBUG, "Hop %d: Bypassing IP address %s. Match CIDR %s", hop, ip.c_str(), entry.c_str());
    return true;
}

}  // namespace

std::string RemoteDnsName(std::string_view ptrName) {
    std::string name;
    for (char ch : ptrName) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b <= 0x7e)
            name += ch;
        else
            name += Format("\\%03d", b);
        if (name.size() >= kRemoteDnsMax) break;
    }
    if (name.size() > kRemoteDnsMax) name.resize(kRemoteDnsMax);
    if (!name.empty() && name.back() == '.') name.pop_back();
    return name;
}

void LookupReverseDns(MessageCore& core, const SpamTestSettings& spam, const std::string& ipText) {
    auto& env = core.env;
    Octets n{};
    ReadOctets(ipText, n);
    env.remoteip = ipText;
    env.remoteIpNum = RemoteIpNumber(ipText);
    LogMessage(kLine, LOG_DEBUG, "Setting remote IP address to %s", env.remoteip.c_str());
    ReverseLookup(core, spam, n, nullptr);
}

void ReceivedLineCheck(const SpamRun& s, std::string_view line) {
    if (!StartsWithNoCase(line, "Received:")) return;
    auto& hops = s.hops;
    auto& env = s.core.env;

    hops.hopIpText = GetReceivedIp(line);
    LogMessage(kLine, LOG_DEBUG, "iptext now=%s", hops.hopIpText.c_str());
    hops.HeaderCode |= CheckHopCountry(line, hops.hopIpText, hops.HeaderCode, s.run.countryChain);
    if (line.find("from SMTP32-FWD") != std::string_view::npos && line.find('[') == std::string_view::npos) {
        LogMessage(kLine, LOG_DEBUG, "Hop %d: Bypassing SMTP32-FWD.", hops.hopNumber);
        return;
    }

    LogMessage(kLine, LOG_DEBUG, "Handling Received: header");
    ++hops.hopNumber;
    Octets o{};
    const int read = ReadOctets(hops.hopIpText, o);
    LogMessage(kLine, LOG_DEBUG, "Got IP %d.%d.%d.%d", o[0], o[1], o[2], o[3]);
    // The address text is rebuilt from its numbers, so it is never cut, never
    // carries trailing text and always agrees with the number compared.
    const bool usable = read == 4 && o[0] >= 1 && o[0] <= 255 &&
                        std::all_of(o.begin() + 1, o.end(), [](int x) { return x >= 0 && x <= 255; });
    if (usable) {
        hops.hopIpText = Format("%d.%d.%d.%d", o[0], o[1], o[2], o[3]);
    } else {
        hops.hopIpText = kNoAddress;
        o = Octets{};
    }
    hops.hopOctets = o;

    if (hops.hopNumber == hops.HOP) {
        const std::size_t from = FindNoCase(line, "from ");
        if (from != std::string_view::npos) {
            std::string_view helo = line.substr(from + 5, kHopHeloMax);
            env.helo = std::string(helo.substr(0, helo.find(' ')));
        }
        env.remoteip = hops.hopIpText;
        env.remoteIpNum = Compose(o);
        LogMessage(kLine, LOG_DEBUG, "Setting remote IP address to %s", env.remoteip.c_str());
        const auto& chain = s.run.countryChain;
        env.remoteCountry = chain.empty() ? CountryResult{} : chain.back();
        ReverseLookup(s.core, s.spam, o, &hops.revdnsTimedOut);
    }

    const int hop = hops.hopNumber - 1;
    if (!usable) {
        --hops.hopNumber;
        LogMessage(kLine, LOG_DEBUG, "No IP found; skipping this line");
        return;
    }
    if (hops.hopNumber < hops.HOP || hops.hopNumber > hops.HOPHIGH) {
        LogMessage(kLine, LOG_DEBUG, "Skipping received line (hop %d)", hop);
        return;
    }
    const std::uint32_t address = Compose(o);
    for (const std::string& entry : hops.IPBYPASS) {
        if (BypassedBy(entry, hops.hopIpText, address, hop)) {
            --hops.hopNumber;
            return;
        }
    }
    LogMessage(kLine, LOG_DEBUG, "Hop %d: Checking IP Address %s.", hop, hops.hopIpText.c_str());
    RunIpFileTests(hops, s.run.table);
    if (IsPrivateAddress(hops.hopIpText)) {
        LogMessage(kLine, LOG_DEBUG, "Hop %d: Bypassing ip4r test for local IP Address %s.", hop,
                   hops.hopIpText.c_str());
        return;
    }
    if (hops.lastIp4rIp == hops.hopIpText) return;
    hops.lastIp4rIp = hops.hopIpText;
    RunIp4rTests(s);
}

void CheckForIPBypass(const SpamRun& s) {
    s.hops.hopNumber = 0;
    const std::string& dataPath = s.core.paths.dataPath;
    platform::TextReader reader;
    if (!reader.Open(dataPath, platform::Links::kNoFollow)) {
        LogMessage(kLine, LOG_ERROR, "Error: Failed; could not open %s", dataPath.c_str());
        return;
    }
    LogMessage(kLine, LOG_DEBUG, "Received line check for IPBYPASS");
    std::string header;
    while (auto raw = ReadFileLine(reader, kHeaderLineMax)) {
        std::string line = std::move(*raw);
        ChompLine(line);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (header.size() + line.size() <= kUnfoldedHeaderMax) header += line;
            continue;
        }
        if (line.size() < 2) break;
        if (header.size() > 1) ReceivedLineCheck(s, header);
        header = std::move(line);
    }
    reader.Close();
    LogMessage(kLine, LOG_DEBUG, "Last line of headers checking for Received: %s", header.c_str());
    ReceivedLineCheck(s, header);
    LogMessage(kLine, LOG_DEBUG, "Return from ReceivedLineCheck");
}

std::uint32_t RemoteIpNumber(std::string_view ipText) {
    std::int64_t v[4] = {0, 0, 0, 0};
    ScanNumbers(ipText, "...", v);
    std::uint32_t n = 0;
    for (std::int64_t x : v) n = (n << 8) | static_cast<std::uint32_t>(x & 0xff);
    return n;
}

std::string GetReceivedIp(std::string_view header) {
    LogMessage(kLine, LOG_DEBUG, "LOOKING FOR IP: %s", std::string(header).c_str());
    constexpr auto npos = std::string_view::npos;
    std::size_t open = npos;
    if (MailvetSettings().POSTINIFIX && ContainsNoCase(header, kPostiniDomain)) {
        std::size_t p = header.find("([");
        if (p != npos) open = p + 1;
    } else {
        open = header.rfind('[');
    }
    if (open != npos) {
        const std::size_t close = header.find(']', open + 1);
        if (close == npos) {
            LogMessage(kLine, LOG_HIGH, "Bogus Received: header with unbalanced brackets %-20.20s",
                       std::string(header.substr(open)).c_str());
            return {};
        }
        const std::size_t length = close - open - 1;
        if (length >= 1 && length <= kReceivedIpMax) {
            std::string ip(header.substr(open + 1, length));
            LogMessage(kLine, LOG_DEBUG, "Setting [IPTEXT] to %s", ip.c_str());
            return ip;
        }
        LogMessage(kLine, LOG_HIGH, "WARNING: Problem with IPTEXT: %x %x %.40s %.40s", static_cast<unsigned>(open),
                   static_cast<unsigned>(close), std::string(header.substr(open)).c_str(),
                   std::string(header.substr(close)).c_str());
        return {};
    }
    bool ended = false;
    std::string ip = ReceivedIpFromParentheses(header, ended);
    if (ended || !ip.empty()) return ip;

    LogMessage(kLine, LOG_DEBUG, "No [IP] or (IP); trying plain 'from ip'");
    const std::size_t from = FindNoCase(header, "from ");
    if (from != npos) {
        std::string_view rest = header.substr(from + 5);
        if (IsDottedQuad(rest)) {
            const std::size_t blank = rest.find(' ');
            ip = blank == npos ? Cut(rest, 15) : Cut(rest.substr(0, blank), 16);
            LogMessage(kLine, LOG_DEBUG, "Setting IPTEXT3 to %s", ip.c_str());
            return ip;
        }
    }
    LogMessage(kLine, LOG_DEBUG, "No IP in Received: header!");
    return {};
}

void RecordHopCountry(std::vector<CountryResult>& chain, const CountryResult& country) {
    if (chain.empty()) {
        LogMessage(kLine, LOG_DEBUG, "Doing COUNTRYCHAIN=0");
        chain.push_back(country);
        return;
    }
    if (EqualsNoCase(chain.back().code, country.code)) return;
    if (chain.size() >= kCountryChainMax) {
        LogMessage(kLine, LOG_DEBUG, "Country chain is full; hop in %s not recorded", country.name.c_str());
        return;
    }
    LogMessage(kLine, LOG_DEBUG, "Doing COUNTRYCHAIN=1+");
    chain.push_back(country);
}

std::uint32_t CheckHopCountry(std::string_view header, std::string_view ipText, std::uint32_t headerCode,
                              std::vector<CountryResult>& chain) {
    if (header.find("-0600 (EST)") != std::string_view::npos || header.find("-0700 (EDT)") != std::string_view::npos)
        return kHcZoneMismatch;
    if (ipText.empty()) return 0;
    const std::string ip(ipText);
    LogMessage(kLine, LOG_DEBUG, "Testing IP %s", ip.c_str());
    if (IsPrivateAddress(ip)) {
        LogMessage(kLine, LOG_DEBUG, "Skipping local IP address %s for country data.", ip.c_str());
        return 0;
    }
    CountryResult country = LookupCountry(ip, ProductPath("all_list.dat"));
    if (CountryRecordCount() > 0 && !country.code.empty()) RecordHopCountry(chain, country);

    const int home = IsHomeRegionAddress(MailvetSettings().HomeRegion, ip);
    if (home == 0) {
        LogMessage(kLine, LOG_DEBUG, "SPAMROUTING processing IPb %-16.16s.", ip.c_str());
        return kHcForeignHop;
    }
    if (home < 0) LogMessage(kLine, LOG_LOW, "Error:  Undefine Region");
    if (headerCode & kHcForeignHop) {
        LogMessage(kLine, LOG_DEBUG, "SPAMROUTING processing IPa %-16.16s.", ip.c_str());
        return kHcSpamRouting;
    }
    return 0;
}

std::string BuildCountryChainText(const std::vector<CountryResult>& chain) {
    std::string text;
    for (std::size_t i = chain.size(); i-- > 0;) {
        text += chain[i].name;
        if (i > 0 && !chain[i - 1].name.empty()) text += "->";
    }
    if (!text.empty()) text += "->destination";
    return Cut(text, kCountryChainTextMax);
}
