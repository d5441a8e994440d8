// The final-stage test types through the real binary: content, header,
// envelope and time tests over generated messages, with what fired shown
// by an added header and the envelope's weight line.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

// The time tests use the real clock: ALLWEEK and ALLDAY fire at any time,
// NIGHT (22 to 3) never does.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "XINHEADER X-Tests: %TESTSFAILED%\r\n"
    "ALLWEEK dow 0 6 1 0\r\n"
    "ALLDAY hour 0 23 1 0\r\n"
    "NIGHT hour 22 3 100 0\r\n"
    "BROKEN badheaders x x 10 0\r\n"
    "DIGITS codes x x 50 0\r\n"
    "SPLIT comments 2 x 20 0\r\n"
    "GAP contspaces 4 x 4 0\r\n"
    "LONGSUBJ subjectchars 40 x 3 0\r\n"
    "NOLEGIT nolegitcontent x x 2 -1\r\n"
    "DYNAMIC dynhelo x x 7 0\r\n"
    "MISMATCH fromnomatch x x 5 0\r\n"
    "BLIND bcc 1 x 6 0\r\n"
    "CATCH catchallmails x x 0 0\r\n";

// The HELO name of the connecting host is the one its Received line shows.
std::string Mail(const std::string& id, const std::string& subject, const std::string& extraHeaders,
                 const std::string& body, const std::string& helo = "mail.sender.test") {
    // Each line in extraHeaders must end in CRLF, because the CRLF put in front of the body forms
    // the blank line that ends the headers. With no extra headers it follows the Date line's own
    // CRLF, with the same result.
    return "Received: from " + helo + " [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
           "From: Sender <sender@sender.test>\r\nTo: <alice@example.test>\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + id + "@sender.test>\r\nDate: Wed, 16 Dec 2026 10:00:00 +0000\r\n" +
           extraHeaders + "\r\n" + body;
}

// One message and what must come back for it. The weight is not just the sum of the fired tests:
// NOLEGIT, configured with 2 and -1, adds 2 when it fires and takes 1 off when it does not, so the
// clean message gets 1 + 1 + 0 - 1 = 1.
struct Expected {
    std::string name;
    // Follows the recipient line, and the weight line is expected directly after it, so it must be
    // empty or end in CRLF.
    std::string envelopeExtra;
    std::string data;
    // Matched as the whole header value, so the names must stand in global.CFG order, separated by
    // a comma and a space.
    std::string testsFailed;
    int weight;
};

}  // namespace

TEST(FinalTestsE2e, FiredTestsShowInTheHeaderAndTheWeight) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    std::string digits;
    // Five codes on lines of their own, then five run together on one line: both forms must decode
    // into the single text SPAM!hello in the log (083 is S, 104 is h).
    for (const char* group : {"083", "080", "065", "077", "033"}) digits += std::string(group) + "\r\n";
    digits += "104101108108111\r\n";

    // The split message reaches three limits: three comments inside words against 2, four spaces
    // in a row against 4, and a 52-character subject against 40. Its weight is 1 + 1 + 20 + 4 + 3
    // + 2 + 7 = 38.
    const std::vector<Expected> mails = {
        {"clean", "helo: mail.sender.test\r\n",
         Mail("clean", "Lunch on Friday", "Organization: Sender Ltd\r\n", "See you there.\r\n"),
         "ALLWEEK, ALLDAY, CATCH", 1},
        {"codes", "", Mail("codes", "Your code", "", digits), "ALLWEEK, ALLDAY, DIGITS, NOLEGIT, CATCH", 54},
        {"split", "helo: host-10-1-2-3.dsl.test\r\n",
         Mail("split", "cheap    offer for you and all of your friends today", "",
              "<p>Vi<!-- x -->agra and Ci<!---->alis at lo<!-- y -->w prices</p>\r\n", "host-10-1-2-3.dsl.test"),
         "ALLWEEK, ALLDAY, SPLIT, GAP, LONGSUBJ, NOLEGIT, DYNAMIC, CATCH", 38},
        // Without To and Date: a broken mail client; the recipient is only in the body.
        {"broken", "",
         "Received: from mail.sender.test [192.0.2.10] by mx.example.test with SMTP id abc123;\r\n"
         "From: Other <other@elsewhere.test>\r\nSubject: hi\r\nReferences: <a@b>\r\n\r\n"
         "Dear alice@example.test\r\n",
         "ALLWEEK, ALLDAY, BROKEN, MISMATCH, BLIND, CATCH", 22},
    };
    for (const Expected& m : mails)
        install.DropPair(m.name, Envelope("sender@sender.test", "alice@example.test", m.envelopeExtra), m.data);
    install.Start();
    const std::string spool = install.tree.spool;
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.hdr").size() == mails.size(); }))
        << install.Output();
    // Stopping first means the process has exited before its log and the handed-back files are
    // read.
    EXPECT_EQ(install.Stop(), 0);
    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");

    for (const Expected& m : mails) {
        EXPECT_EQ(TempDir::Slurp(spool + "/x" + m.name + ".hdr"),
                  Envelope("sender@sender.test", "alice@example.test", m.envelopeExtra) +
                      "mailvetWt: " + std::to_string(m.weight) + "\r\n")
            << m.name << "\n" << log;
        const std::string data = TempDir::Slurp(spool + "/x" + m.name + ".eml");
        // The line breaks on both sides make one extra or missing test name fail the match.
        EXPECT_NE(data.find("\r\nX-Tests: " + m.testsFailed + "\r\n"), std::string::npos) << data;
    }
    // Test numbers count from 0, so NIGHT, the third test, is #2. This line proves it ran, while
    // its absence from the header proves it did not fire.
    for (const char* line : {"Finished Final Test #2: NIGHT [hour]", "CODE:SPAM!hello",
                             "Anti-Filtering Comment found: i<!-- x --", "Dynamic HELO found.",
                             "Subject with at least 4 continuous spaces found.",
                             "Env sender (sender@sender.test) From: (other@elsewhere.test) mismatch.",
                             "1 Bcc: detected."})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
