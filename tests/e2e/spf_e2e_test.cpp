// The spf test type through the real binary: global.CFG names a DNS server
// (nsd on a loopback address, with the senders' policies), and each message's
// sender domain and connecting IP decide which spf tests fire.
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "support/nsd_server.h"

namespace {

// The number after x is the weight a fired test adds, as the expected totals below show. SPFFAIL
// and SPFFAILTOO name the same result in different letter case, so a fail must add 10 + 20 = 30.
// SPFODD asks for a result that none of the cases expects; its 40 would stand out in a total. The
// XINHEADER line writes the names of the fired tests into each message, where the test reads them
// back.
std::string GlobalCfg(const std::string& dnsServer) {
    return "LOGFILE Mailvet\\logs\\spam.log\r\n"
           "LOGLEVEL DEBUG\r\n"
           "DNS " + dnsServer + "\r\n"
           "XINHEADER X-Spf-Fired: %TESTSFAILED%\r\n"
           "SPFPASS spf pass x 1 0\r\n"
           "SPFFAIL spf fail x 10 0\r\n"
           "SPFUNKNOWN spf unknown x 3 0\r\n"
           "SPFFAILTOO spf FAIL x 20 0\r\n"
           "SPFODD spf softfail x 40 0\r\n";
}

}  // namespace

TEST(SpfE2e, SpfTestsFireOnPassFailAndUnknown) {
    NsdServer nsd;
    // none.spf.test has no record in this zone, so its lookup ends with rcode 3, which the log
    // check below expects.
    ASSERT_TRUE(nsd.Start({{"spf.test",
                            "allow TXT \"v=spf1 ip4:192.0.2.0/24 -all\"\n"
                            "neutral TXT \"v=spf1 ?all\"\n"}}));
    E2eInstall install;
    install.WriteProductFile("global.CFG", GlobalCfg(nsd.address()));
    struct Case {
        const char* name;
        const char* sender;
        const char* ip;
        const char* fired;
        int weight;
    };
    const Case cases[] = {
        {"allowed", "bob@allow.spf.test", "192.0.2.10", "SPFPASS", 1},
        {"denied", "bob@allow.spf.test", "198.51.100.7", "SPFFAIL, SPFFAILTOO", 30},
        {"neutral", "bob@neutral.spf.test", "192.0.2.10", "SPFUNKNOWN", 3},
        {"nopolicy", "bob@none.spf.test", "192.0.2.10", "SPFUNKNOWN", 3},
        // No policy is checked for an address that cannot be read: nothing fires.
        {"noaddress", "bob@allow.spf.test", "0.0.0.0", "None", 0},
    };
    for (const Case& c : cases)
        install.DropPair(c.name, Envelope(c.sender, "alice@example.test"), Message(c.name, c.ip));
    install.Start();
    // Each case yields one x*.hdr, so the 5 must change together with the table.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.hdr").size() == 5; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    const std::string spool = install.tree.spool;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        EXPECT_EQ(TempDir::Slurp(spool + "/x" + name + ".hdr"),
                  Envelope(c.sender, "alice@example.test") + "mailvetWt: " + std::to_string(c.weight) + "\r\n");
        EXPECT_EQ(HeaderValue(TempDir::Slurp(spool + "/x" + name + ".eml"), "X-Spf-Fired"), c.fired);
    }

    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    // The DNS error is looked for in two pieces, so the text between them is not compared.
    for (const char* line : {
             " SPF returned PASS for this E-mail.\r\n",
             " SPF returned FAIL for this E-mail.\r\n",
             " SPF returned UNKNOWN for this E-mail.\r\n",
             " SPF details follow\r\n",
             " Processing SPF string: v=spf1 ip4:192.0.2.0/24 -all.\r\n",
             " Testing 'ip4:192.0.2.0/24' on IP=198.51.100.7, target domain 192.0.2.0, CIDR 24, default=PASS.  "
             "No match.\r\n",
             " Testing 'all' on IP=198.51.100.7, target domain allow.spf.test, CIDR 32, default=FAIL.  MATCH!\r\n",
             " SPF errstr: .\r\n",
             " Error: I could not get the SPF string [Sorry, the DNS server (",
             "did not respond with an answer (rcode=3).].\r\n",
             " SPF errstr: Sorry, the DNS server (",
         })
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    // The details follow every test that fired, and no other.
    std::size_t details = 0;
    // Expected hits: allowed 1, denied 2, neutral 1, nopolicy 1, noaddress 0, which makes 5.
    // Searching on from at + 1 steps past the last hit; from at the loop would find the same one
    // forever.
    for (std::size_t at = log.find("SPF details follow"); at != std::string::npos;
         at = log.find("SPF details follow", at + 1))
        ++details;
    EXPECT_EQ(details, 5u) << log;
}
