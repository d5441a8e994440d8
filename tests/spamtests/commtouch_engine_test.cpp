// The Commtouch and SNF adapters over the stand-in engines this build links,
// with real rule files, configuration files and data files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "engines/antispam_sdk.h"
#include "engines/snf_engine.h"
#include "message/worker.h"
#include "spam_fixture.h"
#include "spamtests/commtouch.h"
#include "spamtests/final_tests.h"
#include "spamtests/snf.h"

namespace {

constexpr const char* kRules =
    "# class texts, then threat levels\n"
    "class 0 CLASS-ZERO\n"
    "class 1 CLASS-ONE\n"
    "class 2 CLASS-TWO\n"
    "class 3 CLASS-THREE\n"
    "class 4 CLASS-FOUR\n"
    "class 5 CLASS-FIVE\n"
    "virus 1 THREAT-ONE\n"
    "virus 2 THREAT-TWO\n"
    "virus 3 THREAT-THREE\n"
    "virus 4 THREAT-FOUR\n"
    "fail 42 REFUSE-ME\n";

class CommtouchEngineTest : public SpamFixture {
protected:
    // Virus lines go to a log of their own at debug level, where the tests look for them. The
    // scanner folder is made but the rule file is not, so a test that skips WriteRules meets an
    // SDK that cannot be created.
    void SetUp() override {
        SpamFixture::SetUp();
        SetCommtouchSdkCalls(CommtouchSdkCalls{});
        UseLog();
        Core().log.virusLogPath = dir / "logs/virus.log";
        Core().log.virusLevel = LOG_DEBUG;
        platform::CreateDirs(dir / "Mailvet/scanners/CommTouch");
    }
    void WriteRules(const std::string& rules = kRules) {
        dir.Write("Mailvet/scanners/CommTouch/127.0.0.1.rules", rules);
    }
    // Rewrites the same spool file on each call, so only the content differs between
    // classifications. Standard output is captured around the adapter call alone, since some
    // failures are printed there, and the capture has to end before the next one can begin.
    CommtouchResultMask Classify(const std::string& body, std::string* out = nullptr) {
        const std::string path = dir.Write("spool/msg.eml", "Subject: test\r\n\r\n" + body + "\r\n");
        testing::internal::CaptureStdout();
        const CommtouchResultMask mask = ClassifyWithCommtouch(commtouch, path, "192.0.2.10", "sender@sender.test",
                                                               "alice@example.test", dir.path());
        const std::string printed = testing::internal::GetCapturedStdout();
        if (out) *out = printed;
        return mask;
    }
    CommtouchState commtouch;
};

TEST_F(CommtouchEngineTest, RuleTextsGiveClassBitsAndThreatLevels) {
    WriteRules();
    // Each body holds rule words from kRules. "THREAT-TWO and CLASS-FOUR" matches virus 2 and
    // class 4, so both bits are set and the level is 2. Classes 0 and 5 set no bit, and level 4 is
    // reported in the log but sets no virus bit.
    const struct {
        const char* body;
        CommtouchResultMask mask;
        int level;
    } cases[] = {
        {"CLASS-ONE", kCommtouchUnknown, 0},
        {"CLASS-TWO", kCommtouchSuspect, 0},
        {"CLASS-THREE", kCommtouchBulk, 0},
        {"CLASS-FOUR", kCommtouchSpam, 0},
        {"CLASS-ZERO", 0, 0},
        {"CLASS-FIVE", 0, 0},
        {"nothing known", 0, 0},
        {"THREAT-ONE", kCommtouchVirus, 1},
        {"THREAT-TWO and CLASS-FOUR", kCommtouchVirus | kCommtouchSpam, 2},
        {"THREAT-THREE", kCommtouchVirus, 3},
        {"THREAT-FOUR", 0, 4},
    };
    std::string lastRefId;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The checks below search the log for text, so the lines of the previous case must be
        // gone. A leftover "Unknown" line from a level 0 case would fail the case with level 1.
        platform::DeleteFile(dir / "logs/virus.log");
        EXPECT_EQ(Classify(c.body), c.mask);
        EXPECT_EQ(CsdkLiveObjectCount(), 0);
        const std::string virusLog = dir.Read("logs/virus.log");
        EXPECT_TRUE(Has(virusLog, Format("COMMTOUCH: Virus classification = %d", c.level))) << virusLog;
        // Levels 1 to 3 set the virus bit and have a text of their own. Levels 0 and 4 are logged
        // as unknown.
        EXPECT_EQ(Has(virusLog, "COMMTOUCH: Virus Classification: Unknown"), c.level == 0 || c.level == 4);
        // The engine's RefID follows the message's content.
        std::string refId;
        GetCommtouchRefId(commtouch, refId);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(refId.rfind("mv1-", 0), 0u) << refId;
        EXPECT_NE(refId, lastRefId);
        lastRefId = refId;
        EXPECT_TRUE(Has(FlushedLog(), "COMMTOUCH: RefID = " + refId + " \r\n"));
    }
}

TEST_F(CommtouchEngineTest, FailuresGiveNoClassificationAndCloseEverything) {
    WriteRules();
    std::string out;
    // The body matches class 4 as well as the fail rule. The failure wins: the mask is 0, not
    // kCommtouchSpam, and the code and description printed come from the rule's own line.
    EXPECT_EQ(Classify("CLASS-FOUR REFUSE-ME", &out), 0u);
    EXPECT_EQ(out, "CSDKMain_classifyMessage Failed: Type=5, Code=42, Desc=the resolver refused the message\n");
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    EXPECT_EQ(commtouch.refId, "");

    // The message file does not exist, so opening it fails with error 2, ENOENT. The SDK objects
    // already built for the message must still be closed.
    EXPECT_EQ(ClassifyWithCommtouch(commtouch, dir / "spool/missing.eml", "192.0.2.10", "a@b.test", "", dir.path()),
              0u);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    EXPECT_TRUE(Has(FlushedLog(), "open_file_stream Failed: Error number=2"));
}

TEST_F(CommtouchEngineTest, SdkMissingRulesIsCreatedAtTheNextMessage) {
    std::string out;
    // Without a rule file the SDK object cannot be created. That goes to the log only, whereas the
    // refused message in the test above is also printed.
    EXPECT_EQ(Classify("CLASS-FOUR", &out), 0u);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(Has(FlushedLog(), "CSDKMain_create Failed: Type=3, Code=203, Desc=cannot read the rule file " +
                                      dir / "Mailvet/scanners/CommTouch/127.0.0.1.rules"));
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    WriteRules();
    // A failed creation is not remembered: the same state succeeds as soon as the rule file
    // exists.
    EXPECT_EQ(Classify("CLASS-FOUR"), kCommtouchSpam);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
}

TEST_F(CommtouchEngineTest, VirusScanClassifiesFirstAndTheTestReusesIt) {
    WriteRules();
    const std::string dataPath = dir.Write("spool/msg.eml", "Subject: x\r\n\r\nCLASS-THREE THREAT-ONE\r\n");
    EnvelopeInfo env;
    env.remoteip = "192.0.2.10";
    // What the virus scan asks.
    EXPECT_EQ(ClassifyMessageOnce(commtouch, env, dataPath), kCommtouchBulk | kCommtouchVirus);
    // This flag marks the stored mask as valid. It is what lets the second call answer without
    // reading the changed file.
    EXPECT_TRUE(commtouch.classified);
    // The verdict lands in the state handed in, never in the message's run
    // (the fixture's, which the spam tests are handed).
    EXPECT_FALSE(SpamParts::commtouch.classified);
    // The file changes; the message keeps its one classification.
    dir.Write("spool/msg.eml", "CLASS-FOUR\r\n");
    EXPECT_EQ(ClassifyMessageOnce(commtouch, env, dataPath), kCommtouchBulk | kCommtouchVirus);
    const std::string log = FlushedLog();
    const std::string line = "COMMTOUCH: Spam classification = 3";
    EXPECT_TRUE(Has(log, line)) << log;
    // The first and the last occurrence are at the same position, so the line was logged exactly
    // once. The check above has already shown that it is there.
    EXPECT_EQ(log.find("COMMTOUCH: Spam classification"), log.rfind("COMMTOUCH: Spam classification")) << log;
}

// The final stage and the virus scan ask with the message's Commtouch state: both see its one classification.
TEST_F(CommtouchEngineTest, TheMessageIsClassifiedOnce) {
    WriteRules();
    auto& core = Core();
    core.paths.dataPath = dir.Write("spool/msg.eml", "Subject: x\r\n\r\nCLASS-THREE THREAT-ONE\r\n");
    core.env.remoteip = "192.0.2.10";
    EXPECT_EQ(ClassifyMessageOnce(commtouch, core.env, core.paths.dataPath), kCommtouchBulk | kCommtouchVirus);
    dir.Write("spool/msg.eml", "CLASS-FOUR\r\n");
    // The file now holds class 4, so a fresh classification would give kCommtouchSpam. Getting
    // bulk and virus again shows that the stored mask was returned.
    EXPECT_EQ(ClassifyMessageOnce(commtouch, core.env, core.paths.dataPath), kCommtouchBulk | kCommtouchVirus);
    EXPECT_TRUE(commtouch.classified);
    EXPECT_EQ(commtouch.mask, kCommtouchBulk | kCommtouchVirus);
    const std::string log = FlushedLog();
    EXPECT_EQ(log.find("COMMTOUCH: Spam classification"), log.rfind("COMMTOUCH: Spam classification")) << log;
}

class SnfAdapterTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        SetSnfEngineCalls(SnfEngineCalls{});
        UseLog();
        Core().paths.messageId = "msg42";
    }
    // The engine and its call table are set through free functions and outlast a single test, so
    // both are put back here along with the started flag.
    void TearDown() override {
        StopSnfEngine();
        Dispatch().SnfStarted = 0;
        SetSnfEngineCalls(SnfEngineCalls{});
        SpamFixture::TearDown();
    }
    // Replaces the configuration and starts the engine from it. A test may call this again while
    // the engine runs, and the new rules then apply. The result is false when the configuration
    // cannot be used.
    bool Start(const std::string& xml) {
        dir.Write("Mailvet/scanners/SNF/snf_engine.xml", xml);
        return StartSnfEngine(dir.path());
    }
    struct Outputs {
        bool scanned = false;
        // 99 is neither an expected result nor a value the adapter starts from, so an output that
        // was never written shows up.
        std::int32_t scan = 99, ip = 99;
        double reputation = 99;
    };
    // The three numbers come back through the references. The header text stays in commtouch,
    // where SnfHeaderText picks it up after the scan.
    Outputs Examine(const std::string& text, const std::string& ip) {
        Outputs o;
        o.scanned = SNIFERTEST(commtouch, "msg42", text, text.size(), ip, o.scan, o.ip, o.reputation);
        return o;
    }
    CommtouchState commtouch;
};

TEST_F(SnfAdapterTest, ScanResultsAddressRatingAndHeaderText) {
    ASSERT_TRUE(Start("<snf>\n <rule match=\"cheap &amp; fast\" result=\"52\"/>\n"
                      " <range first=\"192.0.2.0\" last=\"192.0.2.255\" result=\"3\" reputation=\"0.34\"/>\n"
                      " <header line=\"X-SNF-Result: {result} ({name})\"/>\n</snf>\n"));
    const Outputs o = Examine("Subject: cheap & fast\r\n\r\n", "192.0.2.7");
    EXPECT_TRUE(o.scanned);
    EXPECT_EQ(o.scan, 52);
    EXPECT_EQ(o.ip, 3);
    EXPECT_DOUBLE_EQ(o.reputation, 0.34);
    EXPECT_EQ(SnfHeaderText(commtouch), "X-SNF-Result: 52 (msg42)\r\n");
    EXPECT_EQ(SnfOpenScans(), 0);
    const std::string log = FlushedLog();
    const std::vector<std::string> lines = {
        "SNIFERTEST is called",
        "SNF: Scan Handle: = ",
        "SNF: GetScanResult = 52",
        "SNF: Ip int value [" + std::to_string(static_cast<std::int32_t>(0xC0000207u)) + "]",
        "SNF: ipTest Result = 3",
        "SNF: IPReptuation Result = 0.340000",
        "SNF X-Header: X-SNF-Result: 52 (msg42)"};
    for (const std::string& line : lines)
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
}

TEST_F(SnfAdapterTest, HeaderTextOfNoLengthAndOneBeyondTheLimit) {
    ASSERT_TRUE(Start("<snf/>"));
    Examine("Subject: x\r\n\r\n", "192.0.2.7");
    EXPECT_EQ(SnfHeaderText(commtouch), "");
    EXPECT_FALSE(Has(FlushedLog(), "SNF X-Header"));

    // The 2000 characters are cut to the limit. The line end that normally closes the text lies
    // beyond the cut, so the result is nothing but 'h'.
    ASSERT_TRUE(Start("<snf><header line=\"" + std::string(2000, 'h') + "\"/></snf>"));
    Examine("Subject: x\r\n\r\n", "192.0.2.7");
    EXPECT_EQ(SnfHeaderText(commtouch), std::string(kSnfMaxHeaderText, 'h'));
}

TEST_F(SnfAdapterTest, NoAddressPassesZero) {
    // The range covers the zero address alone, so result 9 can only come from a lookup of 0. The
    // three-part "192.0.2" counts as no address too.
    ASSERT_TRUE(Start("<snf><range first=\"0.0.0.0\" last=\"0.0.0.0\" result=\"9\" reputation=\"0.5\"/></snf>"));
    for (const char* ip : {"0.0.0.0", "not an address", "", "192.0.2"}) {
        SCOPED_TRACE(ip);
        platform::DeleteFile(dir / "logs/spam.log");
        const Outputs o = Examine("Subject: x\r\n\r\n", ip);
        EXPECT_EQ(o.ip, 9);
        EXPECT_DOUBLE_EQ(o.reputation, 0.5);
        EXPECT_TRUE(Has(FlushedLog(), "SNF: Ip int value [0]"));
    }
}

// A scan the engine cannot begin asks nothing more of it and leaves the
// pass's start values.
std::vector<std::string> g_snfCalls;

TEST_F(SnfAdapterTest, ScanThatCannotStart) {
    SnfEngineCalls calls;
    // Returning 0 as the scan handle tells the adapter that no scan was begun. The other fakes
    // exist only to record calls that must not happen.
    calls.scanBegin = [](const char*, int, const char*, int) {
        g_snfCalls.push_back("begin");
        return 0;
    };
    // The comma expression records the call and then yields the value to return.
    calls.scanCheck = [](int) { return g_snfCalls.push_back("check"), 0; };
    calls.ipTest = [](std::uint32_t) { return g_snfCalls.push_back("ip"), 0; };
    calls.ipReputation = [](std::uint32_t) { return g_snfCalls.push_back("reputation"), 0.0; };
    calls.scanResult = [](int, const char**, int*) { return g_snfCalls.push_back("result"), 0; };
    calls.scanEnd = [](int) { return g_snfCalls.push_back("end"), 0; };
    SetSnfEngineCalls(calls);
    const Outputs o = Examine("Subject: x\r\n\r\n", "192.0.2.7");
    EXPECT_FALSE(o.scanned);
    // The outputs no longer hold 99, so the adapter sets -1, -1 and 0 even when no scan takes
    // place.
    EXPECT_EQ(o.scan, -1);
    EXPECT_EQ(o.ip, -1);
    EXPECT_EQ(o.reputation, 0);
    // There is no "end" either, because a scan that never began has no handle to close.
    EXPECT_EQ(g_snfCalls, std::vector<std::string>{"begin"});
    const std::string log = FlushedLog();
    EXPECT_TRUE(Has(log, "SNF: Scan Handle: = 0")) << log;
    EXPECT_FALSE(Has(log, "GetScanResult")) << log;
}

TEST_F(SnfAdapterTest, FinalStageTestsWithTheEngine) {
    // The SNF tests' view: inert while the engine is not started, and inert
    // when it cannot scan; with a scan they act on its results.
    const std::string xml = "<snf><rule match=\"BUY\" result=\"7\"/>"
                            "<range first=\"192.0.2.0\" last=\"192.0.2.255\" result=\"3\" reputation=\"0.34\"/></snf>";
    FinalStageCalls calls;
    // The DNS blocklist tests are replaced by an empty function, so the final stage makes no
    // lookups for them.
    calls.runDnsblTests = [](const SpamRun&) {};
    SetFinalStageCalls(calls);
    // The flag and the engine vary separately. With the flag off nothing is called although the
    // engine runs. With the flag on and the engine stopped, the adapter is called but no test
    // fires. With both, rule result 7 is nonzero, the address result equals 3, and the reputation
    // test fires on 0.34.
    const struct {
        bool started;
        bool engineRuns;
        std::vector<std::string> fired;
        bool called;
    } cases[] = {
        {false, true, {}, false},
        {true, false, {}, true},
        {true, true, {"S1", "I1", "R1"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Format("started %d runs %d", c.started, c.engineRuns));
        Load("S1 SNF x nonzero\nI1 SNFIP x 3\nR1 SNFIPRep x 3 5 7\n");
        platform::DeleteFile(dir / "logs/spam.log");
        UseLog();
        Core().env.headerText = "Subject: BUY\r\n\r\n";
        Core().env.remoteip = "192.0.2.7";
        if (c.engineRuns) ASSERT_TRUE(Start(xml));
        else StopSnfEngine();
        Dispatch().SnfStarted = c.started ? 1 : 0;
        RunFinalTests(MessageRun());
        std::vector<std::string> fired;
        for (const TestDefinition& t : Table().tests)
            if (t.triggered) fired.push_back(t.name);
        EXPECT_EQ(fired, c.fired);
        // An SNFIPRep test that did not run keeps its antiweight.
        EXPECT_NE(Table().tests.at(2).antiweight, 0);
        EXPECT_EQ(Has(FlushedLog(), "SNIFERTEST is called"), c.called);
        EXPECT_EQ(SnfOpenScans(), 0);
    }
    // TearDown does not restore this table, so the test puts the default calls back itself.
    SetFinalStageCalls(FinalStageCalls{});
}

TEST_F(SnfAdapterTest, EngineStartNeedsAReadableConfiguration) {
    // Three ways to fail: no configuration file at all, an address part of 300, which exceeds 255,
    // and a result that is not a number. In each case the start is refused.
    EXPECT_FALSE(StartSnfEngine(dir.path()));
    EXPECT_FALSE(Start("<snf><range first=\"192.0.2.300\" last=\"192.0.2.1\"/></snf>"));
    EXPECT_FALSE(Start("<snf><rule match=\"x\" result=\"seven\"/></snf>"));
    // The folder's spelling does not matter.
    platform::DeleteFile(dir / "Mailvet/scanners/SNF/snf_engine.xml");
    // The lower-case file was deleted first, so this spelling is the only one to find.
    // SnfConfigPath must return the name as it is on disk, since a case-sensitive file system
    // opens no other.
    dir.Write("Mailvet/scanners/SNF/SNF_Engine.XML", "<snf/>");
    EXPECT_EQ(SnfConfigPath(dir.path()), dir / "Mailvet/scanners/SNF/SNF_Engine.XML");
    EXPECT_TRUE(StartSnfEngine(dir.path()));
}

}  // namespace
