// The look-ups of the rhsbl, envfrom, envfromstrict and helovalid tests: the
// sender's domain against a domain blocklist, and whether a domain or a HELO
// name has MX or A records. Every look-up is one DnsClient for one question,
// and the work clock stands still while it waits.
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "base/format.h"
#include "dns/dns_client.h"
#include "message/dns_wait.h"
#include "message/log.h"
#include "message/strings.h"
#include "spamtests/domain_lookups.h"
#include "spamtests/test_config.h"
#include "spamtests/work_clock.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr int kServerFailure = 2;
// A test's ARG keeps at most this much of the domain it fired for.
constexpr std::size_t kFiredDomainMax = 255;

// Asks one question and waits for its answer with the work clock paused;
// null (after logging why) when no client could be made.
std::unique_ptr<DnsClient> Ask(WorkerState& worker, const std::string& server, const std::string& name,
                               const char* type, int seconds, const char* note = nullptr) {
    PauseWorkClock(worker);
    if (note) LogMessage(kLine, LOG_DEBUG, "%s", note);
    std::unique_ptr<DnsClient> client(new (std::nothrow) DnsClient());
    if (!client) {
        ResumeWorkClock(worker);
        LogMessage(kLine, LOG_DEBUG, "New DNS Create FAILED");
        return nullptr;
    }
    client->requestFlags = kDnsRecursionDesired;
    client->StartQuery(server, name, type);
    client->WaitForAnswer(seconds);
    ResumeWorkClock(worker);
    return client;
}

// A record's name as the client keeps it ends in "."; "localhost." names localhost.
bool NamesLocalhost(std::string_view name) {
    if (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return EqualsNoCase(name, "localhost");
}

void Fire(TestDefinition& t, const std::string& domain, const std::string& text) {
    t.resultText = Cut(text, kResultTextMax);
    t.triggered = 1;
    t.argument = Cut(domain, kFiredDomainMax);
}

void LogReport(const DnsClient& d) {
    LogMessage(kLine, LOG_DEBUG, "DNS Report: %s [ex=%d rcode=%d ancnt=%d suc=%d].", d.errorText.c_str(), d.success,
               d.rcode, d.answerCount, d.answered);
}

// An answer that comes with the NS records of the root or of a top-level
// domain is a wildcard answer made up by the resolver, not a real record.
bool IsWildcardAnswer(const DnsClient& d) {
    if (!d.success || d.answerCount <= 0 || d.authorityCount <= 0) return false;
    // A reply cut short before its authority records shows no owner to judge.
    if (d.answerCount >= d.recordCount) return false;
    const std::string& owner = d.records[static_cast<std::size_t>(d.answerCount)].owner;
    const std::size_t dot = owner.find('.');
    if (dot == std::string::npos) {
        LogMessage(kLine, LOG_DEBUG, "Found root NS record in A record lookup -> VERISCAM");
        return true;
    }
    if (dot + 1 == owner.size()) {
        LogMessage(kLine, LOG_DEBUG, "Found TLD NS record in A record lookup -> VERISCAM");
        return true;
    }
    return false;
}

}  // namespace

int RunRhsblTest(const SpamRun& s, int index) {
    auto& table = s.run.table;
    TestDefinition& t = table.tests[static_cast<std::size_t>(index)];
    const std::string& domain = s.core.env.senderHost;
    const std::string name = Format("%s.%s", domain.c_str(), t.argument.c_str());
    const int action = static_cast<std::size_t>(index) < table.recipientActions.size()
                           ? table.recipientActions[static_cast<std::size_t>(index)].code
                           : 0;
    LogMessage(kLine, LOG_DEBUG, "Testing RHSBL at %s [%d].", name.c_str(), action);
    const std::string server = MessageDnsServer(s.spam);
    std::unique_ptr<DnsClient> client = Ask(s.core.worker, server, name, "A", DnsWaitSeconds(kWaitRhsbl));
    if (!client) return 1;
    const bool listed = client->answered && client->success && client->recordCount > 0 &&
                        (client->records[0].text2 == t.code || (t.code == "*" && !client->records[0].text2.empty()));
    client.reset();
    if (!listed) return 0;

    LogMessage(kLine, LOG_DEBUG, "%s IS listed in %s.", name.c_str(), t.name.c_str());
    client = Ask(s.core.worker, server, name, "TXT", DnsWaitSeconds(kWaitRhsblReason));
    if (!client) return 1;
    std::string text = Format("This E-mail came from %s, and is listed in %s.", domain.c_str(), t.name.c_str());
    // A reply without a record (a refusal) carries no reason.
    if (client->answered && client->success && client->recordCount > 0) text = client->records[0].text;
    t.resultText = Cut(text, kResultTextMax);
    t.triggered = 1;
    return 0;
}

int CheckMxOrA(const SpamRun& s, const std::string& domain, int index) {
    TestDefinition& t = s.run.table.tests[static_cast<std::size_t>(index)];
    const std::string server = MessageDnsServer(s.spam);
    LogMessage(kLine, LOG_DEBUG, "Looking up MX/A record for %s at %s.", domain.c_str(), server.c_str());
    std::unique_ptr<DnsClient> d =
        Ask(s.core.worker, server, domain, "MX", DnsWaitSeconds(kWaitMx), "Looking for Mx Record");
    if (!d) return 0;
    LogReport(*d);
    bool fired = false;
    auto fire = [&](const std::string& text) {
        Fire(t, domain, text);
        fired = true;
    };

    if (!d->success && d->answered && d->rcode != kServerFailure) {
        // Answered with no records or with no such name: a domain without MX
        // records takes mail at its A record, unless the test is strict.
        if (!EqualsNoCase(t.type, "envfromstrict")) {
            d.reset();
            d = Ask(s.core.worker, server, domain, "A", DnsWaitSeconds(kWaitMxA), "Looking for A Record");
            if (!d) return 0;
            LogMessage(kLine, LOG_DEBUG, "Msg failed MX; testing A (%s %s) [%d %d %d %s]", t.name.c_str(),
                       domain.c_str(), d->success, d->answered, d->rcode, d->errorText.c_str());
        }
        const bool wildcard = IsWildcardAnswer(*d);
        if ((!d->success || wildcard) && d->answered && d->rcode != kServerFailure) {
            if (d->timedOut) {
                LogMessage(kLine, LOG_DEBUG, "MAILFROM timeout for %s.", domain.c_str());
            } else {
                fire(Format("Domain %s has no MX or A records [%d%d%d%d].", domain.c_str(), d->success, d->rcode,
                            d->answerCount, d->answered));
                LogMessage(kLine, LOG_DEBUG, "There were no MX/A records.");
                LogReport(*d);
            }
        }
    }

    if (d->rcode == kServerFailure) {
        if (domain.find('.') != std::string::npos) {
            LogMessage(kLine, LOG_WARNING, "WARNING: DNS server %s returned a SERVER FAILURE error for MX or A for %s.",
                       server.c_str(), domain.c_str());
        } else {
            fire(Format("Domain %s returns a server failure for MX or A records.", domain.c_str()));
            LogMessage(kLine, LOG_DEBUG, "Server Failure on hostname.");
        }
    }
    if (!d->answered) {
        LogMessage(kLine, LOG_DEBUG, "NOTE: Did not succeed in getting MX or A records for %s from %s.",
                   domain.c_str(), server.c_str());
        LogMessage(kLine, LOG_DEBUG, "DNS Report: %s.", d->errorText.c_str());
    }
    if (d->success && StartsWithNoCase(t.type, "envfrom")) {
        const std::string& remoteip = s.core.env.remoteip;
        for (int r = 0; r < d->recordCount; ++r) {
            const DnsRecord& record = d->records[static_cast<std::size_t>(r)];
            if (record.typeName == "A") {
                if (EqualsNoCase(record.text2, remoteip)) s.run.connectingIpSeen = 1;
                if (record.text2 == "127.0.0.1" || NamesLocalhost(record.text)) {
                    fire(Format("Domain %s has bogus MX or A record of 127.0.0.1.", domain.c_str()));
                    LogMessage(kLine, LOG_DEBUG, "There was an MX/A record, but it was 127.0.0.1.");
                }
            } else if (record.typeName == "MX" && NamesLocalhost(record.text)) {
                fire(Format("Domain %s has bogus MX record of localhost.", domain.c_str()));
                LogMessage(kLine, LOG_DEBUG, "There was an MX/A record, but it was localhost.");
            }
        }
    }
    d.reset();
    LogMessage(kLine, LOG_DEBUG, "Done with MX or A record");
    return fired ? 0 : 1;
}

int CheckHeloValid(const SpamRun& s, const std::string& helo, int index) {
    const auto& env = s.core.env;
    LogMessage(kLine, LOG_DEBUG, "Starting HELO validity check");
    if (s.run.whitelisted || env.mailFrom.find('@') == std::string::npos || (env.flags & kEnvLocalSender)) {
        LogMessage(kLine, LOG_DEBUG, "HELO test: skipping due to whitelisted or local user");
        return 1;
    }
    if (!helo.empty() && helo[0] == '[') {
        LogMessage(kLine, LOG_DEBUG, "HELO: address literal");
        return helo.find_first_of(".:") != std::string::npos ? 1 : 0;
    }
    if (CheckMxOrA(s, helo, index) != 0) {
        LogMessage(kLine, LOG_DEBUG, "HELO: GOOD");
        return 1;
    }
    LogMessage(kLine, LOG_DEBUG, "HELO: BOGUS");
    return 0;
}
