// The blocklist batches against a real DNS server (nsd on a loopback
// address) serving a blocklist zone.
#include <gtest/gtest.h>

#include <array>
#include <string>

#include "message/dns_wait.h"
#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "spam_fixture.h"
#include "spamtests/dnsbl.h"
#include "support/fake_dns_server.h"
#include "support/nsd_server.h"

namespace {

const std::vector<DnsZone> kZones = {
    {"bl.example.test",
     "10.2.0.192 A 127.0.0.2\n"
     "10.2.0.192 TXT \"Blocked: see https://bl.example.test/?192.0.2.10\"\n"
     "11.2.0.192 A 127.0.0.4\n"
     // The first record does not match 127.0.0.2, the second does.
     "12.2.0.192 A 127.0.0.4\n"
     "12.2.0.192 A 127.0.0.2\n"
     "spam.test A 127.0.0.2\n"},
};

// Each test configures a fresh message, runs a batch through the helpers and reads the trigger,
// the result text and the log. The pipeline is installed globally, so TearDown takes it out again
// before the base fixture goes.
class DnsblTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        InstallPipeline();
        ASSERT_TRUE(nsd.Start(kZones));
    }
    void TearDown() override {
        SetMessagePipeline(nullptr);
        SpamFixture::TearDown();
    }
    // Reads global.CFG for a fresh message with the test server.
    void Configure(const std::string& cfg, const std::string& server = "") {
        // The DNS line goes ahead of the tests, and an empty server means the nsd of the fixture.
        // The log is deleted afterwards so that what a test reads comes from its run and not from
        // loading.
        Load("DNS " + (server.empty() ? nsd.address() : server) + "\n" + cfg);
        platform::DeleteFile(dir / "logs/spam.log");
    }
    // Runs the ip4r tests for one hop (counted from 1); the log they wrote.
    std::string Ip4r(std::array<int, 4> octets, int hopNumber = 1) {
        // The hop number counts from 1 here but from 0 in the log, so hop number 2 is logged as
        // "Hop 1".
        hops.hopOctets = octets;
        hops.hopNumber = hopNumber;
        RunIp4rTests(MessageRun());
        return FlushedLog();
    }
    // Clears what a run leaves in the tests without reading the configuration again, so that
    // several hops can be tried against the same definitions.
    void Untrigger() {
        for (TestDefinition& t : Table().tests) {
            t.triggered = 0;
            t.resultText.clear();
        }
        platform::DeleteFile(dir / "logs/spam.log");
    }

    NsdServer nsd;
};

// EXACT and ANY ask for the same name in different case and must share a query. OTHER has the same
// zone but is a dnsbl test, which the ip4r batch must leave alone.
TEST_F(DnsblTest, OneQueryServesEveryTestOfItsName) {
    Configure("EXACT ip4r bl.example.test 127.0.0.2 3 0\nANY ip4r BL.Example.Test * 4 0\n"
              "OTHER dnsbl bl.example.test * 1 0\n");
    struct Case {
        std::array<int, 4> hop;
        int exact, any;
        std::string exactText, anyText;
    } cases[] = {
        {{192, 0, 2, 10}, 1, 1, "\"Blocked: see https://bl.example.test/?192.0.2.10\"",
         "\"Blocked: see https://bl.example.test/?192.0.2.10\""},
        {{192, 0, 2, 11}, 0, 1, "", "This E-mail came from 192.0.2.11, and is listed in ANY."},
        {{192, 0, 2, 12}, 1, 1, "This E-mail came from 192.0.2.12, and is listed in EXACT.",
         "This E-mail came from 192.0.2.12, and is listed in ANY."},
        {{192, 0, 2, 13}, 0, 0, "", ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.hop[3]);
        Untrigger();
        const std::string log = Ip4r(k.hop);
        EXPECT_EQ(Test(0).triggered, k.exact) << log;
        EXPECT_EQ(Test(1).triggered, k.any) << log;
        EXPECT_EQ(Test(0).resultText, k.exactText);
        EXPECT_EQ(Test(1).resultText, k.anyText);
        EXPECT_EQ(Test(2).triggered, 0);
        // The second test rides on the first one's query.
        EXPECT_TRUE(Has(log, "Test #0 [EXACT] is same as Test #1 [ANY=*].")) << log;
        EXPECT_FALSE(Has(log, "is same as Test #2")) << log;
        EXPECT_FALSE(Has(log, "didn't get a response")) << log;
    }
    // 192.0.2.12: the first A record does not match EXACT, the second does.
    Untrigger();
    const std::string log = Ip4r({192, 0, 2, 12});
    EXPECT_TRUE(Has(log, "Test #0 [EXACT] is same as Test #0 [EXACT=127.0.0.2]. Answer=127.0.0.4?")) << log;
    EXPECT_TRUE(Has(log, "Test #0 [EXACT] is same as Test #0 [EXACT]. Answer=127.0.0.2")) << log;
    EXPECT_TRUE(Has(log, "192.0.2.12 IS listed in EXACT.")) << log;
}

// Apart from its name, this test is defined just like EXACT above. The address is listed in all
// three cases, so a trigger of 0 can come only from the skip.
TEST_F(DnsblTest, DialUpListsOnlyAtTheFirstHopOfAStranger) {
    Configure("Sorbs-Dul ip4r bl.example.test 127.0.0.2 3 0\n");
    struct Case {
        int hopNumber;
        int localSender;
        int fired;
        const char* line;
    } cases[] = {
        {1, 0, 1, "192.0.2.10 IS listed in Sorbs-Dul."},
        {2, 0, 0, "Hop 1: Skipping DUL test, since we have passed hop 0"},
        {1, 1, 0, "Hop 0: Skipping DUL test, since we have passed hop 0"},
    };
    for (const Case& k : cases) {
        // Gives each case its own number in a failure message: 10, 20 and 11.
        SCOPED_TRACE(k.hopNumber * 10 + k.localSender);
        Untrigger();
        Core().env.flags = k.localSender ? kEnvLocalSender : 0;
        const std::string log = Ip4r({192, 0, 2, 10}, k.hopNumber);
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_TRUE(Has(log, k.line)) << log;
    }
}

TEST_F(DnsblTest, NameFromTemplateVariablesIsKeptExpanded) {
    Configure("RHS dnsbl %SENDERHOST%.bl.example.test 127.0.0.2 5 0\n"
              "MISS dnsbl %SENDERHOST%.bl.example.test 127.0.0.9 5 0\n"
              "HOPS ip4r %SENDERHOST%.bl.example.test * 1 0\n");
    // The sender host is set after Configure, which starts a fresh message, and before the run
    // that expands the variable.
    Core().env.senderHost = "spam.test";
    RunDnsblTests(MessageRun());
    const std::string log = FlushedLog();
    EXPECT_EQ(Test(0).triggered, 1) << log;
    EXPECT_EQ(Test(0).resultText, "This E-mail is listed in RHS.");
    EXPECT_EQ(Test(0).argument, "spam.test.bl.example.test");
    EXPECT_EQ(Test(1).triggered, 0);
    EXPECT_EQ(Test(1).argument, "spam.test.bl.example.test");
    EXPECT_EQ(Test(2).argument, "%SENDERHOST%.bl.example.test");  // another type is left alone
    for (const char* line : {"spam.test.bl.example.test IS listed in RHS.",
                             "Test #0 [RHS] is same as Test #1 [MISS=127.0.0.9; spam.test.bl.example.test]. "
                             "Answer=127.0.0.2?",
                             "DNSBL checks done"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    EXPECT_FALSE(Has(log, "[HOPS")) << log;
}

TEST_F(DnsblTest, ListThatNeverAnswers) {
    FakeDnsServer silent;
    ASSERT_TRUE(silent.Ready());
    Configure("EXACT ip4r bl.example.test 127.0.0.2 3 0\nANY ip4r bl.example.test * 4 0\n", silent.address());
    // One second is enough here, since the server will not answer and the batch waits out its full
    // time.
    SetDnsWaitSeconds(kWaitIp4rBatch, 1);
    const std::string log = Ip4r({192, 0, 2, 10});
    EXPECT_EQ(Test(0).triggered, 0);
    EXPECT_EQ(Test(1).triggered, 0);
    EXPECT_TRUE(Has(log, "Test 0-EXACT didn't get a response.")) << log;
    // Only the test that owns the query reports the missing answer; the one riding on it stays out
    // of the log.
    EXPECT_FALSE(Has(log, "Test 1-ANY")) << log;
    std::string query;
    EXPECT_TRUE(silent.ReceiveQuery(&query, 0));
    EXPECT_FALSE(silent.ReceiveQuery(&query, 0)) << "one query for both tests";
}

// Without a server to ask, nothing is sent and nothing is waited for.
TEST_F(DnsblTest, QueriesThatCannotBeSent) {
    Configure("A dnsbl bl.example.test * 1 0\n");
    // The server is held both in the spam settings and in the mail server's settings, and both are
    // emptied so that neither can supply one.
    spam.DnsServer.clear();
    MailServer().DnsServer.Set("");
    RunDnsblTests(MessageRun());
    const std::string log = FlushedLog();
    EXPECT_EQ(Test(0).triggered, 0);
    EXPECT_TRUE(Has(log, "Test 0-A didn't get a response.")) << log;
}

}  // namespace
