// Per-recipient actions through the real binary: action files re-route one
// recipient, copy another's mail, delete a third from the envelope; a domain
// whitelist file leaves a friend's mail untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

namespace {

// Drops the next message from `from` to `recipients` and returns the
// envelope it leaves the filter with.
struct MessageSender {
    E2eInstall& install;
    std::string from;
    std::string recipients;
    int sent = 0;
    std::string Pass() {
        const std::string name = "m" + std::to_string(++sent);
        install.DropPair(name, Envelope(from, recipients), Message(name));
        const std::string out = install.tree.spool + "/x" + name + ".hdr";
        if (!E2eInstall::WaitFor([&] { return platform::Exists(out); })) return std::string("(not passed on)");
        return TempDir::Slurp(out);
    }
    std::string Leaves(const std::string& routed) const { return Envelope(from, routed) + "mailvetWt: 0\r\n"; }
};

// Lets the stamps of the files just written grow older than the margin
// below which the filter reads a file again anyway.
void AgePastMargin() { std::this_thread::sleep_for(std::chrono::milliseconds(2500)); }

}  // namespace

// The filter keeps the action files it has read while their stamps (and,
// for a missing one, its folder's) stay: a file added, rewritten or removed
// between two messages counts for the second. The waits let the stamps grow
// older than the margin below which the filter reads a file again anyway,
// so that each change meets a file the filter did keep.
TEST(ActionsE2e, ActionFilesChangedBetweenMessagesCountForTheNext) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("example.test/$default$.spamward", "ALWAYS ROUTETO q1@example.test\r\n");
    const std::string folder = install.product + "/example.test";
    MessageSender sender{install, "sender@sender.test", "alice@example.test,bob@example.test"};
    auto pass = [&] { return sender.Pass(); };
    auto leaves = [&](const std::string& routed) { return sender.Leaves(routed); };
    auto age = AgePastMargin;
    install.Start();

    EXPECT_EQ(pass(), leaves("q1@example.test,q1@example.test"));
    age();
    EXPECT_EQ(pass(), leaves("q1@example.test,q1@example.test"));  // read from what was kept

    // A user file where there was none, and the domain file rewritten in
    // place with the same length.
    TempDir::WriteFile(folder + "/alice.spamward", "ALWAYS ROUTETO a1@example.test\r\n");
    TempDir::WriteFile(folder + "/$default$.spamward", "ALWAYS ROUTETO q2@example.test\r\n");
    EXPECT_EQ(pass(), leaves("a1@example.test,q2@example.test"));
    age();
    EXPECT_EQ(pass(), leaves("a1@example.test,q2@example.test"));

    ASSERT_TRUE(platform::DeleteFile(folder + "/alice.spamward"));
    EXPECT_EQ(pass(), leaves("q2@example.test,q2@example.test"));
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
}

// global.CFG's values are kept while the file stays: deleted, the spam tests
// (and so the action files) are off for the next message; written again,
// they are on again.
TEST(ActionsE2e, GlobalCfgDeletedAndWrittenAgainCountsForTheNextMessage) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    install.WriteProductFile("example.test/$default$.spamward", "ALWAYS ROUTETO q1@example.test\r\n");
    MessageSender sender{install, "sender@sender.test", "alice@example.test"};
    auto pass = [&] { return sender.Pass(); };
    auto leaves = [&](const std::string& routed) { return sender.Leaves(routed); };
    auto age = AgePastMargin;
    age();
    install.Start();

    EXPECT_EQ(pass(), leaves("q1@example.test"));
    EXPECT_EQ(pass(), leaves("q1@example.test"));  // from the kept values

    ASSERT_TRUE(platform::DeleteFile(install.product + "/global.CFG"));
    EXPECT_EQ(pass(), leaves(sender.recipients));
    age();
    EXPECT_EQ(pass(), leaves(sender.recipients));

    install.WriteProductFile("global.CFG", kGlobalCfg);
    EXPECT_EQ(pass(), leaves("q1@example.test"));
    age();
    EXPECT_EQ(pass(), leaves("q1@example.test"));
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_TRUE(install.Files(install.proc + "/error").empty());
}
