// Per-recipient actions through the real binary: action files re-route one
// recipient, copy another's mail, delete a third from the envelope; a domain
// whitelist file leaves a friend's mail untouched.
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace {

const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "DOMAINWHITELISTS ON\r\n"
    "ALWAYS weight x x -1000 0\r\n"
    "ALSO weight x x -1000 0\r\n";

const char* const kRecipients = "alice@example.test,bob@example.test,carol@example.test,dave@remote.test";

}  // namespace

TEST(ActionsE2e, RecipientsAreReroutedCopiedAndDeleted) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("example.test/alice.spamward", "ALWAYS ROUTETO quarantine@example.test\r\n");
    install.WriteProductFile("example.test/bob.spamward",
                             "# bob wants a copy for the auditors and one on disk\r\n"
                             "ALWAYS COPYTO audit@other.test\r\n"
                             "ALSO COPYFILE copies\\\r\n");
    install.WriteProductFile("example.test/$default$.spamward", "ALWAYS DELETE_RECIPIENT\r\n");
    install.WriteProductFile("example.test/whitelist.txt", "<friend@partner.test>\r\n");
    platform::CreateDirs(install.program + "/copies");

    const std::string acted = Envelope("sender@sender.test", kRecipients);
    const std::string friendly = Envelope("friend@partner.test", kRecipients);
    install.DropPair("acted", acted, Message("acted"));
    install.DropPair("friendly", friendly, Message("friendly"));
    install.Start();
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(install.tree.spool, "x*.hdr").size() == 2; }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    const std::string spool = install.tree.spool;
    EXPECT_EQ(TempDir::Slurp(spool + "/xacted.hdr"),
              Envelope("sender@sender.test",
                       "quarantine@example.test,bob@example.test,,dave@remote.test,audit@other.test") +
                  "mailvetWt: 0\r\n");
    EXPECT_EQ(TempDir::Slurp(spool + "/xacted.eml"), WithAddedHeaders(Message("acted")));
    // The copies are of the pair as it came in.
    EXPECT_EQ(install.Files(install.program + "/copies"), (std::vector<std::string>{"acted.eml", "acted.hdr"}));
    EXPECT_EQ(TempDir::Slurp(install.program + "/copies/acted.hdr"), acted);
    EXPECT_EQ(TempDir::Slurp(install.program + "/copies/acted.eml"), Message("acted"));

    // Whitelisted by the recipients' domain file: no action, envelope as it was.
    EXPECT_EQ(TempDir::Slurp(spool + "/xfriendly.hdr"), friendly + "mailvetWt: 0\r\n");
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());

    const std::string log = TempDir::Slurp(install.product + "/logs/spam.log");
    for (const char* line :
         {" acted Cumulative action(s) on this email = IGNORE COPYFILE COPYTO ROUTETO 'DELETED RECIPIENT'  "
          "[LAST ACTION=DELETE_RECIPIENT]",
          " friendly Action(s) taken for [alice@example.test] = WHITELISTED [LAST ACTION=WHITELISTED]",
          " friendly Cumulative action(s) on this email = NO ACTIONS WERE TAKEN "})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}
