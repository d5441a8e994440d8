/*
 * Drives the spam section of the mail pipeline end to end and checks what it leaves behind: log
 * text, the saved envelope, the message's action and worker state, and the counters in the test
 * table. Most cases write per-recipient action files with WriteProduct, then call Section, which
 * builds a message from configuration text and a recipient list, runs the section and stores its
 * log. Two tests build the message themselves because they must set state before the call. Several
 * tests call Section again with one directive removed, so the difference between the two runs
 * isolates that directive.
 */
#include <gtest/gtest.h>

#include <string>

#include "message/envelope.h"
#include "pipeline/actions.h"
#include "pipeline/header_fields.h"
#include "pipeline/sections.h"
#include "pipeline_fixture.h"

namespace {

// Two tests that fire for every message.
const char* const kTests = "T1 weight x x -100 0\nT2 weight x x -100 0\n";

// Derived tests read their results from the log member and from Msg() and Table(). Action files
// written by a test stay in place between its Section calls, while the message and the test
// counters start anew, so a second call shows the effect of a changed configuration on the same
// files.
class SpamSectionTest : public PipelineFixture {
protected:
    // Runs the section over a fresh message and keeps what it logged.
    void Section(const std::string& cfg, const std::string& recipients, const std::string& extra = "") {
        // kTests goes first, so T1 is row 0 of the test table whatever the case adds; the checks
        // on tests[0] depend on that.
        NewMessage(kTests + cfg, recipients, MessageText(), kSender, extra);
        // Headers and the remote IP are read before the section runs, in this order.
        ReadMessageHeaders(Msg());
        GetRemoteIpFromHeaders(Msg().env);
        // Clearing here drops what the setup steps logged, so checks for absent text judge the
        // section alone.
        ClearLogs();
        RunSpamSection(Msg());
        log = SpamLog();
    }
    // Builds the expected saved envelope: a "Written" line, the sender, then the comma-joined
    // recipients, each ended by CRLF. For example, "a,b" gives "Written", the sender and "a,b" on
    // three lines.
    std::string Recipients(const std::string& line) const {
        return "Written\r\n" + std::string(kSender) + "\r\n" + line + "\r\n";
    }
    // Overwritten by each Section call, so a test must check it before running the section again.
    std::string log;
};

// Direction follows the recipients: example.test is local and remote.test is not. The mixed list
// in the third case is skipped with inbound scanning off, so one local recipient is enough to make
// the message incoming.
TEST_F(SpamSectionTest, DirectionSwitches) {
    struct Case {
        const char* cfg;
        const char* recipients;
        const char* skipLine;  // null: the tests run
    };
    const Case cases[] = {
        {"OUTBOUNDSCANNINGSPAM OFF\n", "dave@remote.test", "SKIPPING Spam Ward scanning for outgoing E-mail"},
        {"OUTBOUNDSCANNINGSPAM OFF\n", "alice@example.test", nullptr},
        {"INBOUNDSCANNINGSPAM OFF\n", "alice@example.test,dave@remote.test",
         "SKIPPING: Spam Ward scanning for Incoming E-mail"},
        {"INBOUNDSCANNINGSPAM OFF\n", "dave@remote.test", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cfg) + c.recipients);
        Section(c.cfg, c.recipients);
        // A skip has to leave both the per-message flag and the table's trigger count at 0. The
        // loop alternates skipped and scanned cases, so the counts also show that nothing carries
        // over from the case before.
        if (c.skipLine) {
            EXPECT_TRUE(Has(log, c.skipLine)) << log;
            EXPECT_FALSE(Has(log, "About to run spam tests")) << log;
            EXPECT_EQ(Msg().templates.spamTestsRun, 0);
            EXPECT_EQ(Table().tests[0].triggered, 0);
        } else {
            EXPECT_TRUE(Has(log, "About to run spam tests")) << log;
            EXPECT_EQ(Msg().templates.spamTestsRun, 1);
            EXPECT_EQ(Table().tests[0].triggered, 1);
        }
    }
}

// Calls DoPreWhitelist directly with a single entry per case, so a hit or a miss can come from
// that entry alone. Sender, IP and authentication entries can hit at this stage; the subject and
// anywhere entries are expected to miss here.
TEST_F(SpamSectionTest, PreTestWhitelistEntries) {
    struct Case {
        int type;
        const char* word;
        const char* value;
        const char* ip;
        const char* auth;
        const char* reason;  // null: no hit
        const char* logLine;
    };
    const Case cases[] = {
        {kWhitelistFrom, "from", "SENDER.test", "192.0.2.10", "", "[from; SENDER.test]",
         "Skipping E-mail from sender@sender.test  ; whitelisted [SENDER.test         ]."},
        {kWhitelistFrom, "from", "other.test", "192.0.2.10", "", nullptr, ""},
        // A value with a dot names a domain that the address must end with; one
        // with neither dot nor "@" is a substring.
        {kWhitelistFrom, "from", "sender.te", "192.0.2.10", "", nullptr, ""},
        {kWhitelistFrom, "from", "@sender", "192.0.2.10", "", nullptr, ""},
        {kWhitelistFrom, "from", "nder", "192.0.2.10", "", "[from; nder]", ""},
        {kWhitelistFrom, "from", "", "192.0.2.10", "", nullptr, ""},
        {kWhitelistIp, "ip", "192.168.", "192.168.1.7", "", "[ip; 192.168.]",
         "Skipping2 E-mail from IP 192.168.1.7; whitelisted [192.168.]."},
        {kWhitelistIp, "ip", "192.168.", "10.192.168.5", "", nullptr,
         "IP 10.192.168.5 not in whitelist (192.168.). nm=0"},
        {kWhitelistIp, "ip", "10.1.2.3", "10.1.2.3", "", "[ip; 10.1.2.3]",
         "Skipping3 E-mail from IP 10.1.2.3; whitelisted [10.1.2.3]."},
        {kWhitelistIp, "ip", "10.1.2.3", "10.1.2.30", "", nullptr, "IP 10.1.2.30 not in whitelist (10.1.2.3). nm=0"},
        {kWhitelistIp, "ip", "10.1.0.0/16", "10.1.200.9", "", "[ip; 10.1.0.0/16]",
         "Skipping4 E-mail from IP 10.1.200.9; whitelisted (10.1.0.0/16). nm=ffff0000"},
        {kWhitelistIp, "ip", "10.1.0.0/16", "10.2.0.1", "", nullptr,
         "IP 10.2.0.1 not in whitelist (10.1.0.0/16). nm=ffff0000"},
        {kWhitelistIp, "ip", "10.1.2.3/0", "10.1.2.4", "", nullptr,
         "IP 10.1.2.4 not in whitelist (10.1.2.3/0). nm=ffffffff"},
        {kWhitelistIp, "ip", "10.1.2.3/0", "10.1.2.3", "", "[ip; 10.1.2.3/0]",
         "Skipping4 E-mail from IP 10.1.2.3; whitelisted (10.1.2.3/0). nm=ffffffff"},
        {kWhitelistIp, "ip", "10.1.2.3/40", "10.1.2.4", "", nullptr, "Warning: Bogus CIDR range in WHITELIST: 10.1.2.3/40"},
        {kWhitelistIp, "ip", "", "10.1.2.4", "", nullptr, ""},
        {kWhitelistAuth, "auth", "", "10.1.2.4", "alice", "Authenticated; alice",
         "Skipping E-mail from authenticated user alice; whitelisted."},
        {kWhitelistAuth, "auth", "", "10.1.2.4", "", nullptr, ""},
        {kWhitelistSubject, "subject", "Test", "10.1.2.4", "alice", nullptr, ""},
        {kWhitelistAnywhere, "anywhere", "Hello", "10.1.2.4", "", nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.word) + " " + c.value + " / " + c.ip);
        FreshMessage();
        auto& env = Msg().env;
        env.mailFrom = kSender;
        env.remoteip = c.ip;
        // The address is held both as text and as a number; set both from the same case value, or
        // the text and range comparisons would see different hosts.
        env.remoteIpNum = IpToNumber(c.ip);
        env.auth = c.auth;
        Msg().testRun.whitelist = {WhitelistEntry{c.type, c.word, c.value}};
        // Starts at 0 so that a 1 afterwards can only have been set by the whitelist hit.
        Msg().worker.keepGoing = 0;
        EXPECT_EQ(DoPreWhitelist(Msg()), c.reason != nullptr);
        EXPECT_EQ(Msg().testRun.whitelisted, c.reason ? 1 : 0);
        EXPECT_EQ(Msg().worker.keepGoing, c.reason ? 1 : 0);
        if (c.reason) {
            EXPECT_EQ(Msg().testRun.whitelistReason, c.reason);
        }
        const std::string text = SpamLog();
        EXPECT_TRUE(Has(text, c.logLine)) << text;
        // Logs pile up across the loop; without this a later case could find the line of an
        // earlier one.
        ClearLogs();
    }
}

// The subject entry is listed first but is passed over before the tests, so the recorded reason is
// that of the auth entry. The user name comes from the "auth:" line given to Section as extra
// envelope text.
TEST_F(SpamSectionTest, APreTestWhitelistHitRunsNoTests) {
    Section("PREWHITELIST ON\nWHITELIST subject Test\nWHITELIST auth\n", "alice@example.test", "auth: alice\r\n");
    EXPECT_EQ(Msg().testRun.whitelisted, 1);
    EXPECT_EQ(Msg().testRun.whitelistReason, "Authenticated; alice");
    EXPECT_EQ(Msg().worker.keepGoing, 1);
    EXPECT_FALSE(Has(log, "About to run spam tests")) << log;
    EXPECT_EQ(Table().tests[0].triggered, 0);
    EXPECT_EQ(Msg().templates.spamTestsRun, 0);

    // Without PREWHITELIST the entries wait for the test run.
    Section("WHITELIST auth\n", "alice@example.test", "auth: alice\r\n");
    // The pre-whitelist step still logs its end when the directive is absent. The message ends up
    // whitelisted all the same, but only after the tests have been started.
    EXPECT_TRUE(Has(log, "END: doprewhitelist")) << log;
    EXPECT_TRUE(Has(log, "About to run spam tests")) << log;
    EXPECT_EQ(Msg().testRun.whitelisted, 1);
}

// Gives four recipients four outcomes in one pass. Alice is replaced by her ROUTETO target, bob
// stays and his COPYTO address is added at the end, carol has no file of her own and falls to the
// domain's $default$ file, and dave has no action file and gets IGNORE.
TEST_F(SpamSectionTest, RecipientsAreReroutedCopiedAndDeleted) {
    WriteProduct("example.test/alice.spamward", "T1 ROUTETO quarantine@example.test\n");
    WriteProduct("example.test/bob.spamward", "T1 COPYTO audit@other.test\nT2 WARN X-Bob: %USER%\n");
    WriteProduct("example.test/$default$.spamward", "T1 DELETE_RECIPIENT\n");
    Section("", "alice@example.test,bob@example.test,carol@example.test,dave@remote.test");
    // Carol's deletion leaves her slot empty, hence the two commas in a row, instead of closing
    // the gap.
    EXPECT_EQ(SavedEnvelope(),
              Recipients("quarantine@example.test,bob@example.test,,dave@remote.test,audit@other.test"));
    const auto& c = Msg();
    EXPECT_EQ(c.action.headerBlock, "X-Bob: bob\r\n");
    // Dave is handled last with IGNORE, yet the final action stays at carol's DELETE_RECIPIENT: a
    // later, milder result does not lower it.
    EXPECT_EQ(c.worker.finalAction, DELETE_RECIPIENT);
    EXPECT_EQ(c.worker.keepGoing, 1);
    EXPECT_EQ(c.worker.statisticsFlags & kStatSpam, kStatSpam);
    EXPECT_EQ(c.templates.spamTestsRun, 1);
    EXPECT_EQ(c.action.recipientsHandled, 4);
    EXPECT_EQ(c.action.deletedRecipients, 1);
    // Lists the addresses as they came in, including the rerouted and the deleted one, each
    // followed by a space.
    EXPECT_EQ(c.action.processedRecipients,
              "alice@example.test bob@example.test carol@example.test dave@remote.test ");
    for (const char* line : {"Looping #0 [flags=1]", "Looping #3 [flags=0]", "Done Looping",
                             "Action(s) taken for [dave@remote.test] = IGNORE  [LAST ACTION=IGNORE]",
                             "Cumulative action(s) on this email = IGNORE COPYTO WARN ROUTETO 'DELETED RECIPIENT'  "
                             "[LAST ACTION=DELETE_RECIPIENT]",
                             "QUEUEFILE_SAVEFILE = newhdrfile"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
}

// With the directive on, alice's DELETE ends the recipient loop: bob and dave share one log line,
// bob's COPYTO is not applied and the handled count stays at 1. With it off, all three are handled
// and the audit address is added, but the final action is still DELETE.
TEST_F(SpamSectionTest, StopProcessingOnFirstDelete) {
    WriteProduct("example.test/alice.spamward", "T1 DELETE\n");
    WriteProduct("example.test/bob.spamward", "T1 COPYTO audit@other.test\n");
    const std::string recipients = "alice@example.test,bob@example.test,dave@remote.test";
    Section("STOPPROCESSINGONFIRSTDELETE ON\n", recipients);
    EXPECT_TRUE(Has(log, "Action(s) taken for [bob@example.test,dave@remote.test] = Prior recipient actions determined "
                         "this email to be DELETE [LAST ACTION=DELETE]"))
        << log;
    EXPECT_EQ(SavedEnvelope(), Recipients(recipients));
    EXPECT_EQ(Msg().action.recipientsHandled, 1);
    EXPECT_EQ(Msg().worker.finalAction, DELETE);

    Section("", recipients);
    EXPECT_FALSE(Has(log, "Prior recipient actions")) << log;
    EXPECT_EQ(SavedEnvelope(), Recipients(recipients + ",audit@other.test"));
    EXPECT_EQ(Msg().action.recipientsHandled, 3);
    EXPECT_EQ(Msg().worker.finalAction, DELETE);
}

// By default the copy-all account looks up no action file, takes over the actions of the recipient
// before it and is left out of processedRecipients. With ACTIONSONCOPYALL it is treated as a
// recipient of its own; having no action file, it ends with IGNORE. The directive and the log text
// spell the setting differently, so the two strings are not interchangeable.
TEST_F(SpamSectionTest, TheCopyAllAccount) {
    WriteProduct("example.test/alice.spamward", "T1 WARN X-For: %USER%\n");
    Section("", "alice@example.test,archive@copyall_account");
    EXPECT_TRUE(Has(log, "Recipient is the COPYALL acccount - validate with this email [archive@copyall_account]"))
        << log;
    EXPECT_TRUE(Has(log, "ACTIONONCOPYALL Setting was not found or commented")) << log;
    EXPECT_FALSE(Has(log, "copyall_account/")) << log;  // no action file tried
    // It keeps alice's actions.
    EXPECT_TRUE(Has(log, "Action(s) taken for [archive@copyall_account] = IGNORE WARN  [LAST ACTION=WARN]")) << log;
    EXPECT_EQ(Msg().action.processedRecipients, "alice@example.test ");

    Section("ACTIONSONCOPYALL ON\n", "alice@example.test,archive@copyall_account");
    EXPECT_TRUE(Has(log, "ACTIONONCOPYALL Setting was found to be ON")) << log;
    EXPECT_TRUE(Has(log, "Action(s) taken for [archive@copyall_account] = IGNORE  [LAST ACTION=IGNORE]")) << log;
    EXPECT_EQ(Msg().action.processedRecipients, "alice@example.test archive@copyall_account ");
}

// Alice's header is added before eve's domain whitelist hits. It is dropped only when both
// copy-all directives are on and the message is whitelisted; the second and third cases each take
// away one of those conditions and keep the header.
TEST_F(SpamSectionTest, DomainWhitelistsAndTheCopyAllHeaderRule) {
    WriteProduct("example.test/alice.spamward", "T1 WARN X-A: yes\n");
    WriteProduct("other.test/whitelist.txt", "@sender.test\n");
    struct Case {
        const char* cfg;
        int whitelisted;
        const char* headerBlock;
    };
    const Case cases[] = {
        {"DOMAINWHITELISTS ON\nACTIONSONCOPYALL ON\nNOACTIONSONCOPYALLWHENWHITELISTED ON\n", 1, ""},
        {"DOMAINWHITELISTS ON\nACTIONSONCOPYALL ON\n", 1, "X-A: yes\r\n"},
        {"ACTIONSONCOPYALL ON\nNOACTIONSONCOPYALLWHENWHITELISTED ON\n", 0, "X-A: yes\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        Section(c.cfg, "alice@example.test,eve@other.test,zed@other.test");
        EXPECT_EQ(Msg().testRun.whitelisted, c.whitelisted);
        EXPECT_EQ(Msg().action.headerBlock, c.headerBlock);
        EXPECT_EQ(Has(log, "Action(s) taken for [eve@other.test] = WHITELISTED [LAST ACTION=WHITELISTED]"),
                  c.whitelisted == 1)
            << log;
        // Once whitelisted, the third recipient reads no domain whitelist file.
        std::size_t files = 0;
        // Counts the lookups by resuming one character past the previous hit. The expected 2 are
        // those for alice and eve.
        for (std::size_t at = log.find("Doing whitelist file"); at != std::string::npos;
             at = log.find("Doing whitelist file", at + 1))
            ++files;
        EXPECT_EQ(files, c.whitelisted ? 2u : 0u) << log;
    }
}

// A whitelist hit of a later recipient takes back the SUBJECT text an
// earlier recipient's actions gave the message.
TEST_F(SpamSectionTest, AWhitelistHitClearsTheSubjectTextOfEarlierRecipients) {
    WriteProduct("example.test/alice.spamward", "T1 SUBJECT [SPAM]\n");
    WriteProduct("other.test/whitelist.txt", "@sender.test\n");
    // Without DOMAINWHITELISTS the whitelist file is ignored and the text survives, which shows
    // that the clearing in the second run comes from the hit.
    Section("", "alice@example.test,eve@other.test");
    EXPECT_EQ(Msg().action.subject, "[SPAM]");
    EXPECT_EQ(Msg().testRun.whitelisted, 0);
    Section("DOMAINWHITELISTS ON\n", "alice@example.test,eve@other.test");
    EXPECT_EQ(Msg().testRun.whitelisted, 1);
    EXPECT_EQ(Msg().action.subject, "") << log;
}

TEST_F(SpamSectionTest, SenderActions) {
    WriteProduct("sender.test/sender.sender", "T2 WARN X-Sender: flagged\n");
    Section("DOSENDERACTIONS ON\n", "alice@example.test");
    EXPECT_TRUE(Has(log, "Doing sender actions: 1 sender@sen")) << log;
    EXPECT_TRUE(Has(log, "Using [sender] CFG file " + Product("sender.test/sender.sender"))) << log;
    // The brackets are empty because no recipient is current once the loop has run to its end.
    EXPECT_TRUE(Has(log, "Action(s) taken for [] = IGNORE WARN  [LAST ACTION=WARN]")) << log;
    EXPECT_EQ(Msg().action.headerBlock, "X-Sender: flagged\r\n");

    // After a stop the sender's line names the recipient that stopped the loop.
    WriteProduct("example.test/alice.spamward", "T1 DELETE\n");
    Section("DOSENDERACTIONS ON\nSTOPPROCESSINGONFIRSTDELETE ON\n", "alice@example.test,bob@example.test");
    EXPECT_TRUE(Has(log, "Action(s) taken for [alice@example.test] = IGNORE WARN  [LAST ACTION=WARN]")) << log;

    // The sender's file still exists here, so the missing log line is due to the directive alone.
    Section("", "alice@example.test");
    EXPECT_FALSE(Has(log, "Doing sender actions")) << log;
}

// A whitelisted message escapes alice's HOLD, but an action set before the spam section is kept:
// DELETE stays DELETE, and IGNORE stays IGNORE instead of rising to HOLD.
TEST_F(SpamSectionTest, WhitelistingNeverLowersTheVirusSectionsAction) {
    WriteProduct("example.test/alice.spamward", "T1 HOLD\n");
    struct Case {
        int virusAction;
        int expected;
    };
    for (const Case& c : {Case{DELETE, DELETE}, Case{IGNORE, IGNORE}}) {
        SCOPED_TRACE(c.virusAction);
        NewMessage(std::string(kTests) + "WHITELIST from sender.test\n", "alice@example.test");
        ReadMessageHeaders(Msg());
        GetRemoteIpFromHeaders(Msg().env);
        // Stands in for the virus section's result. It must be set after the message is built and
        // before the section runs, which is why Section is not used here.
        Msg().worker.finalAction = c.virusAction;
        RunSpamSection(Msg());
        EXPECT_EQ(Msg().testRun.whitelisted, 1);
        EXPECT_EQ(Msg().action.finalActionBeforeSpam, c.virusAction);
        EXPECT_EQ(Msg().worker.finalAction, c.expected);
    }
}

TEST_F(SpamSectionTest, SwitchRecipChoosesTheEnvelopeAddress) {
    WriteProduct("alias.test/carol.spamward", "T1 WARN X-Via: alias\n");
    WriteProduct("example.test/carol.spamward", "T1 WARN X-Via: local\n");
    Section("SWITCHRECIP ON\n", "carol@alias.test");
    EXPECT_TRUE(Has(log, "Used SWITCHRECIP ON")) << log;
    EXPECT_EQ(Msg().action.headerBlock, "X-Via: alias\r\n");
    EXPECT_EQ(Msg().action.processedRecipients, "carol@alias.test ");
    EXPECT_EQ(Msg().templates.currentUser, "carol@example.test");

    Section("", "carol@alias.test");
    EXPECT_EQ(Msg().action.headerBlock, "X-Via: local\r\n");
    EXPECT_EQ(Msg().action.processedRecipients, "carol@example.test ");
}

// With IPBYPASS entries the hops are walked before the tests, without them
// in the test run's header pass; only one road runs.
TEST_F(SpamSectionTest, IpBypassEntriesWalkTheHopsBeforeTheTests) {
    Section("IPBYPASS 10.0.0.1\n", "alice@example.test");
    const std::size_t start = log.find("Start: CheckForIPBypass");
    const std::size_t walk = log.find("Received line check for IPBYPASS");
    const std::size_t hop = log.find("Handling Received: header");
    const std::size_t end = log.find("END: CheckForIPBypass");
    // The positions are meaningful only if a hop was logged, so stop here otherwise. A missing
    // start or walk line would be npos, the largest value, and fail the order checks below.
    ASSERT_NE(hop, std::string::npos) << log;
    EXPECT_LT(start, walk);
    EXPECT_LT(walk, hop);
    EXPECT_LT(hop, end);
    // Searching from the end marker shows that the test run does not walk the hops a second time.
    EXPECT_EQ(log.find("Handling Received: header", end), std::string::npos) << log;

    Section("", "alice@example.test");
    EXPECT_FALSE(Has(log, "CheckForIPBypass")) << log;
    // Without entries the order is reversed: the hops are first handled after the tests have been
    // announced.
    EXPECT_LT(log.find("About to run spam tests"), log.find("Handling Received: header")) << log;
}

}  // namespace
