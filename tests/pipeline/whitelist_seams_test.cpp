// Whitelisting in the spam tests reaches the actions' SUBJECT text through
// the hook the pipeline installs, and changes only the test run it is handed.
#include <gtest/gtest.h>

#include <string>

#include "spamtests/action_files.h"
#include "spamtests/actions_fixture.h"
#include "spamtests/user_whitelists.h"

namespace {

class WhitelistSeamsTest : public ActionsFixture {
protected:
    void Start() { NewMessage("T1 weight x x -100 0\nCATCH catchallmails x x 0 0\n", "alice@example.test"); }
};

TEST_F(WhitelistSeamsTest, AWhitelistFileHitClearsTheMessagesSubjectText) {
    Start();
    Ctx().action.subject = "[SPAM] ";
    WriteProduct("list.txt", "@sender.test\n");
    DoWhitelistFile(ThreadSpamRun(), Product("list.txt"));
    EXPECT_EQ(Ctx().testRun.whitelisted, 1);
    EXPECT_EQ(Ctx().action.subject, "");
}

TEST_F(WhitelistSeamsTest, TheMailServersListsChangeTheRunTheyAreHanded) {
    Start();
    Core().env.mailFrom = "friend@partner.test";
    Core().mailServer.AUTOWHITELIST = 1;
    Ctx().action.subject = "[SPAM] ";
    for (TestDefinition& t : Ctx().testRun.table.tests) t.triggered = 1;
    Ctx().testRun.totalWeight = 17;
    TestRunState run;
    CheckUserWhitelists(Core(), run, "alice", "example.test");
    EXPECT_EQ(run.whitelisted, 1);
    EXPECT_EQ(run.whitelistReason, "[Autowhitelisted; To:[alice@example.test] From[friend@partner.test]]");
    // The thread's own run stays as it is; the SUBJECT text is the message's.
    EXPECT_EQ(Ctx().testRun.whitelisted, 0);
    EXPECT_EQ(Ctx().testRun.totalWeight, 17);
    for (const TestDefinition& t : Ctx().testRun.table.tests) EXPECT_EQ(t.triggered, 1) << t.name;
    EXPECT_EQ(Ctx().action.subject, "");
}

}  // namespace
