// The rhsbl, envfrom, envfromstrict and helovalid tests through the final
// stage against a real DNS server (nsd on a loopback address).
#include <gtest/gtest.h>

#include <string>

#include "message/dns_wait.h"
#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "spam_fixture.h"
#include "spamtests/final_tests.h"
#include "support/fake_dns_server.h"
#include "support/nsd_server.h"

namespace {

// The mail.test names each cover one outcome of the MX and A lookups. The exchanger of good lies
// outside the zone, so its address does not come with the reply. Zones with true as the third
// value answer with a server failure.
const std::vector<DnsZone> kZones = {
    {"rbl.example.test",
     "spammer.test A 127.0.0.2\n"
     "spammer.test TXT \"Listed: see https://rbl.example.test/spammer.test\"\n"
     // Listed without a reason.
     "quiet.test A 127.0.0.3\n"},
    {"mail.test",
     // A domain without MX records that takes mail at its address.
     "aonly A 192.0.2.5\n"
     // The exchanger's address comes along in the MX reply.
     "glued MX 10 mx.glued.mail.test.\n"
     "mx.glued A 192.0.2.77\n"
     "lh MX 10 localhost.\n"
     "loop MX 10 mx.loop.mail.test.\n"
     "mx.loop A 127.0.0.1\n"
     "lo A 127.0.0.1\n"
     "good MX 10 mx.elsewhere.test.\n"},
    // A one-label zone: its NS record in the authority section of an answer
    // makes the answer look made up by a resolver's wildcard.
    {"wildtld", "* A 192.0.2.9\n"},
    {"broken.test", "", true},
    {"single", "", true},
};

// The helo, flags and whitelisted members are inputs: a test sets them, and Run copies them into
// the message it prepares. They keep their values between calls, so a loop over cases has to set
// each one it depends on.
class DomainLookupTest : public SpamFixture {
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
    // Reads global.CFG for a fresh message with the server, sets the
    // sender and runs the final stage; the log.
    std::string Run(const std::string& cfg, const std::string& mailFrom, const std::string& server = "") {
        // Loading comes first because it starts a fresh message; envelope values set before it
        // would not belong to the message under test.
        Load("DNS " + (server.empty() ? nsd.address() : server) + "\n" + cfg);
        auto& env = Core().env;
        env.mailFrom = mailFrom;
        const std::size_t at = mailFrom.find('@');
        env.senderHost = at == std::string::npos ? "Unknown" : mailFrom.substr(at + 1);
        // This is the address of mx.glued in the zone, so the connecting server is an exchanger of
        // glued.mail.test.
        env.remoteip = "192.0.2.77";
        env.helo = helo;
        env.flags = flags;
        testRun.whitelisted = whitelisted;
        RunFinalTests(MessageRun());
        return FlushedLog();
    }

    NsdServer nsd;
    std::string helo = "mail.sender.test";
    int flags = 0;
    int whitelisted = 0;
};

TEST_F(DomainLookupTest, RhsblAsksAboutTheSenderDomain) {
    struct Case {
        const char* code;
        const char* sender;
        int fired;
        const char* text;
    } cases[] = {
        {"*", "bob@spammer.test", 1, "\"Listed: see https://rbl.example.test/spammer.test\""},
        {"127.0.0.2", "bob@spammer.test", 1, "\"Listed: see https://rbl.example.test/spammer.test\""},
        {"127.0.0.3", "bob@spammer.test", 0, ""},
        {"127.0.0.20", "bob@spammer.test", 0, ""},
        {"*", "bob@quiet.test", 1, "This E-mail came from quiet.test, and is listed in RHS."},
        {"127.0.0.3", "bob@quiet.test", 1, "This E-mail came from quiet.test, and is listed in RHS."},
        {"*", "bob@clean.test", 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code) + " " + k.sender);
        const std::string log = Run(std::string("RHS rhsbl rbl.example.test ") + k.code + " 4 0\n", k.sender);
        const std::string domain = Core().env.senderHost;
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_EQ(Test(0).resultText, k.text);
        EXPECT_TRUE(Has(log, "Testing RHSBL at " + domain + ".rbl.example.test [")) << log;
        // Comparing two truth values checks both directions: the line has to be there when the
        // test fired and absent when it did not.
        EXPECT_EQ(Has(log, domain + ".rbl.example.test IS listed in RHS."), k.fired == 1) << log;
        // The domain is added for the query only; the test's own argument keeps the bare zone.
        EXPECT_EQ(Test(0).argument, "rbl.example.test");
    }
}

TEST_F(DomainLookupTest, RhsblThatNeverAnswers) {
    FakeDnsServer silent;
    ASSERT_TRUE(silent.Ready());
    // Shortens the wait, which runs out in full against a server that does not answer.
    SetDnsWaitSeconds(kWaitRhsbl, 1);
    const std::string log = Run("RHS rhsbl rbl.example.test * 4 0\nAFTER catchallmails x x 1 0\n",
                                "bob@spammer.test", silent.address());
    EXPECT_EQ(Test(0).triggered, 0) << log;
    // The stage goes on after it.
    EXPECT_EQ(Test(1).triggered, 1) << log;
    std::string query;
    // Shows that the lookup was really sent, so the missing trigger comes from the silence and not
    // from a skipped test.
    EXPECT_TRUE(silent.ReceiveQuery(&query, 0));
}

// envfrom falls back to an A record when there is no MX, and envfromstrict does not, so
// aonly.mail.test passes one and fires the other. An exchanger or address that points back at the
// local machine counts as bogus. For nomx.wildtld an A record does arrive, but it is discarded as
// a wildcard answer. A server failure leaves envfrom quiet on broken.test, yet fires envfromstrict
// on single.
TEST_F(DomainLookupTest, EnvfromNeedsMxOrA) {
    struct Case {
        const char* type;
        const char* domain;
        int fired;
        std::string text;
        std::vector<std::string> lines;
    } cases[] = {
        {"envfrom", "aonly.mail.test", 0, "",
         {"Looking up MX/A record for aonly.mail.test at ", "Looking for Mx Record",
          "DNS Report:  [ex=0 rcode=0 ancnt=0 suc=1].", "Looking for A Record",
          "Msg failed MX; testing A (DOM aonly.mail.test) [1 1 0 ]", "Done with MX or A record"}},
        {"envfromstrict", "aonly.mail.test", 1, "Domain aonly.mail.test has no MX or A records [0001].",
         {"There were no MX/A records."}},
        {"envfrom", "none.mail.test", 1, "Domain none.mail.test has no MX or A records [0301].",
         {"Msg failed MX; testing A (DOM none.mail.test) [0 1 3 ]", "There were no MX/A records.",
          "DNS Report:  [ex=0 rcode=3 ancnt=0 suc=1]."}},
        {"envfrom", "good.mail.test", 0, "", {"DNS Report:  [ex=1 rcode=0 ancnt=1 suc=1].", "Done with MX or A record"}},
        {"envfrom", "lh.mail.test", 1, "Domain lh.mail.test has bogus MX record of localhost.",
         {"There was an MX/A record, but it was localhost."}},
        {"envfrom", "loop.mail.test", 1, "Domain loop.mail.test has bogus MX or A record of 127.0.0.1.",
         {"There was an MX/A record, but it was 127.0.0.1."}},
        {"envfrom", "lo.mail.test", 1, "Domain lo.mail.test has bogus MX or A record of 127.0.0.1.",
         {"Looking for A Record", "There was an MX/A record, but it was 127.0.0.1."}},
        {"envfrom", "nomx.wildtld", 1, "Domain nomx.wildtld has no MX or A records [1011].",
         {"Found TLD NS record in A record lookup -> VERISCAM", "There were no MX/A records."}},
        {"envfrom", "broken.test", 0, "",
         {"WARNING: DNS server " + nsd.address() + " returned a SERVER FAILURE error for MX or A for broken.test."}},
        {"envfromstrict", "single", 1, "Domain single returns a server failure for MX or A records.",
         {"Server Failure on hostname."}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.type) + " " + k.domain);
        const std::string log = Run(std::string("DOM ") + k.type + " x x 5 0\n", std::string("bob@") + k.domain);
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_EQ(Test(0).resultText, k.text);
        // A test that fired names the domain in its ARG.
        EXPECT_EQ(Test(0).argument, k.fired ? k.domain : "x");
        EXPECT_TRUE(Has(log, "Doing envfrom type test on " + std::string(k.domain) + ".")) << log;
        for (const std::string& line : k.lines) EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    }
}

// The addresses in the MX reply count as the domain's exchangers: the
// connecting IP among them keeps the ipnotinmx tests quiet.
TEST_F(DomainLookupTest, ConnectingIpAmongTheExchangers) {
    struct Case {
        const char* domain;
        int notInMx;
    } cases[] = {{"glued.mail.test", 0}, {"good.mail.test", 1}, {"aonly.mail.test", 1}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.domain);
        const std::string log =
            Run("DOM envfrom x x 5 0\nNOTMX ipnotinmx x x 3 0\n", std::string("bob@") + k.domain);
        EXPECT_EQ(Test(0).triggered, 0) << log;
        EXPECT_EQ(testRun.connectingIpSeen, k.notInMx ? 0 : 1);
        EXPECT_EQ(Test(1).triggered, k.notInMx) << log;
    }
}

// Silence is not proof that a domain lacks records, so none of the three types may fire on a
// time-out.
TEST_F(DomainLookupTest, DomainThatNeverAnswers) {
    FakeDnsServer silent;
    ASSERT_TRUE(silent.Ready());
    // Both the MX wait and the A wait are cut to a second, so the test stays short whichever
    // lookup is made.
    SetDnsWaitSeconds(kWaitMx, 1);
    SetDnsWaitSeconds(kWaitMxA, 1);
    for (const char* type : {"envfrom", "envfromstrict", "helovalid"}) {
        SCOPED_TRACE(type);
        // The HELO name equals the sender's domain, so the same expected lines serve the envelope
        // tests and helovalid.
        helo = "slow.mail.test";
        const std::string log = Run(std::string("DOM ") + type + " x x 5 0\n", "bob@slow.mail.test", silent.address());
        EXPECT_EQ(Test(0).triggered, 0) << log;
        for (const std::string& line :
             {"NOTE: Did not succeed in getting MX or A records for slow.mail.test from " + silent.address() + ".",
              std::string("DNS Report: Timed Out."), std::string("Done with MX or A record")})
            EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
        // After a time-out on MX, the A record is not tried.
        EXPECT_FALSE(Has(log, "Looking for A Record")) << log;
    }
}

// An address literal is judged by its form alone, while a name needs MX or A records. The last
// three cases reuse [abc], which fires in the third case, so their 0 shows that a whitelisted
// message, a local sender or a sender without an at-sign skips the check.
TEST_F(DomainLookupTest, HeloValid) {
    struct Case {
        std::string helo;
        std::string mailFrom;
        int flags;
        int whitelisted;
        int fired;
        std::vector<std::string> lines;
    } cases[] = {
        {"[1.2.3.4]", "bob@mail.test", 0, 0, 0, {"HELO: address literal"}},
        {"[IPv6:2001:db8::1]", "bob@mail.test", 0, 0, 0, {"HELO: address literal"}},
        {"[abc]", "bob@mail.test", 0, 0, 1, {"HELO: address literal", "Invalid HELO text of [abc]."}},
        {"aonly.mail.test", "bob@mail.test", 0, 0, 0, {"HELO: GOOD"}},
        {"none.mail.test", "bob@mail.test", 0, 0, 1, {"HELO: BOGUS", "Invalid HELO text of none.mail.test."}},
        // A HELO name pointing at localhost is not looked at for records.
        {"lh.mail.test", "bob@mail.test", 0, 0, 0, {"HELO: GOOD"}},
        {"single", "bob@mail.test", 0, 0, 1, {"Server Failure on hostname.", "HELO: BOGUS"}},
        {"[abc]", "bob@mail.test", 0, 1, 0, {"HELO test: skipping due to whitelisted or local user"}},
        {"[abc]", "bob@mail.test", kEnvLocalSender, 0, 0, {"HELO test: skipping due to whitelisted or local user"}},
        {"[abc]", "bob", 0, 0, 0, {"HELO test: skipping due to whitelisted or local user"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.helo + " " + k.mailFrom + " " + std::to_string(k.flags) + std::to_string(k.whitelisted));
        // All three inputs are set in each round, since values left from the case before would
        // otherwise carry over.
        helo = k.helo;
        flags = k.flags;
        whitelisted = k.whitelisted;
        const std::string log = Run("HELO helovalid x x 5 0\n", k.mailFrom);
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_TRUE(Has(log, "Starting HELO validity check")) << log;
        for (const std::string& line : k.lines) EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
        // Literals and skipped messages must not cause a DNS lookup. The first expected line
        // decides which kind a case is, so each case has to list at least one.
        if (k.lines[0].starts_with("HELO test: skipping") || k.lines[0] == "HELO: address literal") {
            EXPECT_FALSE(Has(log, "Looking up MX/A record")) << log;
        }
    }
}

}  // namespace
