// The final stage: the pass over the test table and the rules of the test
// types it runs itself, on small messages with fakes for the look-ups and
// engines that other parts of the test run provide.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "message/strings.h"
#include "message/worker.h"
#include "spam_fixture.h"
#include "spamtests/final_tests.h"
#include "spamtests/relay_testers.h"

namespace {

// What the fakes were asked, and what they answer.
struct Fakes {
    int dnsblRuns = 0;
    int spfCalls = 0;
    // The answer of the SPF fake until a test sets another, and the same value as the run state
    // holds where no SPF test has run.
    int spfResult = kSpfZero;
    std::string spfLog;
    std::string spfReason;
    // A copy of the context as the stage filled it in, taken before the fake writes its log and
    // reason, so a test can check the inputs alone.
    SpfContext spfSeen;
    std::vector<int> external;
    std::vector<int> bitmask;
    std::vector<int> rhsbl;
    // Table index at which the rhsbl fake reports failure. Indexes start at 0, so -1 matches none
    // and every call succeeds.
    int rhsblFailsAt = -1;
    std::vector<std::string> mxOrA;
    // When set, the MX look-up also marks the connecting IP as seen on the run it was given; the
    // ipnotinmx tests depend on that mark.
    bool mxSeesConnectingIp = false;
    int heloResult = 1;
    int heloCalls = 0;
    // Answer of the heuristic scorer. An empty optional stands for a scorer that could not be
    // created, which is a different case from a score of 0.
    std::optional<float> probability = 0.5f;
    int scoreCalls = 0;
    int snfCalls = 0;
    std::int32_t snfScan = 0;
    std::int32_t snfIp = 0;
    double snfReputation = 0;
};
// The one instance behind all the fake calls. It outlives each test, so both SetUp and Configure
// put it back to the defaults; otherwise counts and lists would run on from one message to the
// next.
Fakes g_fake;

// The lambdas capture nothing and read g_fake when they are called. A test can therefore install
// them once and still change an answer right up to the Run that uses it.
FinalStageCalls FakeCalls() {
    FinalStageCalls calls;
    calls.runDnsblTests = [](const SpamRun&) {
        ++g_fake.dnsblRuns;
        // Leaves a line in the log so that a test can compare the place of the batch with the
        // places of the "Finished Final Test" lines.
        LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "fake dnsbl batch");
    };
    calls.checkSpf = [](SpfContext& c) {
        ++g_fake.spfCalls;
        // Must come before the two writes below, or the recorded context would hold the fake's own
        // output as well.
        g_fake.spfSeen = c;
        c.evaluationLog = g_fake.spfLog;
        c.reason = g_fake.spfReason;
        return g_fake.spfResult;
    };
    calls.runExternalTest = [](const SpamRun&, int i) { g_fake.external.push_back(i); };
    calls.runBitmaskMaster = [](const SpamRun&, int i) { g_fake.bitmask.push_back(i); };
    calls.runRhsblTest = [](const SpamRun&, int i) {
        g_fake.rhsbl.push_back(i);
        // Any value but 0 tells the stage that it cannot go on, and the pass ends there.
        return i == g_fake.rhsblFailsAt ? 1 : 0;
    };
    calls.checkMxOrA = [](const SpamRun& s, const std::string& domain, int) {
        g_fake.mxOrA.push_back(domain);
        // Writes to the run that was handed in and not to the fixture's, so the mark lands on the
        // message under test even when that is not the thread's.
        if (g_fake.mxSeesConnectingIp) s.run.connectingIpSeen = 1;
        // Counts as a domain that was found, so an envfrom test that gets as far as the look-up
        // does not fire.
        return 1;
    };
    calls.checkHeloValid = [](const SpamRun&, const std::string&, int) {
        ++g_fake.heloCalls;
        return g_fake.heloResult;
    };
    calls.scoreMessage = [](std::string_view) {
        ++g_fake.scoreCalls;
        return g_fake.probability;
    };
    // One call fills all three results: the scan code for SNF tests, the IP code for SNFIP tests
    // and the reputation for SNFIPRep tests.
    calls.snifertest = [](const SpamRun&, std::string_view, std::size_t, const std::string&, std::int32_t& scan, std::int32_t& ip,
                          double& reputation) {
        ++g_fake.snfCalls;
        scan = g_fake.snfScan;
        ip = g_fake.snfIp;
        reputation = g_fake.snfReputation;
        return true;
    };
    return calls;
}

class FinalTestsTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        g_fake = Fakes{};
        SetFinalStageCalls(FakeCalls());
    }
    void TearDown() override {
        // Takes the fakes out again, so code that runs after this test does not reach g_fake
        // through them.
        SetFinalStageCalls(FinalStageCalls{});
        // The engine flag is process state that Configure does not touch. Left at 1, it would make
        // SNF tests live in a later test that expects the engine to be stopped.
        Dispatch().SnfStarted = 0;
        SpamFixture::TearDown();
    }

    // Reads global.CFG for a fresh message with a plain envelope and message.
    void Configure(const std::string& cfg) {
        // Wipes answers as well as counts, so a test has to set its fake answers after Configure;
        // anything set before is lost.
        g_fake = Fakes{};
        Load(cfg);
        // Many tests configure several messages in a loop and check that a line is absent. Without
        // the delete, a line from an earlier case would be found in a later one.
        platform::DeleteFile(dir / "logs/spam.log");
        auto& env = Core().env;
        env.mailFrom = "sender@sender.test";
        env.senderHost = "sender.test";
        env.fromHeaderAddress = "sender@sender.test";
        env.remoteip = "192.0.2.10";
        env.remotedns = "mail.sender.test";
        env.helo = "mail.sender.test";
        // AddRecipient appends, so the list has to be empty here. The bcc cases show why: a
        // recipient left from the case before would raise the count.
        AddRecipient("alice@example.test");
        SetMessage(kPlain);
    }
    // Without a local address the recipient's own address is used for both fields. recipCount is
    // taken from the vector each time, so the two stay equal; tests that need more recipients
    // should come through here and not push directly.
    void AddRecipient(const std::string& address, const std::string& local = "") {
        auto& env = Core().env;
        RecipientEntry r;
        r.address = address;
        r.localAddress = local.empty() ? address : local;
        env.recipients.push_back(r);
        env.recipCount = static_cast<int>(env.recipients.size());
    }
    // The message (LF becomes CR LF) as both the header text and the message text.
    void SetMessage(const std::string& message) {
        auto& env = Core().env;
        auto& run = testRun;
        env.headerText = platform::ToCrLf(message);
        // The search only works on the converted text, as the blank line is then CR LF CR LF. The
        // 4 steps over it to the first byte of the body; text with no blank line gets a body start
        // of 0.
        std::size_t body = env.headerText.find("\r\n\r\n");
        env.bodyStart = body == std::string::npos ? 0 : body + 4;
        env.dataFileSize = env.headerText.size();
        // Cleared first, so a message without a Subject header has an empty subject and not that
        // of kPlain, which Configure set before.
        env.subject.clear();
        // Accepts the header only above the body, and in this exact case. For "Subject: abcde" at
        // offset 0 the line ends at 14, so the value starts at 9 and is 14 - 0 - 9 = 5 long.
        // Trailing spaces are kept, which the contspaces cases need.
        if (std::size_t s = env.headerText.find("Subject: "); s != std::string::npos && s < env.bodyStart)
            env.subject = env.headerText.substr(s + 9, env.headerText.find("\r\n", s) - s - 9);
        run.messageText = env.headerText;
        run.bodyStart = env.bodyStart;
    }
    // Runs the stage on the fixture's own message and returns the log text. The results stay in
    // the table, where Named, Fired and FiredNames read them until the next Configure.
    std::string Run() {
        RunFinalTests(MessageRun());
        return FlushedLog();
    }
    // Finds the first test of that name. An unknown name is recorded as a failure but does not
    // stop the test; the static empty definition gives the caller a reference that stays valid.
    const TestDefinition& Named(const std::string& name) {
        for (const TestDefinition& t : Table().tests)
            if (t.name == name) return t;
        ADD_FAILURE() << "no test " << name;
        static TestDefinition none;
        return none;
    }
    int Fired(const std::string& name) { return Named(name).triggered; }
    // The names come in table order, not in the order of firing, so expected lists follow the
    // order of the configuration lines.
    std::vector<std::string> FiredNames() {
        std::vector<std::string> names;
        for (const TestDefinition& t : Table().tests)
            if (t.triggered) names.push_back(t.name);
        return names;
    }
    // Deliberately ordinary: sender and From agree, the recipient is named in To, and nothing is
    // encoded. Cases with no set-up of their own use it to show that a test stays quiet.
    static constexpr const char* kPlain =
        "From: Sender <sender@sender.test>\nTo: <alice@example.test>\nSubject: hello\n\nHi Alice\n";
};

using Names = std::vector<std::string>;

TEST_F(FinalTestsTest, PassFinishesEachTestOfItsOwnTypesInOrder) {
    // The indexes in the log are those of the table, counted over all lines: D is #3 although B
    // and C before it leave no line. TOFROMMATCH shows that the type is matched without regard to
    // case but logged as it was written.
    Configure("A catchallmails\nB dnsbl z.test 1\nC MysteryType\nD TOFROMMATCH\nE weight 0 0 5\n"
              "F urlbl x\nG ipnotinmx\nH supertest 5\n");
    const std::string log = Run();
    EXPECT_EQ(g_fake.dnsblRuns, 1);
    const std::size_t batch = log.find("fake dnsbl batch");
    const std::size_t a = log.find("Finished Final Test #0: A [catchallmails]");
    const std::size_t d = log.find("Finished Final Test #3: D [TOFROMMATCH]");
    const std::size_t f = log.find("Finished Final Test #5: F [urlbl]");
    const std::size_t g = log.find("Finished Final Test #6: G [ipnotinmx]");
    // npos is the largest value, so if G's line were missing the last comparison, f < g, would
    // still hold. The check on g closes that gap; a missing line further up the chain fails the
    // comparison that follows it.
    ASSERT_NE(batch, std::string::npos) << log;
    ASSERT_NE(g, std::string::npos) << log;
    EXPECT_TRUE(batch < a && a < d && d < f && f < g) << log;
    // Types of other stages and unknown words leave no line.
    for (const char* name : {": B [", ": C [", ": E [", ": H ["}) EXPECT_FALSE(Has(log, name)) << name << "\n" << log;
    // No envfrom test ran, so the ipnotinmx test fires; urlbl finds nothing listed.
    EXPECT_EQ(FiredNames(), (Names{"A", "G"}));
    EXPECT_EQ(Named("G").resultText, "");
}

// N1 stands before the envfrom test and N2 after it, yet both give the same answer. The flag that
// the envfrom look-up may set decides for both, so the place of an ipnotinmx line in the table
// makes no difference.
TEST_F(FinalTestsTest, IpNotInMxFollowsTheConnectingIpSeenFlag) {
    const std::string cfg = "N1 ipnotinmx\nE envfrom\nN2 ipnotinmx\n";
    Configure(cfg);
    Run();
    EXPECT_EQ(FiredNames(), (Names{"N1", "N2"}));

    Configure(cfg);
    g_fake.mxSeesConnectingIp = true;
    Run();
    EXPECT_EQ(g_fake.mxOrA, (Names{"sender.test"}));
    EXPECT_EQ(FiredNames(), Names{});
}

TEST_F(FinalTestsTest, RhsblWithoutDnsClientEndsTheStage) {
    // The indexes are A 0, R1 1, R2 2, B 3 and N 4. The failure at 2 means that R2 is called but
    // gets no finish line and B is not reached. N would fire with the flag unset, so its silence
    // shows that it is skipped as well.
    Configure("A catchallmails\nR1 rhsbl bl.test *\nR2 rhsbl bl2.test *\nB catchallmails\nN ipnotinmx\n");
    g_fake.rhsblFailsAt = 2;
    const std::string log = Run();
    EXPECT_EQ(g_fake.rhsbl, (std::vector<int>{1, 2}));
    EXPECT_TRUE(Has(log, "Finished Final Test #1: R1 [rhsbl]")) << log;
    EXPECT_FALSE(Has(log, "#2: R2")) << log;
    EXPECT_FALSE(Has(log, "#3: B")) << log;
    EXPECT_EQ(FiredNames(), (Names{"A"}));
}

TEST_F(FinalTestsTest, ExternalAndBitmaskMastersAreHandedOn) {
    // The two bitmask lines that name "M" in place of a program depend on the master at index 2.
    // The stage hands on only the master and writes no line for the dependants.
    Configure("X1 external nonzero \"prog a\" 5 0\nX2 externalplus 3 \"prog b\" 1 0\n"
              "M bitmask 0 \"prog c\"\nM2 bitmask 2 \"M\" 4 0\nM4 bitmask 4 \"M\" 4 0\n");
    const std::string log = Run();
    EXPECT_EQ(g_fake.external, (std::vector<int>{0, 1}));
    EXPECT_EQ(g_fake.bitmask, (std::vector<int>{2}));
    EXPECT_TRUE(Has(log, "Finished Final Test #2: M [bitmask]")) << log;
    EXPECT_FALSE(Has(log, ": M2 [")) << log;
    EXPECT_FALSE(Has(log, ": M4 [")) << log;
}

// The smallest float whose double value is not below the bound, and the float before it.
float FirstFloatNotBelow(double bound) {
    // The cast rounds to the nearest float, which may fall on either side of the bound, so one
    // loop steps up and the other steps back down. For 0.95 the cast gives about 0.94999999, which
    // is below, and one step up gives the answer; 0.5 is exact and stays.
    float f = static_cast<float>(bound);
    while (static_cast<double>(f) < bound) f = std::nextafter(f, INFINITY);
    while (static_cast<double>(std::nextafter(f, -INFINITY)) >= bound) f = std::nextafter(f, -INFINITY);
    return f;
}

// Each level has one test, so exactly one name may come back for any probability. The bands
// include their lower bound and exclude their upper one.
TEST_F(FinalTestsTest, HeuristicsFireExactlyTheLevelWhoseBandHoldsTheProbability) {
    std::string cfg;
    for (int level = 1; level <= 10; ++level)
        cfg += "L" + std::to_string(level) + " heuristics " + std::to_string(level) + "\n";
    const double bounds[] = {0.0001, 0.005, 0.05, 0.2, 0.5, 0.8, 0.95, 0.995, 0.9999};
    struct Case {
        float p;
        int level;
    };
    // The two ends and one value from the middle: 0.3 lies between 0.2 and 0.5, which is level 5.
    // A score of 0 is not kept as a result, so each of the ten tests asks the scorer again.
    std::vector<Case> cases = {{0.0f, 1}, {1.0f, 10}, {0.3f, 5}};
    for (int k = 0; k < 9; ++k) {
        // Nine bounds separate ten levels. For k = 4 the bound is 0.5: the float just before it
        // belongs to level 5, and 0.5 itself to level 6.
        const float at = FirstFloatNotBelow(bounds[k]);
        cases.push_back({std::nextafter(at, -INFINITY), k + 1});
        cases.push_back({at, k + 2});
    }
    for (const Case& c : cases) {
        Configure(cfg);
        g_fake.probability = c.p;
        Run();
        const std::string expected = "L" + std::to_string(c.level);
        EXPECT_EQ(FiredNames(), Names{expected}) << "p=" << c.p;
        EXPECT_EQ(Named(expected).resultText,
                  Format("Heuristic spam detection level %d [%f]", c.level, static_cast<double>(c.p)));
        // One score for the pass, unless it came out as 0.
        EXPECT_EQ(g_fake.scoreCalls, c.p == 0.0f ? 10 : 1) << "p=" << c.p;
    }
}

// "0" and "fast" both stand for level 9, whose band from 0.995 up to 0.9999 holds 0.996. Numbers
// outside 1 to 10 are not pulled into range: 11 stays quiet at a score of 1 and -1 at a score of
// 0.
TEST_F(FinalTestsTest, HeuristicsLevelWords) {
    struct Case {
        const char* arg;
        float p;
        int fires;
    } cases[] = {
        {"0", 0.996f, 1}, {"fast", 0.996f, 1}, {"9", 0.996f, 1}, {"0", 0.5f, 0}, {"11", 1.0f, 0}, {"-1", 0.0f, 0},
    };
    for (const Case& c : cases) {
        Configure(std::string("H heuristics ") + c.arg + "\n");
        g_fake.probability = c.p;
        Run();
        EXPECT_EQ(Fired("H"), c.fires) << c.arg << " " << c.p;
    }
    Configure("H heuristics fast\n");
    g_fake.probability = 0.996f;
    // The line shows the level after translation, 9, next to the word from the configuration,
    // which is left as it was.
    EXPECT_TRUE(Has(Run(), "TEST: 9  heur=0.996000 t[]domain=fast"));
}

TEST_F(FinalTestsTest, HeuristicsWithoutScorerFireNothing) {
    Configure("L1 heuristics 1\nL9 heuristics 0\nL10 heuristics 10\n");
    g_fake.probability = std::nullopt;
    const std::string log = Run();
    EXPECT_EQ(FiredNames(), Names{});
    // A failed scorer is remembered for the rest of the pass, so three tests make one attempt.
    EXPECT_EQ(g_fake.scoreCalls, 1);
    EXPECT_TRUE(Has(log, "ERROR: No heuristic scorer could be created; no heuristics test fires for this message"))
        << log;
}

// The word "nonzero" is matched in either case and puts the mask in its text; it fires for bulk
// but not for suspect alone. The codes 1 to 4 each ask for one class, so 4 does not fire on a bulk
// message.
TEST_F(FinalTestsTest, CommtouchCodes) {
    struct Case {
        const char* code;
        CommtouchResultMask mask;
        int fires;
        const char* text;
    } cases[] = {
        {"nonzero", kCommtouchBulk, 1, "COMMTOUCH spam triggered 0x10"},
        {"NONZERO", kCommtouchSpam | kCommtouchVirus, 1, "COMMTOUCH spam triggered 0x10001"},
        {"nonzero", kCommtouchSuspect, 0, ""},
        {"1", kCommtouchUnknown, 1, "COMMTOUCH unknown triggered"},
        {"2", kCommtouchSuspect, 1, "COMMTOUCH suspect triggered"},
        {"3", kCommtouchBulk, 1, "COMMTOUCH bulk triggered"},
        {"4", kCommtouchSpam, 1, "COMMTOUCH spam triggered"},
        {"4", kCommtouchBulk, 0, ""},
        {"0", 0, 0, ""},
        {"0", kCommtouchSpam, 0, ""},
        {"5", kCommtouchSpam, 0, ""},
        {"spam", kCommtouchSpam, 0, ""},
    };
    for (const Case& c : cases) {
        Configure(std::string("CT COMMTOUCH x ") + c.code + "\n");
        // The virus scan classified the message first.
        commtouch.classified = true;
        commtouch.mask = c.mask;
        const std::string log = Run();
        EXPECT_EQ(Fired("CT"), c.fires) << c.code << " " << c.mask;
        EXPECT_EQ(Named("CT").resultText, c.text) << c.code;
        // Of the codes that match nothing, only the number past the known ones is reported. "0"
        // and the word "spam" fail without this line.
        EXPECT_EQ(Has(log, "Undefine match type"), std::string(c.code) == "5") << c.code << "\n" << log;
        EXPECT_FALSE(Has(log, "Commtouch engine")) << log;
    }
}

TEST_F(FinalTestsTest, CommtouchClassifiesOncePerMessage) {
    Configure("C1 COMMTOUCH x nonzero\nC2 COMMTOUCH x 4\n");
    const std::string log = Run();
    // The message counts as classified even though the engine could not be created. That is what
    // keeps C2 from trying again.
    EXPECT_TRUE(commtouch.classified);
    EXPECT_EQ(commtouch.mask, 0u);
    // No rule file for the anti-spam engine: its creation fails, once.
    const std::string line = "CSDKMain_create Failed: Type=";
    ASSERT_TRUE(Has(log, line)) << log;
    // The first and the last place of the line are the same, so it was written exactly once for
    // the two tests.
    EXPECT_EQ(log.find(line), log.rfind(line)) << log;
    EXPECT_EQ(FiredNames(), Names{});
}

// The fake answers would make S and R fire if they were asked for. With the engine stopped nothing
// is asked, and the antiweight from the configuration is left alone.
TEST_F(FinalTestsTest, SnfTestsAreInertWhileTheEngineIsNotRunning) {
    Configure("S SNF x nonzero\nI SNFIP x 0\nR SNFIPRep x 3 5 7\n");
    g_fake.snfScan = 9;
    g_fake.snfReputation = 0.9;
    Run();
    EXPECT_EQ(g_fake.snfCalls, 0);
    EXPECT_EQ(FiredNames(), Names{});
    EXPECT_EQ(Named("R").antiweight, 7);
}

TEST_F(FinalTestsTest, SnfResults) {
    // Set once for both halves of the test, since Configure leaves it as it is.
    Dispatch().SnfStarted = 1;
    Configure("S1 SNF x nonzero\nS2 SNF x 7\nS3 SNF x 6\nS4 SNF x maybe\nI1 SNFIP x 3\nI2 SNFIP x 4\n"
              "R1 SNFIPRep x 3 5 7\nR2 SNFIPRep x 15 5 7\nR3 SNFIPRep x again 5 7\n");
    g_fake.snfScan = 7;
    g_fake.snfIp = 3;
    g_fake.snfReputation = 0.34;
    const std::string log = Run();
    // Nine tests of three types share one engine call, so its results have to be kept for the
    // whole pass.
    EXPECT_EQ(g_fake.snfCalls, 1);
    // 0.34 gives ceil(3.4) = 4: minus 3 fires; "15" counts as 5, so -1 does not, and "again" keeps -1.
    EXPECT_EQ(FiredNames(), (Names{"S1", "S2", "I1", "R1"}));
    for (const char* line : {"SNF: SNF triggered. Value = 7", "SNF: SNF test is triggered. Value = 7",
                             "SNF: SNFIP test is triggered. Value = 3", "SNFIPRep the Value of Result = 0.340000",
                             "SNF: SNFIPRep test is triggered. Value = 1.000000",
                             "SNF: SNFIPRep test is not triggered. Value = -1.000000"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    EXPECT_EQ(Named("R2").antiweight, 7);

    // A reputation of 0 gives the value 0: the test adds nothing either way.
    Configure("R1 SNFIPRep x 3 5 7\nR2 SNFIPRep x 0 5 7\n");
    // This case is not the plain subtraction, which would give 0 - 3 = -3 for R1. The value
    // becomes 0 whatever the limit is, and the antiweight is cleared in the table entry itself.
    g_fake.snfReputation = 0;
    EXPECT_TRUE(Has(Run(), "SNF: SNFIPRep Not triggered wight changed to 0."));
    EXPECT_EQ(FiredNames(), Names{});
    EXPECT_EQ(Named("R1").antiweight, 0);
    EXPECT_EQ(Named("R2").antiweight, 0);
}

// The top three bits choose the test: 0x80000000 for badheaders, 0x40000000 for spamheaders and
// 0x20000000 for spamrouting. 0xe0000000 has all three set; 0x1f has only lower bits and fires
// nothing.
TEST_F(FinalTestsTest, HeaderFlagTests) {
    const std::string cfg = "B badheaders a c 5\nH spamheaders a c 5\nR spamrouting a c 5\n";
    struct Case {
        std::uint32_t code;
        Names fired;
    } cases[] = {
        {0x80000040u, {"B"}}, {0x40002000u, {"H"}}, {0x20000100u, {"R"}}, {0xe0000000u, {"B", "H", "R"}}, {0x1fu, {}},
    };
    for (const Case& c : cases) {
        Configure(cfg);
        hops.HeaderCode = c.code;
        const std::string log = Run();
        EXPECT_EQ(FiredNames(), c.fired) << std::hex << c.code;
        for (const TestDefinition& t : Table().tests) {
            // Firing empties the argument and the code of the table entry, while a test that stays
            // quiet keeps the "a" and "c" of its line.
            EXPECT_EQ(t.argument, t.triggered ? "" : "a") << t.name;
            EXPECT_EQ(t.code, t.triggered ? "" : "c") << t.name;
            if (t.triggered) {
                EXPECT_TRUE(Has(log, t.resultText)) << log;
            }
        }
    }
    Configure(cfg);
    hops.HeaderCode = 0x80000040u;
    Run();
    // The text shows the whole code in hexadecimal, with the lower bits that took no part in the
    // choice.
    EXPECT_EQ(Named("B").resultText, "This E-mail was sent from a broken mail client [80000040].");
}

// A few results are easy to get wrong. A timeout or a private address is not a missing reverse DNS
// entry. A space counts for percent only in the local address. tofrommatch stays quiet even when
// From equals the recipient.
TEST_F(FinalTestsTest, EnvelopeTests) {
    struct Case {
        const char* line;
        std::function<void()> setup;
        int fires;
        const char* text;
    } cases[] = {
        {"T revdnsexists", [] { Core().env.remotedns = "[No Reverse DNS]"; }, 1,
         "This E-mail was sent from a MUA/MTA 192.0.2.10 with no reverse DNS entry."},
        {"T revdnsexists", [] { Core().env.remotedns = "(timeout)"; }, 0, ""},
        {"T revdnsexists", [] { Core().env.remotedns = "(Private IP)"; }, 0, ""},
        {"T revdnsexists", nullptr, 0, ""},
        {"T percent", [] { Core().env.recipients[0].address = "a%b@example.test"; }, 1, ""},
        {"T percent", [] { Core().env.recipients[0].address = "a:b@example.test"; }, 1, ""},
        {"T percent", [] { Core().env.recipients[0].localAddress = "\"a b\"@example.test"; }, 1, ""},
        {"T percent", [] { Core().env.recipients[0].address = "\"a b\"@example.test"; }, 0, ""},
        {"T percent", nullptr, 0, ""},
        {"T cmdspace", [] { Core().env.cmdspace = 1; }, 1, "Space found in RCPT TO: command."},
        {"T cmdspace", nullptr, 0, ""},
        {"T fromnomatch", [] { Core().env.fromHeaderAddress = "SENDER@Sender.Test"; }, 0, ""},
        {"T fromnomatch", [] { Core().env.fromHeaderAddress = "other@sender.test"; }, 1,
         "Env sender (sender@sender.test) From: (other@sender.test) mismatch."},
        {"T habeas", [] { Core().env.headerText.insert(0, "X-habeas-swe-3: LIKE habeas SWE (tm)\r\n"); }, 1, ""},
        {"T habeas", nullptr, 0, ""},
        {"T catchallmails", nullptr, 1, ""},
        {"T tofrommatch", [] { Core().env.fromHeaderAddress = Core().env.recipients[0].address; }, 0, ""},
        {"T dynhelo", [] { Core().env.helo = "host-10-1-2-3.dsl.test"; }, 1, "Dynamic HELO found."},
        {"T dynhelo", nullptr, 0, ""},
    };
    for (const Case& c : cases) {
        Configure(std::string(c.line) + "\n");
        // The set-up has to follow Configure, which writes the plain envelope. A nullptr entry
        // gives an empty function, and calling that would throw, hence the check.
        if (c.setup) c.setup();
        const std::string log = Run();
        EXPECT_EQ(Fired("T"), c.fires) << c.line;
        EXPECT_EQ(Named("T").resultText, c.text) << c.line;
        // revdnsexists leaves its text unlogged.
        if (*c.text && !StartsWithNoCase(c.line, "T revdnsexists")) {
            EXPECT_TRUE(Has(log, c.text)) << log;
        }
    }
    // Alice's address is plain and the two added ones are not. Two lines show that the test goes
    // on after the first hit and reports each such recipient.
    Configure("T percent\n");
    AddRecipient("b%c@example.test");
    AddRecipient("d:e@example.test");
    const std::string log = Run();
    std::size_t lines = 0;
    for (std::size_t at = log.find("Found % or :"); at != std::string::npos; at = log.find("Found % or :", at + 1))
        ++lines;
    EXPECT_EQ(lines, 2u) << log;
}

// An address without a domain fires with no look-up, even for a whitelisted message. Whitelisting
// only spares the look-up of a domain that is there. The empty sender "<>" neither fires nor
// causes a look-up.
TEST_F(FinalTestsTest, EnvFromNoDomainRule) {
    struct Case {
        const char* type;
        const char* mailFrom;
        int whitelisted;
        int fires;
        Names lookedUp;
    } cases[] = {
        {"envfrom", "<>", 0, 0, {}},
        {"envfrom", "postmaster", 0, 1, {}},
        {"envfromstrict", "postmaster", 0, 1, {}},
        {"envfrom", "a@sender.test", 0, 0, {"sender.test"}},
        {"envfromstrict", "a@sender.test", 0, 0, {"sender.test"}},
        {"envfrom", "a@sender.test", 1, 0, {}},
        {"envfrom", "postmaster", 1, 1, {}},
    };
    for (const Case& c : cases) {
        Configure(std::string("E ") + c.type + "\n");
        Core().env.mailFrom = c.mailFrom;
        testRun.whitelisted = c.whitelisted;
        const std::string log = Run();
        EXPECT_EQ(Fired("E"), c.fires) << c.type << " " << c.mailFrom;
        EXPECT_EQ(g_fake.mxOrA, c.lookedUp) << c.type << " " << c.mailFrom;
        if (c.fires) {
            EXPECT_EQ(Named("E").resultText, std::string("This E-mail was sent from a user ") + c.mailFrom +
                                                 " with no domain.");
        }
        EXPECT_TRUE(Has(log, "Doing envfrom type test on ")) << log;
    }
}

// The HELO name is checked in all three cases, so the call count stays 1. The local sender flag
// only keeps an invalid name from firing the test.
TEST_F(FinalTestsTest, HeloValidFiresForInvalidHeloOfRemoteSender) {
    struct Case {
        int result;
        int flags;
        int fires;
    } cases[] = {{0, 0, 1}, {0, kEnvLocalSender, 0}, {1, 0, 0}};
    for (const Case& c : cases) {
        Configure("V helovalid\n");
        g_fake.heloResult = c.result;
        Core().env.flags = c.flags;
        Core().env.helo = "nowhere";
        const std::string log = Run();
        EXPECT_EQ(g_fake.heloCalls, 1);
        EXPECT_EQ(Fired("V"), c.fires);
        EXPECT_EQ(Has(log, "Invalid HELO text of nowhere."), c.fires == 1) << log;
    }
}

// Each case changes a single field of the plain message, so that one form must be enough by
// itself. The probes test and a direct call of IsRelayTester have to agree.
TEST_F(FinalTestsTest, RelayTesterForms) {
    struct Case {
        const char* what;
        std::function<void()> setup;
    } cases[] = {
        {"HELO name", [] { Core().env.helo = "RT.NJABL.ORG"; }},
        {"HELO prefix", [] { Core().env.helo = "relaytest.example.test"; }},
        {"sender address", [] { Core().env.mailFrom = "RelayTest@ordb.org"; }},
        {"sender prefix", [] { Core().env.mailFrom = "rtest-42@example.test"; }},
        {"mailer header", [] { Core().env.headerText.insert(0, "X-MAILER: open relay tester 2.1\r\n"); }},
        {"recipient address", [] { Core().env.recipients[0].address = "<LISTME@listme.dsbl.org>"; }},
        {"recipient prefix and domain", [] { Core().env.recipients[0].address = "relaytest7@relays.ordb.org"; }},
    };
    for (const Case& c : cases) {
        Configure("P probes\n");
        c.setup();
        Run();
        EXPECT_EQ(Fired("P"), 1) << c.what;
        EXPECT_EQ(IsRelayTester(Core().env), 1) << c.what;
    }
    // The domain of the recipient form is compared with regard to case; a plain message is no probe.
    Configure("P probes\n");
    Core().env.recipients[0].address = "relaytest7@RELAYS.ORDB.ORG";
    Run();
    EXPECT_EQ(Fired("P"), 0);
    Configure("P probes\n");
    EXPECT_EQ(IsRelayTester(Core().env), 0);
}

// The names that count hold four numbers in a row of up to three digits each: 12, 34, 56 and 7 do,
// three numbers do not, and a number such as 4000 or 1234 spoils the row. A complete address in
// brackets is a proper literal and does not count, but one without its closing bracket does.
TEST_F(FinalTestsTest, DynamicHeloNames) {
    struct Case {
        const char* helo;
        int dynamic;
    } cases[] = {
        {"1.2.3.4", 1},
        {"[1.2.3.4]", 0},
        {"[1.2.3.4", 1},
        {"[1.2.3]", 0},
        {"ppp-12-34-56-7x.net", 1},
        {"ppp-12-34-56.net", 0},
        {"mail2.example.com", 0},
        {"host-10-20-30-4000.example.test", 0},
        {"1234.5.6.7", 0},
        {"10.20.30.40.dsl.test", 1},
        {"a10.20.30b", 0},
        {"", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(IsDynamicHelo(c.helo), c.dynamic) << c.helo;
}

TEST_F(FinalTestsTest, Codes) {
    const std::string head = "Subject: x\n\n";
    // 072 101 108 108 111 = "Hello", one group per line.
    std::string thirty;
    // Eight groups make 24 digits, so the line ends between them must count towards the 30
    // characters that the test needs. The groups are decimal character codes, and 033 is the
    // exclamation mark after "Hello" in the log.
    for (const char* group : {"072", "101", "108", "108", "111", "033", "010", "200"})
        thirty += std::string(group) + "\n";
    // The limit is tried from both sides: a run of 29 is one short and 30 fires. The log gives the
    // length of the run as j and the character that ended it as c, which is empty when the body
    // ends first.
    struct Case {
        std::string body;
        int fires;
        const char* logged;
    } cases[] = {
        {thirty, 1, "CODE:Hello!"},
        {std::string(29, '1'), 0, "Passed CODES test: j=29 c="},
        {std::string(29, '1') + "x", 0, "Passed CODES test: j=29 c=x"},
        {std::string(30, '0'), 1, "CODE:"},
        {"", 0, "Passed CODES test: j=0 c="},
    };
    for (const Case& c : cases) {
        Configure("C codes\n");
        SetMessage(head + c.body);
        const std::string log = Run();
        EXPECT_EQ(Fired("C"), c.fires) << c.body;
        EXPECT_TRUE(Has(log, c.logged)) << c.logged << "\n" << log;
        EXPECT_TRUE(Has(log, "Starting CODE test")) << log;
    }
}

// Type and encoding may come in either order and in any case. They have to stand close together,
// though: with a header of 200 padding characters between them the pair is not recognised. Encoded
// content that is not text, such as the PDF, is left alone.
TEST_F(FinalTestsTest, Base64TextParts) {
    const std::string part = "\nContent-Transfer-Encoding: base64\n";
    struct Case {
        std::string message;
        int fires;
    } cases[] = {
        {"Subject: x\nContent-Type: text/html" + part + "\nPGI+\n", 1},
        {"Subject: x" + part + "Content-type: TEXT/PLAIN\n\nPGI+\n", 1},
        {"Subject: x\nContent-Type: application/pdf" + part + "\nJVBE\n", 0},
        {"Subject: x\nContent-Type: text/html\nX-Pad: " + std::string(200, 'p') + part + "\nPGI+\n", 0},
        {"Subject: x\nContent-Type: text/plain\n\nplain\n", 0},
    };
    for (const Case& c : cases) {
        Configure("B base64\n");
        SetMessage(c.message);
        Run();
        EXPECT_EQ(Fired("B"), c.fires) << c.message;
        if (c.fires) {
            EXPECT_EQ(Named("B").resultText, "A binary encoded text or HTML section was found in this E-mail.");
        }
    }
}

TEST_F(FinalTestsTest, CommentsThatSplitWords) {
    // Only the first three comments have a letter on both sides. The empty one in "me<!---->ds"
    // counts, the spaced one does not, and neither does the last, which has a space after it.
    const std::string three = "Subject: x\n\nVi<!-- a -->agra ch<!--b-->eap me<!---->ds <!-- spaced --> x<!--c--> y\n";
    {
        Configure("C comments weight x 10\n");
        SetMessage(three);
        const std::string log = Run();
        EXPECT_EQ(Fired("C"), 1);
        // With the word "weight" in place of a limit, the count is added to the configured weight:
        // 10 + 3 = 13. The sum is written into the table entry.
        EXPECT_EQ(Named("C").weight, 13);
        EXPECT_EQ(Named("C").resultText, "3 HTML comments found that are used to bypass filtering");
        EXPECT_TRUE(Has(log, "3 HTML Comments found; using weight of 13")) << log;
        EXPECT_TRUE(Has(log, "Anti-Filtering Comment found: i<!-- a --")) << log;
    }
    struct Case {
        const char* arg;
        int fires;
    } cases[] = {{"5", 0}, {"3", 1}, {"0", 1}};
    // A number is a limit on the count and includes its own value: 3 comments reach 3 but not 5.
    // The weight then stays at the configured 10.
    for (const Case& c : cases) {
        Configure(std::string("C comments ") + c.arg + " x 10\n");
        SetMessage(three);
        const std::string log = Run();
        EXPECT_EQ(Fired("C"), c.fires) << c.arg;
        EXPECT_EQ(Named("C").weight, 10);
        EXPECT_EQ(Has(log, "3 HTML Comments found; no weight change"), c.fires == 1) << log;
    }
    // Comments in the headers, or none that split a word, do not count.
    Configure("C comments 0\n");
    // The limit is 0 here and the count is 0 too, yet the test stays quiet, so at least one
    // splitting comment is needed whatever the limit.
    SetMessage("Subject: a<!--b-->c\n\nplain <!-- note --> text\n");
    Run();
    EXPECT_EQ(Fired("C"), 0);
}

// For encoded subjects the name of the character set decides, not the content: a lone "x" in
// iso-8859-5 fires, while an accented letter in iso-8859-1 does not. Both raw subjects hold bytes
// above 0x7f, four in the one that fires and three in the other, so the mere presence of such
// bytes is not enough.
TEST_F(FinalTestsTest, NonEnglishSubjects) {
    struct Case {
        std::string subject;
        int fires;
        const char* text;
    } cases[] = {
        {"=?big5?B?pl6k5A==?=", 1, "Non-English text found in E-mail."},
        {"Re: =?KOI8-R?Q?=F0=D2?=", 1, "Non-English text found in E-mail."},
        {"=?utf-8?q?caf=C3=A9?=", 1, "Non-English text found in E-mail."},
        {"=?iso-8859-5?q?x?=", 1, "Non-English text found in E-mail."},
        {"=?ISO-8859-15?q?x?=", 1, "Non-English text found in E-mail."},
        {"=?iso-8859-2?q?x?=", 0, ""},
        {"=?iso-8859-1?q?caf=E9?=", 0, ""},
        {"=?us-ascii?q?hi?=", 0, ""},
        {"price \xe2\x82\xac\xe2", 1, "Non-English characters found in E-mail."},
        {"caf\xc3\xa9 \xc3", 0, ""},
        {"plain", 0, ""},
    };
    for (const Case& c : cases) {
        Configure("N nonenglish\n");
        SetMessage("Subject: " + c.subject + "\n\nbody\n");
        const std::string log = Run();
        EXPECT_EQ(Fired("N"), c.fires) << c.subject;
        EXPECT_EQ(Named("N").resultText, c.text) << c.subject;
        if (c.fires) {
            EXPECT_TRUE(Has(log, c.text)) << log;
        }
    }
}

// All limits include their own value, and a negative one does not fire. A limit of 0 is met even
// without a Subject. subjectspaces counts all spaces, 3 in "a b  c"; contspaces takes the longest
// run, which is 3 in "a  b   c" although that has 5 spaces in all.
TEST_F(FinalTestsTest, SubjectAndSizeCounts) {
    struct Case {
        const char* line;
        std::string message;
        int fires;
        const char* text;
    } cases[] = {
        {"T subjectchars 0", "To: a@b.test\n\nno subject\n", 1, "Subject with at least 0 characters found."},
        {"T subjectchars 5", "Subject: abcde\n\nx\n", 1, "Subject with at least 5 characters found."},
        {"T subjectchars 6", "Subject: abcde\n\nx\n", 0, ""},
        {"T subjectchars -1", "Subject: abcde\n\nx\n", 0, ""},
        {"T subjectspaces 3", "Subject: a b  c\n\nx\n", 1, "Subject with at least 3 spaces found."},
        {"T subjectspaces 4", "Subject: a b  c\n\nx\n", 0, ""},
        {"T contspaces 3", "Subject: a  b   c\n\nx\n", 1, "Subject with at least 3 continuous spaces found."},
        {"T contspaces 4", "Subject: a  b   c\n\nx\n", 0, ""},
        // A run at the end of the Subject counts like any other.
        {"T contspaces 4", "Subject: free offer    \n\nx\n", 1, "Subject with at least 4 continuous spaces found."},
        {"T contspaces 5", "Subject: free offer    \n\nx\n", 0, ""},
    };
    for (const Case& c : cases) {
        Configure(std::string(c.line) + "\n");
        SetMessage(c.message);
        const std::string log = Run();
        EXPECT_EQ(Fired("T"), c.fires) << c.line << " on " << c.message;
        EXPECT_EQ(Named("T").resultText, c.text) << c.line;
        if (*c.text) {
            EXPECT_TRUE(Has(log, c.text)) << log;
        }
        // Of these types only contspaces is expected to write a line when it does not fire.
        if (StartsWithNoCase(c.line, "T contspaces")) {
            EXPECT_EQ(Has(log, "subjectcontinuousspaces not triggered"), c.fires == 0) << log;
        }
    }
}

TEST_F(FinalTestsTest, MessageSizeInKilobytes) {
    // 4194304 KB is exactly 2^32 bytes, which would become 0 in 32 bits and then fire on any size.
    // 2097152 KB is 2^31, too large for a signed 32-bit number. A size of 5000000000 cut to 32
    // bits would be 705032704 and miss that limit.
    struct Case {
        const char* arg;
        std::uint64_t size;
        int fires;
    } cases[] = {
        {"1", 1023, 0},
        {"1", 1024, 1},
        {"0", 0, 1},
        // 4 GB and more: the limit and the size do not wrap.
        {"4194304", 4294967295ull, 0},
        {"4194304", 4294967296ull, 1},
        {"2097152", 5000000000ull, 1},
        {"2147483647", 5000000000ull, 0},
    };
    for (const Case& c : cases) {
        Configure(std::string("M msgsize ") + c.arg + "\n");
        // Replaces the length that SetMessage stored in Configure. The test goes by this field, so
        // no message of that size has to be built.
        Core().env.dataFileSize = c.size;
        Run();
        EXPECT_EQ(Fired("M"), c.fires) << c.arg << " " << c.size;
        if (c.fires) {
            EXPECT_EQ(Named("M").resultText,
                      std::string("Message size is equal to or greater than ") + c.arg + " KB.");
        }
    }
}

TEST_F(FinalTestsTest, SpamDomainsFile) {
    // Each line names a sender domain and, if there is one, a second domain whose servers may also
    // send for it. The comment line and the blank line check that neither is taken for an entry.
    dir.Write("Mailvet/spamdomains.txt", platform::ToCrLf("# domains that send only through their own servers\n\n"
                                                          "bigbank.test bigbank-mail.test\nshop.test\n"));
    // The reverse name has to contain one of the domains on the line, in any case. A timeout gives
    // the sender the benefit of the doubt, but a host known to have no reverse name fires.
    struct Case {
        const char* mailFrom;
        const char* remotedns;
        int fires;
    } cases[] = {
        {"offers@bigbank.test", "dsl-1.isp.test", 1},
        {"offers@BIGBANK.test", "mx1.bigbank.test", 0},
        {"offers@bigbank.test", "out.BIGBANK-MAIL.test", 0},
        {"offers@bigbank.test", "(timeout)", 0},
        {"offers@bigbank.test", "[No Reverse DNS]", 1},
        {"news@shop.test", "dsl-1.isp.test", 1},
        {"news@other.test", "dsl-1.isp.test", 0},
    };
    for (const Case& c : cases) {
        Configure("S spamdomains Mailvet\\spamdomains.txt\n");
        Core().env.mailFrom = c.mailFrom;
        Core().env.remotedns = c.remotedns;
        const std::string log = Run();
        EXPECT_EQ(Fired("S"), c.fires) << c.mailFrom << " " << c.remotedns;
        if (c.fires) {
            EXPECT_TRUE(Has(log, std::string("found: Address of ") + c.mailFrom + " sent from invalid ")) << log;
        }
    }
    Configure("S spamdomains Mailvet\\spamdomains.txt\n");
    // This address matches both entries: the first through the part before the at sign, the second
    // through its domain.
    Core().env.mailFrom = "bigbank.test@shop.test";
    Core().env.remotedns = "dsl-1.isp.test";
    Run();
    // Every line is read: the last match's text stays.
    EXPECT_EQ(Named("S").resultText,
              "Spamdomain 'shop.test' found: Address of bigbank.test@shop.test sent from invalid dsl-1.isp.test.");

    Configure("S spamdomains missing.txt\n");
    EXPECT_TRUE(Has(Run(), "Could not find spamdomains file: missing.txt."));
    EXPECT_EQ(Fired("S"), 0);
}

// Only the headers are searched, so Alice's address in the body does not save her from being
// counted. In the larger cases Alice is in To while Bob and Carol are not, which makes 2: enough
// for a limit of 2, not for 3.
TEST_F(FinalTestsTest, BccCountsRecipientsMissingFromTheHeaders) {
    struct Case {
        const char* arg;
        std::string message;
        std::vector<std::string> more;
        int fires;
        const char* text;
    } cases[] = {
        {"1", "Subject: x\n\nHello alice@example.test\n", {}, 1, "1 Bcc: detected."},
        {"1", "To: ALICE@example.test\n\nx\n", {}, 0, ""},
        {"2", "To: alice@example.test\n\nx\n", {"bob@example.test", "carol@example.test"}, 1, "2 Bcc:'s detected."},
        {"3", "To: alice@example.test\n\nx\n", {"bob@example.test", "carol@example.test"}, 0, ""},
    };
    for (const Case& c : cases) {
        Configure(std::string("B bcc ") + c.arg + "\n");
        for (const std::string& r : c.more) AddRecipient(r);
        SetMessage(c.message);
        Run();
        EXPECT_EQ(Fired("B"), c.fires) << c.arg << " " << c.message;
        EXPECT_EQ(Named("B").resultText, c.text);
    }
}

// The test fires when no sign of ordinary mail is found, and one sign is enough to stop it. Case
// matters for "Organization:" but not for In-Reply-To or for the two phrases looked for in the
// body.
TEST_F(FinalTestsTest, NoLegitContent) {
    struct Case {
        std::string message;
        int fires;
    } cases[] = {
        {"Subject: x\n\nbuy now\n", 1},
        {"Organization: Example\n\nbuy now\n", 0},
        {"organization: Example\n\nbuy now\n", 1},
        {"in-reply-to: <a@b>\n\nx\n", 0},
        {"Received: from a [192.168.1.2]\n\nx\n", 0},
        {"Content-Type: text/plain; format=flowed\n\nx\n", 0},
        {"Subject: x\n\n----- ORIGINAL MESSAGE -----\n", 0},
        {"Subject: x\n\nAlice WROTE:\n", 0},
        // Signs of the body in the headers do not count.
        {"X-Note: Bob wrote:\n\nx\n", 1},
    };
    for (const Case& c : cases) {
        Configure("N nolegitcontent\n");
        SetMessage(c.message);
        Run();
        EXPECT_EQ(Fired("N"), c.fires) << c.message;
    }
}

// Five tests share one evaluation, whose result is kept in the run state. The wanted result is
// matched without regard to case, and an unknown word such as "maybe" does not fire.
TEST_F(FinalTestsTest, SpfIsEvaluatedOncePerMessage) {
    Configure("P spf pass\nF spf fail\nU spf unknown\nX spf maybe\nP2 spf PASS\n");
    spam.DnsServer = "127.0.0.53";
    g_fake.spfResult = kSpfPass;
    g_fake.spfLog = "Processing SPF string: v=spf1 +all.\r\nTesting 'all' ... MATCH!\r\n";
    g_fake.spfReason = "none";
    const std::string log = Run();
    EXPECT_EQ(g_fake.spfCalls, 1);
    EXPECT_EQ(g_fake.spfSeen.HELO, "mail.sender.test");
    EXPECT_EQ(g_fake.spfSeen.clientIp, "192.0.2.10");
    EXPECT_EQ(g_fake.spfSeen.mailFrom, "sender@sender.test");
    EXPECT_EQ(g_fake.spfSeen.dnsServer, "127.0.0.53");
    EXPECT_EQ(testRun.spfResult, kSpfPass);
    EXPECT_EQ(FiredNames(), (Names{"P", "P2"}));
    EXPECT_EQ(Named("P").resultText, "SPF returned PASS for this E-mail.");
    for (const char* line : {"SPF details follow", "Processing SPF string: v=spf1 +all.\r\n",
                             "Testing 'all' ... MATCH!\r\n", "SPF errstr: none."})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;

    struct Case {
        int result;
        Names fired;
    } cases[] = {{kSpfFail, {"F"}}, {kSpfUnknown, {"U"}}, {kSpfError, {}}};
    for (const Case& c : cases) {
        Configure("P spf pass\nF spf fail\nU spf unknown\n");
        g_fake.spfResult = c.result;
        const std::string text = Run();
        EXPECT_EQ(g_fake.spfCalls, 1);
        EXPECT_EQ(FiredNames(), c.fired) << c.result;
        // The details appear only where a test fired. With an error result none of the three
        // fires, and the evaluation is not written out.
        EXPECT_EQ(Has(text, "SPF details follow"), !c.fired.empty()) << text;
    }
}

// Both ends are included, and the last hour counts to its end, so 17 covers 17:59. A range whose
// start is after its end does not wrap round: 22 to 3 fires neither at 23 nor at 1, and days 6 to
// 0 do not fire on day 6.
TEST_F(FinalTestsTest, HourAndDayOfWeek) {
    struct Case {
        const char* line;
        int hour;
        int weekday;
        int fires;
        const char* text;
    } cases[] = {
        {"T hour 9 17", 9, 4, 1, "Hour was between 9:00 and 17:59."},
        {"T hour 9 17", 17, 4, 1, "Hour was between 9:00 and 17:59."},
        {"T hour 9 17", 18, 4, 0, ""},
        {"T hour 9 17", 8, 4, 0, ""},
        {"T hour 22 3", 23, 4, 0, ""},
        {"T hour 22 3", 1, 4, 0, ""},
        {"T dow 1 5", 0, 1, 1, "Day of week was between 1 and 5."},
        {"T dow 1 5", 0, 6, 0, ""},
        {"T dow 6 0", 0, 6, 0, ""},
    };
    for (const Case& c : cases) {
        Configure(std::string(c.line) + "\n");
        // Only the field under test is changed in a fixed time, so the result does not depend on
        // when the tests are run. The clock has to be set before Run.
        platform::LocalTime now = TestTime();
        now.hour = c.hour;
        now.weekday = c.weekday;
        platform::SetFakeClock(now);
        const std::string log = Run();
        EXPECT_EQ(Fired("T"), c.fires) << c.line << " at " << c.hour << " on day " << c.weekday;
        EXPECT_EQ(Named("T").resultText, c.text);
        if (*c.text) {
            EXPECT_TRUE(Has(log, c.text)) << log;
        }
    }
    // Days are numbered 0 to 6, and the full range has to fire on each of them.
    for (int day = 0; day <= 6; ++day) {
        Configure("T dow 0 6\n");
        platform::LocalTime now = TestTime();
        now.weekday = day;
        platform::SetFakeClock(now);
        Run();
        EXPECT_EQ(Fired("T"), 1) << day;
    }
}


// The pass reads and changes the message it is handed, not the thread's: a
// message of its own fires its tests, keeps its SPF result and its
// connecting-IP flag, while the thread's plain message stays as it was.
TEST_F(FinalTestsTest, PassWorksOnTheMessageItIsHanded) {
    Configure("R revdnsexists\nB badheaders\nC codes\nS spf pass\nM cmdspace\nE envfrom\nN ipnotinmx\n");
    MessageCore core;
    TestRunState run;
    // From here on spam, hops and commtouch are these locals, which hide the fixture's members of
    // the same names. testRun still means the thread's run.
    SpamTestSettings spam;
    HopState hops;
    CommtouchState commtouch;
    // A copy of the table that Configure loaded, so results are written to this one and the
    // thread's table can be checked for none.
    run.table = Table();
    core.env.mailFrom = "own@own.test";
    core.env.helo = "own.test";
    core.env.remoteip = "198.51.100.7";
    // An address in brackets counts as no reverse DNS entry, so R fires here; the thread's message
    // has a real host name and would not.
    core.env.remotedns = "[198.51.100.7]";
    core.env.cmdspace = 1;
    hops.HeaderCode = 0x80000001u;
    run.messageText = "Subject: x\r\n\r\n" + std::string(30, '1') + "\r\n";
    // Set by hand because SetMessage writes to the thread's message. The 30 digits after this
    // point are just enough for the codes test.
    run.bodyStart = run.messageText.find("\r\n\r\n") + 4;
    // Keeps N from firing. The MX fake leaves the flag alone here, so a firing N would mean that
    // the pass had read the thread's flag, which is unset.
    run.connectingIpSeen = 1;
    g_fake.spfResult = kSpfPass;

    RunFinalTests(SpamRun{core, run, spam, hops, commtouch});

    Names fired;
    for (const TestDefinition& t : run.table.tests)
        if (t.triggered) fired.push_back(t.name);
    EXPECT_EQ(fired, (Names{"R", "B", "C", "S", "M"}));
    EXPECT_EQ(run.table.tests[1].resultText, "This E-mail was sent from a broken mail client [80000001].");
    EXPECT_EQ(run.spfResult, kSpfPass);
    EXPECT_EQ(g_fake.spfSeen.clientIp, "198.51.100.7");
    EXPECT_EQ(g_fake.spfSeen.mailFrom, "own@own.test");
    EXPECT_EQ(g_fake.spfSeen.HELO, "own.test");
    EXPECT_EQ(g_fake.mxOrA, (Names{"own.test"}));
    // The thread's message has the same seven tests in its table, so a result written to the wrong
    // place would show up here or in the SPF result below.
    EXPECT_EQ(FiredNames(), Names{});
    EXPECT_EQ(testRun.spfResult, kSpfZero);
}

}  // namespace
