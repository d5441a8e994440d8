/*
 * Builds the query names for one type of test, sends the queries side by side and gives each
 * answer to the tests that share its name. A ListBatch serves one run: SetUp fills lists indexed
 * like the test table, Collect takes in answers until none is due or the time is up, and Run
 * reports the queries left open. A match goes through Evaluate to Listed, which asks the list for
 * its reason and marks the test in the run's table. The work clock is paused while queries are
 * sent and waited for.
 */
#include "spamtests/dnsbl.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "dns/dns_client.h"
#include "message/dns_wait.h"
#include "message/log.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "spamtests/test_config.h"
#include "spamtests/work_clock.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
// The dnsbl batch may take this many times the ip4r batch time.
constexpr int kDnsblBatchFactor = 5;
constexpr const char* kDnsblLabel = "SW-DNSBL";

enum class ListKind { kIp4r, kDnsbl };

// Finds the marks anywhere in the name and in any case; the name alone decides whether SetUp
// treats a test this way.
bool IsDulTestName(const std::string& name) {
    return ContainsNoCase(name, "DUL") || ContainsNoCase(name, "DYNA") || ContainsNoCase(name, "DUHL");
}

// The number of answer records that may be read: a reply that announces 5 answers but left 3
// records gives 3, and a negative count gives 0.
int AnswerRecords(const DnsClient& client) {
    return std::max(0, std::min(client.answerCount, client.recordCount));
}

// A client with its question sent, when it could be; *sent says which.
std::unique_ptr<DnsClient> StartQuery(const SpamTestSettings& spam, const std::string& name, const char* type,
                                      bool* sent = nullptr) {
    auto client = std::make_unique<DnsClient>();
    client->requestFlags = kDnsRecursionDesired;
    const bool ok = client->StartQuery(MessageDnsServer(spam), name, type) == 1;
    if (sent) *sent = ok;
    return client;
}

class ListBatch {
public:
    // The time starts here, before the queries are built and sent, so that work counts against the
    // limit in Collect.
    ListBatch(const SpamRun& s, ListKind kind) : s_(s), kind_(kind), start_(platform::TickMs()) {}

    void Run() {
        auto& tests = s_.run.table.tests;
        const std::size_t count = tests.size();
        slots_.resize(count);
        sharedWith_.assign(count, -1);
        names_.assign(count, std::string());
        // In index order, because a test looks for its name among the tests before it. Every query
        // is out before Collect waits for the first answer.
        for (std::size_t i = 0; i < count; ++i) SetUp(i, tests[i]);
        Collect();
        for (std::size_t i = 0; i < count; ++i) {
            if (!slots_[i]) continue;
            LogMessage(kLine, LOG_DEBUG, "Test %d-%s didn't get a response.", static_cast<int>(i),
                       tests[i].name.c_str());
            slots_[i].reset();
        }
    }

private:
    bool Ip4r() const { return kind_ == ListKind::kIp4r; }

    void SetUp(std::size_t i, TestDefinition& t) {
        // Tests of another type keep -1 in sharedWith_ and no slot, so the later steps pass them
        // by.
        if (!EqualsNoCase(t.type, Ip4r() ? "ip4r" : "dnsbl")) return;
        const int hopNumber = s_.hops.hopNumber;
        if (Ip4r() && IsDulTestName(t.name) && (hopNumber > 1 || (s_.core.env.flags & kEnvLocalSender))) {
            LogMessage(kLine, LOG_DEBUG, "Hop %d: Skipping DUL test, since we have passed hop 0", hopNumber - 1);
            return;
        }
        if (Ip4r()) {
            const auto& o = s_.hops.hopOctets;
            names_[i] = Format("%d.%d.%d.%d.%s", o[3], o[2], o[1], o[0], t.argument.c_str());
        } else {
            Pipeline().ExpandVariables(s_.core, t.argument, kDnsblLabel);
            names_[i] = t.argument;
        }
        // Only tests that own a query are compared. If tests 2 and 5 ask for the same name,
        // sharedWith_[5] becomes 2 and test 5 sends nothing.
        for (std::size_t j = 0; j < i; ++j) {
            if (sharedWith_[j] == static_cast<int>(j) && EqualsNoCase(names_[j], names_[i])) {
                sharedWith_[i] = static_cast<int>(j);
                return;
            }
        }
        // An owner points to itself, so the loop in Collect serves it together with the tests that
        // share its answer.
        sharedWith_[i] = static_cast<int>(i);
        PauseWorkClock(s_.core.worker);
        bool sent = false;
        slots_[i] = StartQuery(s_.spam, names_[i], "A", &sent);
        ResumeWorkClock(s_.core.worker);
        // A query that could not be sent keeps its slot, so it is reported
        // unanswered at the end, but no answer can come for it: the batch
        // does not wait for it.
        if (sent) ++inFlight_;
    }

    void Collect() {
        // With a batch wait of 2 seconds, ip4r gets 2000 ms and dnsbl 10000 ms.
        const std::int64_t limitMs =
            static_cast<std::int64_t>(DnsWaitSeconds(kWaitIp4rBatch)) * 1000 * (Ip4r() ? 1 : kDnsblBatchFactor);
        while (inFlight_ > 0 && platform::TickMs() - start_ < limitMs) {
            // Built anew each round because answered slots have been emptied; those places hold
            // null.
            std::vector<DnsClient*> waiting;
            for (auto& slot : slots_) waiting.push_back(slot.get());
            PauseWorkClock(s_.core.worker);
            const bool readable =
                DnsClient::WaitForAnyDatagram(waiting, static_cast<int>(limitMs - (platform::TickMs() - start_)));
            ResumeWorkClock(s_.core.worker);
            if (!readable) break;  // the time ran out, or nothing is left to wait on
            for (std::size_t i = 0; i < slots_.size(); ++i) {
                if (!slots_[i] || !slots_[i]->PollAnswer()) continue;
                // The answer has to reach all its tests before the slot is reset, since the reset
                // destroys the client that holds it.
                for (std::size_t j = 0; j < slots_.size(); ++j)
                    if (sharedWith_[j] == static_cast<int>(i)) Evaluate(i, j, *slots_[i]);
                // An empty slot also keeps Run from reporting the test as unanswered.
                slots_[i].reset();
                --inFlight_;
            }
        }
    }

    // Test j against the answer of test i's query.
    void Evaluate(std::size_t i, std::size_t j, const DnsClient& client) {
        auto& tests = s_.run.table.tests;
        const TestDefinition& asker = tests[i];
        TestDefinition& t = tests[j];
        const int ii = static_cast<int>(i), jj = static_cast<int>(j);
        const std::string& first = client.records[0].text2;
        if (Ip4r())
            LogMessage(kLine, LOG_DEBUG, "Test #%d [%s] is same as Test #%d [%s=%s]. Answer=%s?", ii,
                       asker.name.c_str(), jj, t.name.c_str(), t.code.c_str(), first.c_str());
        else
            LogMessage(kLine, LOG_DEBUG, "Test #%d [%s] is same as Test #%d [%s=%s; %s]. Answer=%s?", ii,
                       asker.name.c_str(), jj, t.name.c_str(), t.code.c_str(), t.argument.c_str(), first.c_str());
        for (int r = 0; r < AnswerRecords(client); ++r) {
            const DnsRecord& record = client.records[static_cast<std::size_t>(r)];
            // Other records, such as a CNAME on the way to the address, do not decide a test.
            if (record.typeName != "A") continue;
            LogMessage(kLine, LOG_DEBUG, "Test #%d [%s] is same as Test #%d [%s]. Answer=%s", ii, asker.name.c_str(),
                       jj, t.name.c_str(), record.text2.c_str());
            const bool matches = record.text2 == t.code || (t.code == "*" && !record.text2.empty());
            if (client.success && client.answered && matches) {
                // The first match ends the loop, so a test asks for its reason once even if
                // several records fit.
                Listed(t, names_[i]);
                break;
            }
        }
    }

    // The text built first is the fallback and stays unless the TXT query brings a record.
    void Listed(TestDefinition& t, const std::string& queryName) {
        const auto& o = s_.hops.hopOctets;
        std::string text;
        if (Ip4r()) {
            LogMessage(kLine, LOG_DEBUG, "%d.%d.%d.%d IS listed in %s.", o[0], o[1], o[2], o[3], t.name.c_str());
            text = Format("This E-mail came from %d.%d.%d.%d, and is listed in %s.", o[0], o[1], o[2], o[3],
                          t.name.c_str());
        } else {
            LogMessage(kLine, LOG_DEBUG, "%s IS listed in %s.", queryName.c_str(), t.name.c_str());
            text = Format("This E-mail is listed in %s.", t.name.c_str());
        }
        PauseWorkClock(s_.core.worker);
        std::unique_ptr<DnsClient> reason = StartQuery(s_.spam, queryName, "TXT");
        // Waits for this one reply before the batch goes on, and the batch time keeps running, so
        // many listed tests leave less time for the answers still due.
        reason->WaitForAnswer(DnsWaitSeconds(kWaitListReason));
        ResumeWorkClock(s_.core.worker);
        // A reply without an answer record (a refusal) carries no reason.
        if (reason->success && reason->answered && AnswerRecords(*reason) > 0) text = reason->records[0].text;
        t.resultText = text.substr(0, kResultTextMax);
        t.triggered = 1;
    }

    const SpamRun& s_;
    ListKind kind_;
    std::int64_t start_;
    // Holds a client for each query still open, at the index of the test that owns it; null
    // otherwise.
    std::vector<std::unique_ptr<DnsClient>> slots_;
    std::vector<int> sharedWith_;  // -1, or the test whose query answers this one
    // The query names by test index, also filled for tests that share a query; empty for tests
    // left out.
    std::vector<std::string> names_;
    // Queries sent and not yet answered; at zero Collect stops waiting.
    int inFlight_ = 0;
};

}  // namespace

// Each call makes its own batch, so answers are not shared between hops. Nothing here clears
// triggered, so a hit from an earlier call stays.
void RunIp4rTests(const SpamRun& s) { ListBatch(s, ListKind::kIp4r).Run(); }

// The closing line is logged even when the table has no dnsbl test.
void RunDnsblTests(const SpamRun& s) {
    ListBatch(s, ListKind::kDnsbl).Run();
    LogMessage(kLine, LOG_DEBUG, "DNSBL checks done");
}
