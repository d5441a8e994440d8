// The final actions through the real binary: spam tests fired by the first
// body line of each sample message, their actions from the product's
// default action file, and the results in the spool, hold, copy and digest
// folders and in a notification mail.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/parse_mail.h"

namespace {

// "rsp set off NAME" fires every test whose name starts the rest of the
// line, so "TWFC" fires T, TW, TWF and TWFC.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "XINHEADER X-Checked-For: %MAILFROM%\r\n"
    "XSPOOLNAME ON\r\n"
    "T dnsbl zone.test x 5 0\r\n"
    "TW dnsbl zone.test x 5 0\r\n"
    "TWF dnsbl zone.test x 5 0\r\n"
    "TWFC dnsbl zone.test x 5 0\r\n"
    "HOLDME dnsbl zone.test x 20 0\r\n"
    "DELETEME dnsbl zone.test x 20 0\r\n"
    "DIGESTME dnsbl zone.test x 10 0\r\n"
    "ALERTME dnsbl zone.test x 10 0\r\n";

const char* const kDefaultActions =
    "T SUBJECT\r\n"
    "TW WARN X-Spam-Test: %TESTNAME% fired\r\n"
    "TWF FOOTER This message looked like spam.\r\n"
    "TWFC COPYFILE copies\\\r\n"
    "HOLDME HOLD\r\n"
    "DELETEME DELETE\r\n"
    "DIGESTME DIGEST\r\n"
    "ALERTME ALERT\r\n";

std::string Mail(const std::string& name, const std::string& firstBodyLine) {
    return "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + name +
           "\r\nMessage-ID: <" + name + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
           "Content-Type: text/plain\r\n\r\n" + firstBodyLine + "\r\nHello.\r\n";
}

const char* const kAdded = "X-Mailvet-RefID: \r\nX-Checked-For: sender@sender.test\r\n";

}  // namespace

TEST(FinalActionsE2e, EachActionEndsWhereItShould) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("$default$.spamward", kDefaultActions);
    platform::CreateDirs(install.program + "/copies");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    const std::vector<std::pair<std::string, std::string>> mails = {
        {"tagged", "rsp set off TWFC"}, {"held", "rsp set off HOLDME"},  {"deleted", "rsp set off DELETEME"},
        {"digested", "rsp set off DIGESTME"}, {"alerted", "rsp set off ALERTME"}, {"clean", "Nothing to see."},
    };
    for (const auto& [name, line] : mails) install.DropPair(name, envelope, Mail(name, line));
    install.Start();
    const std::string spool = install.tree.spool;
    // Listings ignore case: the generated alert "X0alerted" is told apart by its capital.
    auto handedBack = [&](const char* pattern) {
        std::vector<std::string> names;
        for (const std::string& n : install.Files(spool, pattern))
            if (n[0] == 'x') names.push_back(n);
        return names;
    };
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && handedBack("x*.hdr").size() == 4 &&
               install.Files(spool, "X0alerted.hdr").size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");

    // Handed back: only the four whose actions let them go on.
    EXPECT_EQ(handedBack("x*.eml"),
              (std::vector<std::string>{"xalerted.eml", "xclean.eml", "xdigested.eml", "xtagged.eml"}));
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());

    // WARN, SUBJECT and FOOTER in the rewritten message; COPYFILE copied the pair as it came in.
    std::string tagged = Mail("tagged", "rsp set off TWFC") + "\r\n\r\n---\r\nThis message looked like spam.\r\n";
    tagged = WithAddedHeaders(tagged, "X-Spam-Test: TW fired\r\nX-Mailvet-Spoolname: tagged.eml\r\n"
                                      "X-Mailvet-RefID: \r\nX-Checked-For: sender@sender.test\r\n");
    tagged.replace(tagged.find("Subject: tagged"), 15, "Subject: SPAM: tagged");
    EXPECT_EQ(TempDir::Slurp(spool + "/xtagged.eml"), tagged);
    EXPECT_EQ(TempDir::Slurp(spool + "/xtagged.hdr"), envelope + "mailvetWt: 20\r\n");
    EXPECT_EQ(TempDir::Slurp(install.program + "/copies/tagged.eml"), Mail("tagged", "rsp set off TWFC"));
    EXPECT_EQ(TempDir::Slurp(install.program + "/copies/tagged.hdr"), envelope);

    const std::string clean = WithAddedHeaders(Mail("clean", "Nothing to see."),
                                               std::string("X-Mailvet-Spoolname: clean.eml\r\n") + kAdded);
    EXPECT_EQ(TempDir::Slurp(spool + "/xclean.eml"), clean);

    // HOLD: the pair, rewritten and with its weight line, in the spool's spam folder.
    EXPECT_EQ(install.Files(spool + "/spam"), (std::vector<std::string>{"held.eml", "held.hdr"}));
    EXPECT_EQ(TempDir::Slurp(spool + "/spam/held.eml"),
              WithAddedHeaders(Mail("held", "rsp set off HOLDME"),
                               std::string("X-Mailvet-Spoolname: held.eml\r\n") + kAdded));
    EXPECT_EQ(TempDir::Slurp(spool + "/spam/held.hdr"), envelope + "mailvetWt: 20\r\n");

    // DELETE: nowhere.
    for (const std::string& folder : {spool, spool + "/spam", install.proc})
        EXPECT_TRUE(install.Files(folder, "*deleted*").empty()) << folder;
    EXPECT_TRUE(install.WorkFiles("*deleted*").empty());

    // DIGEST: the rewritten message appended to the recipient's digest file.
    const std::string digest = TempDir::Slurp(install.product + "/example.test/digest/alice.txt");
    EXPECT_EQ(digest.rfind("--%RANDOMSTRING%\r\nContent-Type: text/plain;\r\n", 0), 0u) << digest;
    EXPECT_NE(digest.find("Subject:      digested\r\nFrom:         sender@sender.test\r\n"), std::string::npos);
    EXPECT_NE(digest.find("filename=\"spam.eml\"\r\n\r\n" + TempDir::Slurp(spool + "/xdigested.eml")),
              std::string::npos)
        << digest;

    // ALERT: the built-in template was written and the alert went to the sender.
    EXPECT_NE(TempDir::Slurp(install.product + "/ALERTMEalert.eml").find("Subject: Deliverable Mail\r\n"),
              std::string::npos);
    ParsedMail alert = ParseMail(spool + "/X0alerted.eml", install.dir.path());
    ASSERT_EQ(alert.error, "");
    EXPECT_EQ(alert["defects"], "0");
    EXPECT_EQ(alert["to"], "sender@sender.test");
    EXPECT_EQ(alert["subject"], "Deliverable Mail");
    EXPECT_NE(alert["body"].find("Delivery Succeeded: alice@example.test\r\n"), std::string::npos) << alert["body"];
    EXPECT_NE(alert["body"].find("fails the ALERTME spam test.  However, your message WAS delivered."),
              std::string::npos)
        << alert["body"];

    for (const char* line : {" tagged Cumulative action(s) on this email = COPYFILE WARN FOOTER SUBJECT  "
                             "[LAST ACTION=SUBJECT]",
                             " held Successfully move [", " alerted Creating .eml bounce file"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
