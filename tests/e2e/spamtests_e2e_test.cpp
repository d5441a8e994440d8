// The spam tests through the real binary: global.CFG is read for every
// message, the tests run over the data file, and the handed-back envelope
// carries the message's total weight.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/nsd_server.h"

namespace {

// The last two numbers of a test line are the weight when it fires and the weight when it does
// not: BROKEN adds 10 or -1, ASKED adds 7 or 0. The expected totals below follow from these, so
// changing a weight here changes them too.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "BROKEN badheaders x x 10 -1\r\n"
    "ASKED dnsbl zone.test 127.0.0.2 7 0\r\n"
    "LIMIT weight 0 0 5 0\r\n"
    "WHITELIST subject newsletter-from-friend\r\n";

}  // namespace

TEST(SpamTestsE2e, EnvelopeCarriesTheTotalWeight) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    // The first body line asks for the test ASKED: 7 and the -1 of BROKEN, not fired.
    install.DropPair("asked", envelope, Message("asked", "192.0.2.10", "rsp set off ASKED\r\nHello.\r\n"));
    // No test is asked for, so the -1 of the unfired BROKEN is the whole total.
    install.DropPair("plain", envelope, Message("plain"));
    // The body asks for ASKED just like the first message, but the subject is on the whitelist.
    // The total is 0 and not 6 or -1, which shows that the tests are passed over as a whole.
    install.DropPair("friend", envelope,
                     Message("newsletter-from-friend", "192.0.2.10", "rsp set off ASKED\r\nHello.\r\n"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.hdr").size() == 3; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    const std::string spool = install.tree.spool;
    // The whole file is compared, so the filter may add its weight line but must leave the
    // envelope lines before it as they were. Here 7 - 1 = 6.
    EXPECT_EQ(TempDir::Slurp(spool + "/xasked.hdr"), envelope + "mailvetWt: 6\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xplain.hdr"), envelope + "mailvetWt: -1\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xfriend.hdr"), envelope + "mailvetWt: 0\r\n");

    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    // A small n before a name marks a test that did not fire but still has a weight. ASKED is
    // absent from the line of "plain" because its weight there is 0.
    for (const char* line : {" asked nBROKEN:-1 ASKED:7 .  Total weight = 6.",
                             " plain nBROKEN:-1 .  Total weight = -1.",
                             " friend E-mail whitelisted - automatically passing all spam tests "
                             "[[subject; newsletter-from-friend]]"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // The diagnostics report lists the tests with their type words in upper case.
    const std::string diags = TempDir::Slurp(install.product + "/diags.txt");
    // BROKEN, ASKED and LIMIT make three. The WHITELIST line does not count as a test.
    EXPECT_NE(diags.find("Tests Defined                           3\r\n"), std::string::npos) << diags;
    EXPECT_NE(diags.find("     BROKEN                             BADHEADERS\r\n"), std::string::npos) << diags;
    EXPECT_NE(diags.find("     LIMIT                              WEIGHT\r\n"), std::string::npos) << diags;
}

TEST(SpamTestsE2e, WithoutGlobalCfgTheSpamTestsAreOff) {
    E2eInstall install;
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    // The same request as in the test above, but with no global.CFG there is no test called ASKED
    // to set off. The weight line is still written, with 0.
    install.DropPair("untested", envelope, Message("untested", "192.0.2.10", "rsp set off ASKED\r\n"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.hdr").size() == 1; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_EQ(TempDir::Slurp(install.tree.spool + "/xuntested.hdr"), envelope + "mailvetWt: 0\r\n");
}

// The connecting host sits behind the server's own relay: HOP 1 takes the
// second Received line, whose address a blocklist lists and whose name the
// reverse zone gives.
TEST(SpamTestsE2e, ListedHopAndItsReverseName) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"2.0.192.in-addr.arpa", "10 PTR mx.sender.test.\n11 PTR clean.sender.test.\n"},
                           {"bl.example.test", "10.2.0.192 A 127.0.0.2\n"}}));
    E2eInstall install;
    // The name server has to be running before this file is written, because its address goes into
    // the DNS line.
    install.WriteProductFile("global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVEL DEBUG\r\nDNS " + nsd.address() +
                                               "\r\nHOP 1\r\nXINHEADER X-Sender-Host: %REVDNS% [%REMOTEIP%]\r\n"
                                               "LISTED ip4r bl.example.test 127.0.0.2 9 0\r\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    const std::string relay = "Received: from relay.example.test [10.0.0.5] by mx.example.test;\r\n";
    install.DropPair("listed", envelope, relay + Message("listed", "192.0.2.10"));
    install.DropPair("clean", envelope, relay + Message("clean", "192.0.2.11"));
    install.Start();
    const std::string spool = install.tree.spool;
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.hdr").size() == 2; })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    EXPECT_EQ(TempDir::Slurp(spool + "/xlisted.hdr"), envelope + "mailvetWt: 9\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xclean.hdr"), envelope + "mailvetWt: 0\r\n");
    // The relay line is part of the expected text too: the data file must come back unchanged
    // apart from the added headers. The address in X-Sender-Host shows which Received line was
    // used.
    EXPECT_EQ(TempDir::Slurp(spool + "/xlisted.eml"),
              WithAddedHeaders(relay + Message("listed", "192.0.2.10"),
                               "X-Mailvet-RefID: \r\nX-Sender-Host: mx.sender.test [192.0.2.10]\r\n"));
    // The name is filled in although no test fired, so the header does not depend on a listing.
    EXPECT_EQ(TempDir::Slurp(spool + "/xclean.eml"),
              WithAddedHeaders(relay + Message("clean", "192.0.2.11"),
                               "X-Mailvet-RefID: \r\nX-Sender-Host: clean.sender.test [192.0.2.11]\r\n"));
    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    EXPECT_NE(log.find("192.0.2.10 IS listed in LISTED."), std::string::npos) << log;
}
