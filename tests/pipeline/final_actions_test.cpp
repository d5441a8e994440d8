/*
 * Runs the last stage of a message's processing and checks what it leaves on disk: added header
 * lines, subject tag and footers, and the data and envelope files kept, held, copied, digested,
 * wrapped or deleted. A test calls Start to build and read a message, sets the results of earlier
 * sections by hand or runs the spam section for them, and then calls Final, or DoAttach directly
 * for the wrapping. The outcome is read from the folders, the two logs and keepGoing, which is 0
 * after a hold or a deletion. Hooks make moves or writes fail on demand.
 */
#include "pipeline/final_actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "message/blklst.h"
#include "message/envelope.h"
#include "message/spool_binding.h"
#include "message/worker.h"
#include "message/strings.h"
#include "pipeline/actions.h"
#include "platform/write_fault.h"
#include "pipeline/attach.h"
#include "pipeline/header_fields.h"
#include "pipeline/sections.h"
#include "pipeline_fixture.h"
#include "support/parse_mail.h"

namespace {

const std::string kPlainMessage =
    "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
    "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: Test\r\n"
    "Content-Type: text/plain\r\n\r\nHello.\r\n";

// The message with `lines` at the end of its header section.
std::string WithHeaderLines(const std::string& message, const std::string& lines) {
    // The search finds the end of the last header line; end + 2 keeps that line's break, and the
    // new lines go in before the empty line. The message must have an empty line after its
    // headers.
    const std::size_t end = message.find("\r\n\r\n");
    return message.substr(0, end + 2) + lines + message.substr(end + 2);
}

// Builds one message per Start call and runs the final actions on it, as often as a test has
// cases. Final copies both logs into spamLog and virusLog, where the checks look them up.
class FinalActionsTest : public PipelineFixture {
protected:
    void SetUp() override {
        PipelineFixture::SetUp();
        SetHoldTiming({5, 100});
    }
    void TearDown() override {
        // A test that stops at a failed ASSERT skips its own clean-up, so the hooks, the hold
        // timing and the open file are reset here for the next test.
        platform::SetMoveFailHook(nullptr);
        platform::SetWriteFailHook(nullptr);
        SetHoldTiming(kDefaultHoldTiming);
        SetAttachRewrite(nullptr);
        CloseBlklstFile();
        PipelineFixture::TearDown();
    }

    // A message read as the worker reads it, up to the sections.
    void Start(const std::string& cfg, const std::string& recipients, const std::string& data = MessageText()) {
        NewMessage(cfg, recipients, data);
        // The headers must be read before the address can be taken from them, and the thread's
        // core is shared last, with both in place.
        ReadMessageHeaders(Msg());
        GetRemoteIpFromHeaders(Msg().env);
        ShareWithThreadCore();
    }
    // The spam section, then the final actions with the code it left.
    void SpamAndFinal() {
        RunSpamSection(Msg());
        Final();
    }
    void Final() {
        // Only what DoFinalActions logs is to be kept, so the lines of the earlier sections go
        // first. When it throws, the two copies below are not made and a test has to read SpamLog
        // itself.
        ClearLogs();
        ShareWithThreadCore();
        DoFinalActions(Msg(), Msg().worker.finalAction);
        spamLog = SpamLog();
        virusLog = VirusLog();
    }

    std::string Data() const { return platform::ReadFile(tree.work + "/M1.eml").value_or("(missing)"); }
    std::vector<std::string> Files(const std::string& folder) const { return platform::ListFiles(folder, "*"); }
    std::string Spool(const std::string& rel) const { return tree.spool + "/" + rel; }

    const std::vector<std::string> kPair{"M1.eml", "M1.hdr"};
    const std::vector<std::string> kNone{};
    std::string spamLog, virusLog;
};

TEST_F(FinalActionsTest, AddedHeaderLinesInTheirOrder) {
    struct Case {
        const char* what;
        const char* recipients;
        // 7 asks for the sender, spool name and whitelist lines together; 4 without a whitelisted
        // message adds none of them.
        int addedHeaders;
        bool whitelisted;
        const char* virusHeader;
        std::string blockBefore;
        std::string expected;
        bool headerTexts = true;  // XINHEADER and XOUTHEADER set
    };
    // With the RefID line and XINHEADER the block would reach 4096 characters.
    const std::string longWarn = "X-Long: " + std::string(4050, 'a') + "\r\n";
    const Case cases[] = {
        {"only the RefID line", "alice@example.test", 0, false, "", "", "X-Mailvet-RefID: \r\n", false},
        {"every switch, incoming", "alice@example.test", 7, true, "", "X-Warn: spam\r\n",
         "X-Warn: spam\r\nX-Mailvet-Sender: sender@sender.test [192.0.2.10]\r\nX-Mailvet-Spoolname: M1.eml\r\n"
         "X-Mailvet-Whitelist: [from; friend]\r\nX-Mailvet-RefID: \r\nX-In: sender@sender.test\r\n"},
        {"outgoing, not whitelisted", "dave@remote.test", 4, false, "", "",
         "X-Mailvet-RefID: \r\nX-Out: 100 out\r\n"},
        // Only %REVDNS% is expanded in the virus header: the name stays text.
        {"virus header", "dave@remote.test", 0, false,
         "X-Mailvet-Virus: Detected W32/%MAILFROM%.100% [from IP 192.0.2.10 (%REVDNS%)].\r\n", "",
         "X-Mailvet-RefID: \r\nX-Out: 100 out\r\n"
         "X-Mailvet-Virus: Detected W32/%MAILFROM%.100% [from IP 192.0.2.10 (mx.sender.test)].\r\n"},
        {"no room for XINHEADER", "alice@example.test", 0, false, "", longWarn,
         longWarn + "X-Mailvet-RefID: \r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("", c.recipients);
        auto& ctx = Msg();
        ctx.spam.addedHeaders = c.addedHeaders;
        if (c.headerTexts) {
            ctx.spam.XINHEADER = "X-In: %MAILFROM%\r\n";
            ctx.spam.XOUTHEADER = "X-Out: 100 out\r\n";
        }
        ctx.testRun.whitelisted = c.whitelisted;
        ctx.testRun.whitelistReason = "[from; friend]";
        ctx.virus.virusHeader = c.virusHeader;
        ctx.env.remotedns = "mx.sender.test";
        ctx.action.headerBlock = c.blockBefore;
        Final();
        EXPECT_EQ(Data(), WithHeaderLines(MessageText(), c.expected));
        EXPECT_EQ(ctx.worker.keepGoing, 1);
        EXPECT_EQ(Files(tree.work), kPair);
    }
}

TEST_F(FinalActionsTest, SubjectTagAndFooter) {
    struct Case {
        const char* what;
        const char* recipients;
        std::string virusSubject;
        std::string actionSubject;
        std::string subjectLine;
        std::string bodyEnd;
    };
    // The virus tag comes first and has its variables expanded; the action's text is taken as it
    // stands at this stage, so %SUBJECT% survives in it. Both together are limited to 511
    // characters: 300 of the first leave room for 211 of the second. The action's footer with its
    // separator line goes ahead of the scan footer, which the direction of the message selects.
    const Case cases[] = {
        {"virus tag expanded, then the action's text", "alice@example.test", "[%MAILFROM%] ", "[SPAM %SUBJECT%] ",
         "Subject: [sender@sender.test] [SPAM %SUBJECT%] Test\r\n",
         "Hello.\r\n\r\n\r\n---\r\nSpam footer\r\nScanned in\r\n"},
        {"outgoing footer", "dave@remote.test", "", "[SPAM] ", "Subject: [SPAM] Test\r\n",
         "Hello.\r\n\r\n\r\n---\r\nSpam footer\r\nScanned out\r\n"},
        {"tag cut at 511 characters", "dave@remote.test", std::string(300, 'v'), std::string(300, 's'),
         "Subject: " + std::string(300, 'v') + std::string(211, 's') + "Test\r\n",
         "Hello.\r\n\r\n\r\n---\r\nSpam footer\r\nScanned out\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("", c.recipients, kPlainMessage);
        auto& ctx = Msg();
        ctx.virus.settings.subjectText = c.virusSubject;
        ctx.virus.settings.footerIn = "Scanned in\r\n";
        ctx.virus.settings.footerOut = "Scanned out\r\n";
        ctx.action.subject = c.actionSubject;
        ctx.action.footer = "Spam footer\r\n";
        Final();
        const std::string data = Data();
        EXPECT_NE(data.find("\r\n" + c.subjectLine), std::string::npos) << data;
        EXPECT_EQ(data.substr(data.size() - c.bodyEnd.size()), c.bodyEnd) << data;
    }
}

TEST_F(FinalActionsTest, WhatEachFinalActionLeaves) {
    struct Case {
        int code;
        int keepGoing;
        std::vector<std::string> work;
        std::vector<std::string> held;  // in the spam hold folder
    };
    // The codes are set directly, so no fired test stands behind them. BOUNCEONLYIFYOUMUST still
    // removes the pair, while DELETE_RECIPIENT as a final code keeps it.
    const Case cases[] = {
        {IGNORE, 1, kPair, kNone},         {WARN, 1, kPair, kNone},          {COPYFILE, 1, kPair, kNone},
        {ALERT, 1, kPair, kNone},          {CONFIRM, 1, kPair, kNone},       {HOLD, 0, kNone, kPair},
        {BOUNCEONLYIFYOUMUST, 0, kNone, kNone}, {DELETE_RECIPIENT, 1, kPair, kNone}, {DELETE, 0, kNone, kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(GetActionName(c.code));
        platform::RemoveTree(Spool("spam"));
        Start("", "dave@remote.test");
        Msg().worker.finalAction = c.code;
        Final();
        EXPECT_EQ(Msg().worker.keepGoing, c.keepGoing);
        EXPECT_EQ(Files(tree.work), c.work);
        EXPECT_EQ(Files(Spool("spam")), c.held);
    }
}

TEST_F(FinalActionsTest, HoldFolders) {
    struct Case {
        const char* what;
        // The first line defines a weight test that fires on these messages, the second gives the
        // action of that test and, for HOLD, its folder.
        std::string cfg;  // spam tests and their global actions
        int verflag;
        bool bannedCharset;
        std::string folder;  // where the pair is held
    };
    const std::string quarantine = dir / "quarantine";
    // A relative folder is taken below the hold base and an absolute one as it stands, with a
    // trailing backslash dropped. A banned character set goes to a charset folder beside a hold
    // base named spam, in upper or lower case; with another name, as for quarantine, the pair is
    // held in that base itself.
    const Case cases[] = {
        {"spam hold", "H weight x x -100 0\nH HOLD\n", 0, false, Spool("spam")},
        {"a subfolder of the hold base", "H weight x x -100 0\nH HOLD sub\n", 0, false, Spool("spam/sub")},
        {"an absolute folder", "H weight x x -100 0\nH HOLD " + quarantine + "\\\n", 0, false, quarantine},
        {"virus hold", "", 1, false, dir / "install/virus"},
        {"banned character set", "", 1, true, Spool("charset")},
        {"charset beside an absolute spam folder", "H weight x x -100 0\nH HOLD " + (dir / "held/SPAM") + "\n", 1,
         true, dir / "held/charset"},
        {"charset in a hold base not named spam", "H weight x x -100 0\nH HOLD " + quarantine + "\n", 1, true,
         quarantine},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start(c.cfg, "dave@remote.test");
        Msg().paths.VIRDIR = dir / "install/virus";
        // VIRDIR is changed after Start, so the message's paths are set again from it and then
        // shared anew.
        ASSERT_EQ(SetMessagePaths(Msg().paths, tree.work + "/M1.eml"), 1);
        ShareWithThreadCore();
        platform::CreateDirs(Msg().paths.VIRDIR);
        platform::CreateDirs(c.folder);
        // An earlier message of the same name: the charset and virus holds replace it.
        const bool replaces = c.verflag != 0;
        // The old data file must be gone afterwards, which the content check below proves. The
        // spam hold gets no such file.
        if (replaces) {
            ASSERT_TRUE(platform::WriteFile(c.folder + "/M1.eml", "old"));
        }
        RunSpamSection(Msg());
        // These fields stand for the result of the virus scan. They are set after the spam section
        // and before Final, where they decide the hold folder. HOLD is set by hand as well, since
        // the virus rows without a configuration have no test that raises it.
        Msg().worker.verflag = c.verflag;
        Msg().virus.scan.bannedCharset = c.bannedCharset;
        Msg().worker.finalAction = HOLD;
        Final();
        EXPECT_EQ(Msg().worker.keepGoing, 0);
        EXPECT_EQ(Files(tree.work), kNone);
        EXPECT_EQ(Files(c.folder), kPair);
        EXPECT_EQ(platform::ReadFile(c.folder + "/M1.eml").value_or(""),
                  WithHeaderLines(MessageText(), "X-Mailvet-RefID: \r\n"));
        platform::RemoveTree(c.folder);
    }
    EXPECT_TRUE(Files(Spool("proc/error")).empty());
}

TEST_F(FinalActionsTest, CharsetHoldFolderReplacesOnlyAFinalSpamComponent) {
    // The last component has to be spam as a whole, in upper or lower case and with or without a
    // trailing slash. Backslashes come back as forward slashes, though only a path that is changed
    // shows this here.
    const std::pair<const char*, const char*> cases[] = {
        {"/s/spam", "/s/charset"},         {"/s/SPAM/", "/s/charset"},     {"C:\\spool\\Spam", "C:/spool/charset"},
        {"/s/spamhold", "/s/spamhold"},   {"/spam/x", "/spam/x"},         {"/s/myspam", "/s/myspam"},
    };
    for (const auto& [base, folder] : cases) EXPECT_EQ(CharsetHoldFolder(base), folder) << base;
}

// The holds with the file layer failing moves into the hold folder on demand.
TEST_F(FinalActionsTest, HoldMovesThatFail) {
    // kDataAlways never lets the data file through, kDataTwice only from the third attempt on, and
    // kEnvelope lets the data file through and then stops the envelope.
    enum Fail { kDataAlways, kDataTwice, kEnvelope };
    struct Case {
        const char* what;
        int verflag;
        bool bannedCharset;
        Fail fail;
        bool held;  // else the pair is in proc/error
        std::vector<std::string> lines;
    };
    // Virus and charset holds write to the virus log and repeat a failing data move until they
    // time out. After a failed envelope move the data file already lies in the hold folder and has
    // to be brought to proc/error too, so that the pair stays together. Code 5 is the error number
    // whose text is Input/output error.
    const Case cases[] = {
        {"virus data move times out", 1, false, kDataAlways, false,
         {"ERROR: Could not move virus-infected E-mail!  Code: 5 0 Error String: [Input/output error] ",
          ".  Re-trying.", "ERROR: Could not move virus-infected E-mail: Timed out!"}},
        {"virus data move works on the third attempt", 1, false, kDataTwice, true,
         {"ERROR: Could not move virus-infected E-mail!  Code: 5 0"}},
        {"virus envelope move fails", 1, false, kEnvelope, false,
         {"ERROR: Could not move virus-infected E-mail2!  Code: 5 0 Error String: [Input/output error]"}},
        {"charset data move times out", 1, true, kDataAlways, false,
         {"ERROR: Could not banned charset E-mail!  Code: 5 0",
          "ERROR: Could not move banned charset E-mail: Timed out!"}},
        {"charset envelope move fails", 1, true, kEnvelope, false, {"ERROR: Could not move banned charset E-mail2!"}},
        {"spam data move fails", 0, false, kDataAlways, false,
         {"ERROR: Could not move spam to hold!  Code: [5] Error String: [Input/output error]"}},
        {"spam envelope move fails", 0, false, kEnvelope, false, {"ERROR: Could not move spam to hold!  Code: [5]"}},
    };
    const std::string error = Spool("proc/error");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("", "dave@remote.test");
        Msg().paths.VIRDIR = dir / "install/virus";
        ASSERT_EQ(SetMessagePaths(Msg().paths, tree.work + "/M1.eml"), 1);
        ShareWithThreadCore();
        platform::CreateDirs(Msg().paths.VIRDIR);
        const std::string folder = c.bannedCharset ? Spool("charset") : c.verflag ? Msg().paths.VIRDIR : Spool("spam");
        std::atomic<int> dataAttempts{0};
        platform::SetMoveFailHook([&](std::string_view from, std::string_view to) {
            // Only moves into the hold folder fail. The move to proc/error has to work, or the
            // fallback could not be observed.
            if (to.find(folder) != 0) return false;
            if (from.ends_with(".eml")) {
                const int n = ++dataAttempts;
                return c.fail == kDataAlways || (c.fail == kDataTwice && n <= 2);
            }
            return c.fail == kEnvelope;
        });
        Msg().worker.verflag = c.verflag;
        Msg().virus.scan.bannedCharset = c.bannedCharset;
        Msg().worker.finalAction = HOLD;
        Final();
        // The hook refers to variables of this round and must not outlive them.
        platform::SetMoveFailHook(nullptr);
        EXPECT_EQ(Msg().worker.keepGoing, 0);
        EXPECT_EQ(Files(tree.work), kNone);
        EXPECT_EQ(platform::ListFiles(folder, "M1.*"), c.held ? kPair : kNone);
        EXPECT_EQ(Files(error), c.held ? kNone : kPair);
        // The pair leaves work whole: neither file is lost or changed.
        const std::string data = c.held ? folder + "/M1.eml" : error + "/M1.eml";
        EXPECT_EQ(platform::ReadFile(data).value_or(""), WithHeaderLines(MessageText(), "X-Mailvet-RefID: \r\n"));
        const std::string log = c.verflag ? virusLog : spamLog;
        for (const std::string& line : c.lines) EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
        if (c.fail == kDataAlways && c.verflag) {
            EXPECT_GT(dataAttempts.load(), 1);
        }
        if (c.fail == kDataTwice) {
            EXPECT_EQ(dataAttempts.load(), 3);
        }
        for (const std::string& name : Files(error)) platform::DeleteFile(error + "/" + name);
        platform::RemoveTree(folder);
    }
}

TEST_F(FinalActionsTest, HoldsWithoutRoomForTheMoveNoteGoBackToProcAsTheyArrived) {
    // Without its note a kill between the two moves would split the pair
    // where start-up cannot join it; a full disk passes, so the pair waits
    // in proc, as it arrived, for the dispatcher to take it again.
    struct Case {
        const char* what;
        int verflag;
        bool bannedCharset;
    };
    const Case cases[] = {{"virus hold", 1, false}, {"charset hold", 1, true}, {"spam hold", 0, false}};
    const std::string proc = Spool("proc");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start("", "dave@remote.test");
        const platform::PairFiles pair{tree.work + "/M1.hdr", tree.work + "/M1.eml"};
        // Keeps a copy of the pair before the final actions rewrite the data file; this copy is
        // what has to come back to proc.
        ASSERT_TRUE(KeepOriginals(pair, OriginalsOf(pair)));
        Msg().paths.VIRDIR = dir / "install/virus";
        ASSERT_EQ(SetMessagePaths(Msg().paths, tree.work + "/M1.eml"), 1);
        ShareWithThreadCore();
        platform::CreateDirs(Msg().paths.VIRDIR);
        const std::string folder = c.bannedCharset ? Spool("charset") : c.verflag ? Msg().paths.VIRDIR : Spool("spam");
        platform::SetWriteFailHook([](std::string_view path) { return path.ends_with(".move"); });
        Msg().worker.verflag = c.verflag;
        Msg().virus.scan.bannedCharset = c.bannedCharset;
        Msg().worker.finalAction = HOLD;
        Dispatch().waitingForRoom = 0;
        // The worker is ended by an exception instead of a return, so Final never reaches its log
        // copies and the spam log is read afterwards.
        EXPECT_THROW(Final(), WorkerEnd);
        platform::SetWriteFailHook(nullptr);
        spamLog = SpamLog();
        EXPECT_EQ(Files(tree.work), kNone);
        EXPECT_EQ(platform::ListFiles(folder, "M1.*"), kNone);
        EXPECT_EQ(Files(Spool("proc/error")), kNone);
        EXPECT_EQ(platform::ListFiles(proc, "M1.*"), kPair);
        // The text as it arrived, without the X-Mailvet-RefID line: a second run would otherwise
        // add its header lines on top of the first ones.
        EXPECT_EQ(platform::ReadFile(proc + "/M1.eml").value_or(""), MessageText());
        EXPECT_EQ(platform::ReadFile(proc + "/M1.hdr").value_or(""), envelope);
        EXPECT_TRUE(Has(spamLog, "Cannot write the move note")) << spamLog;
        EXPECT_TRUE(Has(spamLog, "No room to write the move note")) << spamLog;
        EXPECT_EQ(Dispatch().waitingForRoom.load(), 1);
        Dispatch().waitingForRoom = 0;
        for (const std::string& name : platform::ListFiles(proc, "M1.*")) platform::DeleteFile(proc + "/" + name);
    }
}

TEST_F(FinalActionsTest, VirusHoldWithoutVirusFolderKeepsThePairInError) {
    Start("", "dave@remote.test");
    // Unlike the other virus hold tests, this one leaves VIRDIR unset. The pair is parked in
    // proc/error and the reason goes to the virus log.
    Msg().worker.verflag = 1;
    Msg().worker.finalAction = HOLD;
    Final();
    EXPECT_EQ(Files(Spool("proc/error")), kPair);
    EXPECT_TRUE(Has(virusLog, "ERROR: No virus folder (VIRDIR) is configured")) << virusLog;
}

TEST_F(FinalActionsTest, DigestAppendsToEveryRecipientsFile) {
    const std::string cfg = "D weight x x -100 0\nD DIGEST\n";
    const std::string product = dir / "install/Mailvet";
    // Two rounds with the same message show that an entry is appended: each file must hold it
    // twice.
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        Start(cfg, "alice@example.test,carol@alias.test,dave@remote.test");
        // The local recipients have no action file of their own: they take the global action too.
        for (auto& r : Msg().env.recipients) r.flags = 0;
        RecipientEntry unsafe;
        unsafe.address = "../evil@remote.test";
        unsafe.localAddress = unsafe.address;
        // recipCount is not raised for this entry, yet it is reached: the digest goes by the
        // vector. Its local part would lead out of the digest folder when used as a file name, so
        // it is logged and skipped without stopping the others.
        Msg().env.recipients.push_back(unsafe);
        SpamAndFinal();
        EXPECT_EQ(Msg().worker.finalAction, DIGEST);
        EXPECT_EQ(Msg().worker.keepGoing, 1);
        EXPECT_TRUE(Has(spamLog, "Recipient ../evil@remote.test cannot name a digest file; digest skipped")) << spamLog;
    }
    const std::string entry = DigestEntry("Test", kSender, WithHeaderLines(MessageText(), "X-Mailvet-RefID: \r\n"));
    EXPECT_EQ(entry.rfind("--%RANDOMSTRING%\r\nContent-Type: text/plain;\r\n", 0), 0u);
    EXPECT_NE(entry.find("Subject:      Test\r\nFrom:         sender@sender.test\r\nTests Failed: [TODO]\r\n"),
              std::string::npos);
    for (const char* file : {"example.test/digest/alice.txt", "example.test/digest/carol.txt",
                             "remote.test/digest/dave.txt"})
        EXPECT_EQ(platform::ReadFile(product + "/" + file).value_or(""), entry + entry) << file;
    // The full listing of both folders shows that the skipped address left no file there.
    EXPECT_EQ(Files(product + "/remote.test/digest"), (std::vector<std::string>{"dave.txt"}));
    EXPECT_EQ(Files(product + "/example.test/digest"), (std::vector<std::string>{"alice.txt", "carol.txt"}));
}

TEST_F(FinalActionsTest, DigestOfAMissingDataFileWarns) {
    Start("", "dave@remote.test");
    platform::DeleteFile(tree.work + "/M1.eml");
    // Without the data file there is nothing to enter, so no digest file is created, not even an
    // empty one.
    Msg().worker.finalAction = DIGEST;
    Final();
    EXPECT_TRUE(Has(spamLog, "Could not open datafile for digest.")) << spamLog;
    EXPECT_FALSE(platform::Exists(dir / "install/Mailvet/remote.test/digest/dave.txt"));
}

TEST_F(FinalActionsTest, AlertAndBounceTemplates) {
    struct Case {
        const char* what;
        std::string cfg;
        std::string adminTemplate;  // written as <name> before the run
        const char* adminName;
        // Index of the test that raised the final action. With -1 the first fired test that
        // carries the action names the template.
        int remembered;  // finalActionTest
        const char* templateName;
        const char* subject;
        const char* bodyPart;
        bool deleted;
    };
    // The template is named after the test, as in A1alert.eml or B1bounce.eml. Where the product
    // folder has none, the built-in text is written there first and then sent; a template of the
    // administrator is used and left unchanged. An alert leaves the message in place, a bounce
    // deletes it.
    const Case cases[] = {
        {"built-in alert", "A1 weight x x -100 0\nA1 ALERT\n", "", "", -1, "A1alert.eml", "Deliverable Mail",
         "The mail server for example.test does not want E-mail that fails the A1 spam test.  However, your "
         "message WAS delivered.\r\n\r\nOriginal message follows:\r\n\r\nReceived: from mail.sender.test",
         false},
        {"built-in bounce", "B1 weight x x -100 0\nB1 BOUNCEONLYIFYOUMUST\n", "", "", -1, "B1bounce.eml",
         "Undeliverable Mail", "Delivery Failed: dave@remote.test\r\n\r\nThe mail server for example.test does not "
         "accept E-mail that fails the B1 spam test.",
         true},
        {"the administrator's template", "A1 weight x x -100 0\nA1 ALERT\n",
         "From: abuse@example.test\r\nTo: %MAILFROM%\r\nSubject: Own alert %TESTNAME%\r\n\r\nOwn text.\r\n",
         "A1alert.eml", -1, "A1alert.eml", "Own alert A1", "Own text.", false},
        {"two alert tests: the first", "A1 weight x x -100 0\nA2 weight x x -100 0\nA1 ALERT\nA2 ALERT\n", "", "", -1,
         "A1alert.eml", "Deliverable Mail", "fails the A1 spam test", false},
        {"the test that raised the code", "A1 weight x x -100 0\nA2 weight x x -100 0\nA1 ALERT\nA2 ALERT\n", "", "",
         1, "A2alert.eml", "Deliverable Mail", "fails the A2 spam test", false},
    };
    const std::string product = dir / "install/Mailvet";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A template left by the case before would be taken for the administrator's own, and mail
        // left in the spool would spoil the count below. The patterns rely on test names beginning
        // with A or B.
        for (const char* pattern : {"A*.eml", "B*.eml"})
            for (const std::string& name : platform::ListFiles(product, pattern))
                platform::DeleteFile(product + "/" + name);
        for (const std::string& name : platform::ListFiles(tree.spool, "*.*")) platform::DeleteFile(Spool(name));
        if (!c.adminTemplate.empty()) WriteProduct(c.adminName, c.adminTemplate);
        Start(c.cfg, "dave@remote.test");
        Msg().env.localHost = "example.test";
        RunSpamSection(Msg());
        // This holds with two alert tests as well: the second does not replace the first.
        EXPECT_EQ(Msg().action.finalActionTest, 0) << "the test that raised the final action is remembered";
        // Overrides the remembered index, so that both the fallback and another test can be tried
        // with the same configuration.
        Msg().action.finalActionTest = c.remembered;
        Final();
        EXPECT_EQ(platform::ListFiles(product, "A*.eml").size() + platform::ListFiles(product, "B*.eml").size(), 1u);
        ASSERT_TRUE(platform::Exists(product + "/" + c.templateName));
        if (c.adminTemplate.empty()) {
            const std::string name(c.templateName);
            const std::string test = name.substr(0, 2);
            EXPECT_EQ(platform::ReadFile(product + "/" + name).value_or(""),
                      name.find("bounce") != std::string::npos ? BuiltInBounceTemplate(test)
                                                               : BuiltInAlertTemplate(test));
            EXPECT_TRUE(Has(spamLog, "Creating .eml bounce file")) << spamLog;
        } else {
            EXPECT_EQ(platform::ReadFile(product + "/" + c.adminName).value_or(""), c.adminTemplate);
        }
        const std::vector<std::string> sent = platform::ListFiles(tree.spool, "*.eml");
        ASSERT_EQ(sent.size(), 1u) << spamLog;
        ParsedMail mail = ParseMail(Spool(sent[0]), dir.path());
        ASSERT_EQ(mail.error, "");
        EXPECT_EQ(mail["to"], kSender);
        EXPECT_EQ(mail["subject"], c.subject);
        EXPECT_EQ(mail["defects"], "0");
        EXPECT_NE(mail["body"].find(c.bodyPart), std::string::npos) << mail["body"];
        EXPECT_EQ(Files(tree.work), c.deleted ? kNone : kPair);
        EXPECT_EQ(Msg().worker.keepGoing, c.deleted ? 0 : 1);
    }
}

TEST_F(FinalActionsTest, BounceWithoutATestStillDeletes) {
    Start("", "dave@remote.test");
    // The code is set without the spam section, so no test can name a template. The bounce is
    // given up, but the message is deleted all the same.
    Msg().worker.finalAction = BOUNCEONLYIFYOUMUST;
    Final();
    EXPECT_TRUE(Has(spamLog, "No fired test carries the final action BOUNCEONLYIFYOUMUST; no bounce template sent"))
        << spamLog;
    EXPECT_EQ(Files(tree.work), kNone);
    EXPECT_TRUE(platform::ListFiles(tree.spool, "*.eml").empty());
    EXPECT_EQ(Msg().worker.keepGoing, 0);
}

TEST_F(FinalActionsTest, CopyWithHeaders) {
    struct Case {
        const char* what;
        std::string cfg;
        bool copied;
    };
    // The switch moves the copy from the spam section to the final actions, so that it carries the
    // added header lines. In the second row HOLD is the stronger action and becomes the final
    // code, and no copy is made.
    const Case cases[] = {
        {"copy after the rewrite", "COPYFILEACTIONWITHHEADERS ON\nC weight x x -100 0\nC COPYFILE copies\\\n", true},
        {"a stronger final action makes no copy",
         "COPYFILEACTIONWITHHEADERS ON\nC weight x x -100 0\nH weight x x -100 0\nC COPYFILE copies\\\nH HOLD\n",
         false},
    };
    const std::string copies = dir / "install/copies";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(copies);
        platform::CreateDirs(copies);
        Start(c.cfg, "dave@remote.test");
        const std::string envelopeText = SavedEnvelope();
        RunSpamSection(Msg());
        EXPECT_EQ(Files(copies), kNone);  // DoAction leaves the copy to the final actions
        Final();
        if (!c.copied) {
            EXPECT_EQ(Files(copies), kNone);
            continue;
        }
        EXPECT_EQ(Files(copies), kPair);
        // The RefID line in the copy proves that it was taken after the rewrite.
        EXPECT_EQ(platform::ReadFile(copies + "/M1.eml").value_or(""),
                  WithHeaderLines(MessageText(), "X-Mailvet-RefID: \r\n"));
        EXPECT_EQ(platform::ReadFile(copies + "/M1.hdr").value_or(""), envelopeText);
        EXPECT_TRUE(Has(spamLog, "Copy message with Headers Start")) << spamLog;
        EXPECT_EQ(Files(tree.work), kPair);
    }
}

// The text stops after the header of the message/rfc822 part. DoAttach appends the original
// message and then the closing boundary, so all three %RANDOMSTRING% must give the same value that
// ends the file.
const char* const kAttachTemplate =
    "From: postmaster@example.test\r\nTo: %MAILFROM%\r\nSubject: Spam: %SUBJECT%\r\nMIME-Version: 1.0\r\n"
    "Content-Type: multipart/mixed; boundary=\"%RANDOMSTRING%\"\r\n\r\n"
    "--%RANDOMSTRING%\r\nContent-Type: text/plain\r\n\r\nThe attached message was held as spam.\r\n\r\n"
    "--%RANDOMSTRING%\r\nContent-Type: message/rfc822\r\n\r\n";

TEST_F(FinalActionsTest, AttachWrapsTheMessage) {
    // The old fixed boundary in the body cannot end the new message's parts.
    const std::string body = "--SomeRandomStuffGoesHere--\r\nHello.\r\n";
    WriteProduct("spamattach.eml", kAttachTemplate);
    Start("", "dave@remote.test", MessageText(body));
    DoAttach(Msg());
    const std::string boundary = Msg().templates.randomString;
    EXPECT_NE(boundary, "SomeRandomStuffGoesHere");
    // A boundary that occurred in the message would end the part early, so the chosen one must be
    // absent from it.
    EXPECT_EQ(MessageText(body).find(boundary), std::string::npos);
    std::string head = platform::ToCrLf(kAttachTemplate);
    head = ReplaceText(head, "%MAILFROM%", kSender, false);
    head = ReplaceText(head, "%SUBJECT%", "Test", false);
    head = ReplaceText(head, "%RANDOMSTRING%", boundary, false);
    EXPECT_EQ(Data(), head + MessageText(body) + "--" + boundary + "--\r\n\r\n");
    EXPECT_EQ(Files(tree.work), kPair);

    // A mail parser reads the result as well, which catches structure errors that a text
    // comparison with the same mistake would pass.
    ParsedMail mail = ParseMail(tree.work + "/M1.eml", dir.path());
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["defects"], "0");
    EXPECT_EQ(mail["to"], kSender);
    EXPECT_EQ(mail["subject"], "Spam: Test");
    EXPECT_EQ(mail["type"], "multipart/mixed");
    EXPECT_EQ(mail["parts"], "2");
    EXPECT_EQ(mail["part0.body"], "The attached message was held as spam.\r\n");
    EXPECT_EQ(mail["part1.type"], "message/rfc822");
    EXPECT_EQ(mail["part1.message.subject"], "Test");
    // The line break before a boundary belongs to the boundary.
    EXPECT_EQ(mail["part1.message.body"], "--SomeRandomStuffGoesHere--\r\nHello.");

    // Another message gets another boundary.
    Start("", "dave@remote.test");
    DoAttach(Msg());
    EXPECT_NE(Msg().templates.randomString, boundary);
}

TEST_F(FinalActionsTest, AttachActionThenTheRewrite) {
    WriteProduct("spamattach.eml", kAttachTemplate);
    // Both tests fire and ask for the attachment; attachDone keeps the second from wrapping the
    // wrapped message again.
    Start("AT weight x x -100 0\nAT ATTACH\nAT2 weight x x -100 0\nAT2 ATTACH\n", "dave@remote.test");
    SpamAndFinal();
    EXPECT_EQ(Msg().action.attachDone, 1);
    const std::string boundary = Msg().templates.randomString;
    const std::string data = Data();
    // Wrapped once; the added headers went into the new message's head.
    EXPECT_EQ(data.find("Subject: Spam: Test\r\n"), data.rfind("Subject: Spam: Test\r\n"));
    EXPECT_LT(data.find("X-Mailvet-RefID: \r\n"), data.find("--" + boundary));
    ParsedMail mail = ParseMail(tree.work + "/M1.eml", dir.path());
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["defects"], "0");
    EXPECT_EQ(mail["parts"], "2");
    EXPECT_EQ(mail["part1.message.subject"], "Test");
    EXPECT_EQ(mail["part1.message.body"], "Hello.");
}

TEST_F(FinalActionsTest, AttachFailuresKeepTheMessage) {
    struct Case {
        const char* what;
        std::string attachTemplate;  // empty: none
        bool failRename;
        const char* line;
    };
    const Case cases[] = {
        {"no spamattach.eml", "", false, "Could not open spamattach.eml"},
        {"the new file cannot take the name", kAttachTemplate, true, "Couldn't move/copy ATTACH data file [5]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveProduct("spamattach.eml");
        if (!c.attachTemplate.empty()) WriteProduct("spamattach.eml", c.attachTemplate);
        Start("", "dave@remote.test");
        // DoAttach writes the new message under a name ending in .em$ and moves it over the old
        // one afterwards. Refusing that move must leave the original as it was, with the temporary
        // file removed.
        if (c.failRename)
            platform::SetMoveFailHook([](std::string_view from, std::string_view) { return from.ends_with(".em$"); });
        ClearLogs();
        DoAttach(Msg());
        platform::SetMoveFailHook(nullptr);
        EXPECT_EQ(Data(), MessageText());
        EXPECT_EQ(Files(tree.work), kPair);
        EXPECT_TRUE(Has(SpamLog(), c.line)) << SpamLog();
    }
}

TEST_F(FinalActionsTest, AttachUsesTheFirst8191BytesOfTheTemplate) {
    // The header is longer than the template limit, so the cut falls inside the padding and the
    // message follows directly behind the last byte kept.
    const std::string head = "X-Pad: " + std::string(9000, 'p') + "\r\n\r\n";
    dir.Write("install/Mailvet/spamattach.eml", head);
    Start("", "dave@remote.test");
    DoAttach(Msg());
    const std::string data = Data();
    EXPECT_EQ(data.substr(0, kAttachTemplateMax), head.substr(0, kAttachTemplateMax));
    EXPECT_EQ(data.substr(kAttachTemplateMax, MessageText().size()), MessageText());
}

TEST_F(FinalActionsTest, BlklstLineOfARealMessage) {
    const std::string path = dir / "blklst.txt";
    ASSERT_TRUE(OpenBlklstFile(path));
    // T1 fires and gives the HOLD, T2 is set off by a line in the message and adds 7, and T3 does
    // not fire, so it is missing from the list. The weight column shows 7: the -100 of T1 is
    // listed but not added. The bar in the subject is written as \x7c, because bars separate the
    // fields.
    Start("T1 weight x x -100 0\nT2 dnsbl zone.test x 7 0\nT3 dnsbl zone.test x 3 0\nT1 HOLD\n",
          "dave@remote.test,erin@remote.test", MessageText("rsp set off T2\r\n", "Hi | there"));
    Msg().settings.BLKLST = 1;
    SpamAndFinal();
    CloseBlklstFile();
    EXPECT_EQ(platform::ReadFile(path).value_or(""),
              "03/07/2024|09:05:04.000|M1|192.0.2.10|7|HOLD|dave@remote.test,erin@remote.test,|sender@sender.test|"
              "Hi \\x7c there|T1=-100,T2=7,| \r\n");

    // Without BLKLST in the message's own settings, no line.
    ASSERT_TRUE(OpenBlklstFile(path));
    Start("", "dave@remote.test");
    SpamAndFinal();
    CloseBlklstFile();
    const std::string lines = platform::ReadFile(path).value_or("");
    // Still the one line of the first message: reopening appends, and the second message added
    // nothing.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(FinalActionsTest, CreateHoldFolderMakesTheTargetsFolder) {
    // The argument is the path of the file to be held, not the folder. The missing levels a, b and
    // c are made in one call, and the file name is left off.
    const std::string target = dir / "a/b/c/M1.eml";
    CreateHoldFolder(target);
    EXPECT_TRUE(platform::IsDir(dir / "a/b/c"));
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "CreateHoldFolder parameter [" + target + "]")) << log;
    EXPECT_TRUE(Has(log, "Hold directory is [" + (dir / "a/b/c") + "]")) << log;
}

}  // namespace
