/*
 * A sender is checked against the recipient's address book and the trusted senders of domain and
 * user, in the folder tree that the base fixture provides. Each message starts with two fired
 * tests and a weight of 17, so a match shows in several places at once: the whitelisted flag, the
 * reason, a weight of 0, the unfired test and a call of the subject hook. NewMessage has to come
 * before each check, because it resets the context, the run and the hook counter.
 */
#include "spamtests/user_whitelists.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "message/context.h"
#include "message/mailserver_fixture.h"
#include "spamtests/test_run_state.h"

namespace {

// Counts the hook's calls. It is a global so that the hook can be a lambda without captures.
int g_clearedSubject = 0;

// Two fired tests, one of them catchallmails, and one that did not fire:
// whitelisting unfires all but catchallmails.
void FireSomeTests(TestRunState& run) {
    // The order A, CATCH, B is fixed, since Fired turns it into the digits of its result.
    run.table.tests.clear();
    for (const auto& [name, type, triggered] : {std::tuple{"A", "dnsbl", 1}, std::tuple{"CATCH", "catchallmails", 1},
                                                std::tuple{"B", "dnsbl", 0}}) {
        TestDefinition t;
        t.name = name;
        t.type = type;
        t.triggered = triggered;
        run.table.tests.push_back(t);
    }
}

class WhitelistTest : public MailServerFixture {
protected:
    // The base set-up comes first; loading the server info must then succeed, or the test stops
    // here.
    void SetUp() override {
        MailServerFixture::SetUp();
        ASSERT_EQ(LoadMailServerInfo(), 0);
        SetClearSubjectActionHook([](MessageCore&) { ++g_clearedSubject; });
    }
    void TearDown() override {
        // The hook is registered for the whole process, so it is taken out again before the base
        // fixture is torn down.
        SetClearSubjectActionHook(nullptr);
        MailServerFixture::TearDown();
    }
    // The context is reset first, as a later reset would lose the sender and the AUTOWHITELIST
    // setting.
    void NewMessage(const std::string& sender) {
        ResetContext();
        UseLogs();
        Core().env.mailFrom = sender;
        Core().mailServer.AUTOWHITELIST = 1;
        run = TestRunState{};
        // Any value but 0 would do: it shows whether whitelisting cleared the weight.
        run.totalWeight = 17;
        FireSomeTests(run);
        g_clearedSubject = 0;
    }
    // Which of A, CATCH and B are fired, as "110".
    static std::string Fired(const TestRunState& r) {
        std::string fired;
        for (const TestDefinition& t : r.table.tests) fired += t.triggered ? '1' : '0';
        return fired;
    }

    // Passed to the checks explicitly, so the tests look at this object and not at a shared run.
    TestRunState run;
};

// The sender is compared without regard to case, but the reason quotes it as written. For
// alias.test the address book of example.test's alice is used, while the reason keeps alias.test.
// User and domain end at a line break, so "alice\nrest" is alice. The wording of the reason tells
// which of the three sources matched.
TEST_F(WhitelistTest, AddressBookAndTrustedSenders) {
    struct Case {
        const char* sender;
        const char* user;
        const char* domain;
        const char* reason;  // empty: not whitelisted
    } cases[] = {
        {"friend@partner.test", "alice", "example.test",
         "[Autowhitelisted; To:[alice@example.test] From[friend@partner.test]]"},
        {"FRIEND@Partner.TEST", "alice", "example.test",
         "[Autowhitelisted; To:[alice@example.test] From[FRIEND@Partner.TEST]]"},
        {"friend@partner.test", "alice", "alias.test",
         "[Autowhitelisted; To:[alice@alias.test] From[friend@partner.test]]"},
        {"friend@partner.test", "alice\nrest", "example.test\r",
         "[Autowhitelisted; To:[alice@example.test] From[friend@partner.test]]"},
        {"x@domaintrust.test", "bob", "example.test",
         "[Domain Trusted Sender whitelisted; To:[example.test] From[x@domaintrust.test]]"},
        {"boss@partner.test", "alice", "example.test",
         "[User Trusted Sender whitelisted; To:[alice@example.test] From[boss@partner.test]]"},
        {"anyone@trusted.test", "alice", "example.test",
         "[User Trusted Sender whitelisted; To:[alice@example.test] From[anyone@trusted.test]]"},
        // Only the first Whitelist section counts.
        {"second-section@partner.test", "alice", "example.test", ""},
        {"friend@partner.test", "bob", "example.test", ""},
        {"boss@partner.test.evil", "alice", "example.test", ""},
        // Empty elements in the files never match a null or domain-less sender.
        {"<>", "alice", "example.test", ""},
        {"", "alice", "example.test", ""},
        {"postmaster", "alice", "example.test", ""},
        {"postmaster@", "alice", "example.test", ""},
        // Only the recipient's own domain folder is looked at.
        {"friend@partner.test", "alice", "remote.test", ""},
        {"friend@partner.test", "alice", "nofolder.test", ""},
        {"stranger@elsewhere.test", "alice", "example.test", ""},
        {"stranger@elsewhere.test", "alice", "other.test",
         "[Autowhitelisted; To:[alice@other.test] From[stranger@elsewhere.test]]"},
        // Names that would leave the domain folder.
        {"friend@partner.test", "../alice", "example.test", ""},
        {"friend@partner.test", "..", "example.test", ""},
        {"friend@partner.test", "alice/../alice", "example.test", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.sender) + " to " + c.user + "@" + c.domain);
        NewMessage(c.sender);
        // A look-up of another domain must not lend its folder.
        std::string canonical;
        CheckLocalDomain(Core().paths, "other.test", canonical);
        CheckUserWhitelists(Core(), run, c.user, c.domain);
        bool listed = *c.reason != '\0';
        EXPECT_EQ(run.whitelisted, listed ? 1 : 0);
        EXPECT_EQ(run.whitelistReason, c.reason);
        EXPECT_EQ(run.totalWeight, listed ? 0 : 17);
        // "010" means that A was unfired and CATCH kept; B had not fired in either case.
        EXPECT_EQ(Fired(run), listed ? "010" : "110");
        EXPECT_EQ(g_clearedSubject, listed ? 1 : 0);
    }
}

// Three states in which a listed sender changes nothing: the feature is off, the message is
// whitelisted already, or whitelisting is bypassed. In the second, the earlier reason, the weight
// and the fired tests all stay as they were.
TEST_F(WhitelistTest, SwitchedOffAlreadyWhitelistedOrBypassed) {
    NewMessage("friend@partner.test");
    Core().mailServer.AUTOWHITELIST = 0;
    CheckUserWhitelists(Core(), run, "alice", "example.test");
    EXPECT_EQ(run.whitelisted, 0);
    EXPECT_NE(SpamLog().find("AUTOWHITELIST = OFF"), std::string::npos);

    NewMessage("friend@partner.test");
    run.whitelisted = 1;
    run.whitelistReason = "earlier";
    CheckUserWhitelists(Core(), run, "alice", "example.test");
    EXPECT_EQ(run.whitelistReason, "earlier");
    EXPECT_EQ(run.totalWeight, 17);
    EXPECT_EQ(Fired(run), "110");

    NewMessage("friend@partner.test");
    run.whitelistBypassed = 1;
    // The log lines checked below must come from this call and not from the messages before.
    ClearLogs();
    CheckUserWhitelists(Core(), run, "alice", "example.test");
    EXPECT_EQ(run.whitelisted, 0);
    EXPECT_EQ(Fired(run), "110");
    std::string log = SpamLog();
    // A bypassed message still goes through the address book, domain and user checks, and each
    // leaves its line in the log.
    EXPECT_NE(log.find("Bypassing whitelisting for whitelist file"), std::string::npos);
    EXPECT_NE(log.find("Domain Trusted Sender check"), std::string::npos);
    EXPECT_NE(log.find("User Trusted Sender check"), std::string::npos);
}

// bob has no address book, which is logged with the full path looked for and is no match. For
// alice, the trusted sender list then accepts the same sender.
TEST_F(WhitelistTest, LogsTheFilesItLooksAt) {
    NewMessage("boss@partner.test");
    CheckUserWhitelists(Core(), run, "bob", "example.test");
    EXPECT_EQ(run.whitelisted, 0);
    std::string log = SpamLog();
    EXPECT_NE(log.find("No " + tree.root + "/Domains/example.test/Users/bob/addressBook.xml"), std::string::npos)
        << log;
    NewMessage("boss@partner.test");
    CheckUserWhitelists(Core(), run, "alice", "example.test");
    log = SpamLog();
    EXPECT_NE(log.find("Autowhitelist check"), std::string::npos);
    EXPECT_NE(log.find("Trusted Sender whitelisted: boss@partner.test"), std::string::npos);
}

// Both file checks are called directly with a path that does not exist. Each has to log its own
// message and leave the run as it was, so a file that cannot be read never whitelists.
TEST_F(WhitelistTest, UnreadableFilesAreLogged) {
    NewMessage("friend@partner.test");
    CheckAddressBook(Core(), run, Core().env.mailFrom, tree.root + "/missing.xml");
    CheckTrustedSenders(Core(), run, Core().env.mailFrom, tree.root + "/missing.xml");
    EXPECT_EQ(run.whitelisted, 0);
    EXPECT_EQ(Fired(run), "110");
    std::string log = SpamLog();
    EXPECT_NE(log.find("Could not open addressbook.xml file"), std::string::npos);
    EXPECT_NE(log.find("Could not open userconfig.xml file"), std::string::npos);
}

// Without a SUBJECT hook registered the run is whitelisted all the same.
TEST_F(WhitelistTest, WhitelistingNeedsNoSubjectHook) {
    // SetUp has registered the hook, so it is removed here; NewMessage does not put it back.
    SetClearSubjectActionHook(nullptr);
    NewMessage("friend@partner.test");
    WhitelistMessage(Core(), run);
    EXPECT_EQ(run.whitelisted, 1);
    EXPECT_EQ(run.totalWeight, 0);
    EXPECT_EQ(Fired(run), "010");
    EXPECT_EQ(g_clearedSubject, 0);
}

}  // namespace
