/*
 * Sends notification templates for one prepared message and checks what reaches the spool, the
 * work folder and the logs. The tests adjust the fixture's context, write a template, send it, and
 * compare file names, envelope lines and the parsed mail. Head lines of a template supply
 * addresses, subject and send conditions; what follows the head is body. A refused mail shows as
 * an empty spool plus a log line giving the reason. Spool numbering depends on the files already
 * there, so the sending helper empties the folder first.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/parse_mail.h"
#include "templates_fixture.h"

namespace {

// A generated mail as the system python's email package reads it.
struct Mail : ParsedMail {
    std::string body;
};

class TemplateMailTest : public TemplatesFixture {
protected:
    // The cast assigns only the ParsedMail part, then the body is copied out of its entry. Callers
    // look at mail.error first, since the other entries mean nothing after a failed parse.
    Mail Parse(const std::string& message) {
        Mail mail;
        static_cast<ParsedMail&>(mail) = ParseMail(message, dir.path());
        mail.body = mail["body"];
        return mail;
    }

    // Sends the template and says which spool files came of it.
    std::vector<std::string> Send(const std::string& name, const std::string& text,
                                  LogKind kind = kLogVirus | kSortLine) {
        // Without this, files of an earlier send would be listed too, and the new pair would be
        // numbered X1 instead of X0.
        ClearSpool();
        // The result is dropped on purpose: callers judge by the files. Tests that care about the
        // return value call SendTemplateMail themselves.
        SendTemplateMail(Msg(), WriteTemplate(name, text), 0, kind);
        return SpoolFiles();
    }

    const std::vector<std::string> kSent{"X0MSG42.eml", "X0MSG42.hdr"};
    const std::vector<std::string> kNothing{};
    // The message's own pair. A temporary file left in the work folder would make the list longer
    // and fail the comparison.
    const std::vector<std::string> kMessageOnly{"MSG42.eml", "MSG42.hdr"};
};

TEST_F(TemplateMailTest, ANotificationIsBuiltFromTheTemplate) {
    // The head mixes a condition that holds (two recipients are local), three usable headers and
    // one line that is neither. The second "Subject:" comes after the blank line and must not
    // replace the first.
    const std::string text =
        "ONLYSENDIFLOCALRECIPIENT\r\n"
        "From: postmaster@%LOCALHOST%\r\n"
        "To: %MAILFROM%\r\n"
        "X-Ignored: this head line is not a header\r\n"
        "Subject: Virus %VIRUSNAME% in your E-mail to %ALLRECIPS%\r\n"
        "\r\n"
        "Your E-mail of %DATE% carried %VIRUSFILE% (100% sure).\r\n"
        "Subject: this is body text\r\n"
        "\r\n"
        "Mailvet %VERSION%\r\n";
    EXPECT_TRUE(SendTemplateMail(Msg(), WriteTemplate("recipient.eml", text), 0, kLogVirus | kSortLine));
    ASSERT_EQ(SpoolFiles(), kSent);
    EXPECT_EQ(WorkFiles(), kMessageOnly);  // no temporary file stays behind
    EXPECT_EQ(platform::ReadFile(tree.spool + "/X0MSG42.hdr").value_or(""),
              "Written\r\npostmaster@example.test\r\nbob@sender.test\r\n");
    Mail mail = Parse(tree.spool + "/X0MSG42.eml");
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["from"], "postmaster@example.test");
    EXPECT_EQ(mail["to"], "bob@sender.test");
    EXPECT_EQ(mail["subject"],
              "Virus Eicar-Test-Signature in your E-mail to alice@example.test, carol@alias.test, dave@remote.test");
    // Message-Id and Date are added by the sending code, as the template has neither; X-Ignored is
    // missing because unknown head lines are dropped.
    EXPECT_EQ(mail["headers"], "Message-Id,Date,From,To,Subject");
    EXPECT_EQ(mail["defects"], "0");
    // A lone percent sign disappears in the expansion, so "(100% sure)" arrives as "(100 sure)".
    EXPECT_EQ(mail.body,
              "Your E-mail of 07 Mar 2024 carried eicar.com (100 sure).\r\n"
              "Subject: this is body text\r\n"
              "\r\n"
              "Mailvet 4.10.72\r\n");
    const std::string log = VirusLog();
    EXPECT_NE(log.find("Starting E-mail file " + TemplatePath("recipient.eml")), std::string::npos) << log;
}

TEST_F(TemplateMailTest, ARecipientListBecomesOneAddressPerRecipient) {
    ASSERT_EQ(
        Send("list.eml", "From: postmaster@example.test\r\nTo: %LOCALRECIPS%,  admin@example.test \r\n\r\nHi\r\n"),
        kSent);
    EXPECT_EQ(platform::ReadFile(tree.spool + "/X0MSG42.hdr").value_or(""),
              "Written\r\npostmaster@example.test\r\nalice@example.test,carol@alias.test,admin@example.test\r\n");
    Mail mail = Parse(tree.spool + "/X0MSG42.eml");
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["to"], "alice@example.test,carol@alias.test,admin@example.test");
    // A template without a Subject line still sends; the subject simply reads as empty.
    EXPECT_EQ(mail["subject"], "");
    EXPECT_EQ(mail.body, "Hi\r\n");
}

// Values from a message may hold line breaks. In the head these are removed before the line is
// used, so a value cannot start a header of its own; in the body they stay.
TEST_F(TemplateMailTest, ValuesCannotAddHeadersOrRecipients) {
    auto& c = Msg();
    c.env.subject = "Hello\r\nBcc: evil@x.test";
    c.virus.scan.virusName = "W32/Worm\r\nX-Evil: 1";
    ASSERT_EQ(Send("inject.eml",
                   "From: postmaster@example.test\r\nTo: alice@example.test\r\n"
                   "Subject: [%VIRUSNAME%] %SUBJECT%\r\n\r\nName: %VIRUSNAME%\r\n"),
              kSent);
    Mail mail = Parse(tree.spool + "/X0MSG42.eml");
    ASSERT_EQ(mail.error, "");
    // Neither Bcc nor X-Evil became a header; their text ended up inside the subject.
    EXPECT_EQ(mail["headers"], "Message-Id,Date,From,To,Subject");
    EXPECT_EQ(mail["to"], "alice@example.test");
    // Removing CR and LF joins the pieces without a blank: "W32/Worm", CR LF, "X-Evil: 1" becomes
    // "W32/WormX-Evil: 1".
    EXPECT_EQ(mail["subject"], "[W32/WormX-Evil: 1] HelloBcc: evil@x.test");
    EXPECT_EQ(mail.body, "Name: W32/Worm\r\nX-Evil: 1\r\n");  // the body keeps the value as it is

    // An address whose line breaks are gone is no address: nothing goes out.
    c.env.mailFrom = "bob@sender.test\r\nevil@x.test";
    EXPECT_EQ(Send("inject2.eml", "From: postmaster@example.test\r\nTo: %MAILFROM%\r\n\r\nHi\r\n"), kNothing);
    EXPECT_EQ(WorkFiles(), kMessageOnly);
    EXPECT_NE(VirusLog().find("bad address in From [postmaster@example.test] or To [bob@sender.testevil@x.test]"),
              std::string::npos);
}

TEST_F(TemplateMailTest, ConditionLinesDecideWhetherTheMailGoesOut) {
    struct Case {
        const char* line;
        // A plain function pointer, so the lambdas in the table must not capture; they reach the
        // message only through the argument.
        void (*setup)(MessageContext&);
        bool sent;
        // The text is the one the code logs, which can differ from the template line:
        // ONLYSENDIFLOCALRECIPIENT is logged as ONLYSENDIFLOCALRECIP, and a missing argument
        // leaves a blank before the quote.
        const char* logLine;  // written when the mail is not sent
    } cases[] = {
        {"ONLYSENDIFSENDER SENDER.test", nullptr, true, ""},
        {"ONLYSENDIFSENDER other.test", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFSENDER other.test'."},
        {"ONLYSENDIFSENDER", nullptr, true, ""},  // an empty argument is found in any text
        {"onlysendifip 192.0.2.", nullptr, true, ""},
        {"ONLYSENDIFIP 198.51.100.", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFIP 198.51.100.'."},
        {"ONLYSENDIFLOCALSENDER", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFLOCALSENDER'."},
        {"ONLYSENDIFLOCALSENDER", [](MessageContext& m) { m.env.flags |= kEnvLocalSender; }, true, ""},
        {"ONLYSENDIFREMOTESENDER", [](MessageContext& m) { m.env.flags |= kEnvLocalSender; }, false,
         "Not sending .eml file due to 'ONLYSENDIFREMOTESENDER'."},
        {"ONLYSENDIFREMOTESENDER", nullptr, true, ""},
        {"ONLYSENDIFLOCALRECIPIENT", [](MessageContext& m) { m.env.flags = 0; }, false,
         "Not sending .eml file due to 'ONLYSENDIFLOCALRECIP'."},
        {"ONLYSENDIFREMOTERECIPIENT", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFREMOTERECIP'."},
        {"ONLYSENDIFREMOTERECIPIENT", [](MessageContext& m) { m.env.flags = 0; }, true, ""},
        {"ONLYSENDIFRECIP carol@example", nullptr, true, ""},  // the local-delivery address counts too
        {"ONLYSENDIFRECIP zed@", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFRECIP zed@'."},
        {"ONLYSENDIFRECIP", [](MessageContext& m) { m.env.recipCount = 0; }, false,
         "Not sending .eml file due to 'ONLYSENDIFRECIP '."},
        {"SKIPIFVIRUSNAMEHAS eicar", nullptr, false, "Not sending .eml file due to 'SKIPIFVIRUSNAMEHAS eicar'."},
        {"SKIPIFVIRUSNAMEHAS Worm", nullptr, true, ""},
        {"ONLYSENDIFVIRUSNAMEHAS Worm", nullptr, false, "Not sending .eml file due to 'ONLYSENDIFVIRUSNAMEHAS Worm'."},
        {"ONLYSENDIFVIRUSNAMEHAS test-sig", nullptr, true, ""},
        {"SKIPIFFORGING", nullptr, true, ""},
        {"SKIPIFFORGING", [](MessageContext& m) { m.virus.SenderPresumedForged = -1; }, false,
         "Not sending .eml file since AUTOFORGING detected a forging virus."},
        {"SKIPIFVIRUSNAMEDOESNOTHAVE Worm", nullptr, false,
         "Not sending .eml file due to 'SKIPIFVIRUSNAMEDOESNOTHAVE Worm'."},
        {"SKIPIFVIRUSNAMEDOESNOTHAVE Eicar", nullptr, true, ""},
        {"SKIPIFSENDER bob@", nullptr, false, "Not sending .eml file due to 'SKIPIFSENDER bob@'."},
        {"SKIPIFSENDER mallory", nullptr, true, ""},
        {"SKIPIFRECIP DAVE", nullptr, false, "Not sending .eml file due to 'SKIPIFRECIP DAVE'."},
        {"SKIPIFRECIP zed", nullptr, true, ""},
        {"SKIPIFEXT exe", nullptr, true, ""},  // nothing was banned
        {"SKIPIFEXT", nullptr, false, "Not sending .eml file due to 'SKIPIFEXT '."},
        {"ONLYSENDIFSENDER %MAILFROM%", nullptr, true, ""},  // expanded before it is looked at
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Earlier rows clear flags or set the forging mark, so each row starts from a new context.
        // That context has no paths yet, which is why they are set and shared again before the
        // values are filled in.
        FreshMessage();
        ASSERT_EQ(SetMessagePaths(Msg().paths, tree.work + "/MSG42.eml"), 1);
        ShareWithThreadCore(Msg());
        FillMessage();
        // Has to follow FillMessage, which would overwrite the row's changes.
        if (c.setup) c.setup(Msg());
        ClearLogs();
        // The condition stands between From and To, so a mail that goes out also proves that
        // reading the head went on after a condition that held.
        const std::string text =
            "From: postmaster@example.test\r\n" + std::string(c.line) + "\r\nTo: alice@example.test\r\n\r\nbody\r\n";
        EXPECT_EQ(Send("notify.eml", text), c.sent ? kSent : kNothing);
        EXPECT_EQ(WorkFiles(), kMessageOnly);
        const std::string log = VirusLog();
        if (!c.sent) {
            // The blank in front makes the reason match only where it starts as a separate word
            // after what the log writes before it.
            EXPECT_NE(log.find(std::string(" ") + c.logLine), std::string::npos) << log;
        }
        // Checks both directions: a sent mail must not log a refusal, and a refused one must.
        EXPECT_EQ(log.find("Not sending") == std::string::npos, c.sent) << log;
    }
}

TEST_F(TemplateMailTest, ConditionsAfterTheHeadAreBodyText) {
    ASSERT_EQ(Send("body.eml", "From: postmaster@example.test\r\nTo: alice@example.test\r\n\r\nSKIPIFSENDER bob\r\n"),
              kSent);
    EXPECT_EQ(Parse(tree.spool + "/X0MSG42.eml").body, "SKIPIFSENDER bob\r\n");
}

// The templates hold no SKIPIFFORGING line, so the file name alone brings in the check. The three
// names show that a name ending in "postmaster.eml", another letter case and a subfolder all
// count.
TEST_F(TemplateMailTest, SenderTemplatesWaitForTheForgingCheck) {
    for (const char* name : {"sender.eml", "OtherPostmaster.eml", "x/Sender.EML"}) {
        SCOPED_TRACE(name);
        platform::CreateDirs(dir / "install/Mailvet/x");
        // Set again in each round, because the round before ended with 0.
        Msg().virus.SenderPresumedForged = -1;
        ClearLogs();
        EXPECT_EQ(Send(name, "From: postmaster@example.test\r\nTo: %MAILFROM%\r\n\r\nYou sent a virus.\r\n"), kNothing);
        EXPECT_NE(VirusLog().find("Not sending .eml file since AUTOFORGING detected a forging virus."),
                  std::string::npos);
        // The same template now goes out, so the refusal above came from the forging mark and not
        // from the text or the addresses.
        Msg().virus.SenderPresumedForged = 0;
        EXPECT_EQ(Send(name, "From: postmaster@example.test\r\nTo: %MAILFROM%\r\n\r\nYou sent a virus.\r\n"), kSent);
    }
}

// The reserved name is refused alone and as a domain, but as the user part of an ordinary domain
// it is a normal address.
TEST_F(TemplateMailTest, CopyAllAccountIsNeverMailed) {
    struct Case {
        const char* to;
        bool sent;
    } cases[] = {
        {"copyall_account", false},
        {"archive@copyall_account", false},
        {"COPYALL_ACCOUNT", false},  // not an address, so the address check refuses it
        {"copyall_account@example.test", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        ClearLogs();
        EXPECT_EQ(Send("copy.eml", "From: postmaster@example.test\r\nTo: " + std::string(c.to) + "\r\n\r\nx\r\n"),
                  c.sent ? kSent : kNothing);
    }
    // Clears the loop's entries, so the line looked for below can only come from this last send.
    ClearLogs();
    Send("copy.eml", "From: postmaster@example.test\r\nTo: copyall_account\r\n\r\nx\r\n");
    EXPECT_NE(VirusLog().find("Not sending .eml file to copyall_account."), std::string::npos);
}

// Each head lacks a usable sender or recipient, and each row expects a specific error. The row
// with "to:" in small letters shows that header names are matched by case, and the last row that
// From takes a bare address without a display name.
TEST_F(TemplateMailTest, MissingOrUnusableAddresses) {
    struct Case {
        const char* head;
        void (*setup)(MessageContext&);
        const char* logLine;
    } cases[] = {
        {"From: postmaster@example.test\r\n", nullptr,
         "ERROR: No recipients in @PATH@ (is there a To: line before the first blank line?)"},
        {"From: postmaster@example.test\r\nto: alice@example.test\r\n", nullptr, "ERROR: No recipients in @PATH@"},
        {"From: postmaster@example.test\r\nTo: %MAILFROM%\r\n", [](MessageContext& m) { m.env.mailFrom = "<>"; },
         "Skipping E-mail to an unknown (<>) domain"},
        {"From: postmaster@example.test\r\nTo: %USER%@%SENDERHOST%\r\n", [](MessageContext& m) { m.env.senderHost = "Unknown"; },
         "Skipping E-mail to an unknown (<>) domain"},
        {"From: postmaster@example.test\r\nTo: [forged] bob@sender.test\r\n", nullptr,
         "Skipping E-mail to an unknown (<>) domain"},
        {"From: postmaster@Unknown\r\nTo: alice@example.test\r\n", nullptr,
         "Skipping E-mail from an unknown (<>) domain"},
        {"To: alice@example.test\r\n", nullptr, "ERROR: No from address"},
        {"From: Postmaster <postmaster@example.test>\r\nTo: alice@example.test\r\n", nullptr,
         "ERROR: Not sending generated E-mail X0MSG42.eml: bad address"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        // Puts back mailFrom and senderHost, which earlier rows change. The context itself can
        // stay, as no row touches its paths.
        FillMessage();
        if (c.setup) c.setup(Msg());
        ClearLogs();
        // The added CR LF ends the head, so rows hold head lines only. kLogSpam sends the errors
        // to the spam log, which is the one read below.
        EXPECT_EQ(Send("bad.eml", std::string(c.head) + "\r\nbody\r\n", kLogSpam | kSortLine), kNothing);
        EXPECT_EQ(WorkFiles(), kMessageOnly);
        std::string expected = c.logLine;
        // The template's full path depends on the test folder, so the table holds a marker of six
        // characters that is replaced here. Rows without it are left alone.
        if (std::size_t at = expected.find("@PATH@"); at != std::string::npos)
            expected.replace(at, 6, TemplatePath("bad.eml"));
        EXPECT_NE(SpamLog().find(expected), std::string::npos) << SpamLog();
    }
}

TEST_F(TemplateMailTest, TheHeadEndsAtTheFirstShortLine) {
    // A template without a short line is all head: the mail has an empty body.
    ASSERT_EQ(Send("nobody.eml", "From: postmaster@example.test\r\nTo: alice@example.test\r\nSubject: Hi"), kSent);
    Mail mail = Parse(tree.spool + "/X0MSG42.eml");
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["subject"], "Hi");
    EXPECT_EQ(mail.body, "");

    // Line ends of CR, LF or both; a head line that expands to fewer than three characters ends the head;
    // a later To line replaces an earlier one.
    Msg().env.auth.clear();
    ASSERT_EQ(Send("short.eml",
                   "From: postmaster@example.test\rTo: bob@sender.test\nTo: alice@example.test\r\n%AUTH%\r\n"
                   "To: carol@example.test\r\nsecond\r\n"),
              kSent);
    mail = Parse(tree.spool + "/X0MSG42.eml");
    // Both To lines of the head were read and the second won; carol's comes after the short line
    // and is body.
    EXPECT_EQ(mail["to"], "alice@example.test");
    EXPECT_EQ(mail.body, "To: carol@example.test\r\nsecond\r\n");
}

// Three limits in one mail: the length of a subject after expansion, the length of a template
// line, and the size of the body.
TEST_F(TemplateMailTest, LongLinesAndBodiesAreCut) {
    Msg().testRun.messageText = std::string(2000, 'm');
    const std::string head = "From: postmaster@example.test\r\nTo: alice@example.test\r\nSubject: %FULLMSG%\r\n\r\n";
    // A template line holds at most 1023 characters; the rest is read as the next line.
    std::string body = std::string(1100, 'L') + "\r\n";
    // 700 lines of 100 bytes make 70,000 bytes. They must exceed kTemplateBodyLimit, or nothing is
    // cut and the size checks below lose their point; a higher limit needs more lines.
    for (int i = 0; i < 700; ++i) body += std::string(98, 'b') + "\r\n";
    ASSERT_EQ(Send("long.eml", head + body), kSent);
    Mail mail = Parse(tree.spool + "/X0MSG42.eml");
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["subject"], std::string(kTemplateSubjectMax, 'm'));
    // 1100 characters are split into 1023 and 77. Each part gets its own line end, so the body
    // gains a break the template did not have.
    const std::string start = std::string(1023, 'L') + "\r\n" + std::string(77, 'L') + "\r\nb";
    EXPECT_EQ(mail.body.substr(0, start.size()), start);
    // Whole lines only, and the body stays below its limit.
    EXPECT_LT(mail.body.size(), kTemplateBodyLimit);
    // One more line of 100 bytes would have reached the limit, so the cut came no earlier than
    // needed.
    EXPECT_GE(mail.body.size() + 100, kTemplateBodyLimit);
    EXPECT_EQ(mail.body.substr(mail.body.size() - 100), std::string(98, 'b') + "\r\n");
}

// The path is built but no file is written. The error goes to the spam log because the kind says
// so, although the other log is open as well.
TEST_F(TemplateMailTest, AMissingTemplateIsReportedToTheChosenLog) {
    EXPECT_FALSE(SendTemplateMail(Msg(), TemplatePath("missing.eml"), 0, kLogSpam | kSortLine));
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_NE(SpamLog().find("Couldn't open E-mail file [" + TemplatePath("missing.eml") + "]."), std::string::npos);
}

TEST_F(TemplateMailTest, NotificationsOfOneMessageDoNotReplaceEachOther) {
    const std::string text =
        "From: postmaster@example.test\r\nTo: alice@example.test\r\nSubject: %TESTNAME%\r\n\r\nx\r\n";
    // SendTemplateMail is called directly here, since the Send helper would empty the spool
    // between the two mails and hide the numbering.
    const std::string path = WriteTemplate("dnsbl1alert.eml", text);
    EXPECT_TRUE(SendTemplateMail(Msg(), path, 0, kLogSpam | kSortLine));
    // An index into the test table, where 0 is dnsbl1 and 3 is filter2. The differing subjects
    // show which mail is in which file.
    Msg().worker.currentTest = 3;
    EXPECT_TRUE(SendTemplateMail(Msg(), path, 0, kLogSpam | kSortLine));
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"X0MSG42.eml", "X0MSG42.hdr", "X1MSG42.eml", "X1MSG42.hdr"}));
    EXPECT_EQ(Parse(tree.spool + "/X0MSG42.eml")["subject"], "dnsbl1");
    EXPECT_EQ(Parse(tree.spool + "/X1MSG42.eml")["subject"], "filter2");
}

TEST_F(TemplateMailTest, VirusNotificationsSendEveryAvTemplate) {
    const std::string text =
        "From: postmaster@example.test\r\nTo: alice@example.test\r\nSubject: %VIRUSNAME%\r\n\r\nx\r\n";
    // Six templates that belong to other features, three for virus mails in mixed letter case, and
    // one file that is no .eml. All have the same text, so only the name decides.
    for (const char* name : {"alert.eml", "dnsbl1bounce.eml", "HijackNotify.eml", "Confirm.eml", "BANnotify.eml",
                             "spamattach.eml", "Recipient.eml", "postmaster.eml", "sender.eml", "notes.txt"})
        WriteTemplate(name, text);
    Msg().virus.SenderPresumedForged = -1;
    SendVirusNotifications(Msg());
    // postmaster.eml and Recipient.eml went out; sender.eml (the third handed over) waits for the forging check.
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"X0MSG42.eml", "X0MSG42.hdr", "X1MSG42.eml", "X1MSG42.hdr"}));
    const std::string log = VirusLog();
    for (const char* skipped :
         {"alert.eml", "dnsbl1bounce.eml", "HijackNotify.eml", "Confirm.eml", "BANnotify.eml", "spamattach.eml"})
        EXPECT_NE(log.find(std::string("Skipping non-AV E-mail ") + skipped), std::string::npos) << skipped;
    // Shows that sender.eml was picked up and handed over before it was refused, rather than
    // skipped like the six above.
    EXPECT_NE(log.find("TempName = " + TemplatePath("sender.eml")), std::string::npos);
    EXPECT_NE(log.find("Not sending .eml file since AUTOFORGING detected a forging virus."), std::string::npos);
    EXPECT_EQ(log.find("notes.txt"), std::string::npos);
    EXPECT_EQ(WorkFiles(), kMessageOnly);

    ClearSpool();
    Msg().virus.SenderPresumedForged = 0;
    SendVirusNotifications(Msg());
    // Three templates now go out, with an .eml and an .hdr file each.
    EXPECT_EQ(SpoolFiles().size(), 6u);
    EXPECT_EQ(Parse(tree.spool + "/X2MSG42.eml")["subject"], "Eicar-Test-Signature");
}

TEST_F(TemplateMailTest, NoVirusTemplatesIsLogged) {
    SendVirusNotifications(Msg());
    EXPECT_TRUE(SpoolFiles().empty());
    // The slash binds tighter than the plus signs, so the path is joined first and then placed in
    // the message.
    EXPECT_NE(VirusLog().find("No E-mails to send out from " + dir / "install/Mailvet/*.eml" + "."), std::string::npos);
}

}  // namespace
