/*
 * Runs the loading of action files and whitelist files against files in a temporary product folder
 * and checks the outcome in three places: the action slots, the message's spam-test state and the
 * log. Most tests follow one path: Start makes a message with tests T1 and T2, WriteProduct lays
 * down files, LoadFor loads the actions of one recipient or the sender, and Slot(0) and Slot(1)
 * show what T1 and T2 will do. State stays between loads until a new message or a reset, so the
 * order of writing, clearing logs and loading matters. The later tests call the whitelist matching
 * and the start-up check directly.
 */
#include "spamtests/action_files.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "message/config_file.h"
#include "message/state/action_codes.h"
#include "spamtests/message_pair_fixture.h"
#include "spamtests/user_whitelists.h"
#include "spamtests/whitelist_match.h"
#include "support/spam_parts.h"

namespace {

// Two tests that always fire, with global actions.
const char* const kTests =
    "T1 weight x x -100 0\n"
    "T2 weight x x -100 0\n"
    "T1 WARN global-warn\n"
    "T2 SUBJECT global-subject\n";
// alice and bob of example.test and eve of other.test are local, dave is not.
const char* const kRecipients = "alice@example.test,bob@example.test,dave@remote.test,eve@other.test";

using Files = std::vector<std::pair<std::string, std::string>>;

// The SUBJECT action's text of a test that whitelists.
std::string g_subjectAction;

// The message's spam-test state and the recipient's local flag are the
// fixture's own; the thread's core keeps the paths and the envelope.
class ActionFilesTest : public MessagePairFixture, protected SpamParts {
protected:
    SpamRun PairSpamRun() override { return MessageRun(); }
    TestTable& PairTable() override { return testRun.table; }
    // The local flag is cleared together with the message. LoadFor hands the same variable to each
    // load, so a 1 left by a local recipient would otherwise still be there when a non-local one
    // is checked for 0.
    void ResetPairMessage() override {
        ResetContext();
        Fresh();
        recipientLocal = 0;
    }
    TestTable& Table() { return testRun.table; }
    // Slots follow the order in which global.CFG defines the tests: 0 is T1, 1 is T2. The at()
    // call makes an index out of range throw, and a negative one becomes a huge index and throws
    // too.
    TestAction& Slot(int i) { return Table().recipientActions.at(static_cast<std::size_t>(i)); }

    // Extra configuration goes after kTests, so T1 and T2 keep slots 0 and 1 whatever a test adds.
    void Start(const std::string& extraCfg = "") { NewMessage(std::string(kTests) + extraCfg, kRecipients); }
    void Write(const Files& files) {
        for (const auto& [rel, text] : files) WriteProduct(rel, text);
    }
    void Remove(const Files& files) {
        for (const auto& [rel, text] : files) platform::DeleteFile(Product(rel));
    }
    // The actions of the recipient or sender, as the spam section loads them.
    void LoadFor(const std::string& address, int index) {
        // The index is the address's position in kRecipients: 0 alice, 1 bob, 2 dave, 3 eve. The
        // sender is loaded with -1. Several tests pass an address that differs from the one at
        // that position, so that the index alone decides whether the recipient counts as local.
        LoadRecipientActions(MessageRun(), recipientLocal, address, index);
    }

    int recipientLocal = 0;  // the recipient's local flag as the action files leave it
};

// Checks which file wins. With all three files in place alice gets her user file, bob his domain's
// default and eve, whose domain has no files, the global default; their log lines start with 3, 2
// and 1 in turn. Dave is not local and gets the actions of global.CFG even though a global default
// file exists.
TEST_F(ActionFilesTest, UserThenDomainThenGlobalDefaultFile) {
    // All three files set the same action on T1 and differ only in the argument, so the argument
    // tells which file was read.
    const Files all = {{"example.test/alice.spamward", "T1 SUBJECT user\n"},
                       {"example.test/$default$.spamward", "T1 SUBJECT domain\n"},
                       {"$default$.spamward", "T1 SUBJECT global\n"}};
    struct Case {
        const char* what;
        Files files;
        std::string address;
        int index;
        int code;
        std::string argument;
        int local;
        std::string logLine;
    };
    // The sender cases plant a .spamward file with HOLD next to or instead of the .sender file.
    // HOLD in slot 0 would mean that a recipient's file was read for the sender.
    const Case cases[] = {
        {"user file", all, "alice@example.test", 0, SUBJECT, "user", 1,
         "3 Tried " + Product("example.test/alice.spamward") + ": 1."},
        {"domain default", all, "bob@example.test", 1, SUBJECT, "domain", 1,
         "2 Tried " + Product("example.test/$default$.spamward") + ": 1."},
        {"global default for a local recipient", all, "eve@other.test", 3, SUBJECT, "global", 1,
         "1 Tried " + Product("$default$.spamward") + ": 1."},
        {"a non-local recipient takes global.CFG over the global default", all, "dave@remote.test", 2, WARN,
         "global-warn", 0, "Final global.cfg: 1."},
        {"a domain default makes a non-local recipient local", {{"remote.test/$default$.spamward", "T1 HOLD rem\n"}},
         "dave@remote.test", 2, HOLD, "rem", 1, "Using [incoming] CFG file " + Product("remote.test/$default$.spamward")},
        {"no file: a local recipient gets IGNORE", {}, "alice@example.test", 0, IGNORE, "", 1,
         "ERROR: Could not load any config file for alice@example.test."},
        {"no file: a non-local recipient gets global.CFG", {}, "dave@remote.test", 2, WARN, "global-warn", 0,
         "ERROR: Could not open " + Product("$default$.spamward") + ".  Does it exist?"},
        {"the sender reads files of kind sender",
         {{"sender.test/sender.sender", "T1 LOG\n"}, {"sender.test/$default$.spamward", "T1 HOLD wrong\n"}}, kSender,
         -1, LOG, "", 1, "Using [sender] CFG file " + Product("sender.test/sender.sender")},
        {"the sender without a sender file", {{"sender.test/sender.spamward", "T1 HOLD wrong\n"}}, kSender, -1, IGNORE,
         "", 0, "ERROR: Could not load any config file for sender@sender.test."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Start();
        Write(c.files);
        // Cleared after the message is set up, so the expected log line can only come from the
        // load below.
        ClearLogs();
        LoadFor(c.address, c.index);
        // WARN in slot 0 marks the two cases that end at global.CFG, as no file written here uses
        // that action. For these, slot 1 must hold T2's SUBJECT from global.CFG; in the others T2
        // is not named by the file and stays at IGNORE.
        EXPECT_EQ(Slot(0).code, c.code);
        EXPECT_EQ(Slot(0).argument, c.argument);
        EXPECT_EQ(recipientLocal, c.local);
        // A file's own actions start from IGNORE; global.CFG's from its actions.
        EXPECT_EQ(Slot(1).code, c.code == WARN ? SUBJECT : IGNORE);
        const std::string log = SpamLog();
        EXPECT_TRUE(Has(log, c.logLine)) << log;
        // A later case may depend on a file being absent, such as the ones named "no file", so
        // each case takes away what it wrote.
        Remove(c.files);
    }
}

// The slots are reused from one load to the next. A recipient without a file must have them
// overwritten, or bob's mail would be copied to the address in alice's file.
TEST_F(ActionFilesTest, ARecipientWithoutAFileNeverKeepsThePreviousActions) {
    Start();
    WriteProduct("example.test/alice.spamward", "T1 COPYTO copy@other.test\n");
    LoadFor("alice@example.test", 0);
    EXPECT_EQ(Slot(0).code, COPYTO);
    // No default file exists here, so bob, who is local, falls to IGNORE, and the argument has to
    // be emptied along with the code.
    LoadFor("bob@example.test", 1);
    EXPECT_EQ(Slot(0).code, IGNORE);
    EXPECT_EQ(Slot(0).argument, "");
    // Alice's COPYTO is loaded again so that dave's load has something to replace. Without this
    // the slot would hold IGNORE from bob, and the non-local path would not be tried against a
    // leftover argument.
    LoadFor("alice@example.test", 0);
    LoadFor("dave@remote.test", 2);
    EXPECT_EQ(Slot(0).code, WARN);
    EXPECT_EQ(Slot(0).argument, "global-warn");
}

// An address that would lead out of its folder, or has no domain, gets no file lookup at all. What
// it gets instead depends on the index: IGNORE for a local recipient or the sender, the actions of
// global.CFG for a non-local recipient.
TEST_F(ActionFilesTest, AddressesThatCannotNameAFileGetTheDefaults) {
    Start();
    // Where an unchecked "evil@.." would lead.
    dir.Write("install/evil.spamward", "T1 DELETE\n");
    // This default file is valid and would give HOLD. No case expects HOLD, so the "default
    // actions" of the log line are not those of the global default file.
    WriteProduct("$default$.spamward", "T1 HOLD global\n");
    struct Case {
        const char* address;
        int index;
        int code;
    };
    const Case cases[] = {
        {"evil@..", 0, IGNORE},           // local recipient
        {"evil@..", 2, WARN},             // non-local: global.CFG
        {"../x@example.test", 0, IGNORE},  // the user part leaves its folder
        {"a@b\\c", 0, IGNORE},
        {"postmaster", 0, IGNORE},  // no domain
        {"<>", -1, IGNORE},         // the null sender
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        ClearLogs();
        LoadFor(c.address, c.index);
        EXPECT_EQ(Slot(0).code, c.code);
        const std::string log = SpamLog();
        EXPECT_TRUE(Has(log, std::string("Address ") + c.address + " cannot name an action file; default actions used"))
            << log;
        // A lookup logs "Tried" with the path, as the first test shows, so its absence means that
        // the address was turned down before a path was tried.
        EXPECT_FALSE(Has(log, "Tried")) << log;
    }
}

// The form of the REDIRECT line sets the level, not the file it stands in. All lines here stand in
// alice's user file, yet the @domain form makes the target count as domain level, and the full
// address as user level.
TEST_F(ActionFilesTest, RedirectSwitchesFilesAtTheLevelOfItsForm) {
    Start();
    dir.Write("install/redir/domain.txt", "T1 WARN from-domain-file\n");
    dir.Write("install/redir/user.txt", "T1 WARN from-user-file\n");
    // The t2 field is the code expected for T2, whose FOOTER line comes after the redirect. IGNORE
    // means that the redirect was taken and the rest of the file was not read; FOOTER means that
    // reading went on.
    struct Case {
        const char* what;
        std::string line;
        int code;
        std::string argument;
        int t2;
        std::string logLine;
    };
    // Target paths are relative to the install folder, one above the product folder, and take
    // either slash. The address compares without regard to case, so ALICE matches alice. A
    // redirect for bob is passed over when alice is loaded, and all 3 lines are then processed.
    const Case cases[] = {
        {"@domain", "REDIRECT @example.test redir\\domain.txt", WARN, "from-domain-file", IGNORE,
         "WARN action for test [T1] in [" + (dir / "install/redir/domain.txt") + "] is allowed in domain level"},
        {"address", "REDIRECT ALICE@example.test redir/user.txt", WARN, "from-user-file", IGNORE,
         "WARN action for test [T1] in [" + (dir / "install/redir/user.txt") + "] is allowed in user level"},
        {"another address", "REDIRECT bob@example.test redir/user.txt", SUBJECT, "before", FOOTER, "Processed 3 lines"},
        // Named as resolved, with the line of the action file.
        {"a missing file", "REDIRECT @example.test redir/none.txt", SUBJECT, "before", FOOTER,
         "Warning: Could not redirect alice@example.test to file redir/none.txt. " + (dir / "install/redir/none.txt") +
             " does not exist (Mailvet/example.test/alice.spamward line 2: REDIRECT @example.test redir/none.txt)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Lines before the redirect are dropped, lines after it are not read.
        WriteProduct("example.test/alice.spamward", "T1 SUBJECT before\n" + c.line + "\nT2 FOOTER after\n");
        ClearLogs();
        LoadFor("alice@example.test", 0);
        EXPECT_EQ(Slot(0).code, c.code);
        EXPECT_EQ(Slot(0).argument, c.argument);
        EXPECT_EQ(Slot(1).code, c.t2);
        const std::string log = SpamLog();
        EXPECT_TRUE(Has(log, c.logLine)) << log;
    }
}

// The two files point at each other, so only the limit of 8 redirects ends the chain. Alice's file
// leads to a.txt as the first hop and a.txt to b.txt as the second; odd hops land in a.txt and
// even ones in b.txt. The eighth therefore lands in b.txt, whose own redirect to a.txt is refused.
TEST_F(ActionFilesTest, RedirectCyclesEndWithALogLine) {
    Start();
    dir.Write("install/a.txt", "REDIRECT alice@example.test b.txt\nT1 LOG\n");
    dir.Write("install/b.txt", "REDIRECT @example.test a.txt\nT1 HOLD cycle\n");
    WriteProduct("example.test/alice.spamward", "REDIRECT alice@example.test a.txt\n");
    ClearLogs();
    LoadFor("alice@example.test", 0);
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "Warning: Not redirecting alice@example.test to file a.txt; 8 redirects followed already."))
        << log;
    // The file where the chain was cut is read on.
    EXPECT_EQ(Slot(0).code, HOLD);
    EXPECT_EQ(Slot(0).argument, "cycle");
}

// Calls the check directly for each level: 1 is the global default file, 2 a domain's default and
// 3 a user's file. Only DELETE_RECIPIENT at level 1 is refused with 0. The other warnings are
// advice, and the action stays allowed.
TEST_F(ActionFilesTest, ActionRestrictionsByLevel) {
    Start();
    // A null message means that the check must log nothing at all, not merely that the text is of
    // no interest.
    struct Case {
        int code;
        int level;
        int allowed;
        const char* message;
    };
    const Case cases[] = {
        {WARN, 1, 1, nullptr},
        {WARN, 2, 1,
         "WARNING *** WARN action for test [T1] in [F] is allowed in domain level setting but will affect the email "
         "subject for ALL recipients."},
        {WARN, 3, 1,
         "WARNING *** WARN action for test [T1] in [F] is allowed in user level setting but will affect the email "
         "subject for ALL recipients."},
        {FOOTER, 1, 1, nullptr},
        {FOOTER, 2, 1, "WARNING *** FOOTER action for test [T1] in [F] is allowed in domain level setting"},
        {FOOTER, 3, 1, "WARNING *** FOOT action for test [T1] in [F] is allowed in user level setting"},
        {HEADER, 2, 1, "WARNING *** HEADER action for test [T1] in [F] is allowed in domain level setting"},
        {HEADER, 3, 1, "WARNING *** HEADER action for test [T1] in [F] is allowed in user level setting"},
        {SUBJECT, 2, 1, "WARNING *** SUBJECT action for test [T1] in [F] is allowed in domain level setting"},
        {SUBJECT, 3, 1, "WARNING *** SUBJECT action for test [T1] in [F] is allowed in user level setting"},
        {DELETE_RECIPIENT, 1, 0,
         "ERROR ** DELETE_RECIPIENT action for test [T1] in [F] is not allowed in the $default$.spamward file. This "
         "is per user/domain setting. This action will be set to IGNORE"},
        {DELETE_RECIPIENT, 2, 1, nullptr},
        {DELETE_RECIPIENT, 3, 1, nullptr},
        {HOLD, 1, 1, nullptr},
        {DELETE, 3, 1, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.code << " at level " << c.level);
        ClearLogs();
        EXPECT_EQ(CheckActionRestrictions("F", "T1", c.level, c.code), c.allowed);
        const std::string log = SpamLog();
        if (c.message)
            EXPECT_TRUE(Has(log, c.message)) << log;
        else
            EXPECT_EQ(log, "");
    }
}

// The same restriction seen through a load: the refused action ends up as IGNORE in the slot. Eve
// reads the global default because other.test has no file of its own, while bob's domain default
// comes first for him.
TEST_F(ActionFilesTest, DeleteRecipientOnlyInDomainAndUserFiles) {
    Start();
    WriteProduct("$default$.spamward", "T1 DELETE_RECIPIENT\n");
    WriteProduct("example.test/$default$.spamward", "T1 DELETE_RECIPIENT\n");
    LoadFor("eve@other.test", 3);
    EXPECT_EQ(Slot(0).code, IGNORE);
    EXPECT_TRUE(Has(SpamLog(), "This is per user/domain setting. This action will be set to IGNORE"));
    // Eve's load logged the very text that must be absent after bob's, so the log has to be
    // emptied between the two.
    ClearLogs();
    LoadFor("bob@example.test", 1);
    EXPECT_EQ(Slot(0).code, DELETE_RECIPIENT);
    EXPECT_FALSE(Has(SpamLog(), "DELETE_RECIPIENT action for test"));
}

// Shows what becomes of the text after the action word. A missing argument may be filled with a
// default, as for SUBJECT and WARN, or stay empty, as for FOOTER and HEADER.
TEST_F(ActionFilesTest, ArgumentsByAction) {
    Start();
    struct Case {
        const char* line;
        int code;
        const char* argument;
    };
    // COPYFILE's argument is made to end in one backslash: "copies" gains one, "copies\" is left
    // alone and an empty argument becomes a lone backslash. HOLD has %DATE% filled in at load
    // time, while %USER% in a SUBJECT stays as written. Test names and action words ignore case,
    // and runs of blanks shrink to one space. An unknown action word gives LOG and keeps its
    // argument.
    const Case cases[] = {
        {"T1 subject", SUBJECT, "SPAM: "},
        {"T1 SUBJECT [junk] %USER%", SUBJECT, "[junk] %USER%"},
        {"T1 WARN", WARN, "X-RBL-Warning: %TESTNAME%: %WARNING%"},
        {"T1 FOOTER", FOOTER, ""},
        {"T1 HEADER", HEADER, ""},
        {"T1 COPYFILE copies", COPYFILE, "copies\\"},
        {"T1 COPYFILE copies\\", COPYFILE, "copies\\"},
        {"T1 COPYFILE", COPYFILE, "\\"},
        {"T1 HOLD held-%DATE%", HOLD, "held-07Mar2024"},
        {"T1 ROUTETO a@x.test,b@y.test", ROUTETO, "a@x.test,b@y.test"},
        {"t1\tBEEP  440   250", BEEP, "440 250"},
        {"T1 NOSUCHACTION arg", LOG, "arg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // The same file is overwritten for each line, so only the current line can set the slot.
        WriteProduct("example.test/alice.spamward", std::string(c.line) + "\n");
        LoadFor("alice@example.test", 0);
        EXPECT_EQ(Slot(0).code, c.code);
        EXPECT_EQ(Slot(0).argument, c.argument);
    }
}

// For a test named twice the last line wins: T1 goes from HOLD to LOG. A comment, a line with no
// action and a line for an undefined test change no slot.
TEST_F(ActionFilesTest, LinesThatAreSkippedOrReplaced) {
    Start();
    // Longer than kActionArgumentMax, so the argument has to be cut. The second half of the test
    // depends on this.
    const std::string longWarn(1100, 'w');
    WriteProduct("example.test/alice.spamward",
                 "# T1 DELETE\n"
                 "x\n"
                 "T1 HOLD first\n"
                 "NOTEST DELETE\n"
                 "T1 LOG\n"
                 "T2 WARN " + longWarn + "\n"
                 // Would be read as a line of its own if the long line's tail were.
                 "T2 LOG\n");
    ClearLogs();
    LoadFor("alice@example.test", 0);
    EXPECT_EQ(Slot(0).code, LOG);
    EXPECT_EQ(Slot(1).code, LOG);
    // Seven lines are written. The count of 5 fits them without the comment and the one-letter
    // line.
    EXPECT_TRUE(Has(SpamLog(), "Processed 5 lines in LoadActions(3,1,alice@example.test)."));

    // No line break stands before the second "T2 LOG" here, so it belongs to the overlong line. T2
    // must stay WARN with the argument cut to its limit; LOG would mean that the tail was taken
    // for a new line.
    WriteProduct("example.test/alice.spamward", "T2 WARN " + longWarn + "T2 LOG\n");
    LoadFor("alice@example.test", 0);
    EXPECT_EQ(Slot(1).code, WARN);
    EXPECT_EQ(Slot(1).argument, std::string(kActionArgumentMax, 'w'));
}

// The list file's own matching rules, tried with one entry at a time. The entry is written below a
// comment line, so each hit also shows that the comment is passed over.
TEST_F(ActionFilesTest, WhitelistEntryForms) {
    struct Case {
        const char* entry;
        const char* mailFrom;
        bool whitelisted;
    };
    const Case cases[] = {
        {"sender@sender.test", "sender@sender.test", true},
        {"SENDER@Sender.TEST", "sender@sender.test", true},
        {"sender@sender.test", "other@sender.test", false},
        {"x@localhost", "x@localhost", false},  // an address without a dot matches only in its other forms
        {"@sender.test", "sender@sender.test", true},
        {"@other.test", "sender@sender.test", false},
        {"all@sender.test", "anyone@sender.test", true},
        {"ALL@sender.test", "anyone@sender.test", true},
        {".sender.test", "bob@mail.sender.test", true},
        {".sender.test", "sender@sender.test", false},
        {"sender.test", "sender@sender.test", false},
        {"<sender@sender.test>", "sender@sender.test", true},
        {"Sender Name <sender@sender.test> (work)", "sender@sender.test", true},
        {"<all@sender.test>", "anyone@sender.test", true},
        {"everyone.invalid", "anyone@anywhere.test", true},
        {"EVERYONE.INVALID", "anyone@anywhere.test", true},
        {"@", "sender@sender.test", false},
        {"all@", "sender@sender.test", false},
        {".", "sender@sender.test", false},
        {"", "sender@sender.test", false},
        {"#sender@sender.test", "sender@sender.test", false},
        // The domain forms name where the address ends.
        {"@sender.test", "x@sender.test.attacker.test", false},
        {"all@sender.test", "x@sender.test.attacker.test", false},
        {".sender.test", "bob@mail.sender.test.attacker.test", false},
        {"@sender", "sender@sender.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.entry) + " vs " + c.mailFrom);
        // The flag is compared with 0 as well as 1, so each entry needs a message that no earlier
        // entry has whitelisted.
        ResetPairMessage();
        UseLogs();
        // Sets the envelope sender straight on the thread's core, which is where the matching
        // takes the address from.
        Core().env.mailFrom = c.mailFrom;
        WriteProduct("list.txt", std::string("# friends\n") + c.entry + "\n");
        DoWhitelistFile(MessageRun(), Product("list.txt"));
        EXPECT_EQ(testRun.whitelisted, c.whitelisted ? 1 : 0);
    }
}

// These rules differ from those of the whitelist file above. A bare "bank.example" matches the
// domain and its subdomains here, but only where a label begins, so piggybank.example fails.
// "john@" matches that user at any domain, as a whole user part: bigjohn fails. Text with neither
// dot nor "@" matches anywhere in the address.
TEST(SenderEntryMatches, EntriesMatchWhereTheAddressEnds) {
    const struct {
        const char* entry;
        const char* address;
        bool match;
    } cases[] = {
        {"@bank.example", "x@bank.example", true},
        {"@BANK.example", "x@bank.EXAMPLE", true},
        {"@bank.example", "x@bank.example.attacker.test", false},
        {"@bank.example", "x@mail.bank.example", false},
        {".bank.example", "x@mail.bank.example", true},
        {".bank.example", "x@bank.example", false},
        {".bank.example", "x@mail.bank.example.attacker.test", false},
        {"bank.example", "x@bank.example", true},
        {"bank.example", "x@mail.bank.example", true},
        {"bank.example", "x@piggybank.example", false},
        {"bank.example", "x@bank.example.attacker.test", false},
        {"bank.example", "bank.example@attacker.test", false},
        {"john@bank.example", "john@bank.example", true},
        {"john@bank.example", "bigjohn@bank.example", false},
        {"john@bank.example", "john@bank.example.attacker.test", false},
        {"john@", "john@anywhere.test", true},
        {"john@", "bigjohn@anywhere.test", false},
        // Neither dot nor "@": a substring, as before.
        {"bank", "x@piggybank.example", true},
        {"newsletter", "newsletter-42@lists.test", true},
        {"bank", "x@example.test", false},
        {"@", "x@example.test", false},
        {".", "x@example.test", false},
        {"", "x@example.test", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SenderEntryMatches(c.entry, c.address), c.match) << c.entry << " vs " << c.address;
}

// A hit takes back what the tests did so far: the weight of 25 drops to 0, the SUBJECT text is
// emptied and the triggered flags are cleared, except for a catchallmails test.
TEST_F(ActionFilesTest, AWhitelistHitClearsTheTestsSubjectAndWeight) {
    // CATCH is defined after T1 and T2 and so becomes test 2, the one whose flag must survive.
    NewMessage(std::string(kTests) + "CATCH catchallmails x x 0 0\n", kRecipients);
    for (TestDefinition& t : Table().tests) t.triggered = 1;
    testRun.totalWeight = 25;
    // The SUBJECT text lives with the actions, which whitelisting reaches
    // through its hook; the test's text stands in for it.
    g_subjectAction = "[SPAM] ";
    SetClearSubjectActionHook([](MessageCore&) { g_subjectAction.clear(); });
    // The first entry does not match, so the hit shows that the file is read on past it.
    WriteProduct("list.txt", "nobody@nowhere.test\n@sender.test\n");
    ClearLogs();
    DoWhitelistFile(MessageRun(), Product("list.txt"));
    const auto& run = testRun;
    EXPECT_EQ(run.whitelisted, 1);
    EXPECT_EQ(run.totalWeight, 0);
    EXPECT_EQ(g_subjectAction, "");
    EXPECT_EQ(Table().tests[0].triggered, 0);
    EXPECT_EQ(Table().tests[1].triggered, 0);
    EXPECT_EQ(Table().tests[2].triggered, 1);  // catchallmails stays
    EXPECT_EQ(run.whitelistReason, "[Whitelist file: " + Product("list.txt") + ", From: [sender@sender.test]]");
    const std::string log = SpamLog();
    EXPECT_TRUE(Has(log, "Skipping4 E-mail from sender@sender.test  ; whitelisted [@sender.test        ].")) << log;
    EXPECT_TRUE(Has(log, "End of Using whitelist file " + Product("list.txt") + ". for e-mail from sender@sender.test"));
}

// The list would match the message's sender, so a result of 0 can only come from the bypass flag.
TEST_F(ActionFilesTest, WhitelistFilesAreNotReadWhenBypassedOrMissing) {
    Start();
    WriteProduct("list.txt", "@sender.test\n");
    testRun.whitelistBypassed = 1;
    ClearLogs();
    DoWhitelistFile(MessageRun(), Product("list.txt"));
    EXPECT_EQ(testRun.whitelisted, 0);
    EXPECT_TRUE(Has(SpamLog(), "Bypassing whitelisting for whitelist file"));

    // The flag is taken back first; otherwise the bypass would answer again and the missing file
    // would never be looked for.
    testRun.whitelistBypassed = 0;
    ClearLogs();
    DoWhitelistFile(MessageRun(), Product("none.txt"));
    EXPECT_EQ(testRun.whitelisted, 0);
    EXPECT_TRUE(Has(SpamLog(), "Could not open whitelist file " + Product("none.txt") + "."));
}

// A WHITELISTFILE line may name a recipient domain before the path, and then counts only for
// recipients of that domain. The domain must match as a whole: "@example.te" does not cover
// example.test. Paths start at the install folder and take either slash.
TEST_F(ActionFilesTest, WhitelistFileLinesOfAnActionFile) {
    dir.Write("install/lists/friends.txt", "@sender.test\n");
    struct Case {
        const char* line;
        const char* address;
        bool whitelisted;
    };
    const Case cases[] = {
        {"WHITELISTFILE lists\\friends.txt", "alice@example.test", true},
        {"WHITELISTFILE @example.test lists/friends.txt", "alice@example.test", true},
        {"WHITELISTFILE @other.test lists/friends.txt", "alice@example.test", false},
        {"WHITELISTFILE @example.te lists/friends.txt", "alice@example.test", false},
        {"WHITELISTFILE lists/none.txt", "alice@example.test", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // A new message for each line, since a hit leaves whitelisted at 1.
        Start();
        WriteProduct("example.test/$default$.spamward", std::string(c.line) + "\nT1 LOG\n");
        LoadFor(c.address, 0);
        EXPECT_EQ(testRun.whitelisted, c.whitelisted ? 1 : 0);
        // Holds whether or not the whitelist matched: the lines after WHITELISTFILE are still
        // read.
        EXPECT_EQ(Slot(0).code, LOG);
    }
    // An already whitelisted message reads no more whitelist files.
    Start();
    WriteProduct("example.test/$default$.spamward", "WHITELISTFILE lists/friends.txt\n");
    testRun.whitelisted = 1;
    ClearLogs();
    LoadFor("alice@example.test", 0);
    EXPECT_FALSE(Has(SpamLog(), "Doing whitelist file"));
}

// Setting WHITELISTEVERYONE replaces the entry that matches every sender. The usual
// "everyone.invalid" then no longer works, and the configured word does.
TEST_F(ActionFilesTest, TheWhitelistEveryoneEntryIsASetting) {
    Start("WHITELISTEVERYONE all.senders.example\n");
    EXPECT_EQ(spam.WHITELISTEVERYONE, "all.senders.example");
    WriteProduct("list.txt", "everyone.invalid\n");
    DoWhitelistFile(MessageRun(), Product("list.txt"));
    EXPECT_EQ(testRun.whitelisted, 0);
    WriteProduct("list.txt", "all.senders.example\n");
    DoWhitelistFile(MessageRun(), Product("list.txt"));
    EXPECT_EQ(testRun.whitelisted, 1);
}

TEST_F(ActionFilesTest, AutowhitelistRunsForRecipientsOnly) {
    // alice's address book lists friend@partner.test.
    NewMessage(std::string(kTests) + "AUTOWHITELIST ON\n", kRecipients, MessageText(), "friend@partner.test");
    ClearLogs();
    // Loads the sender's own actions under the sender's address. Address and sender are then the
    // same, so the address book is not used and the message stays as it was.
    LoadFor("friend@partner.test", -1);
    EXPECT_EQ(testRun.whitelisted, 0);
    EXPECT_TRUE(Has(SpamLog(), "Skip AUTOWHITELIST due to the sender matches the recipient. "
                               "sender=[friend@partner.test] and recipient=[friend@partner.test]"));
    // The same message is then whitelisted by alice's load, so it was the matching address that
    // held the first one back.
    LoadFor("alice@example.test", 0);
    EXPECT_EQ(testRun.whitelisted, 1);
    EXPECT_EQ(testRun.whitelistReason, "[Autowhitelisted; To:[alice@example.test] From[friend@partner.test]]");
}

}  // namespace

// An unknown action word is named with the action file and its line.
TEST_F(ActionFilesTest, AnUnknownActionWordNamesItsFileAndLine) {
    Start();
    WriteProduct("example.test/alice.spamward", "# alice\nT1 HOLDD spam\nT2 SUBJECT [x]\n");
    ClearLogs();
    LoadFor("alice@example.test", 0);
    EXPECT_EQ(Slot(0).code, LOG);
    EXPECT_EQ(Slot(1).code, SUBJECT);
    EXPECT_TRUE(Has(SpamLog(),
                    "Warning: misconfiguration in following line in configuration file ('HOLDD' is not an "
                    "ACTION). May be a duplicate test definition? (Mailvet/example.test/alice.spamward line "
                    "2: T1 HOLDD spam)\r\n"))
        << SpamLog();
}

// The start-up check reads every action file of the product folder and its
// domain folders against the tests of global.CFG.
TEST_F(ActionFilesTest, CheckActionFilesNamesWhatCannotWork) {
    Start();
    WriteProduct("$default$.spamward", "T1 WARN\nT3 DELETE\n");
    WriteProduct("example.test/$default$.spamward", "T2 DELET\nWHITELISTFILE lists\\friends.txt\n");
    WriteProduct("example.test/alice.sender", "REDIRECT alice@example.test nowhere.txt\nT1 IGNORE\n");
    // Neither a .spamward nor a .sender file, so its unknown test T9 must not appear among the
    // warnings.
    WriteProduct("example.test/notes.txt", "T9 whatever\n");
    std::vector<std::string> warnings;
    {
        // The collector lives only in this block, so it is gone before the list is compared, while
        // the list it was given outlives it.
        ConfigWarningCollector collect(warnings);
        CheckActionFiles(Table());
    }
    // Compares the whole list, so an extra warning or another order fails too. The order is the
    // global default first, then the domain folder's default and then alice.sender.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "No test named T3 in global.CFG; the line changes nothing (Mailvet/$default$.spamward line 2: T3 "
                  "DELETE)",
                  "Warning: misconfiguration in following line in configuration file ('DELET' is not an ACTION). May "
                  "be a duplicate test definition? (Mailvet/example.test/$default$.spamward line 1: T2 DELET)",
                  "Could not open whitelist file: " + (dir / "install/lists/friends.txt") +
                      " does not exist (Mailvet/example.test/$default$.spamward line 2: WHITELISTFILE "
                      "lists\\friends.txt)",
                  "REDIRECT names no action file that can be read: " + (dir / "install/nowhere.txt") +
                      " does not exist (Mailvet/example.test/alice.sender line 1: REDIRECT alice@example.test "
                      "nowhere.txt)"}));
}
