// Filter files, an ipfile list and the country database through the real
// binary: the rules see the decoded Subject and base64 text, the connecting
// IP and its country, and the handed-back envelope carries the weight.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "e2e/harness.h"
#include "support/country_record.h"

namespace {

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "FILTERS filter Mailvet\\rules.txt F 5 0\r\n"
    "IPS ipfile Mailvet\\ips.txt I 4 0\r\n";

const char* const kRules =
    "# weights add up per matching line\r\n"
    "BODY 10 PCRE ch[e3]ap\\s+p[i1]lls\r\n"
    "SUBJECT 3 CONTAINS special offer\r\n"
    "REMOTEIP 20 CIDR 198.51.100.0/24\r\n"
    "COUNTRY 7 IS nl\r\n";

}  // namespace

TEST(FiltersE2e, RulesListsAndCountriesChangeTheWeight) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("rules.txt", kRules);
    install.WriteProductFile("ips.txt", "198.51.100.0/24 listed range\r\n");
    install.WriteProductFile("all_list.dat", CountryRecord(0xC6336400u, 24, "NL") + CountryRecord(0xC0000200u, 24, "US"));
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    install.DropPair("pills", envelope, Message("special offer", "198.51.100.7", "Buy cheap pills\r\n"));
    install.DropPair("clean", envelope, Message("hello", "192.0.2.10"));
    // The words are only in the encoded Subject and the base64 text part.
    install.DropPair("encoded", envelope,
                     Message("=?utf-8?q?special_offer?=", "192.0.2.11",
                             "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                             "QnV5IGNoZWFwICBwaWxscyB0b2RheQ==\r\n"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.hdr").size() == 3; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    const std::string spool = install.tree.spool;
    // 5 + 10 + 3 + 20 + 7 for the filter test, 4 for the listed range.
    EXPECT_EQ(TempDir::Slurp(spool + "/xpills.hdr"), envelope + "mailvetWt: 49\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xclean.hdr"), envelope + "mailvetWt: 0\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xencoded.hdr"), envelope + "mailvetWt: 18\r\n");

    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    for (const char* line : {"Triggered BODY PCRE filter FILTERS: cheap pills [weight -> 15] ",
                             "Triggered REMOTEIP CIDR filter FILTERS on 198.51.100.0/24 [weight->38; 198.51.100.7].",
                             "Checking country NL [198.51.100.7 198.51.100.0/24].",
                             "Match IP = 198.51.100.0/24", "Decoded subject = special offer",
                             "Triggered BODY PCRE filter FILTERS: cheap  pills [weight -> 15] "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
