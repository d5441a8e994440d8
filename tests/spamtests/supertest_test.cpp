// The supertest: the markers of the header text, the named tests' outcomes,
// the thresholds of the supertest tests, and its place at the end of the
// test run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "spam_fixture.h"
#include "spamtests/supertest.h"
#include "spamtests/test_run.h"

namespace {

// The odds factors of the six markers when not found, in order.
constexpr double kNotFound[] = {1.34, 1.04, 1.0, 1.15, 1.51, 1.097};

double Probability(double odds) { return odds / (odds + 1); }

class SupertestTest : public SpamFixture {
protected:
    void Configure(const std::string& cfg, const std::string& headerText = "Subject: hello\r\n\r\nHi\r\n") {
        Load(cfg);
        Core().env.headerText = headerText;
    }
    TestDefinition& Named(const std::string& name) {
        for (TestDefinition& t : Table().tests)
            if (t.name == name) return t;
        ADD_FAILURE() << "no test " << name;
        static TestDefinition none;
        return none;
    }
    std::vector<std::string> FiredNames() {
        std::vector<std::string> out;
        for (const TestDefinition& t : Table().tests)
            if (t.triggered) out.push_back(t.name);
        return out;
    }
};

using Names = std::vector<std::string>;

}  // namespace

TEST_F(SupertestTest, WithoutMarkersAndNamedTestsOnlyTheNotFoundFactorsCount) {
    Configure("");
    const float p = SupertestProbability(Core().env, testRun);
    EXPECT_NEAR(p, 0.7264, 5e-5);
    double odds = 1;
    for (double f : kNotFound) odds *= f;
    EXPECT_NEAR(odds, 2.6547, 5e-5);
    EXPECT_NEAR(p, Probability(odds), 1e-6);
}

TEST_F(SupertestTest, EachMarkerIsFoundWithoutRegardToCase) {
    struct Case {
        const char* text;
        int marker;
        double factor;
    };
    const Case cases[] = {
        {"in-reply-to: <a@b.test>", 0, 0.015},
        {"Precedence: bulk", 1, 0.065},
        {"Received: from x ( [10.1.2.3])", 2, 0.029},
        {"Received: from x ([192.168.1.2])", 3, 0.036},
        {"-----ORIGINAL MESSAGE-----", 4, 0.0058},
        {"Alice WROTE:", 5, 0.0111},
    };
    for (const Case& c : cases) {
        Configure("", std::string("Subject: hello\r\n") + c.text + "\r\n\r\nHi\r\n");
        double odds = 1;
        for (int i = 0; i < 6; ++i) odds *= i == c.marker ? c.factor : kNotFound[i];
        EXPECT_NEAR(SupertestProbability(Core().env, testRun), Probability(odds), 2e-6) << c.text;
    }
    // Near misses: no blank after the colon, no blank before the bracket.
    Configure("", "In-Reply-TO:<a@b.test>\r\nReceived: from x ([10.1.2.3])\r\n\r\n");
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), 0.7264, 5e-5);
}

TEST_F(SupertestTest, MarkersInTheDecodingAppendicesCount) {
    // The reply is quoted only inside a base64 part: the decoded appendix shows it.
    const std::string message = "Subject: hello\r\nContent-Transfer-Encoding: base64\r\n\r\nQWxpY2Ugd3JvdGU6\r\n";
    Configure("", message);
    auto& run = testRun;
    run.messageText = message;
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), 0.7264, 5e-5);
    run.decodeSeparator = run.messageText.size();
    run.messageText += std::string(1, kDecodeSeparator) + "Alice wrote:";
    run.deHtmlStart = run.messageText.size();
    run.decoded = 1;
    double odds = 1;
    for (int i = 0; i < 6; ++i) odds *= i == 5 ? 0.0111 : kNotFound[i];
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), Probability(odds), 2e-6);
    // Before the decoding step, the same text in the message text alone is not looked at.
    run.decodeSeparator = std::string::npos;
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), 0.7264, 5e-5);
}

TEST_F(SupertestTest, NamedTestsCountByTheirOutcome) {
    Configure("spamcop dnsbl z.test 1\nDSN catchallmails\nOTHER catchallmails\n");
    double odds = 1;
    for (double f : kNotFound) odds *= f;
    const double base = odds;
    // Neither fired: the not-fired factors of both names.
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), Probability(base * 0.29 * 0.91), 2e-6);
    Named("spamcop").triggered = 1;
    Named("DSN").triggered = 1;
    Named("OTHER").triggered = 1;  // not one of the names: no factor
    EXPECT_NEAR(SupertestProbability(Core().env, testRun), Probability(base * 35.5 * 5.2), 2e-6);
    EXPECT_EQ(SupertestFactor(Table(), "SpamCop", 2.0f, 3.0f), 2.0f);
    EXPECT_EQ(SupertestFactor(Table(), "NOSUCHTEST", 2.0f, 3.0f), 1.0f);
}

// global.CFG defines no second test of a name (the line is taken as the
// first one's action), so the table is made by hand.
TEST_F(SupertestTest, OfTwoTestsWithOneNameTheFirstCounts) {
    TestTable table;
    table.tests.resize(2);
    table.tests[0].name = "SPAMCOP";
    table.tests[1].name = "spamcop";
    table.count = table.capacity = 2;
    table.tests[1].triggered = 1;
    EXPECT_EQ(SupertestFactor(table, "SPAMCOP", 35.5f, 0.29f), 0.29f);
    table.tests[0].triggered = 1;
    table.tests[1].triggered = 0;
    EXPECT_EQ(SupertestFactor(table, "SPAMCOP", 35.5f, 0.29f), 35.5f);
}

TEST_F(SupertestTest, Thresholds) {
    struct Case {
        const char* argument;
        float threshold;
    };
    const Case cases[] = {
        {"0.5", 0.5f},   {"0.25x", 0.25f}, {".75", 0.75f},  {"+0.6", 0.6f},  {"1", 1.0f},      {"1.0", 1.0f},
        {"0", 0.999f},   {"0.0", 0.999f},  {"-0.5", 0.999f}, {"1.5", 0.999f}, {"1.0001", 0.999f}, {"", 0.999f},
        {"x", 0.999f},   {".", 0.999f},    {"nan", 0.999f}, {"inf", 0.999f}, {"0x1p-1", 0.999f},
    };
    for (const Case& c : cases) EXPECT_EQ(SupertestThreshold(c.argument), c.threshold) << c.argument;
}

TEST_F(SupertestTest, SupertestTestsFireAboveTheirThreshold) {
    const std::string tests = "A supertest 0\nB SUPERTEST 1.5\nC supertest 1\nD Supertest 0.5\nE supertest 0.8\n";
    // About 0.7264: only the threshold 0.5 is below it.
    Configure(tests + "X catchallmails\n");
    RunSupertests(Core().env, testRun);
    EXPECT_EQ(FiredNames(), (Names{"D"}));
    EXPECT_EQ(Named("D").resultText, "");

    // Certain spam: everything but the threshold 1 is below it.
    Configure(tests + "WIREHUB-DNSBL catchallmails\nSPAMCOP catchallmails\nMONKEYPROXIES catchallmails\n"
                      "BADHEADERS catchallmails\n");
    for (const char* name : {"WIREHUB-DNSBL", "SPAMCOP", "MONKEYPROXIES", "BADHEADERS"}) Named(name).triggered = 1;
    EXPECT_EQ(SupertestProbability(Core().env, testRun), 1.0f);
    RunSupertests(Core().env, testRun);
    EXPECT_EQ(FiredNames(), (Names{"A", "B", "D", "E", "WIREHUB-DNSBL", "SPAMCOP", "MONKEYPROXIES", "BADHEADERS"}));

    // A reply from a private network: below every threshold.
    Configure(tests, "Received: from x ([192.168.1.2])\r\nIn-Reply-To: <a@b.test>\r\n\r\nHi\r\n");
    RunSupertests(Core().env, testRun);
    EXPECT_EQ(FiredNames(), Names{});
}

TEST_F(SupertestTest, TheTestRunEndsWithTheSupertestAndSeesWhatFiredBefore) {
    // The final stage fires SPAMCOP (a catchallmails test always fires), so
    // the odds rise by 35.5 and the supertest passes 0.95.
    Load("SPAMCOP catchallmails\nS supertest 0.95 x 7 0\nT supertest 0.995 x 9 0\n");
    const std::string message = platform::ToCrLf("From: a@b.test\nTo: c@d.test\nSubject: hi\n\nHello\n");
    Core().paths.dataPath = dir.Write("msg.eml", message);
    Core().env.headerText = message;
    RunSpamTests(MessageRun());
    EXPECT_EQ(FiredNames(), (Names{"SPAMCOP", "S"}));
    EXPECT_EQ(testRun.totalWeight, 7);
}

TEST_F(SupertestTest, TheTestRunDecodesBeforeTheSupertest) {
    // "Alice wrote:" only inside a base64 text part.
    const std::string message = platform::ToCrLf(
        "From: a@b.test\nTo: c@d.test\nSubject: hi\nMIME-Version: 1.0\nContent-Type: text/plain\n"
        "Content-Transfer-Encoding: base64\n\nQWxpY2Ugd3JvdGU6IHllcw==\n");
    for (const bool decode : {true, false}) {
        Load(std::string(decode ? "" : "DECODE OFF\n") + "S supertest 0.5 x 7 0\n");
        Core().paths.dataPath = dir.Write("msg.eml", message);
        Core().env.headerText = message;
        RunSpamTests(MessageRun());
        EXPECT_EQ(testRun.decoded, decode ? 1 : 0);
        // Decoded, the reply marker takes the probability below one half.
        EXPECT_EQ(FiredNames(), decode ? Names{} : Names{"S"}) << decode;
    }
}
