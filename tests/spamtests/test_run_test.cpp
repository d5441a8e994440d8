/*
 * Whole spam test runs are driven here: a config text is loaded, an envelope filled in, a message
 * written to disk and run, and the outcome read back from shared state. Configure has to come
 * before Run, because it sets the envelope and removes the old log; a test that wants another
 * sender, address or flag changes it between the two calls. Run hands back the log, while weights
 * and whitelisting are read from testRun, fired tests from the test table and header findings from
 * hops. A test named by an "rsp set off" line at the top of the body fires without any look-up
 * answering.
 */
#include <gtest/gtest.h>

#include <climits>
#include <functional>

#include "spamtests/user_whitelists.h"
#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "spam_fixture.h"
#include "spamtests/test_run.h"

namespace {

// The class has no fields of its own: its helpers work on the state behind Core(), Table(),
// testRun and hops, which the tests then inspect directly.
class TestRunTest : public SpamFixture {
protected:
    // Reads global.CFG for a fresh message and gives it a plain envelope.
    void Configure(const std::string& cfg) {
        Load(cfg);
        // Several tests call Configure more than once. Without this, checks that a log line is
        // absent would find the lines of the message before.
        platform::DeleteFile(dir / "logs/spam.log");
        auto& env = Core().env;
        // The whitelist cases are written against these values: "from SENDER.test", "ip 192.0.2."
        // and "helo sender" match only because of them.
        env.mailFrom = "sender@sender.test";
        env.remoteip = "192.0.2.10";
        env.helo = "mail.sender.test";
        // One local recipient is always there, so a test that needs two adds just one more.
        AddRecipient("alice@example.test", kRecipLocal);
    }
    void AddRecipient(const std::string& address, int flags) {
        auto& env = Core().env;
        RecipientEntry r;
        r.address = address;
        r.localAddress = address;
        r.flags = flags;
        env.recipients.push_back(r);
        // The count is held apart from the list, so it is set again after each push_back to keep
        // the two equal.
        env.recipCount = static_cast<int>(env.recipients.size());
    }
    // Runs the tests on a data file (LF becomes CR LF); the log it wrote.
    std::string Run(const std::string& message) {
        // The data file and headerText get the same full text, body included, with the same CR LF
        // line ends.
        Core().paths.dataPath = dir.Write("msg.eml", platform::ToCrLf(message));
        Core().env.headerText = platform::ToCrLf(message);
        RunSpamTests(MessageRun());
        return FlushedLog();
    }
    // Takes the first test of exactly this name, case included, and gives its trigger value: 1
    // fired, 0 not.
    int Fired(const std::string& name) {
        for (const TestDefinition& t : Table().tests)
            if (t.name == name) return t.triggered;
        // ADD_FAILURE does not leave the function, so a value is still needed; -1 equals neither 0
        // nor 1, which makes the caller's comparison fail as well.
        ADD_FAILURE() << "no test " << name;
        return -1;
    }
    std::uint32_t HeaderCode() const { return hops.HeaderCode; }
};

// The block ends with an empty line, so text appended to it is body and its first line is the
// first body line. A further header has to go in front, as the habeas test does.
const std::string kHeaders =
    "From: Sender <sender@sender.test>\nTo: <alice@example.test>\nDate: Thu, 07 Mar 2024 09:00:00 +0000\n"
    "Message-ID: <abc@sender.test>\nSubject: hello\n\n";

}  // namespace

// Each case fixes the whole bit mask, not single bits. A bare "To:" counts as seen but also sets
// kHcToNoBlank, since nothing follows the colon; a Cc alone is enough to keep kHcNoTo away; and an
// empty message gives kHcBogusHeader together with the three bits for missing headers.
TEST_F(TestRunTest, HeaderBlockBits) {
    struct Case {
        const char* message;
        // Runs after Configure, which would otherwise overwrite the HELO or setting it changes.
        std::function<void()> setup;
        std::uint32_t bits;
    } cases[] = {
        {"Subject: hi\n\nbody\n", nullptr, kHcNoDate | kHcNoTo | kHcNoFrom},
        {"To:\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\n\n", nullptr,
         kHcToSeen | kHcToNoBlank | kHcDateSeen | kHcFromSeen},
        {"Cc: b@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\n\n", nullptr,
         kHcCcSeen | kHcDateSeen | kHcFromSeen},
        {"To: a@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\n\n",
         [] { Core().env.helo = "$Domain"; }, kHcToSeen | kHcDateSeen | kHcFromSeen | kHcHeloPlaceholder},
        {"To: a@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\nMessage-Id: <2004@x.SMTP.test>\n\n",
         nullptr, kHcToSeen | kHcDateSeen | kHcFromSeen | kHcMessageIdForm},
        {"To: a@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\nMessage-Id: <2004@x.SMTP.test>\n\n",
         [&] { spam.LOOSENSPAMHEADERS = 1; }, kHcToSeen | kHcDateSeen | kHcFromSeen},
        // The form check looks at the last header only.
        {"Message-Id: <2004@x.SMTP.test>\nTo: a@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nFrom: a <a@b.test>\n\n",
         nullptr, kHcToSeen | kHcDateSeen | kHcFromSeen},
        // Folded headers are checked unfolded: the Subject's blanks meet across the fold.
        {"To: a@b.test\nDate: 1 Mar 2024 10:00:00 GMT\nSubject: Hello  \n   abc\nFrom: a <a@b.test>\n\n", nullptr,
         kHcToSeen | kHcDateSeen | kHcFromSeen | kHcPaddedSubject},
        {"", nullptr, kHcBogusHeader | kHcNoDate | kHcNoTo | kHcNoFrom},
    };
    for (const Case& k : cases) {
        Configure("");
        if (k.setup) k.setup();
        Run(k.message);
        // Equality rather than a mask test: a bit too many fails the case just as a missing one
        // does.
        EXPECT_EQ(HeaderCode(), k.bits) << std::hex << HeaderCode() << " for:\n" << k.message;
    }
}

// The message has a folded header, a double blank in the Subject, an empty line inside the body
// and no line end after its last line. The text kept must preserve the first three and complete
// the last.
TEST_F(TestRunTest, MessageTextAndBody) {
    Configure("");
    const std::string message = "Received: from a (b [10.0.0.1])\n\tby c\nSubject: Weekly  news\n\n"
                                "First line\n\nLast line";
    std::string log = Run(message);
    auto& run = testRun;
    // What was read stands before the decoding appendices of the filter stage.
    const std::string read = run.messageText.substr(0, run.decodeSeparator);
    // The fold is still there in the kept text; unfolding concerns only the header checks. The
    // added CR LF closes "Last line", which had none.
    EXPECT_EQ(read, platform::ToCrLf(message) + "\r\n");
    // bodyStart is an offset into messageText. It can be used on read as well, because read is the
    // front part of the same text.
    EXPECT_EQ(read.substr(run.bodyStart), "First line\r\n\r\nLast line\r\n");
    EXPECT_EQ(run.rawSubject, "Weekly  news");
    EXPECT_TRUE(Has(log, "Going through datafile")) << log;
    EXPECT_TRUE(Has(log, "Last line of headers: Subject: Weekly  news")) << log;
    EXPECT_TRUE(Has(log, "Return CheckOneHeader")) << log;
    // The unfolded Received header went to the hop walk.
    EXPECT_TRUE(Has(log, "LOOKING FOR IP: Received: from a (b [10.0.0.1])\\tby c")) << log;
    EXPECT_TRUE(Has(log, "Setting remote IP address to 10.0.0.1")) << log;
}

TEST_F(TestRunTest, LongMessagesAndHeaders) {
    Configure("");
    // A folded line that would pass the unfolded cap is dropped; the header goes on.
    const std::string fold = " " + std::string(3000, 'f');
    // Each fold is 3001 characters. "Subject: x" with two folds makes 6012; a third would make
    // 9013 and is dropped, yet " tail" still fits and brings the header to 6017. The cap therefore
    // lies between those two sizes.
    std::string message = "To: a@b.test\nSubject: x\n" + fold + "\n" + fold + "\n" + fold + "\n tail\n\n";
    // With CR LF each line takes 1002 bytes, so the body alone comes to 40080 bytes on top of
    // about 9000 bytes of headers.
    for (int i = 0; i < 40; ++i) message += std::string(1000, 'b') + "\n";
    std::string log = Run(message);
    EXPECT_TRUE(Has(log, "Last line of headers: Subject: x" + fold + fold + " tail\r\n")) << log.substr(0, 200);
    auto& run = testRun;
    const std::string read = run.messageText.substr(0, run.decodeSeparator);
    EXPECT_LT(read.size(), kMessageTextSize);
    // The text may fall short of the limit by about one body line: a line of 1002 bytes that no
    // longer fits is left out whole.
    EXPECT_GT(read.size(), kMessageTextSize - 1100);
    // The last 1002 bytes are one complete line with its line end, which shows that the cut falls
    // between lines.
    EXPECT_EQ(read.substr(read.size() - 1002), std::string(1000, 'b') + "\r\n");
    EXPECT_TRUE(HeaderCode() & kHcToSeen);

    // Header lines are read whole: the tail of a line longer than what is kept
    // of it is never read as a header of its own (here a From: at byte 4095).
    for (std::size_t pad : {4087u, 100000u}) {
        Configure("");
        // "X-Long: " is 8 bytes, so a pad of 4087 puts "From:" at offset 4095. The pad of 100000
        // does the same far beyond that.
        Run("X-Long: " + std::string(pad, 'x') + "From: a <a@b.test>\nTo: a@b.test\n\n");
        // The To line after the long header is still found, while kHcNoFrom shows that the From:
        // inside it was not taken for a header.
        EXPECT_EQ(HeaderCode(), kHcToSeen | kHcNoDate | kHcNoFrom) << std::hex << HeaderCode();
        EXPECT_EQ(testRun.messageText.find("\r\nFrom:"), std::string::npos);
    }
}

// A test fires when its name, in whatever case, begins the text after "rsp set off ". With "SPAM"
// there, S, sp, Spa and SPAM all qualify, but SPAMCOP is longer than the text and does not.
TEST_F(TestRunTest, RspSetOffFiresTestsByNamePrefix) {
    Configure("SPAM dnsbl z 1 1\nsp dnsbl z 1 1\nS dnsbl z 1 1\nSpa dnsbl z 1 1\nSPAMCOP dnsbl z 1 1\n");
    Run(kHeaders + "rsp set off SPAM\nmore\n");
    for (const char* name : {"SPAM", "sp", "S", "Spa"}) {
        EXPECT_EQ(Fired(name), 1) << name;
        EXPECT_EQ(Table().tests[0].resultText, "Requested by rsp set off.");
    }
    EXPECT_EQ(Fired("SPAMCOP"), 0);

    Configure("SPAM dnsbl z 1 1\n");
    // The same command on the second body line has no effect: only the first body line is looked
    // at.
    Run(kHeaders + "hello\nrsp set off SPAM\n");
    EXPECT_EQ(Fired("SPAM"), 0);
}

// HIT fires and adds 5, MISS does not fire and adds its other weight of -2, ZERO adds 0, so the
// total is 3. The last two numbers of a dnsbl line are thus the weights for fired and not fired.
TEST_F(TestRunTest, WeightSum) {
    // Order matters, as the result texts are read by index: LIMIT is 3, EXACT 4 and RANGE 5. For
    // weight and weightmatch the limit stands where other tests have their fired weight;
    // weightrange uses the last two numbers as bounds.
    Configure(
        "HIT dnsbl z 1 5 -2\nMISS dnsbl z 1 5 -2\nZERO dnsbl z 1 0 0\nLIMIT weight 0 0 3 0\n"
        "EXACT weightmatch 0 0 3 0\nRANGE weightrange 0 0 0 10\nHIGH weight 0 0 4 0\n");
    std::string log = Run(kHeaders + "rsp set off HIT\n");
    EXPECT_EQ(testRun.totalWeight, 3);  // the weight tests add nothing
    // The limit is inclusive: a total of 3 reaches a limit of 3, while HIGH with 4 stays quiet.
    EXPECT_EQ(Fired("LIMIT"), 1);
    EXPECT_EQ(Table().tests[3].resultText, "Weight of 3 reaches or exceeds the limit of 3.");
    EXPECT_EQ(Fired("EXACT"), 1);
    EXPECT_EQ(Table().tests[4].resultText, "Total weight matches 3.");
    EXPECT_EQ(Fired("RANGE"), 1);
    EXPECT_EQ(Table().tests[5].resultText, "Total weight between 0 and 10.");
    EXPECT_EQ(Fired("HIGH"), 0);
    // A test that did not fire is listed with an "n" before its name. Nothing stands between MISS
    // and the total, so ZERO with its weight of 0 is not listed there.
    EXPECT_TRUE(Has(log, "HIT:5 nMISS:-2 .  Total weight = 3.")) << log;
}

// Neither A nor B fires, so each adds -2 and the total is -4, outside the range of 0 to 10.
// MINWEIGHTZERO raises it to 0 before the weight tests are judged, and RANGE then fires on its
// lower bound.
TEST_F(TestRunTest, NegativeTotals) {
    const std::string tests = "A dnsbl z 1 5 -2\nB dnsbl z 1 5 -2\nRANGE weightrange 0 0 0 10\n";
    Configure(tests);
    Run(kHeaders);
    EXPECT_EQ(testRun.totalWeight, -4);
    EXPECT_EQ(Fired("RANGE"), 0);

    Configure("MINWEIGHTZERO ON\n" + tests);
    Run(kHeaders);
    EXPECT_EQ(testRun.totalWeight, 0);
    EXPECT_EQ(Fired("RANGE"), 1);
}

// "rsp set off AB" fires A too, since A begins AB. That gives 4000000000, already past INT_MAX,
// and the three unfired tests take 6000000000 away, leaving -2000000000. Limiting the sum after
// each test would give another result, so only the final total may be cut to the int range.
TEST_F(TestRunTest, WeightsAreSummedWithoutOverflow) {
    Configure("A dnsbl z 1 2000000000\nAB dnsbl z 1 2000000000\nC dnsbl z 1 0 -2000000000\n"
              "D dnsbl z 1 0 -2000000000\nE dnsbl z 1 0 -2000000000\n");
    Run(kHeaders + "rsp set off AB\n");
    EXPECT_EQ(testRun.totalWeight, -2000000000);
    Configure("A dnsbl z 1 2000000000\nAB dnsbl z 1 2000000000\n");
    Run(kHeaders + "rsp set off AB\n");
    // Without the negative weights 4000000000 remains, and the total stops at INT_MAX instead of
    // wrapping round.
    EXPECT_EQ(testRun.totalWeight, INT_MAX);
}

TEST_F(TestRunTest, BlklstWeight) {
    Configure("A dnsbl z 1 7\n");
    // Set straight in the settings after Configure; with it on, the run also records the total of
    // 7 in blklstWeight.
    Core().settings.BLKLST = 1;
    Run(kHeaders + "rsp set off A\n");
    EXPECT_EQ(testRun.blklstWeight, 7);
}

// Each entry is the only one in the config, next to a test A of weight 5 that the body sets off. A
// match must unfire A and bring the total to 0; otherwise the 5 stays. Values match in any case. A
// dotted name has to end the sender or reverse DNS name at a label boundary, whereas a bare word
// such as "example" may stand anywhere in it.
TEST_F(TestRunTest, WhitelistEntries) {
    struct Case {
        const char* entry;
        std::function<void()> setup;
        bool whitelisted;
        // Empty when nothing matched, but also for "local", which whitelists without giving a
        // reason.
        const char* reason;
        // Part of a line the log must hold; null leaves the log unchecked.
        const char* logLine;
    } cases[] = {
        {"from SENDER.test", nullptr, true, "[from; SENDER.test]",
         "Skipping1 E-mail from sender@sender.test; whitelisted [SENDER.test]."},
        {"from other.test", nullptr, false, "", nullptr},
        {"from sender.test", [] { Core().env.mailFrom = "x@sender.test.attacker.test"; }, false, "", nullptr},
        {"ip 192.0.2.", nullptr, true, "[ip; 192.0.2.]", "Skipping2 E-mail from IP 192.0.2.10; whitelisted"},
        // A value ending in "." names the addresses that begin with it.
        {"ip 192.168.", [] { Core().env.remoteip = "10.192.168.5"; }, false, "", nullptr},
        {"ip 10.", [] { Core().env.remoteip = "110.0.0.1"; }, false, "", "IP 110.0.0.1 not in whitelist (10.). nm=0"},
        {"ip 192.0.2.10", nullptr, true, "[ip; 192.0.2.10]", "Skipping3 E-mail from IP 192.0.2.10;"},
        {"ip 192.0.2.1", nullptr, false, "", nullptr},
        {"ip 192.0.0.0/16", nullptr, true, "[ip; 192.0.0.0/16]",
         "Skipping E-mail from IP 192.0.2.10; whitelisted (192.0.0.0/16). nm=ffff0000"},
        {"ip 192.0.2.11/0", nullptr, false, "", "IP 192.0.2.10 not in whitelist (192.0.2.11/0). nm=ffffffff"},
        {"ip 192.0.2.10/40", nullptr, true, "[ip; 192.0.2.10/40]", "Warning: Bogus CIDR range in WHITELIST: 192.0.2.10/40"},
        {"ip 192.0.2.11/40", nullptr, false, "", "Warning: Bogus CIDR range in WHITELIST: 192.0.2.11/40"},
        {"anywhere SECRET-WORD", nullptr, true, "[anywhere; SECRET-WORD]", "Skipping E-mail containing SECRET-WORD"},
        {"to ALICE@example.test", nullptr, true, "[to; ALICE@example.test]",
         "Skipping E-mail to alice@example.test [alice@example.test]; whitelisted."},
        {"to example.test", nullptr, false, "", nullptr},
        {"todomain EXAMPLE.test", nullptr, true, "[todomain; EXAMPLE.test]",
         "Skipping E-mail to domain alice@example.test; whitelisted."},
        {"todomain copyall", [] { Core().env.recipients[0].address = "copyall_account"; }, false, "", nullptr},
        {"habeas x", [] {}, false, "", nullptr},
        {"revdns .example.net", [] { Core().env.remotedns = "host.EXAMPLE.net"; }, true, "[revdns; .example.net]",
         "Skipping E-mail with reverse DNS of host.EXAMPLE.net;"},
        {"revdns example.net", [] { Core().env.remotedns = "mx.example.net"; }, true, "[revdns; example.net]", nullptr},
        {"revdns example.net", [] { Core().env.remotedns = "example.net.attacker.test"; }, false, "", nullptr},
        {"revdns example.net", [] { Core().env.remotedns = "badexample.net"; }, false, "", nullptr},
        {"revdns example", [] { Core().env.remotedns = "example.net.attacker.test"; }, true, "[revdns; example]",
         nullptr},
        {"helo sender", nullptr, true, "[helo; sender]", "Skipping E-mail with HELO of mail.sender.test;"},
        {"subject [list]", [] { Core().env.subject = "Re: [LIST] news"; }, true, "[subject; [list]]",
         "Skipping E-mail with subject of Re: [LIST] news; whitelisted [[list]]."},
        {"auth", [] { Core().env.auth = "alice"; }, true, "Authenticated; alice",
         "Skipping E-mail from authenticated user alice; whitelisted."},
        {"auth", nullptr, false, "", nullptr},
        {"local", [] { Core().env.flags = kEnvLocalSender; }, true, "", "Whitelisting local E-mail"},
        {"local", nullptr, false, "", "Not whitelisting LOCAL due to non-local sender"},
        {"local", [] { Core().env.flags = kEnvLocalSender; Core().env.recipients[0].flags = 0; }, false, "",
         "Not whitelisting LOCAL due to non-local recipient"},
        // A type word without a value matches nothing.
        {"from", nullptr, false, "", nullptr},
    };
    for (const Case& k : cases) {
        Configure(std::string("A dnsbl z 1 5\nWHITELIST ") + k.entry + "\n");
        if (k.setup) k.setup();
        // "SECRET-word" is there for the "anywhere" entry, which is written in other case.
        std::string log = Run(kHeaders + "rsp set off A\nSECRET-word here\n");
        EXPECT_EQ(testRun.whitelisted, k.whitelisted ? 1 : 0) << k.entry;
        EXPECT_EQ(testRun.whitelistReason, k.reason) << k.entry;
        EXPECT_EQ(testRun.totalWeight, k.whitelisted ? 0 : 5) << k.entry;
        EXPECT_EQ(Fired("A"), k.whitelisted ? 0 : 1) << k.entry;
        if (k.logLine) {
            EXPECT_TRUE(Has(log, k.logLine)) << k.entry << "\n" << log;
        }
    }
}

// Unlike "from", the habeas entry works without a value: the header put in front of the others
// decides. With no such header, the "habeas x" case above is not whitelisted.
TEST_F(TestRunTest, HabeasHeaderWhitelists) {
    Configure("WHITELIST habeas\n");
    std::string log = Run("X-Habeas-SWE-3: like Habeas SWE (tm)\n" + kHeaders);
    EXPECT_EQ(testRun.whitelisted, 1);
    EXPECT_TRUE(Has(log, "Skipping E-mail with habeas headers; whitelisted.")) << log;
}

TEST_F(TestRunTest, FirstMatchingEntryDecides) {
    Configure("WHITELIST helo nomatch\nWHITELIST from sender\nWHITELIST ip 192.0.2.10\n");
    std::string log = Run(kHeaders);
    EXPECT_EQ(testRun.whitelistReason, "[from; sender]");
    EXPECT_TRUE(Has(log, "Testing whitelist #0 8 nomatch")) << log;
    EXPECT_TRUE(Has(log, "Testing whitelist #1 1 sender")) << log;
    EXPECT_FALSE(Has(log, "Testing whitelist #2")) << log;
    EXPECT_TRUE(Has(log, "E-mail whitelisted - automatically passing all spam tests [[from; sender]]")) << log;

    // A message whitelisted before the run is not tested against the entries.
    Configure("WHITELIST from sender\n");
    // Set after Configure and before Run, as an earlier stage would; the run has to keep both
    // values and report the given reason.
    testRun.whitelisted = 1;
    testRun.whitelistReason = "Authenticated; bob";
    log = Run(kHeaders);
    EXPECT_FALSE(Has(log, "Testing whitelist")) << log;
    EXPECT_TRUE(Has(log, "automatically passing all spam tests [Authenticated; bob]")) << log;
}

// The exemption goes by type and not by name: CATCHER is unfired although its name begins with
// CATCH. CATCH stays fired, but its weight of 9 does not count either.
TEST_F(TestRunTest, CatchallmailsStaysFiredWhenWhitelisted) {
    Configure("CATCH catchallmails x x 9\nCATCHER dnsbl z 1 4\nWHITELIST from sender\n");
    Run(kHeaders + "rsp set off CATCHER\n");
    EXPECT_EQ(testRun.whitelisted, 1);
    EXPECT_EQ(Fired("CATCH"), 1);
    EXPECT_EQ(Fired("CATCHER"), 0);
    EXPECT_EQ(testRun.totalWeight, 0);
}

// Both conditions must hold for the bypass: a weight of at least 5 and at least 2 recipients. A
// gives 8, and bob is the second recipient.
TEST_F(TestRunTest, BypassWhitelist) {
    const std::string cfg = "A dnsbl z 1 8\nBYPASS bypasswhitelist 5 2\nWHITELIST from sender\n";
    Configure(cfg);
    AddRecipient("bob@example.test", kRecipLocal);
    std::string log = Run(kHeaders + "rsp set off A\n");
    EXPECT_EQ(testRun.whitelisted, 0);
    EXPECT_EQ(testRun.whitelistBypassed, 1);
    EXPECT_EQ(Fired("BYPASS"), 1);
    EXPECT_EQ(testRun.totalWeight, 8);
    EXPECT_TRUE(Has(log, "Bypassing whitelisting of E-mail with weight >=5 (8) and at least 2 recipients (2).")) << log;

    // One recipient too few: the whitelist holds.
    Configure(cfg);
    log = Run(kHeaders + "rsp set off A\n");
    EXPECT_EQ(testRun.whitelisted, 1);
    EXPECT_EQ(testRun.whitelistBypassed, 0);
    EXPECT_EQ(testRun.totalWeight, 0);
    // The weight shown is still 8 although the total ends at 0, so the bypass is judged on the
    // weight before whitelisting clears it.
    EXPECT_TRUE(Has(log, "NOT bypassing whitelisting of E-mail with weight >=5 (8) and at least 2 recipients (1)."))
        << log;
}

TEST_F(TestRunTest, MailServerWhitelistUnfiresTests) {
    InstallPipeline();
    Configure("A dnsbl z 1 8\nCATCH catchallmails\n");
    Run(kHeaders + "rsp set off A CATCH\n");
    // Without a fired A, the check for 0 after whitelisting would prove nothing.
    ASSERT_EQ(Fired("A"), 1);
    // Whitelisting can also come after the run is over; it then has to undo the fired test and the
    // total of 8.
    WhitelistMessage(Core(), testRun);
    EXPECT_EQ(Fired("A"), 0);
    EXPECT_EQ(testRun.totalWeight, 0);
    SetMessagePipeline(nullptr);
}

// RunSpamTests is called directly, because Run would write the data file. The total stays 0
// although the unfired A carries -1, and no bit for a missing header is set: the run stops before
// headers and weights. Error 2 is the system's "no such file".
TEST_F(TestRunTest, DataFileThatCannotBeOpened) {
    Configure("A dnsbl z 1 5 -1\n");
    Core().paths.dataPath = dir / "missing.eml";
    RunSpamTests(MessageRun());
    std::string log = FlushedLog();
    EXPECT_TRUE(Has(log, "Error: Failed; could not open " + dir / "missing.eml" + " [error # = 2 ; ")) << log;
    EXPECT_EQ(testRun.totalWeight, 0);
    EXPECT_EQ(HeaderCode(), 0u);
}

TEST_F(TestRunTest, SeamsSayWhatTheySkip) {
    // None of the files named here is created by the test, and each test kind must log what it
    // could not do. In "Test 3-R" the 3 is the position of R in this list, counted from 0.
    Configure("F filter rules.txt\nL fromfile senders.txt\nS supertest 5\nR dnsbl z 1\nW weight 0 0 5\n");
    std::string log = Run(kHeaders);
    for (const char* line : {"Could not load filter file rules.txt.", "fromfile: Could not load senders.txt [2].",
                             "Test 3-R didn't get a response.", "DNSBL checks done"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
}
