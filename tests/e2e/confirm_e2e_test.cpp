// The confirmation feature through the real binary: a subscribe request to
// the list server is held and answered with a confirmation request; the
// reply carrying its code brings the held request back into the spool.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/parse_mail.h"

// One request passes through three places: it is dropped as sub1, kept in the confirm directory
// while a confirmation request goes out under the name xsub1, and comes back as xreply1 once the
// reply has been read.
TEST(ConfirmE2e, SubscribeIsHeldUntilTheReplyReleasesIt) {
    E2eInstall install;
    install.WriteProductFile("Confirm.CFG",
                             "CONFIRM ON\r\nLOGFILE Mailvet\\logs\\confirm.log\r\nLOGLEVEL DEBUG\r\n");
    const std::string spool = install.tree.spool;
    const std::string confirm = spool + "/confirm";
    install.DropPair("sub1", Envelope("carol@sender.test", "imailsrv@example.test"),
                     Message("subscribe", "192.0.2.10", "subscribe news\r\n"));
    install.Start();

    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(spool, "xsub1.*").size() == 2;
    })) << install.Output();
    // The order of the list matters: the first name is read as the data file and the second as the
    // envelope. The size check guards both indexes.
    const std::vector<std::string> held = install.Files(confirm);
    ASSERT_EQ(held.size(), 2u);
    const std::string heldData = TempDir::Slurp(confirm + "/" + held[0]);
    const std::string heldEnvelope = TempDir::Slurp(confirm + "/" + held[1]);
    EXPECT_NE(heldData.find("subscribe news\r\n"), std::string::npos);

    const ParsedMail request = ParseMail(spool + "/xsub1.eml", install.dir.path());
    ASSERT_TRUE(request.error.empty()) << request.error;
    EXPECT_EQ(request["from"], "imailsrv@example.test");
    EXPECT_EQ(request["to"], "carol@sender.test");
    // The code is derived from the held file's name: the 16 characters after its first one, then a
    // fixed tail. The subject puts a 0 in front of it.
    const std::string code = held[0].substr(1, 16) + "656d6c";
    EXPECT_EQ(request["subject"], "Confirmation Required (confirmation #0" + code + ")");
    EXPECT_EQ(request["defects"], "0");
    // The weight line is cut off before comparing. Sender and recipient have changed places, since
    // the list server now writes to the subscriber.
    const std::string requestEnvelope = TempDir::Slurp(spool + "/xsub1.hdr");
    EXPECT_EQ(requestEnvelope.substr(0, requestEnvelope.find("mailvetWt")),
              "Written\r\nimailsrv@example.test\r\ncarol@sender.test\r\n");

    // Only the subject carries the code back, behind the usual "Re: "; the body is a plain "yes".
    install.DropPair("reply1", Envelope("carol@sender.test", "imailsrv@example.test"),
                     Message("Re: " + request["subject"], "192.0.2.10", "yes\r\n"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(spool, "xreply1.*").size() == 2;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    // The released request takes over the reply's file names but must match the held data and
    // envelope byte for byte. The reply's own text does not reach the list server.
    EXPECT_EQ(TempDir::Slurp(spool + "/xreply1.eml"), heldData);
    EXPECT_EQ(TempDir::Slurp(spool + "/xreply1.hdr"), heldEnvelope);
    EXPECT_TRUE(install.Files(confirm).empty());
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
    const std::string log = TempDir::Slurp(install.product + "/logs/confirm.log");
    EXPECT_NE(log.find("Confirmation " + code + ") OK; passing on subscription to IMailSRV."), std::string::npos)
        << log;
}
