/*
 * Prepares one fully filled message for the template tests and offers helpers to write templates,
 * expand text and list the folders. SetUp creates the message files, sets the paths, shares the
 * context with the thread's core and then fills in the values. Tests change fields through Msg()
 * afterwards and pass the same context to the code under test. A test that replaces the context
 * has to repeat those last three steps.
 */
#pragma once
// A message in the work folder of the fake mail server, with envelope, test
// results and virus findings filled in as the earlier stages would leave them,
// a fixed clock and both logs at DEBUG. The message is a context of the
// test's own, handed to the code under test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pipeline/message_context.h"
#include "message/mailserver_fixture.h"
#include "message/mailserver.h"
#include "message/message_paths.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "pipeline/templates.h"
#include "platform/clock.h"
#include "support/test_clock.h"
#include "platform/fs.h"
#include "own_context.h"

inline const char* const kHeaderBlock =
    "Received: from mx.sender.test [192.0.2.10] by mail.example.test\r\n"
    "From: Bob <bob@sender.test>\r\n"
    "Subject: Hello\r\n"
    "\r\n"
    "Body line one\r\n"
    "Body line two\r\n";

inline TestDefinition MakeTest(const char* name, const char* argument, const char* result, int triggered, int weight) {
    TestDefinition t;
    t.name = name;
    t.type = "dnsbl";
    t.argument = argument;
    t.resultText = result;
    t.triggered = triggered;
    t.weight = weight;
    return t;
}

inline RecipientEntry MakeRecipient(const char* address, const char* localAddress, int flags) {
    RecipientEntry r;
    r.address = address;
    r.localAddress = localAddress;
    r.flags = flags;
    return r;
}

class TemplatesFixture : public MailServerFixture {
protected:
    // A failed ASSERT leaves SetUp at once; GoogleTest then skips the test body but still runs
    // TearDown.
    void SetUp() override {
        MailServerFixture::SetUp();
        platform::SetFakeClock(TestClock());
        ASSERT_EQ(LoadMailServerInfo(), 0);
        ASSERT_TRUE(platform::WriteFile(tree.work + "/MSG42.eml", kHeaderBlock));
        ASSERT_TRUE(
            platform::WriteFile(tree.work + "/MSG42.hdr", "Written\r\nbob@sender.test\r\nalice@example.test\r\n"));
        ASSERT_EQ(SetMessagePaths(Msg().paths, tree.work + "/MSG42.eml"), 1);
        ShareWithThreadCore(Msg());
        FillMessage();
    }
    void TearDown() override {
        // The fake clock is not a member of the fixture and would otherwise stay set for the next
        // test.
        platform::SetFakeClock(std::nullopt);
        MailServerFixture::TearDown();
    }

    static platform::LocalTime TestClock() { return TestTime(); }

    MessageContext& Msg() { return *own; }
    // The thread's core and the test's own context fresh, the logs where
    // UseLogs puts them.
    void FreshMessage() {
        ResetContext();
        UseLogs();
        // Destroys the old context, so references taken from Msg() before this call dangle. The
        // new one has log settings but no paths or values.
        own = NewOwnContext();
    }

    // Assigns whole lists instead of appending, so it can run repeatedly. Fields it does not name,
    // such as the paths, keep what a test gave them.
    void FillMessage() {
        auto& c = Msg();
        auto& env = c.env;
        env.flags = kEnvIncoming;
        env.auth = "alice";
        env.localHost = "example.test";
        env.remoteHost = "sender.test";
        env.senderHost = "sender.test";
        env.recipHost = "example.test";
        env.mailFrom = "bob@sender.test";
        env.subject = "Hello";
        env.messageIdHeader = "<abc@sender.test>";
        env.helo = "mx.sender.test";
        env.recipients = {MakeRecipient("alice@example.test", "alice@example.test", kRecipLocal),
                          MakeRecipient("carol@alias.test", "carol@example.test", kRecipLocal),
                          MakeRecipient("dave@remote.test", "dave@remote.test", 0)};
        // Kept apart from the list, so it must be changed along with it; one test sets it to 0
        // while the entries remain.
        env.recipCount = 3;
        env.rcptLines = 3;
        env.tokenCount = 4;
        env.headerText = kHeaderBlock;
        // Skips the four characters of the blank line, so the offset points at "Body line one".
        env.bodyStart = env.headerText.find("\r\n\r\n") + 4;
        env.remoteip = "192.0.2.10";
        // The same address as remoteip, first octet highest: C0, 00, 02, 0A are 192, 0, 2, 10.
        env.remoteIpNum = 0xC000020Au;
        env.remotedns = "mx.sender.test";

        c.virus.scan.virusName = "Eicar-Test-Signature";
        c.virus.scan.infectedAttachment = "eicar.com";
        c.virus.SenderPresumedForged = 0;

        auto& table = c.testRun.table;
        // One test for each situation: fired, fired but named in HIDETESTS in other letter case,
        // not fired, and fired with a negative weight. Tests refer to them by position, so the
        // order matters.
        table.tests = {MakeTest("dnsbl1", "bl.example.test", "Listed in bl.example.test", 1, 10),
                       MakeTest("hidden", "x", "hidden fired", 1, 5), MakeTest("quiet", "y", "", 0, 7),
                       MakeTest("filter2", "z", "Filter matched", 1, -3)};
        table.count = 4;
        c.spam.HIDETESTS = "HIDDEN other";
        c.worker.currentTest = 0;
        // Chosen freely: the fired weights 10, 5 and -3 add up to 12, not 42.
        c.testRun.totalWeight = 42;
        c.testRun.messageText = "Subject: Hello\r\n\r\nBody line one\r\n";
        c.testRun.countryChainText = "B->A->destination";
        c.hops.HeaderCode = 0x4000020Au;
        c.templates.currentUser = "alice@example.test";
    }

    std::string Expand(std::string text, std::string_view label = "test") {
        return ExpandVariables(Msg(), text, label);
    }

    std::string TemplatePath(const std::string& name) { return dir / ("install/Mailvet/" + name); }
    std::string WriteTemplate(const std::string& name, const std::string& text) {
        std::string path = TemplatePath(name);
        // EXPECT, because ASSERT can only be used in functions that return void.
        EXPECT_TRUE(platform::WriteFile(path, text));
        return path;
    }
    std::vector<std::string> SpoolFiles() { return platform::ListFiles(tree.spool, "*.*"); }
    // Lists names with or without an extension, so a leftover temporary file shows up whatever it
    // is called.
    std::vector<std::string> WorkFiles() { return platform::ListFiles(tree.work, "*"); }
    void ClearSpool() {
        for (const std::string& name : SpoolFiles()) platform::DeleteFile(tree.spool + "/" + name);
    }

    // Built before SetUp runs. It needs dir, which belongs to the base class and therefore already
    // exists.
    std::unique_ptr<MessageContext> own = NewOwnContext();

private:
    // The logs where UseLogs puts the thread's.
    std::unique_ptr<MessageContext> NewOwnContext() const {
        auto c = std::make_unique<MessageContext>();
        c->log.spamLevel = LOG_DEBUG;
        c->log.virusLevel = LOG_DEBUG;
        c->log.virusLogPath = dir / "virus.log";
        return c;
    }
};
