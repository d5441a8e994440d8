/*
 * Feeds texts with %NAME% variables to the template expansion and compares the results with the
 * values of a prepared message. The tests reach that message through Msg(), change its fields in
 * place and call Expand, so expected strings rest on the fixture's values until a test overwrites
 * them. The label passed along decides how inserted values are treated: as free text, as one
 * header or envelope line, or as a command-line argument. Some tests also search the spam log or
 * check fields that an expansion changes in the message.
 */
#include <gtest/gtest.h>

#include <string>

#include "message/dns_wait.h"
#include "message/message_end.h"
#include "pipeline/pipeline.h"
#include "support/nsd_server.h"
#include "templates_fixture.h"

namespace {

using namespace std::string_literals;
using ExpandVariablesTest = TemplatesFixture;

struct Case {
    const char* text;
    const char* expected;
};

TEST_F(ExpandVariablesTest, EveryVariableGivesTheMessagesValue) {
    const Case cases[] = {
        {"%DATE%", "07 Mar 2024"},
        {"%USDATE%", "03/07/2024"},
        {"%EURDATE%", "07/03/2024"},
        {"%ISODATE%", "2024-03-07"},
        {"%TIME%", "09:05:04"},
        {"%LOCALHOST%", "example.test"},
        {"%REMOTEHOST%", "sender.test"},
        {"%SENDERHOST%", "sender.test"},
        {"%RECIPHOST%", "example.test"},
        {"%NRECIPS%", "4"},
        {"%MAILFROM%", "bob@sender.test"},
        {"%AUTH%", "alice"},
        {"%MSGID%", "<abc@sender.test>"},
        {"%SUBJECT%", "Hello"},
        {"%ALLRECIPS%", "alice@example.test, carol@alias.test, dave@remote.test"},
        {"%LOCALRECIPS%", "alice@example.test, carol@alias.test"},
        {"%REALRECIPS%", "alice@example.test, carol@example.test, dave@remote.test"},
        {"%INOROUT%", "incoming"},
        {"%QUEUENAME%", "MSG42.eml"},
        {"%VIRUSFILE%", "eicar.com"},
        {"%VIRUSNAME%", "Eicar-Test-Signature"},
        {"%NOUNKNOWNVIRUSNAME%", "Eicar-Test-Signature"},
        {"%VERSION%", "4.10.72"},
        {"%WARNING%", "Listed in bl.example.test"},
        {"%TESTDOMAIN%", "bl.example.test"},
        {"%TESTNAME%", "dnsbl1"},
        {"%REVDNS%", "mx.sender.test"},
        {"%REMOTEIP%", "192.0.2.10"},
        {"%CONFIRMREQUEST%", ""},
        {"%FULLMSG%", "Subject: Hello\r\n\r\nBody line one\r\n"},
        {"%BODY%", "Body line one\r\nBody line two\r\n"},
        {"%HEADERS%",
         "Received: from mx.sender.test [192.0.2.10] by mail.example.test\r\nFrom: Bob <bob@sender.test>\r\n"
         "Subject: Hello\r\n\r\n"},
        {"%WEIGHT%", "12"},  // before the test run: the fired tests so far
        {"%BANEXT%", ""},
        {"%BOUNCEDEXT%", ""},
        {"%HEADERCODE%", "4000020a"},
        {"%TESTSFAILED%", "dnsbl1, filter2"},
        {"%TESTSFAILEDWITHWEIGHTS%", "dnsbl1 [10], filter2 [-3]"},
        {"%CR%", "\r\n"},
        {"%RANDOMSTRING%", "SomeRandomStuffGoesHere"},
        {"%RFCDATETIME%", "Thu, 7 Mar 2024 09:05:04 -0000"},
        {"%COUNTRYCHAIN%", "B->A->destination"},
        {"%USER%", "alice"},
        {"%IP4R%", "10.2.0.192"},
        {"%HELO%", "mx.sender.test"},
        {"%RHSBL%", "sender.test"},
        {"%MAILFROMBL%", "bob.sender.test"},
    };
    // The fixed count makes a dropped or added row fail here, so the table cannot shrink
    // unnoticed.
    EXPECT_EQ(std::size(cases), 47u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Expand(c.text), c.expected);
        // Names are matched without regard to case, inside other text too.
        EXPECT_EQ(Expand(std::string("<") + ToLowerAscii(c.text) + ">"), std::string("<") + c.expected + ">");
    }
    EXPECT_EQ(SpamLog().find("Unknown Var"), std::string::npos);
}

TEST_F(ExpandVariablesTest, PercentSignsThatNameNoVariable) {
    // A name runs from one percent sign to the next, whatever lies between. In "100% sure 50% off"
    // the two signs enclose " sure 50", which is no variable, so the whole stretch becomes
    // [Unknown Var]. A sign without a partner is dropped: "50% off" gives "50 off", and in
    // "a%MAILFROM%%" the third sign vanishes.
    const Case cases[] = {
        {"", ""},
        {"no variables", "no variables"},
        {"50% off", "50 off"},
        {"100% sure 50% off", "100[Unknown Var] off"},
        {"%%", "[Unknown Var]"},
        {"%MAILFROM", "MAILFROM"},
        {"a%MAILFROM%%", "abob@sender.test"},
        {"%NOSUCH% and %MAILFROM%", "[Unknown Var] and bob@sender.test"},
        {"%MAILFROM%%MAILFROM%", "bob@sender.testbob@sender.test"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Expand(c.text), c.expected);
    }
    const std::string log = SpamLog();
    // The log line gives the text from the opening percent sign, cut at 20 characters, then a bar
    // and the full text: "%NOSUCH% and %MAILFR" is 20 characters long, while "% sure 50% off" is
    // short enough to stay whole.
    EXPECT_NE(log.find("Unknown Var: % sure 50% off|100% sure 50% off [test]"), std::string::npos) << log;
    EXPECT_NE(log.find("Unknown Var: %NOSUCH% and %MAILFR|%NOSUCH% and %MAILFROM% [test]"), std::string::npos) << log;
}

TEST_F(ExpandVariablesTest, InsertedValuesAreNeverExpandedAgain) {
    auto& env = Msg().env;
    // A second pass over the result would pair the sign after 50 with the next one, find no
    // variable of that name and log it, which the last check would show. The %SUBJECT% in the
    // sender would turn into the subject.
    env.subject = "50% off %MAILFROM% %CR%";
    env.mailFrom = "%SUBJECT%@sender.test";
    EXPECT_EQ(Expand("[%SUBJECT%] <%MAILFROM%>"), "[50% off %MAILFROM% %CR%] <%SUBJECT%@sender.test>");
    EXPECT_EQ(SpamLog().find("Unknown Var"), std::string::npos);
}

TEST_F(ExpandVariablesTest, HeaderAndEnvelopeLinesDropLineBreaksOfValues) {
    auto& c = Msg();
    // The s suffix makes a std::string that keeps the NUL in the middle; a plain literal would end
    // before the exclamation mark.
    c.env.subject = "Hi\r\nBcc: evil@x.test\0!"s;
    c.testRun.table.tests[0].resultText = "Listed\nX-Injected: 1";
    c.env.remotedns = "ptr\r.example";
    // Free text keeps every byte of a value.
    EXPECT_EQ(Expand("%SUBJECT%", "Confirm"), "Hi\r\nBcc: evil@x.test\0!"s);
    // For these labels CR, LF and NUL are taken out of inserted values, because a line break
    // inside a value would start a header line of its own, such as Bcc. The line break of %CR%
    // remains: it belongs to the template, not to the message.
    const char* lineLabels[] = {"DoAction-HEADER", "DoAction-SUBJECT", "Alter-Subject",
                                "DoAction-COPYTO", "DoAction-ROUTETO", "Final Action-1",
                                "Final Action-2",  "DoAttach",         "DoAction-WARN*0*0*x*dnsbl1*x"};
    for (const char* label : lineLabels) {
        SCOPED_TRACE(label);
        EXPECT_EQ(Expand("X-Spam: %SUBJECT% %WARNING% (%REVDNS%)%CR%", label),
                  "X-Spam: HiBcc: evil@x.test! ListedX-Injected: 1 (ptr.example)\r\n");
    }
    EXPECT_EQ(Expand("%BODY%", "DoAction-Footer"), "Body line one\r\nBody line two\r\n");
}

TEST_F(ExpandVariablesTest, CommandLineValuesStayOneArgument) {
    auto& env = Msg().env;
    // Double quotes and NULs are removed from a value, so it cannot close the argument it stands
    // in. A value outside quotes gets a pair around it; one inside quotes already open in the text
    // gets none, as a further quote would end the argument early. The subject a" --evil "b thus
    // becomes a --evil b within one pair of quotes either way.
    env.subject = "a\" --evil \"b";
    env.helo = "mx\0 x"s;
    struct CommandCase {
        const char* text;
        const char* expected;
    } cases[] = {
        {"check %SUBJECT% /path", "check \"a --evil b\" /path"},
        {"check \"%SUBJECT%\" /path", "check \"a --evil b\" /path"},
        {"check \"--subject=%SUBJECT% from %MAILFROM%\"", "check \"--subject=a --evil b from bob@sender.test\""},
        {"check --helo=%HELO% \"q\" %MAILFROM%", "check --helo=\"mx x\" \"q\" \"bob@sender.test\""},
        {"check %NOSUCH%", "check [Unknown Var]"},
    };
    for (const char* label : {"SW-External2", "SW-Bitmask2"}) {
        for (const CommandCase& c : cases) {
            SCOPED_TRACE(std::string(label) + ": " + c.text);
            EXPECT_EQ(Expand(c.text, label), c.expected);
        }
    }
    // The first run and the DNSBL query name are no command lines.
    EXPECT_EQ(Expand("check %SUBJECT%", "SW-External"), "check a\" --evil \"b");
    EXPECT_EQ(Expand("%RHSBL%.dbl.test", "SW-DNSBL"), "sender.test.dbl.test");
}

// The spam tests expand a dnsbl name or an external program's command through
// the pipeline, handing it their message's core: the values are that
// message's, not those of whatever the calling thread holds.
TEST_F(ExpandVariablesTest, ThePipelineExpandsWithTheMessageItIsHanded) {
    InstallPipeline();
    Ctx().env.mailFrom = "someone@else.test";
    for (const char* label : {"SW-DNSBL", "SW-External2"}) {
        std::string text = "%MAILFROM%";
        Pipeline().ExpandVariables(Msg(), text, label);
        EXPECT_NE(text.find("bob@sender.test"), std::string::npos) << label << ": " << text;
    }
    SetMessagePipeline(nullptr);
}

TEST_F(ExpandVariablesTest, TargetsByLabel) {
    // The trailing 2 matters: SW-External and SW-Bitmask are free text. Labels beginning with
    // DoAction- do not share one target either, since the footer is text, and a WARN label is
    // recognised with its arguments attached.
    EXPECT_EQ(ExpandTargetForLabel("SW-External2"), ExpandTarget::kCommandLine);
    EXPECT_EQ(ExpandTargetForLabel("SW-Bitmask2"), ExpandTarget::kCommandLine);
    EXPECT_EQ(ExpandTargetForLabel("DoAction-HEADER"), ExpandTarget::kLine);
    EXPECT_EQ(ExpandTargetForLabel("DoAction-WARN*3*1f*arg*name*text"), ExpandTarget::kLine);
    for (const char* label : {"AV E-mail", "Confirm", "DoAction-Footer", "SW-External", "SW-Bitmask", "SW-DNSBL"})
        EXPECT_EQ(ExpandTargetForLabel(label), ExpandTarget::kText) << label;
}

TEST_F(ExpandVariablesTest, EmptyAndMissingValues) {
    auto& c = Msg();
    c.env = EnvelopeInfo{};
    c.env.remoteip = "192.0.2.10";  // known, so no look-up for the empty name
    c.virus.scan = VirusScanState{};
    c.worker.currentTest = 7;  // no such test
    c.templates = TemplateState{};
    // %IP4R% comes from the numeric address, which the reset envelope lacks, and not from the
    // remoteip text set above. %VIRUSNAME% falls back to a fixed text where %NOUNKNOWNVIRUSNAME%
    // stays empty, and a message without recipients counts as outgoing.
    const Case cases[] = {
        {"[%ALLRECIPS%][%LOCALRECIPS%][%REALRECIPS%]", "[][][]"},
        {"%VIRUSFILE%|%VIRUSNAME%|%NOUNKNOWNVIRUSNAME%", "Unknown File|Unknown Virus|"},
        {"[%WARNING%][%TESTDOMAIN%][%TESTNAME%]", "[][][]"},
        {"[%REVDNS%][%RHSBL%][%MAILFROMBL%][%USER%][%AUTH%]", "[][][][][]"},
        {"%INOROUT% %NRECIPS% %IP4R%", "outgoing 0 0.0.0.0"},
        {"[%BODY%][%HEADERS%]", "[][]"},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.text);
        EXPECT_EQ(Expand(cs.text), cs.expected);
    }
    c.env.mailFrom = "postmaster";
    // Without an @ there is no domain, so %RHSBL% is empty while %MAILFROMBL% gives the whole
    // address.
    EXPECT_EQ(Expand("[%RHSBL%][%MAILFROMBL%]"), "[][postmaster]");
}

TEST_F(ExpandVariablesTest, RecipientLists) {
    auto& env = Msg().env;
    env.recipients = {MakeRecipient("alice@example.test", "alice@example.test", kRecipLocal)};
    env.recipCount = 1;
    EXPECT_EQ(Expand("%ALLRECIPS%"), "alice@example.test");

    // The copy-all account never shows; an address with an empty local address shows as it is.
    env.recipients = {MakeRecipient("COPYALL_ACCOUNT", "", kRecipLocal),
                      MakeRecipient("erin@example.test", "", kRecipLocal)};
    env.recipCount = 2;
    EXPECT_EQ(Expand("%ALLRECIPS%|%LOCALRECIPS%|%REALRECIPS%"),
              "erin@example.test|erin@example.test|erin@example.test");

    // Entries beyond recipCount are not recipients.
    env.recipCount = 1;
    EXPECT_EQ(Expand("[%ALLRECIPS%]"), "[]");

    // A list stays below 1000 characters; an address that would reach it is left out, a shorter later one not.
    env.recipients.clear();
    for (int i = 0; i < 9; ++i)
        env.recipients.push_back(
            MakeRecipient((std::string(103, static_cast<char>('a' + i)) + "@x.test").c_str(), "", 0));
    env.recipients.push_back(MakeRecipient("z@x.test", "", 0));
    env.recipCount = static_cast<int>(env.recipients.size());
    const std::string list = Expand("%ALLRECIPS%");
    EXPECT_LT(list.size(), 1000u);
    EXPECT_EQ(list.find(std::string(103, 'i')), std::string::npos);
    EXPECT_NE(list.find(std::string(103, 'h') + "@x.test, z@x.test"), std::string::npos);
    EXPECT_NE(list.back(), ' ');
}

TEST_F(ExpandVariablesTest, TestsFailedAndWeight) {
    auto& c = Msg();
    EXPECT_EQ(Expand("%WEIGHT%"), "12");
    // With spamTestsRun set, the weight is no longer added up from the fired tests, and 12 becomes
    // 42.
    c.templates.spamTestsRun = 1;
    EXPECT_EQ(Expand("%WEIGHT%"), "42");

    c.spam.HIDETESTS.clear();
    EXPECT_EQ(Expand("%TESTSFAILED%"), "dnsbl1, hidden, filter2");

    for (auto& t : c.testRun.table.tests) t.triggered = 0;
    EXPECT_EQ(Expand("%TESTSFAILED%|%TESTSFAILEDWITHWEIGHTS%"), "None|None");

    // Only the hidden test has fired, and that reads the same as no fired test.
    c.testRun.table.tests[1].triggered = 1;
    c.spam.HIDETESTS = "hidden";
    EXPECT_EQ(Expand("%TESTSFAILED%"), "None");

    c.testRun.whitelisted = 1;
    EXPECT_EQ(Expand("%TESTSFAILED%|%TESTSFAILEDWITHWEIGHTS%"), "Whitelisted|Whitelisted");
}

TEST_F(ExpandVariablesTest, ACorruptTestCountIsReportedAndCleared) {
    // 20000 is 4e20 in hexadecimal, the form the log line shows. The count is then set to 0, so
    // the expansion goes on as if there were no tests: no failed tests and an empty test name.
    Msg().testRun.table.count = 20000;
    EXPECT_EQ(Expand("%TESTSFAILED% %TESTNAME%.", "DoAction-Footer"), "None .");
    EXPECT_EQ(Msg().testRun.table.count, 0);
    EXPECT_NE(SpamLog().find("ERROR: nTests corrupted (1b): 4e20, DoAction-Footer"), std::string::npos);
}

TEST_F(ExpandVariablesTest, RandomStringIsSetOnceForTheMessage) {
    auto& state = Msg().templates;
    EXPECT_TRUE(state.randomString.empty());
    EXPECT_EQ(Expand("--%RANDOMSTRING%"), "--SomeRandomStuffGoesHere");
    // A value already present is kept, and both spellings give it. A multipart template relies on
    // this, as its boundary must be the same in each place.
    state.randomString = "kept";
    EXPECT_EQ(Expand("%RANDOMSTRING% %randomstring%"), "kept kept");
}

TEST_F(ExpandVariablesTest, HeadersOfACrVulnerabilityAreWithheld) {
    Msg().virus.scan.virusName = "[outlook 'cr' vulnerability]";
    EXPECT_EQ(Expand("%HEADERS%"), "[Deleted due to dangerous content]\r\n");
    // Without a blank line in the block the whole block is header.
    Msg().virus.scan.virusName.clear();
    Msg().env.headerText = "Subject: only\r\n";
    Msg().env.bodyStart = 0;
    EXPECT_EQ(Expand("[%HEADERS%][%BODY%]"), "[Subject: only\r\n][]");
}

TEST_F(ExpandVariablesTest, FullMessageStaysBelowItsLimit) {
    Msg().testRun.messageText = std::string(40000, 'm');
    EXPECT_EQ(Expand("%FULLMSG%").size(), kMessageTextSize - 1);
}

// The name behind %REVDNS% comes from a real DNS server.
TEST_F(ExpandVariablesTest, ReverseNameIsLookedUpOnlyWhenNoConnectingIpIsKnown) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"2.0.192.in-addr.arpa", "10 PTR ptr.sender.test.\n"}}));
    Msg().spam.DnsServer = nsd.address();
    ResetDnsWaitTable();
    auto& env = Msg().env;

    env.remotedns.clear();
    EXPECT_EQ(Expand("[%REVDNS%]"), "[]");  // the IP is known: an empty name gives nothing
    EXPECT_EQ(SpamLog().find("in-addr.arpa"), std::string::npos);

    // Both forms of the address go, the text and the number, so the expansion has to find it again
    // in the headers before it can ask.
    env.remoteip.clear();
    env.remoteIpNum = 0;
    EXPECT_EQ(Expand("%REVDNS% %IP4R%"), "ptr.sender.test 10.2.0.192");
    EXPECT_EQ(env.remoteip, "192.0.2.10");  // taken from the first bracketed text of the headers
    EXPECT_EQ(env.remoteIpNum, 0xC000020Au);

    // Neither a name once found nor a look-up of the hops that timed out is asked again.
    nsd.Stop();
    // The server is gone, so this name can only come from env.remotedns, where the first look-up
    // left it.
    EXPECT_EQ(Expand("%REVDNS%"), "ptr.sender.test");
    env.remotedns.clear();
    env.remoteip.clear();
    // The flag stops the search before the address is taken from the headers, so remoteip stays
    // empty as well.
    Msg().hops.revdnsTimedOut = 1;
    EXPECT_EQ(Expand("[%REVDNS%]"), "[]");
    EXPECT_TRUE(env.remoteip.empty());
}

TEST_F(ExpandVariablesTest, PrivateConnectingIpIsNotLookedUp) {
    auto& env = Msg().env;
    env.headerText = "Received: from pc.lan [10.1.2.3] by mail.example.test\r\n\r\nBody\r\n";
    env.bodyStart = env.headerText.find("Body");
    env.remotedns.clear();
    env.remoteip.clear();
    // A private address gets a fixed text in place of a name, and no query goes out.
    EXPECT_EQ(Expand("[%REVDNS%] %REMOTEIP%"), "[(Private IP)] 10.1.2.3");
    EXPECT_NE(SpamLog().find("revdns: Private IP"), std::string::npos);
    EXPECT_EQ(SpamLog().find("in-addr.arpa"), std::string::npos);

    env.remoteip.clear();
    env.headerText = "Subject: no address\r\n\r\n";
    // Without an address in brackets in the headers, the loopback address is given.
    EXPECT_EQ(Expand("%REMOTEIP%"), "127.0.0.1");
}

}  // namespace
