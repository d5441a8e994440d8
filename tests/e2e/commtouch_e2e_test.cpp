// The anti-spam SDK and the SNF engine through the real binary: the stand-in
// engines' rule file and snf_engine.xml in the install tree, COMMTOUCH and
// SNF tests in global.CFG, and the virus scan sharing the one
// classification. Handed-back messages carry the SDK's RefID and the SNF
// header text.
#include <gtest/gtest.h>

#include <string>

#include "e2e/harness.h"

namespace {

// CTSPAM asks for class 4 and CTANY for any nonzero class, so a class 4 message fires both and a
// class 3 message only CTANY. SNFHIT and SNFADDR do the same for the engine's rule result 7 and
// its address result 3. The order of these lines is the order of the names in X-Tests.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "XINHEADER X-Tests: %TESTSFAILED%\r\n"
    "CTSPAM COMMTOUCH x 4 10 0\r\n"
    "CTANY COMMTOUCH x nonzero 1 0\r\n"
    "SNFHIT SNF x 7 5 0\r\n"
    "SNFADDR SNFIP x 3 2 0\r\n";

const char* const kVirusCfg =
    "LOGFILE Mailvet\\logs\\virus.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "VIRDIR virus\r\n";

// Moves on by one character after each match, so overlapping matches count too: "aa" is found
// twice in "aaa".
std::size_t Count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

}  // namespace

TEST(CommtouchE2e, EnginesClassifyExamineAndTagTheMessages) {
    E2eInstall install;
    install.InstallVirusDatabase();
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("Virus.CFG", kVirusCfg);
    // Each text stands in one message's body: class 4 for spam, class 3 for bulk, virus 2 for
    // infected.
    install.WriteProductFile("scanners/CommTouch/127.0.0.1.rules",
                             "class 4 BUY NOW\nclass 3 NEWSLETTER\nvirus 2 EVIL-THING\n");
    install.WriteProductFile("scanners/SNF/snf_engine.xml",
                             "<snf>\n  <rule match=\"Subject: BUY\" result=\"7\"/>\n"
                             "  <range first=\"192.0.2.0\" last=\"192.0.2.255\" result=\"3\" reputation=\"0.2\"/>\n"
                             "  <header line=\"X-SNF-Scan: {result} {name}\"/>\n</snf>\n");
    const std::string envelope = Envelope("sender@sender.test", "alice@example.test");
    const std::string spam = Message("BUY NOW", "192.0.2.10", "BUY NOW while it lasts.\r\n");
    const std::string bulk = Message("Monthly", "198.51.100.7", "Our NEWSLETTER for you.\r\n");
    install.DropPair("spam", envelope, spam);
    install.DropPair("bulk", envelope, bulk);
    install.DropPair("infected", envelope, Message("Files", "192.0.2.10", "EVIL-THING\r\n"));
    install.Start();
    const std::string spool = install.tree.spool;
    const std::string virdir = install.program + "/virus";
    // All three messages must have reached their end: two handed back with the x prefix and one
    // held in the virus directory. The log counts below would be too low if the filter were
    // stopped earlier.
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return install.Drained() && install.Files(spool, "x*.eml").size() == 2 &&
               install.Files(virdir, "*.hdr").size() == 1;
    })) << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    const std::string spamLog = TempDir::Slurp(install.product + "/logs/spam.log");
    const std::string virusLog = TempDir::Slurp(install.product + "/logs/virus.log");

    // The expected tests follow from the rules above. No SNF rule or range matches bulk, yet it
    // still gets the header, with result 0.
    const struct {
        const char* name;
        std::string original;
        std::string tests;
        std::string snf;
    } handedBack[] = {
        {"spam", spam, "CTSPAM, CTANY, SNFHIT, SNFADDR", "7 spam"},
        {"bulk", bulk, "CTANY", "0 bulk"},
    };
    for (const auto& m : handedBack) {
        SCOPED_TRACE(m.name);
        const std::string data = TempDir::Slurp(spool + "/x" + std::string(m.name) + ".eml");
        EXPECT_EQ(HeaderValue(data, "X-Tests"), m.tests) << data;
        EXPECT_EQ(HeaderValue(data, "X-SNF-Scan"), m.snf) << data;
        // The stand-in's RefID: made from the data file as it was classified.
        const std::string refId = HeaderValue(data, "X-Mailvet-RefID");
        EXPECT_EQ(refId.rfind("mv1-", 0), 0u) << data;
        // The digits after the last dash are the size of the message as dropped; the handed-back
        // file has grown by its added headers. Without a dash, npos + 1 wraps to 0 and the whole
        // value is compared, so the check fails instead of throwing.
        EXPECT_EQ(refId.substr(refId.rfind('-') + 1), std::to_string(m.original.size()));
        // The trailing space keeps an ID from matching as the beginning of a longer one.
        EXPECT_EQ(Count(spamLog, "COMMTOUCH: RefID = " + refId + " "), 1u) << spamLog;
    }
    EXPECT_NE(HeaderValue(TempDir::Slurp(spool + "/xspam.eml"), "X-Mailvet-RefID"),
              HeaderValue(TempDir::Slurp(spool + "/xbulk.eml"), "X-Mailvet-RefID"));

    // The virus scan classified every message; the COMMTOUCH tests asked no more.
    EXPECT_EQ(Count(spamLog, "COMMTOUCH: Spam classification = "), 3u) << spamLog;
    for (const char* line : {"COMMTOUCH: Virus classification = 2", "COMMTOUCH Reports VIRUS: Unknown",
                             "File(s) are INFECTED [COMMTOUCH Unknown]"})
        EXPECT_NE(virusLog.find(line), std::string::npos) << line << "\n" << virusLog;
    // One call for each handed-back message, although two tests, SNFHIT and SNFADDR, use its
    // result. The infected message adds none.
    EXPECT_EQ(Count(spamLog, "SNIFERTEST is called"), 2u) << spamLog;
    EXPECT_NE(spamLog.find("SNF: SNF test is triggered. Value = 7"), std::string::npos) << spamLog;
}

// The same global.CFG and spam message as above, but with neither engine's file in place. The
// message must still be handed back, with none of the engines' tests fired.
TEST(CommtouchE2e, WithoutTheEnginesFilesNothingIsClassifiedOrExamined) {
    E2eInstall install;
    install.InstallVirusDatabase();
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.DropPair("spam", Envelope("sender@sender.test", "alice@example.test"),
                     Message("BUY NOW", "192.0.2.10", "BUY NOW while it lasts.\r\n"));
    install.Start();
    const std::string spool = install.tree.spool;
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.eml").size() == 1; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);
    const std::string data = TempDir::Slurp(spool + "/xspam.eml");
    EXPECT_EQ(HeaderValue(data, "X-Mailvet-RefID"), "");
    EXPECT_EQ(data.find("CTSPAM"), std::string::npos) << data;
    EXPECT_EQ(data.find("X-SNF"), std::string::npos);
    const std::string spamLog = TempDir::Slurp(install.product + "/logs/spam.log");
    // This line also proves that the log was written and read, which gives the absence checked
    // next its meaning.
    EXPECT_NE(spamLog.find("CSDKMain_create Failed: Type=3, Code=203"), std::string::npos) << spamLog;
    EXPECT_EQ(spamLog.find("SNIFERTEST is called"), std::string::npos) << spamLog;
}
