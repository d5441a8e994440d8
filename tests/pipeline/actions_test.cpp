/*
 * Runs the per-recipient action step on small prepared messages and checks what it leaves behind:
 * the final action, header, footer and subject texts, copied files, hold paths, the envelope and
 * the spam log. Begin builds the message and its test table and selects the first recipient; a
 * test then adjusts Msg(), clears the logs and calls Run, with ForRecipient in between when a
 * second recipient matters. State that spans recipients lives in Msg() and in the fixture's
 * headerDone and messageSet, so several checks run two recipients in a row. Adjustments to the
 * message belong after Begin, which starts a new one. A few plain tests cover the helpers for
 * names, summary lines and beep arguments without a message.
 */
#include "pipeline/actions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/envelope.h"
#include "pipeline/attach.h"
#include "pipeline/header_fields.h"
#include "pipeline_fixture.h"

namespace {

// One row of the test table together with its recipient-level action. Rows are brace-initialized
// by position, so the order of the fields matters: in {"OFF", HOLD, "", 0, 9} the 0 is triggered
// and the 9 is the weight. Fields left out keep their defaults, a fired test of weight 5.
struct TestSpec {
    const char* name;
    int code;
    std::string argument;
    int triggered = 1;
    int weight = 5;
    const char* type = "dnsbl";
};

// Stands at namespace scope because the rewrite hook that counts here is a lambda without
// captures. It keeps its value between tests, so a test has to zero it before counting.
int g_attachRuns = 0;

class DoActionTest : public PipelineFixture {
protected:
    void TearDown() override {
        // The hook is not part of the fixture object and would outlive the test; without this
        // reset, ATTACH in a later test would still run the counting lambda.
        SetAttachRewrite(nullptr);
        PipelineFixture::TearDown();
    }
    // A message to alice, bob (local) and dave (not local) whose test table
    // holds `specs` with their recipient-level actions.
    void Begin(const std::vector<TestSpec>& specs, const std::string& data = MessageText(),
               const std::string& recipients = "alice@example.test,bob@example.test,dave@remote.test") {
        NewMessage("", recipients, data);
        ReadMessageHeaders(Msg());
        GetRemoteIpFromHeaders(Msg().env);
        auto& table = Table();
        // Each spec adds one entry to all three vectors, so index i names the same test in tests,
        // recipientActions and globalActions. The global entry is a default one; the code under
        // test goes into the recipient list.
        for (const TestSpec& s : specs) {
            TestDefinition t;
            t.name = s.name;
            t.type = s.type;
            t.triggered = s.triggered;
            t.weight = s.weight;
            t.resultText = std::string(s.name) + " result";
            table.tests.push_back(t);
            table.recipientActions.push_back(TestAction{s.code, s.argument});
            table.globalActions.push_back(TestAction{});
        }
        // The table carries its count apart from the vectors, so it has to be set after the last
        // push.
        table.count = static_cast<int>(table.tests.size());
        // A fixed total, not the sum of the specs' weights. The log checks for [weight=12] rely on
        // it, and those for "Subject: Test" on the raw subject set next.
        Msg().testRun.totalWeight = 12;
        Msg().testRun.rawSubject = "Test";
        PresetHoldTargets(Msg().action, Msg().paths);
        // Logging reads its settings through the thread's core, so the finished message is shared
        // before anything runs. A test that changes a log setting afterwards has to share again.
        ShareWithThreadCore();
        ForRecipient(0);
    }
    // The spam section's state for recipient `index`.
    void ForRecipient(int index) {
        auto& c = Msg();
        const RecipientEntry& r = c.env.recipients.at(static_cast<std::size_t>(index));
        c.templates.currentUser = r.localAddress;
        c.action.processedRecipients += r.address + " ";
        c.action.recipientsHandled = index + 1;
        c.action.recipientLocal = r.flags & kRecipLocal;
    }
    // Returns DoAction's own result. A null goOn is allowed and is what most tests pass; a test
    // that wants to see the walk stopped hands in its own flag.
    int Run(int* goOn = nullptr) {
        // A copy, since DoAction can change templates.currentUser while it runs, as the ROUTETO
        // test with the alias domain shows. The label must keep the value from before the call.
        const std::string label = Msg().templates.currentUser;
        return DoAction(Msg(), label, headerDone, messageSet, goOn);
    }
    std::string Saved() {
        std::string none;
        // The save step has to come before the read, so that the returned text is the envelope
        // with the recipient changes in it.
        AlterRecip(Msg(), kAlterSave, none, "");
        return SavedEnvelope();
    }
    // The expected envelope has three CRLF-ended lines: a marker, the sender and the
    // comma-separated recipients. Only the last one differs between the envelope checks.
    std::string WithRecipients(const std::string& line) {
        return "Written\r\n" + std::string(kSender) + "\r\n" + line + "\r\n";
    }

    // Both are passed to DoAction by every Run and keep what the previous Run left, which lets the
    // second recipient of a message see the first one's state. Begin does not reset them; they
    // start at 0 only because each test gets a new fixture object.
    int headerDone = 0;
    ActionSet messageSet = 0;
};

TEST(ActionNames, NamesAndBits) {
    const char* const names[] = {"IGNORE",  "LOG",      "WHITELIST", "BEEP",    "POPUP",
                                 "COPYTO",  "WARN",     "FOOTER",    "HEADER",  "SUBJECT",
                                 "COPYFILE", "ATTACH",  "MAILBOX",   "DIGEST",  "ALERT",
                                 "CONFIRM", "ROUTETO",  "HOLD",      "BOUNCEONLYIFYOUMUST",
                                 "DELETE_RECIPIENT", "DELETE"};
    // The position in names is the action code, from IGNORE at 0 to DELETE at 20. The array must
    // therefore have kActionCodeCount entries in code order, or the loop compares wrong names or
    // reads past its end.
    for (int code = 0; code < kActionCodeCount; ++code) {
        EXPECT_EQ(GetActionName(code), names[code]);
        ActionSet set = 0;
        SetActionBit(set, code);
        EXPECT_EQ(set, 1u << code);
    }
    // Codes just outside both ends of the range, and some far off. Shifting a 32-bit 1u by -1, 32
    // or 1000 is undefined in C++, so the range has to be tested before the shift; 21 and 31 would
    // shift well but name no action, and must leave the set empty too.
    for (int code : {-1, 21, 31, 32, 1000}) {
        EXPECT_EQ(GetActionName(code), "NO ACTION DEFINE");
        ActionSet set = 0;
        SetActionBit(set, code);
        EXPECT_EQ(set, 0u) << code;
    }
}

TEST(ActionNames, SummaryLine) {
    auto set = [](std::initializer_list<int> codes) {
        ActionSet s = 0;
        for (int c : codes) SetActionBit(s, c);
        return s;
    };
    struct Case {
        ActionSet set;
        const char* line;
    };
    // The line does not strictly follow the codes: COPYFILE (10) is listed ahead of COPYTO (5),
    // and the last action is the last one listed, not the highest code. So {COPYTO, COPYFILE} ends
    // in LAST ACTION=COPYTO, and {COPYFILE, WARN} in WARN (6). DELETE_RECIPIENT is quoted and
    // reworded in the list but appears under its plain name as last action. An empty set has no
    // LAST ACTION part. 0x1fffff sets bits 0 to 20, which is every code once.
    const Case cases[] = {
        {0, "P: NO ACTIONS WERE TAKEN "},
        {set({WARN, COPYTO}), "P: COPYTO WARN  [LAST ACTION=WARN]"},
        {set({COPYTO, COPYFILE}), "P: COPYFILE COPYTO  [LAST ACTION=COPYTO]"},
        {set({COPYFILE, WARN}), "P: COPYFILE WARN  [LAST ACTION=WARN]"},
        {set({DELETE_RECIPIENT}), "P: 'DELETED RECIPIENT'  [LAST ACTION=DELETE_RECIPIENT]"},
        {set({IGNORE, LOG, DELETE}), "P: IGNORE LOG DELETE  [LAST ACTION=DELETE]"},
        {0x1fffff,
         "P: IGNORE LOG WHITELIST BEEP POPUP COPYFILE COPYTO WARN FOOTER HEADER SUBJECT ATTACH MAILBOX DIGEST ALERT "
         "CONFIRM ROUTETO HOLD BOUNCEONLYIFYOUMUST 'DELETED RECIPIENT' DELETE  [LAST ACTION=DELETE]"},
    };
    for (const Case& c : cases) EXPECT_EQ(ActionSummaryText("P: ", c.set), c.line);
}

TEST_F(DoActionTest, SummaryIsLoggedAsText) {
    Begin({});
    ClearLogs();
    // The title holds a %s with no argument to fill it. It must reach the log unchanged, which
    // fails if the text is ever used as a format string.
    LogActionSummary("Action(s) taken for [100%s] = ", 1u << WARN);
    EXPECT_TRUE(Has(SpamLog(), "Action(s) taken for [100%s] = WARN  [LAST ACTION=WARN]"));
}

TEST_F(DoActionTest, ARecipientWithoutFiredTests) {
    // The table is not empty; its one test has triggered 0. The weight still shows 12 while the
    // list of failed tests stays empty, and the WARN text must not reach the header block.
    Begin({{"QUIET", WARN, "X-Quiet: yes", 0}});
    ClearLogs();
    EXPECT_EQ(Run(), 1);
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, " Tests failed [weight=12]: \r\n")) << log;
    EXPECT_TRUE(Has(log, " L1 Message OK\r\n")) << log;
    EXPECT_TRUE(Has(log, "Action(s) taken for [alice@example.test] = NO ACTIONS WERE TAKEN \r\n")) << log;
    EXPECT_EQ(Msg().worker.finalAction, IGNORE);
    EXPECT_EQ(messageSet, 0u);
    EXPECT_EQ(Msg().action.headerBlock, "");
}

TEST_F(DoActionTest, MessageOkLineOnlyWithoutMessageActions) {
    struct Case {
        std::vector<TestSpec> specs;
        int recipient;
        int copyFileWithHeaders;
        const char* okLine;  // null: none
    };
    // WARN and LOG leave the OK line in place, while DIGEST, CONFIRM, HOLD and DELETE_RECIPIENT
    // each suppress it. COPYFILE suppresses it only when COPYFILEACTIONWITHHEADERS is set. The
    // prefix gives the kind and number of the recipient: index 0 is local and gives L1, index 2 is
    // not and gives R3.
    const Case cases[] = {
        {{{"A", WARN, "X-A: 1"}, {"B", LOG, ""}}, 0, 0, " L1 Message OK"},
        {{{"A", WARN, "X-A: 1"}, {"B", LOG, ""}}, 2, 0, " R3 Message OK"},
        {{{"A", WARN, "X-A: 1"}, {"B", DIGEST, ""}}, 0, 0, nullptr},
        {{{"A", CONFIRM, ""}}, 0, 0, nullptr},
        {{{"A", COPYFILE, "copies\\"}}, 0, 0, " L1 Message OK"},
        {{{"A", COPYFILE, "copies\\"}}, 0, 1, nullptr},
        {{{"A", HOLD, ""}}, 0, 0, nullptr},
        {{{"A", DELETE_RECIPIENT, ""}}, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.specs.back().name << " code " << c.specs.back().code);
        Begin(c.specs);
        Msg().spam.COPYFILEACTIONWITHHEADERS = c.copyFileWithHeaders;
        ForRecipient(c.recipient);
        ClearLogs();
        Run();
        const std::string log = SpamLog();
        if (c.okLine)
            EXPECT_TRUE(Has(log, c.okLine)) << log;
        else
            EXPECT_FALSE(Has(log, "Message OK")) << log;
    }
    // LOG_OK NONE in global.CFG keeps the line out.
    Begin({{"A", LOG, ""}});
    Msg().log.spamLogOk = 0;
    // Begin shared the message before spamLogOk was cleared, so it is shared again to let the log
    // writer see the new value.
    ShareWithThreadCore();
    ClearLogs();
    Run();
    EXPECT_FALSE(Has(SpamLog(), "Message OK"));
}

TEST_F(DoActionTest, WeightLineAndMsgFailedLines) {
    // A fired test with IGNORE and weight 0 appears in the weight line but gets no "Msg failed"
    // line. Either a weight (IGN5) or a code above IGNORE (LOGGED, weight 0) is enough to get one.
    // OFF has not fired and shows up in neither, although its weight is 9.
    Begin({{"IGN0", IGNORE, "", 1, 0}, {"IGN5", IGNORE, "", 1, 5}, {"LOGGED", LOG, "", 1, 0}, {"OFF", HOLD, "", 0, 9}});
    ClearLogs();
    Run();
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "Tests failed [weight=12]: IGN0=IGNORE[0] IGN5=IGNORE[5] LOGGED=LOG[0] \r\n")) << log;
    EXPECT_FALSE(Has(log, "Msg failed IGN0")) << log;
    EXPECT_TRUE(Has(log, "Msg failed IGN5 (IGN5 result). Action=IGNORE.")) << log;
    EXPECT_TRUE(Has(log, "Msg failed LOGGED (LOGGED result). Action=LOG.")) << log;
    EXPECT_FALSE(Has(log, "Msg failed OFF")) << log;
    // The message lines follow a code above 0.
    EXPECT_TRUE(Has(log, " Subject: Test\r\n")) << log;
    EXPECT_TRUE(Has(log, "From: sender@sender.test To: alice@example.test  IP: 192.0.2.10 ID: \r\n")) << log;
}

TEST_F(DoActionTest, TheFinalActionIsTheHighestCodeAndNeverLowered) {
    // ROUTETO (16) sits between WARN (6) and FOOTER (7), so the result can come neither from the
    // first nor from the last action. All three bits are still set in messageSet.
    Begin({{"A", WARN, "X-A: 1"}, {"B", ROUTETO, "x@y.test"}, {"C", FOOTER, "f"}});
    Run();
    EXPECT_EQ(Msg().worker.finalAction, ROUTETO);
    EXPECT_EQ(messageSet, (1u << WARN) | (1u << ROUTETO) | (1u << FOOTER));

    Begin({{"A", WARN, "X-A: 1"}});
    Msg().worker.finalAction = HOLD;  // as the virus section left it
    Run();
    EXPECT_EQ(Msg().worker.finalAction, HOLD);
}

TEST_F(DoActionTest, DeleteBeforeHoldStopsTheWalk) {
    // DELETE comes first, so neither the HOLD nor the WARN behind it may leave a trace: holdData
    // keeps the value preset in Begin, the header block stays empty and messageSet has the DELETE
    // bit alone.
    Begin({{"DEL", DELETE, ""}, {"HLD", HOLD, "sub"}, {"WRN", WARN, "X-After: yes"}});
    const std::string holdData = Msg().action.holdData;
    // Starts at 1 so that the 0 checked below must have been written by DoAction.
    int goOn = 1;
    ClearLogs();
    EXPECT_EQ(Run(&goOn), 1);
    EXPECT_EQ(goOn, 0);
    EXPECT_EQ(Msg().worker.finalAction, DELETE);
    EXPECT_EQ(Msg().action.holdData, holdData);
    EXPECT_EQ(Msg().action.headerBlock, "");
    EXPECT_EQ(messageSet, 1u << DELETE);
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "Deleting email, processing stopped because this email will be deleted")) << log;
    EXPECT_TRUE(Has(log, "Action(s) taken for [alice@example.test] = DELETE  [LAST ACTION=DELETE]")) << log;
    // The sender call passes no go-on flag.
    EXPECT_EQ(Run(nullptr), 1);
}

TEST_F(DoActionTest, WarnLinesOnceWithoutRegardToCase) {
    // B repeats A in another case and is dropped. C expands to its own test name and result text,
    // "C C result". The second recipient runs the same three tests and adds nothing, because the
    // block already holds both lines.
    Begin({{"A", WARN, "X-Spam: yes"}, {"B", WARN, "x-spam: YES"}, {"C", WARN, "X-Test: %TESTNAME% %WARNING%"}});
    Run();
    ForRecipient(1);
    Run();
    EXPECT_EQ(Msg().action.headerBlock, "X-Spam: yes\r\nX-Test: C C result\r\n");
}

TEST_F(DoActionTest, InsertedValuesCannotAddHeaderLines) {
    Begin({{"A", WARN, "X-Subject: %SUBJECT%"}, {"B", WARN, "%SUBJECT%: %SUBJECT%"}, {"C", SUBJECT, "[%SUBJECT%] "}});
    const char raw[] = "hi\r\nBcc: victim@x.test\0z";
    // The explicit length keeps the NUL in the middle of the text; sizeof raw - 1 drops only the
    // terminator. The CR, LF and NUL must disappear when the subject is inserted, in the name part
    // of a header line as well as in its value and in the subject tag, so "Bcc:" stays in the
    // middle of a line.
    Msg().env.subject = std::string(raw, sizeof raw - 1);
    Run();
    EXPECT_EQ(Msg().action.headerBlock,
              "X-Subject: hiBcc: victim@x.testz\r\nhiBcc: victim@x.testz: hiBcc: victim@x.testz\r\n");
    EXPECT_EQ(Msg().action.subject, "[hiBcc: victim@x.testz] ");
}

TEST_F(DoActionTest, AnEmptyWarnTextAddsNoLine) {
    // The variable expands to nothing here. A bare CRLF in the block would be an empty line, which
    // ends the header section of a mail message and would push later headers into the body.
    Begin({{"A", WARN, "%AUTH%"}});
    Run();
    EXPECT_EQ(Msg().action.headerBlock, "");
}

TEST_F(DoActionTest, HeaderBlockStaysBelowItsLimit) {
    // The text is 98 characters, 8 for "X-Long: " and 90 for the filler, and the CRLF is not
    // counted in the check. From limit - 99 the sum is limit - 1 and the line is added; from limit
    // - 98 the sum equals the limit and the block stays as it was.
    Begin({{"A", WARN, "X-Long: " + std::string(90, 'a')}});
    auto& block = Msg().action.headerBlock;
    block = std::string(kHeaderBlockLimit - 99, 'h');
    Run();
    EXPECT_EQ(block.size(), kHeaderBlockLimit - 99 + 98 + 2);

    Begin({{"A", WARN, "X-Long: " + std::string(90, 'a')}});
    Msg().action.headerBlock = std::string(kHeaderBlockLimit - 98, 'h');
    Run();
    EXPECT_EQ(Msg().action.headerBlock.size(), kHeaderBlockLimit - 98);
}

TEST_F(DoActionTest, FooterAndSubjectReplaceHeaderCountsOnce) {
    // Later FOOTER and SUBJECT actions replace earlier ones, across recipients too, so the footer
    // ends with F2's text expanded for the second recipient. HEADER works the other way: the first
    // one sets headerDone, and H2 and the second recipient's run add nothing.
    Begin({{"F1", FOOTER, "first footer"},
           {"F2", FOOTER, "footer of %TESTNAME% for %USER%"},
           {"S1", SUBJECT, "[one] "},
           {"S2", SUBJECT, "[two] "},
           {"H1", HEADER, "top of %TESTNAME%"},
           {"H2", HEADER, "second top"}});
    Run();
    ForRecipient(1);
    Run();
    const auto& a = Msg().action;
    EXPECT_EQ(a.footer, "footer of F2 for bob\r\n");
    EXPECT_EQ(a.subject, "[two] ");
    EXPECT_EQ(a.bodyTop, "top of H1\r\n");
    EXPECT_EQ(headerDone, 1);
}

TEST_F(DoActionTest, AVeryLongHeaderIsLeftOut) {
    Begin({{"H", HEADER, std::string(900, 'x')}});
    // Leaves room for exactly 900 characters, and the 900-character text is still refused:
    // reaching the limit counts as too long. The logged 3100 and 900 add up to 4000. headerDone
    // becomes 1 even so, so the message's one HEADER turn is used up.
    Msg().action.bodyTop = std::string(kBodyTopLimit - 900, 't');
    ClearLogs();
    Run();
    EXPECT_EQ(Msg().action.bodyTop.size(), kBodyTopLimit - 900);
    EXPECT_EQ(headerDone, 1);
    EXPECT_TRUE(Has(SpamLog(), "WARNING: Very long header: ahlen=3100 adlen=900"));
}

TEST_F(DoActionTest, CopyFileCopiesThePairWithoutReplacing) {
    Begin({{"C", COPYFILE, "copies\\"}});
    platform::CreateDirs(dir / "install/copies");
    // Puts a file in the way of the first copy only. It must survive with its old content and log
    // an error, and the .hdr must still be copied, so one failure does not stop the other half of
    // the pair. The relative folder with its backslash resolves to copies below the install
    // folder.
    ASSERT_TRUE(platform::WriteFile(dir / "install/copies/M1.eml", "older"));
    ClearLogs();
    Run();
    EXPECT_EQ(platform::ReadFile(dir / "install/copies/M1.eml"), "older");
    EXPECT_EQ(platform::ReadFile(dir / "install/copies/M1.hdr"), envelope);
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "Error while attempting to copy [" + tree.work + "/M1.eml] to [" +
                             (dir / "install/copies/M1.eml") + "] Error String: [File exists]"))
        << log;
    EXPECT_TRUE(Has(log, "Copy [" + tree.work + "/M1.hdr] to [" + (dir / "install/copies/M1.hdr") + "]")) << log;
}

TEST_F(DoActionTest, CopyFileWithoutAFolderOrWithHeadersCopiesNothing) {
    // Nothing is left of these arguments once their separators are removed. The checks look in the
    // folder above install and in the file system root, where a name joined to such an argument
    // could end up. COPYFILE still counts as the final action although nothing is copied.
    for (const char* folder : {"\\", "", "//"}) {
        SCOPED_TRACE(folder);
        Begin({{"C", COPYFILE, folder}});
        ClearLogs();
        Run();
        EXPECT_EQ(Msg().worker.finalAction, COPYFILE);
        EXPECT_TRUE(Has(SpamLog(), "COPYFILE of test C names no folder; nothing copied"));
        EXPECT_FALSE(platform::Exists(dir / "M1.eml"));
        EXPECT_FALSE(platform::Exists("/M1.eml"));
    }
    Begin({{"C", COPYFILE, "copies\\"}});
    Msg().spam.COPYFILEACTIONWITHHEADERS = 1;
    Run();
    EXPECT_EQ(Msg().worker.finalAction, COPYFILE);
    EXPECT_FALSE(platform::Exists(dir / "install/copies/M1.eml"));
}

TEST_F(DoActionTest, AttachRunsOncePerMessage) {
    Begin({{"A1", ATTACH, ""}, {"A2", ATTACH, ""}});
    ClearLogs();
    Run();
    // DoAttach itself, without spamattach.eml in the product folder.
    EXPECT_TRUE(Has(SpamLog(), "Could not open spamattach.eml"));

    Begin({{"A1", ATTACH, ""}, {"A2", ATTACH, ""}});
    g_attachRuns = 0;
    // Two ATTACH tests and two recipients give four chances to run, and only the first, at table
    // index 0, may do so. The others find attachDone set and log that they skip.
    SetAttachRewrite([](MessageContext& c) {
        ++g_attachRuns;
        EXPECT_EQ(c.worker.currentTest, 0);
    });
    ClearLogs();
    Run();
    ForRecipient(1);
    Run();
    EXPECT_EQ(g_attachRuns, 1);
    EXPECT_EQ(Msg().action.attachDone, 1);
    EXPECT_TRUE(Has(SpamLog(), "Skipping ATTACH action, since already done."));
}

TEST_F(DoActionTest, EnvelopeActions) {
    struct Case {
        const char* what;
        std::vector<TestSpec> specs;
        int recipient;
        std::string recipients;  // the saved recipient line; empty: unchanged
        std::string logLine;
    };
    const Case cases[] = {
        {"mailbox", {{"M", MAILBOX, "junk folder"}}, 0, "alice+junk@example.test,bob@example.test,dave@remote.test",
         "Moving spam to alice@example.test's mailbox junk."},
        {"routeto", {{"R", ROUTETO, "quarantine@example.test"}}, 1,
         "alice@example.test,quarantine@example.test,dave@remote.test",
         "Re-routing spam from bob@example.test to quarantine@example.test."},
        {"routeto with a variable", {{"R", ROUTETO, "%USER%-spam@example.test"}}, 0,
         "alice-spam@example.test,bob@example.test,dave@remote.test", "Re-routing spam from"},
        {"routeto to an admin's list", {{"R", ROUTETO, "a@x.test,b@y.test"}}, 2,
         "alice@example.test,bob@example.test,a@x.test,b@y.test", "Re-routing spam from"},
        {"routeto whose variable adds a recipient", {{"R", ROUTETO, "%SUBJECT%"}}, 0, "",
         "ROUTETO skipped: [a@x.test,evil@y.test] is not one address"},
        {"copyto", {{"C", COPYTO, "audit@other.test"}}, 0,
         "alice@example.test,bob@example.test,dave@remote.test,audit@other.test", "Copying spam to audit@other.test."},
        {"copyto of the sender", {{"C", COPYTO, "%MAILFROM%"}}, 0,
         "alice@example.test,bob@example.test,dave@remote.test,sender@sender.test",
         "Copying spam to sender@sender.test."},
        {"copyto whose variable is not one address", {{"C", COPYTO, "copy-%SUBJECT%"}}, 0, "",
         "COPYTO skipped: [copy-a@x.test,evil@y.test] is not one address"},
        {"copyto of a blank", {{"C", COPYTO, "a@x.test, b@y.test"}}, 0, "",
         "COPYTO skipped: [ b@y.test] is not one address"},
        {"delete recipient", {{"D", DELETE_RECIPIENT, ""}}, 1, "alice@example.test,,dave@remote.test",
         "AlterRecip: Deleting recipient. Altering queuefile."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Begin(c.specs, MessageText("Hello.\r\n", "a@x.test,evil@y.test"));
        Msg().env.subject = "a@x.test,evil@y.test";
        ForRecipient(c.recipient);
        ClearLogs();
        Run();
        const std::string recipients =
            c.recipients.empty() ? "alice@example.test,bob@example.test,dave@remote.test" : c.recipients;
        EXPECT_EQ(Saved(), WithRecipients(recipients));
        const std::string log = SpamLog();
        EXPECT_TRUE(Has(log, c.logLine)) << log;
    }
    // Looks at the message of the last row, so the DELETE_RECIPIENT case has to stay at the end of
    // the table.
    EXPECT_EQ(Msg().action.deletedRecipients, 1);
}

TEST_F(DoActionTest, RoutetoFollowsTheRecipientItFound) {
    // The envelope names carol by an alias domain: her local address is not
    // in it, her name at the recipient host is, and the later actions use that.
    Begin({{"R", ROUTETO, "held@example.test"}, {"C", COPYTO, "%USER%-%RECIPHOST%@audit.test"}}, MessageText(),
          "carol@alias.test");
    EXPECT_EQ(Msg().templates.currentUser, "carol@example.test");
    Run();
    // ROUTETO has to come before COPYTO in the table: it switches currentUser to the address found
    // in the envelope, and COPYTO in the same run then expands %USER% to carol and %RECIPHOST% to
    // alias.test.
    EXPECT_EQ(Msg().templates.currentUser, "carol@alias.test");
    EXPECT_EQ(Saved(), WithRecipients("held@example.test,carol-alias.test@audit.test"));
}

TEST_F(DoActionTest, HoldTargets) {
    // A relative folder goes below the hold folder with its backslash turned into a slash, and
    // holdFolder itself does not change. Both hold paths move together; the recipfile log line
    // names the envelope in the work folder, not its hold path.
    Begin({{"H1", HOLD, "sub\\dir"}});
    const std::string base = tree.spool + "/spam";
    ClearLogs();
    Run();
    auto& a = Msg().action;
    EXPECT_EQ(a.holdFolder, base);
    EXPECT_EQ(a.holdData, base + "/sub/dir/M1.eml");
    EXPECT_EQ(a.holdEnvelope, base + "/sub/dir/M1.hdr");
    EXPECT_EQ(Msg().worker.finalAction, HOLD);
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "ACTION_HOLD - datahold [" + base + "/sub/dir/M1.eml]")) << log;
    EXPECT_TRUE(Has(log, "ACTION_HOLD - recipfile [" + tree.work + "/M1.hdr]")) << log;

    // An absolute folder replaces the hold folder for the rest of the message.
    const std::string other = dir / "held";
    Begin({{"H1", HOLD, other + "\\"}, {"H2", HOLD, "later"}});
    Table().tests[1].triggered = 0;
    Run();
    auto& b = Msg().action;
    EXPECT_EQ(b.holdFolder, other);
    EXPECT_EQ(b.holdData, other + "/M1.eml");
    EXPECT_EQ(b.holdEnvelope, other + "/M1.hdr");
    // Swaps the fired test for the second recipient without a new Begin, so the absolute folder
    // set by the first is still in force: "later" now resolves below it and not below the spool's
    // spam folder.
    Table().tests[0].triggered = 0;
    Table().tests[1].triggered = 1;
    ForRecipient(1);
    Run();
    EXPECT_EQ(b.holdData, other + "/later/M1.eml");
    EXPECT_EQ(b.holdEnvelope, other + "/later/M1.hdr");
}

TEST(BeepArgument, FrequencyAndDuration) {
    struct Case {
        const char* argument;
        int frequency;
        int duration;
    };
    // Blanks and a comma both separate the numbers, and leading blanks are skipped. Reading stops
    // at the first part that is no number: "x 300" therefore keeps both defaults, 1000 and 100,
    // while "523 y" keeps 523 and takes the default duration.
    const Case cases[] = {{"", 1000, 100},      {"440", 440, 100},    {"440 250", 440, 250},
                          {" 880,50", 880, 50}, {"x 300", 1000, 100}, {"523 y", 523, 100}};
    for (const Case& c : cases) {
        BeepArguments b = ParseBeepArgument(c.argument);
        EXPECT_EQ(b.frequency, c.frequency) << c.argument;
        EXPECT_EQ(b.duration, c.duration) << c.argument;
    }
}

TEST_F(DoActionTest, BeepLogs) {
    Begin({{"B", BEEP, "440 10"}});
    ClearLogs();
    Run();
    EXPECT_TRUE(Has(SpamLog(), "Beeped!"));
}

TEST_F(DoActionTest, WhitelistedMessagesAndCatchAllTests) {
    struct Case {
        const char* what;
        std::vector<TestSpec> specs;
        int before;      // the final action the virus section left
        int raisedFrom;  // the final action an earlier recipient raised it to
        int expected;
    };
    // For a whitelisted message the result is the higher of the action from before the spam
    // section and the catch-all action, if one applies. At least one catch-all test must have
    // fired, but then the last one in the table supplies the action: C1 fires with HOLD, C2 does
    // not fire, and the result is C2's WARN. The type is matched without regard to case. In the
    // second row none has fired, so the DELETE raised by an earlier recipient falls back to
    // IGNORE, the value before the spam section.
    const Case cases[] = {
        {"a fired catch-all test with HOLD", {{"CATCH", HOLD, "", 1, 0, "catchallmails"}}, 0, 0, HOLD},
        {"no fired catch-all test", {{"CATCH", HOLD, "", 0, 0, "catchallmails"}, {"W", WARN, "X-W: 1"}}, 0, DELETE,
         IGNORE},
        {"the last catch-all test wins, fired or not",
         {{"C1", HOLD, "", 1, 0, "CatchAllMails"}, {"C2", WARN, "X-C2: 1", 0, 0, "catchallmails"}}, 0, 0, WARN},
        {"a virus-section DELETE stays", {{"W", WARN, "X-W: 1"}}, DELETE, DELETE, DELETE},
        {"a virus-section DELETE over a catch-all WARN", {{"CATCH", WARN, "X-C: 1", 1, 0, "catchallmails"}}, DELETE,
         DELETE, DELETE},
        {"a virus-section HOLD under a catch-all DELETE", {{"CATCH", DELETE, "", 1, 0, "catchallmails"}}, HOLD, HOLD,
         DELETE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Begin(c.specs);
        Msg().testRun.whitelisted = 1;
        Msg().action.finalActionBeforeSpam = c.before;
        Msg().worker.finalAction = c.raisedFrom;
        ClearLogs();
        Run();
        EXPECT_EQ(Msg().worker.finalAction, c.expected);
        const std::string log = SpamLog();
        EXPECT_TRUE(Has(log, "Action(s) taken for [alice@example.test] = WHITELISTED [LAST ACTION=WHITELISTED]"))
            << log;
        EXPECT_TRUE(Has(log, " Subject: Test\r\n")) << log;
    }
}

TEST_F(DoActionTest, PopupLines) {
    Begin({{"P1", POPUP, ""}, {"P2", POPUP, "", 0}, {"L", LOG, ""}});
    // The %s must come out as it stands. The text also differs from the raw subject "Test" set in
    // Begin, which shows that the popup line takes env.subject.
    Msg().env.subject = "Hi %s";
    ClearLogs();
    LogPopupLines(Msg());
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "An E-mail from sender@sender.test to alice@example.test triggered the P1 test in "
                         "Mailvet.\r\nSubject: Hi %s\r\n"))
        << log;
    EXPECT_FALSE(Has(log, "P2 test")) << log;
    EXPECT_FALSE(Has(log, "the L test")) << log;
}

}  // namespace
