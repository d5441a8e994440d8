// The DNS look-ups of a message through the real binary when nothing listens
// at the configured DNS server's address: each refused question ends its
// look-up at once, logged as a look-up that got no response, and the message
// goes on without waiting out any of the look-ups' times.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "support/loopback_lease.h"

TEST(DnsE2e, RefusedLookUpsEndAtOnceAsUnanswered) {
    LoopbackLease closed;  // a free address: nothing listens on its port 53
    ASSERT_TRUE(closed.ok()) << closed.error();
    E2eInstall install;
    // Every kind of look-up a message makes, all asked of the closed address:
    // the reverse look-up of the sending host (HOP 1: behind the server's own
    // relay), an ip4r and a dnsbl batch, an rhsbl test, the sender domain's
    // MX records and its SPF policy.
    install.WriteProductFile("global.CFG", "LOGFILE Mailvet\\logs\\spam.log\r\nLOGLEVEL DEBUG\r\nDNS " +
                                               closed.address() +
                                               "\r\nHOP 1\r\nXINHEADER X-Sender-Host: %REVDNS% [%REMOTEIP%]\r\n"
                                               "LISTED ip4r bl.example.test 127.0.0.2 9 0\r\n"
                                               "ASKED dnsbl zone.test 127.0.0.2 7 0\r\n"
                                               "RHSBAD rhsbl rhs.example.test * 5 0\r\n"
                                               "NOMX envfrom x x 4 0\r\n"
                                               "SPFUNKNOWN spf unknown x 3 0\r\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    const std::string relay = "Received: from relay.example.test [10.0.0.5] by mx.example.test;\r\n";
    const std::string message = relay + Message("refused", "192.0.2.10");
    install.DropPair("refused", envelope, message);
    const auto started = std::chrono::steady_clock::now();
    install.Start();
    const std::string spool = install.tree.spool;
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.hdr").size() == 1; })) << install.Output();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(install.Stop(), 0);

    // Unanswered, every look-up: the host has no name, and of the tests only
    // the one for a sender without an SPF policy fired.
    EXPECT_EQ(TempDir::Slurp(spool + "/xrefused.hdr"), envelope + "mailvetWt: 3\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xrefused.eml"),
              WithAddedHeaders(message, "X-Mailvet-RefID: \r\nX-Sender-Host: (timeout) [192.0.2.10]\r\n"));
    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    // Where a line gives the client's reason, it is the refusal (ECONNREFUSED).
    const std::vector<std::string> lines = {
        " First reverse DNS lookup timed out; trying again.\r\n",
        " Second reverse DNS lookup timed out; giving up.\r\n",
        " revdns: PTR timeout\r\n",
        " Test 0-LISTED didn't get a response.\r\n",
        " Test 1-ASKED didn't get a response.\r\n",
        " NOTE: Did not succeed in getting MX or A records for sender.test from " + closed.address() + ".\r\n",
        " DNS Report: Socket error 111.\r\n",
        // An SPF record that does not come is taken as none, as on a time-out.
        " Error: I could not get the SPF string [SPF not supported (the sender.test TXT record does not exist).].\r\n",
    };
    for (const std::string& line : lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;

    // Waited out, the look-ups would take 52 s (5 + 3 s for the reverse
    // look-up, 5 s for the ip4r batch, 25 s for the dnsbl batch, 5 s for the
    // rhsbl test, 6 s for the MX records, 3 s for the SPF policy); refused,
    // the message takes about as long as one whose look-ups were answered.
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(took).count(), 26) << log;
}
