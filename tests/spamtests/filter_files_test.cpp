/*
 * Runs filter rule files against a small message and checks whether the filter test fired, its
 * weight, its result text and the log. Configure loads the definitions and fills the message, Run
 * writes the rules and starts the stage, and Check compares the outcome with a table row.
 * Configure has to come before each new set of rules, because a run changes the weight, the
 * message text and the log. The filter test F starts at weight 10 and matching rules add their own
 * number, so the final weight tells which rules matched. Further tests call the line parser and
 * the start-up check directly or hand the stage a message of their own.
 */
#include "spamtests/filter_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/config_file.h"
#include "spam_fixture.h"
#include "spamtests/content_decode.h"

namespace {

// Ends with the blank line that separates the headers from the body. The word now occurs just here
// and today just in kBody, so a rule can tell which part it was given.
const std::string kHeaders = "From: a@sender.test\nSubject: cheap pills now\n\n";
const std::string kBody = "Buy cheap pills today\n";

// Configure lists F first, which is why F() is Test(0); definitions passed as further lines follow
// from Test(1).
class FilterFilesTest : public SpamFixture {
protected:
    // Reads global.CFG with the filter test F (weight 10, antiweight -1) and
    // any further lines, and gives the message its envelope and text.
    void Configure(const std::string& more = "", const std::string& message = kHeaders + kBody) {
        Load("F filter rules.txt F 10 -1\n" + more);
        // Many cases check that a line is absent, so nothing from an earlier round may remain in
        // the log.
        platform::DeleteFile(dir / "logs/spam.log");
        auto& env = Core().env;
        testRun.messageText = platform::ToCrLf(message);
        // Searched after the conversion to CRLF, so the blank line is four characters long and the
        // body starts at end + 4. Without a blank line the body is empty and starts at the end of
        // the text.
        const std::size_t end = testRun.messageText.find("\r\n\r\n");
        testRun.bodyStart = end == std::string::npos ? testRun.messageText.size() : end + 4;
        env.subject = "cheap pills now";
        env.mailFrom = "sender@sender.test";
        env.helo = "mail.sender.test";
        env.remoteip = "192.0.2.10";
        env.remotedns = "mx.sender.test";
        env.remoteCountry.code = "US";
        env.remoteCountry.rangeStartText = "192.0.0.0";
        env.remoteCountry.prefix = 8;
        CountryResult de;
        de.code = "DE";
        // The order shows in the COUNTRIES text, which reads DE US with a blank after each code,
        // while COUNTRY sees just US.
        testRun.countryChain = {de, env.remoteCountry};
        RecipientEntry r;
        // The two addresses differ so that ALLRECIPS shows both, in the order address, then
        // localAddress.
        r.address = "alice@example.test";
        r.localAddress = "alice@local.test";
        env.recipients = {r};
        env.recipCount = 1;
    }
    // Writes the rules (LF lines) and runs the filter stage; the log.
    std::string Run(const std::string& rules, const std::string& file = "rules.txt") {
        // Written after Configure and before the stage, which reads the file when it runs. Another
        // name can be given for a file that a further definition uses.
        dir.Write(file, rules);
        RunFilterFiles(MessageRun());
        return FlushedLog();
    }
    TestDefinition& F() { return Test(0); }
};

struct RuleCase {
    const char* what;
    std::string rules;
    int fired;
    int weight;                      // F's weight afterwards
    // An empty string means that the text is not compared, so a row cannot demand an empty result
    // text.
    std::string resultText = {};          // exactly, when not empty
    std::vector<std::string> lines = {};   // in the log
    std::vector<std::string> absent = {};  // not in the log
};

// Takes the definition by reference and reads it after the stage has run. The log is printed with
// a failure, since it usually shows which rule went wrong.
void Check(const RuleCase& k, const TestDefinition& t, const std::string& log) {
    EXPECT_EQ(t.triggered, k.fired) << log;
    EXPECT_EQ(t.weight, k.weight) << log;
    if (!k.resultText.empty()) {
        EXPECT_EQ(t.resultText, k.resultText);
    }
    for (const std::string& line : k.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const std::string& line : k.absent) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace

// The caps act on the sum of the matches, not on the test's own 10. With MINWEIGHT -5, two matches
// of -3 give -6: the text still says 10 - 6 = 4, but the sum is cut to -5 and the weight ends at
// 5. Below MINWEIGHTTOFAIL the matches are dropped again, so the weight returns to 10. END after a
// match cancels the firing, yet the 5 already added stays and leaves 15.
TEST_F(FilterFilesTest, RulesOptionsAndLimits) {
    const RuleCase cases[] = {
        {"pattern with blanks", "SUBJECT 5 CONTAINS pills now\n", 1, 15,
         "Message failed F test (line 1, weight 15)",
         {"Doing filter file rules.txt.", "Triggered SUBJECT CONTAINS filter F on pills now [weight->15]."}},
        {"pattern with blanks, not there", "SUBJECT 5 CONTAINS pills later\n", 0, 10, "", {}, {"Triggered"}},
        {"tab-separated words, pattern after the operator word", "BODY\t5\tCONTAINS\t \tcheap pills\n", 1, 15, "",
         {"on cheap pills [weight->15]"}},
        {"operator letters inside an earlier word", "MAILFROM WHITELIST IS sender@sender.test\n", 0, 10, "",
         {"Filter: WHITELIST command conditions met; ending this filter."}},
        {"empty pattern under CONTAINS", "SUBJECT 5 CONTAINS\n", 0, 10, "", {}, {"Triggered"}},
        {"empty pattern under NOTCONTAINS", "SUBJECT 5 NOTCONTAINS\n", 1, 15, "",
         {"Triggered SUBJECT NOTCONTAINS filter F on "
          "THIS_STRING_SHOULD_NEVER_BE_IN_AN_EMAIL_OR_IT_WILL_BE_MARKED_AS_SPAM [weight->15]."}},
        {"comments and short lines are no rules", "# BODY 5 CONTAINS cheap\nBODY 5\nA 1 IS\n\nBODY 2 CONTAINS pills\n",
         1, 12, "Message failed F test (line 5, weight 12)"},
        {"END after matches", "BODY 5 CONTAINS cheap\nBODY END CONTAINS pills\nBODY 7 CONTAINS today\n", 0, 15, "",
         {"Filter: END command conditions met; ending this filter."}, {"on today"}},
        {"END that does not match", "BODY END CONTAINS nothing here\nBODY 7 CONTAINS today\n", 1, 17},
        {"MAXWEIGHT 20 with three matches of 10",
         "MAXWEIGHT 20\nBODY 10 CONTAINS cheap\nBODY 10 CONTAINS pills\nBODY 10 CONTAINS today\n", 1, 30,
         "Message failed F test (line 3, weight 30) (weight capped at 20)",
         {"Filter: Set max weight to 20.", "Filter: Maximum weight of 20 reached (with 20); ending this filter."},
         {"on today"}},
        {"MINWEIGHT", "MINWEIGHT -5\nBODY -3 CONTAINS cheap\nBODY -3 CONTAINS pills\nBODY -3 CONTAINS today\n", 1, 5,
         "Message failed F test (line 3, weight 4) (weight capped at -5)",
         {"Filter: Set min weight to -5.", "Filter: Minimum weight of -5 reached (with -6); ending this filter."}},
        {"MINWEIGHTTOFAIL 15 with one match of 10", "MINWEIGHTTOFAIL 15\nBODY 10 CONTAINS cheap\n", 0, 10, "",
         {"Filter: Set min weight to fail to 15.", "MINWEIGHTTOFAIL not reached (10 vs 15); not failing F test."}},
        {"MINWEIGHTTOFAIL reached", "MINWEIGHTTOFAIL 15\nBODY 10 CONTAINS cheap\nBODY 5 CONTAINS pills\n", 1, 25},
        {"MAXWEIGHT not above the sum", "BODY 10 CONTAINS cheap\nMAXWEIGHT 5\nBODY 10 CONTAINS pills\n", 1, 15,
         "Message failed F test (line 1, weight 20) (weight capped at 5)",
         {"Filter: Maximum weight of 5 reached (with 10); ending this filter."}, {"on pills"}},
        {"MAXWEIGHT 0 ends before any rule", "MAXWEIGHT 0\nBODY 10 CONTAINS cheap\n", 0, 10, " (weight capped at 0)",
         {"Filter: Maximum weight of 0 reached (with 0); ending this filter."}, {"Triggered"}},
        {"STOPATFIRSTHIT", "STOPATFIRSTHIT\nBODY 3 CONTAINS nothing\nBODY 3 CONTAINS cheap\nBODY 4 CONTAINS pills\n",
         1, 13, "Message failed F test (line 3, weight 13)",
         {"Filter: Will stop at first hit.", "Filter: Test was triggered, and STOPATFIRSTHIT found; ending."},
         {"on pills"}},
        {"an option line is a rule on an empty text", "MAXWEIGHT 50 ISBLANK\n", 1, 60, "",
         {"Triggered MAXWEIGHT ISBLANK filter F [weight->60]."}},
        {"CIDR on the connecting IP", "REMOTEIP 5 CIDR 192.0.2.0/24\n", 1, 15, "",
         {"Triggered REMOTEIP CIDR filter F on 192.0.2.0/24 [weight->15; 192.0.2.10]."}},
        {"CIDR outside the range", "REMOTEIP 5 CIDR 192.0.3.0/24\n", 0, 10},
        {"CIDR /33 is an unknown operator", "REMOTEIP 5 CIDR 192.0.2.0/33\n", 0, 10},
        {"CIDR /0 compares the whole address", "REMOTEIP 5 CIDR 192.0.2.10/0\nREMOTEIP 7 CIDR 192.0.2.11/0\n", 1, 15},
        {"CIDR /32", "REMOTEIP 5 CIDR 192.0.2.11/32\nREMOTEIP 7 CIDR 192.0.2.10/32\n", 1, 17},
        {"CIDR /1", "REMOTEIP 5 CIDR 0.0.0.0/1\nREMOTEIP 7 CIDR 128.0.0.0/1\n", 1, 17},
        {"CIDR on a text that is no address", "REVDNS 5 CIDR 192.0.2.0/24\n", 0, 10},
        {"CIDR pattern without a prefix", "REMOTEIP 5 CIDR 192.0.2.10\n", 0, 10},
        {"unknown operator", "BODY 5 LIKE cheap\n", 0, 10},
        {"unknown field word", "NOSUCH 5 CONTAINS cheap\n", 0, 10, "",
         {"WARNING: Unknown filter type NOSUCH. [NOSUCH 5 CONTAINS cheap] [rules.txt]"}},
        {"a negative sum below MINWEIGHTTOFAIL's default is not reached", "BODY -4 CONTAINS cheap\n", 1, 6},
    };
    for (const RuleCase& k : cases) {
        SCOPED_TRACE(k.what);
        // Loading again restores weight 10 and clears the firing; otherwise each row would start
        // from the result of the one before.
        Configure();
        const std::string log = Run(k.rules);
        Check(k, F(), log);
    }
}

// Comparisons ignore case, except that NOTENDSWITH does not: MAILFROM ends with @SENDER.TEST for
// ENDSWITH, while NOTENDSWITH with the same pattern fires as well. NOTENDSWITH also fires when the
// pattern is longer than the text. A change to either operator has to keep this difference.
TEST_F(FilterFilesTest, EveryFieldWordAndOperator) {
    struct Case {
        std::string rule;
        int fires;
    } cases[] = {
        {"SUBJECT 1 IS cheap pills now", 1},
        {"subject 1 is CHEAP PILLS NOW", 1},
        {"HELO 1 IS mail.sender.test", 1},
        {"HELO 1 ISBLANK", 0},
        {"BODY 1 STARTSWITH buy cheap", 1},
        {"BODY 1 STARTSWITH cheap", 0},
        {"ANYWHERE 1 STARTSWITH From: a@", 1},
        {"ANYWHERE 1 CONTAINS Buy cheap", 1},
        {"HEADERS 1 CONTAINS subject: cheap", 1},
        {"HEADERS 1 NOTCONTAINS Buy cheap", 1},
        {"MAILFROM 1 ENDSWITH @SENDER.TEST", 1},
        {"MAILFROM 1 NOTENDSWITH @sender.test", 0},
        {"MAILFROM 1 NOTENDSWITH @SENDER.TEST", 1},
        {"MAILFROM 1 NOTENDSWITH a much longer text than the sender address", 1},
        {"MAILFROM 1 NOTIS sender@sender.test", 0},
        {"MAILFROM 1 NOTIS other@sender.test", 1},
        {"REMOTEIP 1 IS 192.0.2.10", 1},
        {"REVDNS 1 ENDSWITH .sender.test", 1},
        {"COUNTRY 1 IS us", 1},
        {"COUNTRIES 1 IS DE US ", 1},
        {"ALLRECIPS 1 IS <alice@example.test>, <alice@local.test>", 1},
        {"TESTSFAILED 1 IS X ", 1},
        {"TESTSFAILED 1 CONTAINS F", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.rule);
        Configure("X never - X 0 0\n");
        // X has no way to fire by itself in this stage, so it is marked by hand. TESTSFAILED then
        // reads X and a blank, while F is not listed because it has not fired yet.
        Test(1).triggered = 1;
        const std::string log = Run(k.rule + "\n");
        EXPECT_EQ(F().triggered, k.fires) << log;
    }
    Configure();
    // None of these rules matches; they are there to make the stage write its log lines about the
    // fields.
    const std::string log = Run("COUNTRY 1 IS xx\nCOUNTRY 1 IS yy\nCOUNTRIES 1 IS x\nTESTSFAILED 1 IS x\n");
    EXPECT_NE(log.find("Checking country US [192.0.2.10 192.0.0.0/8]."), std::string::npos) << log;
    // Searches again from one character past the first hit: two COUNTRY rules must log the country
    // a single time.
    EXPECT_EQ(log.find("Checking country US", log.find("Checking country US") + 1), std::string::npos) << log;
    EXPECT_NE(log.find("Checking countries:  DE US ."), std::string::npos) << log;
    EXPECT_NE(log.find("Checking TESTSFAILED:  ."), std::string::npos) << log;
}

TEST_F(FilterFilesTest, AllRecipsStopsBelow8000Characters) {
    Configure();
    auto& recipients = Core().env.recipients;
    recipients.clear();
    for (int i = 0; i < 99; ++i) {
        RecipientEntry r;
        // About 75 characters with the number at its end, which lets a rule ask for one particular
        // recipient.
        r.address = std::string(60, 'a') + std::to_string(i) + "@example.test";
        r.localAddress = r.address;
        recipients.push_back(r);
    }
    // 99 x 2 addresses of about 80 characters would pass 8000: the text ends
    // with the last address that still fitted, without the separator.
    Run("ALLRECIPS 1 ENDSWITH @example.test>\nALLRECIPS 2 NOTCONTAINS a98@\nALLRECIPS 4 STARTSWITH <aaaa\n");
    // The rules add 1, 2 and 4, so 17 means that all three matched: the text ends on a complete
    // address, recipient 98 was not reached, and the beginning is intact.
    EXPECT_EQ(F().weight, 17);
}

// The weight compared is the sum over tests that have fired, here the 30 of X. With limit 25 the
// file is skipped, since 30 >= 25; with 40 it runs. If Y counted, the sum would be 80 and the
// second round would be skipped too.
TEST_F(FilterFilesTest, SkipIfWeight) {
    for (int limit : {25, 40}) {
        SCOPED_TRACE(limit);
        Configure("X never - X 30 0\nY never - Y 50 0\n");
        Test(1).triggered = 1;  // X has fired; Y has not, so its weight does not count
        const std::string log = Run("SKIPIFWEIGHT " + std::to_string(limit) + "\nBODY 5 CONTAINS cheap\n");
        if (limit == 25) {
            EXPECT_NE(log.find("Filter F: Skipping E-mail with a current weight of 30 (>=25)"), std::string::npos);
            EXPECT_EQ(F().triggered, 0);
        } else {
            EXPECT_NE(log.find("Filter F: Not skipping E-mail due to current weight of 30."), std::string::npos);
            EXPECT_EQ(F().triggered, 1);
        }
    }
}

// END stops the current filter file and the next filter test still runs. STOPALLTESTS and
// WHITELIST stop the whole stage, each leaving its own mark in testRun.
TEST_F(FilterFilesTest, CommandsEndTheStage) {
    struct Case {
        const char* command;
        int whitelisted;
        int stopAll;
        bool secondRuns;
    } cases[] = {{"END", 0, 0, true}, {"STOPALLTESTS", 0, 1, false}, {"WHITELIST", 1, 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.command);
        Configure("G filter second.txt G 4 0\n");
        // The rule matches the standard body, so G fires whenever the stage gets as far as its
        // file.
        dir.Write("second.txt", "BODY 1 CONTAINS cheap\n");
        const std::string log = Run(std::string("MAILFROM ") + k.command + " IS sender@sender.test\n");
        EXPECT_EQ(F().triggered, 0);
        EXPECT_EQ(testRun.whitelisted, k.whitelisted);
        EXPECT_EQ(testRun.STOPALLTESTS, k.stopAll);
        EXPECT_EQ(Test(1).triggered, k.secondRuns ? 1 : 0) << log;
        // The log is checked as well, because a G that did not fire could also mean that its file
        // was read without a match.
        EXPECT_EQ(log.find("Doing filter file second.txt.") != std::string::npos, k.secondRuns) << log;
        if (k.whitelisted) {
            EXPECT_EQ(testRun.whitelistReason,
                      "Filter F matched WHITELIST entry on line 1 (MAILFROM IS sender@sen)");
        }
    }
}

TEST_F(FilterFilesTest, MissingFilterFile) {
    Configure();
    // The stage is called directly, because Run would create the file. A missing file is logged
    // with the configuration line that asked for it, and the test keeps its weight and does not
    // fire.
    RunFilterFiles(MessageRun());
    const std::string log = FlushedLog();
    EXPECT_NE(log.find("Could not load filter file rules.txt. " + (dir / "rules.txt") +
                       " does not exist (Mailvet/global.CFG line 3: F filter rules.txt F 10 -1)\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(F().triggered, 0);
    EXPECT_EQ(F().weight, 10);
}

// Unlike CONTAINS, a pattern respects case unless it says (?i). In the row for $, the subject ends
// with now and matches, but today is followed by a line end and does not, so the weight is 10 + 5
// = 15. A pattern that fails to compile drops its own rule and no more: the second rule still adds
// 7, giving 17.
TEST_F(FilterFilesTest, Pcre) {
    const RuleCase cases[] = {
        {"match logs the matched text",
         "ANYWHERE 5 PCRE ch[a-z]+p\n",
         1,
         15,
         "",
         {"Triggered ANYWHERE PCRE filter F: cheap [weight -> 15] "}},
        {"no caseless", "BODY 5 PCRE CHEAP\n", 0, 10},
        {"inline caseless", "BODY 5 PCRE (?i)CHEAP\n", 1, 15},
        {"no UTF: a dot is one byte", "BODY 5 PCRE ^Buy.cheap\n", 1, 15},
        {"$ only at the end of the text", "SUBJECT 5 PCRE now$\nBODY 7 PCRE today$\n", 1, 15},
        {"\\K in a lookaround compiles", "BODY 5 PCRE (?=che\\K)cheap\n", 1, 15},
        {"compile failure goes on",
         "BODY 5 PCRE (unclosed\nBODY 7 PCRE pills\n",
         1,
         17,
         "",
         {"PCRE compile failed. Pattern: (unclosed Offset: 9 Error: missing closing parenthesis (rules.txt line 1: "
          "BODY 5 PCRE (unclosed)\r\n"}},
        {"pattern with blanks", "BODY 5 PCRE cheap pills\n", 1, 15},
    };
    for (const RuleCase& k : cases) {
        SCOPED_TRACE(k.what);
        Configure();
        // The order in which the arguments are evaluated is not fixed, but F() is a reference, so
        // Check sees the state after Run in either case.
        Check(k, F(), Run(k.rules));
    }
}

TEST_F(FilterFilesTest, PcreSeesPastNulAndStopsRunawayPatterns) {
    std::string body = "first line\n";
    // Added as a single character, because a NUL inside the literal would end it there and the
    // hidden line would be lost.
    body += '\0';
    body += "hidden secret\n";
    Configure("", kHeaders + body);
    std::string log = Run("BODY 5 PCRE secret\nBODY 7 CONTAINS SECRET\n");
    // 10 + 5 + 7: both PCRE and CONTAINS look past the NUL, so neither may treat the text as a C
    // string.
    EXPECT_EQ(F().weight, 22) << log;

    // One long run of the same letter followed by a line end. The nested repeat in (a+)+$ can
    // divide it in a huge number of ways, none of which reaches the end of the text.
    Configure("", kHeaders + std::string(60 * 1024, 'a') + "\n");
    // Keeps the decoding step from adding anything to this body.
    spam.DECODE = 0;
    log = Run("BODY 5 PCRE (a+)+$\nBODY 7 PCRE ^a+\n");
    // -47 is the PCRE2 code for a reached match limit. The rule is given up, but the next one
    // still runs and adds 7. The log is cut in the failure message because it holds very long
    // lines.
    EXPECT_NE(log.find("PCRE Error -47 line 1 while matching (a+)+$"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(F().weight, 17);
    EXPECT_NE(log.find("Triggered BODY PCRE filter F: aaaa"), std::string::npos);
    // The matched text is cut so that the line stays within its size.
    const std::size_t at = log.find("Triggered BODY PCRE filter F: ");
    // The fixed words in front take 30 characters, so 994 characters of the match are left before
    // the weight is printed at offset 1024.
    EXPECT_EQ(log.substr(at + 1024, 16), " [weight -> 17] ");
}

// The rules see the raw and the decoded form together. The subject text is the original, two
// blanks and the decoded subject. The body matches once on the decoded HTML with its tags and once
// on the text without them. The weights 1, 2 and 4 add up to 17 when all three are found.
TEST_F(FilterFilesTest, DecodingStepFeedsTheRules) {
    const std::string message =
        "From: a@sender.test\nSubject: x\nContent-Type: text/html\nContent-Transfer-Encoding: base64\n\n"
        "PHA+SGVsbG8gPGI+YmlnPC9iPiB3b3JsZDwvcD4=\n";
    Configure("", message);
    // Set after Configure, which would otherwise overwrite it with the plain subject.
    Core().env.subject = "=?utf-8?q?cheap_pills?= now";
    const std::string log = Run(
        "SUBJECT 1 IS =?utf-8?q?cheap_pills?= now  cheap pills now\nBODY 2 CONTAINS <b>big</b>\n"
        "BODY 4 CONTAINS hello big world\n");
    EXPECT_EQ(F().weight, 17) << log;
    const auto& run = testRun;
    EXPECT_EQ(run.decoded, 1);
    // Stops the test here, because the lines below use the position as an index.
    ASSERT_NE(run.decodeSeparator, std::string::npos);
    EXPECT_EQ(run.messageText[run.decodeSeparator], '\x04');
    // The decoded HTML lies between the separator and deHtmlStart, with both ends left out, which
    // gives the - 1 in the length.
    EXPECT_EQ(run.messageText.substr(run.decodeSeparator + 1, run.deHtmlStart - run.decodeSeparator - 1),
              "<p>Hello <b>big</b> world</p>");
    EXPECT_NE(log.find("Decoded subject = cheap pills now"), std::string::npos);
    // A second run of the stage decodes nothing again.
    const std::size_t size = run.messageText.size();
    RunFilterFiles(MessageRun());
    EXPECT_EQ(testRun.messageText.size(), size);
}

TEST_F(FilterFilesTest, DecodeOff) {
    Configure("DECODE OFF\n");
    Core().env.subject = "=?utf-8?q?cheap_pills?=";
    Run("SUBJECT 1 ENDSWITH ?=\n");
    // The subject still ends with ?= and the rule adds 1. Had the decoded form been appended, the
    // text would end in pills and the weight would stay 10.
    EXPECT_EQ(F().weight, 11);
    EXPECT_EQ(testRun.decoded, 0);
    EXPECT_EQ(testRun.messageText.find('\x04'), std::string::npos);
}

TEST_F(FilterFilesTest, EmptyBodyGivesOneTextCharacter) {
    // The headers alone end with the blank line, so bodyStart is the size of the text and the body
    // is empty.
    Configure("", kHeaders);
    const std::string log = Run("BODY 1 IS \x04\n");
    EXPECT_NE(log.find("DeHTML End: 1:0 ratio=0.000000"), std::string::npos) << log;
    EXPECT_EQ(F().triggered, 0);
    // Even without a body the step adds both of its separator characters, so code that reads
    // behind bodyStart finds these two.
    EXPECT_EQ(testRun.messageText.substr(testRun.bodyStart), std::string("\x04\x04", 2));
}

// Needs no message, so it does without the fixture. Blanks and tabs within and after the pattern
// are kept and just the line end is removed. A word such as END in the weight's place gives weight
// 0. A missing pattern becomes kEmptyFilterPattern instead of an empty string, which any text
// would contain.
TEST(FilterLineParse, Words) {
    struct Case {
        const char* line;
        bool rule;
        const char* field;
        const char* weightWord;
        const char* op;
        const char* pattern;
        int weight;
    } cases[] = {
        {"BODY 5 CONTAINS a b\tc \n", true, "BODY", "5", "CONTAINS", "a b\tc ", 5},
        {"BODY -7 IS\n", true, "BODY", "-7", "IS", kEmptyFilterPattern, -7},
        {"A 1 IS\n", false, "", "", "", "", 0},
        {"A 1 IS x", true, "A", "1", "IS", "x", 1},
        {"#BODY 5 CONTAINS x\n", false, "", "", "", "", 0},
        {"STOPATFIRSTHIT\n", true, "STOPATFIRSTHIT", "", "", kEmptyFilterPattern, 0},
        {"BODY END CONTAINS x\r\n", true, "BODY", "END", "CONTAINS", "x", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.line);
        auto rule = ParseFilterLine(k.line);
        // Must hold before the fields are read, since an empty optional has none; lines that are
        // no rule leave the loop below.
        ASSERT_EQ(rule.has_value(), k.rule);
        if (!rule) continue;
        EXPECT_EQ(rule->field, k.field);
        EXPECT_EQ(rule->weightWord, k.weightWord);
        EXPECT_EQ(rule->op, k.op);
        EXPECT_EQ(rule->pattern, k.pattern);
        EXPECT_EQ(rule->weight, k.weight);
    }
}

// The start-up check reads a filter file through: every rule that could
// never match is named with the file, the line and its text.
TEST_F(FilterFilesTest, CheckFilterFileNamesRulesThatCannotMatch) {
    Configure();
    dir.Write("rules.txt",
              "# rules\nBODY 5 PCRE pills\nBODY 5 PCRE [z-a]\nBODIE 5 CONTAINS x\nSUBJECT 5 MATCHES x\n"
              "MAXWEIGHT 50 anything\nHELO 5 ISBLANK\n");
    std::vector<std::string> warnings;
    {
        // The block limits the collector to this one call, so that it is finished before its
        // warnings are compared.
        ConfigWarningCollector collect(warnings);
        CheckFilterFile(F());
    }
    // Comparing the whole list also checks the order and that nothing else was reported.
    EXPECT_EQ(warnings,
              (std::vector<std::string>{
                  "PCRE compile failed. Pattern: [z-a] Offset: 3 Error: range out of order in character class "
                  "(rules.txt line 3: BODY 5 PCRE [z-a])",
                  "WARNING: Unknown filter type BODIE. [BODIE 5 CONTAINS x] [rules.txt] (rules.txt line 4: BODIE 5 "
                  "CONTAINS x)",
                  "Unknown filter operator MATCHES; the rule never matches (rules.txt line 5: SUBJECT 5 MATCHES x)"}));

    platform::DeleteFile(dir / "rules.txt");
    // The same vector is used again, and the old three warnings would spoil the exact comparison.
    warnings.clear();
    {
        ConfigWarningCollector collect(warnings);
        CheckFilterFile(F());
    }
    EXPECT_EQ(warnings, std::vector<std::string>{"Could not load filter file rules.txt. " + (dir / "rules.txt") +
                                                 " does not exist (Mailvet/global.CFG line 3: F filter rules.txt F "
                                                 "10 -1)"});
}

// The stage reads and changes the message it is handed, not the thread's:
// the fields come from that message, its Subject is decoded into its
// envelope, and its run records the match and the decoding.
TEST_F(FilterFilesTest, StageWorksOnTheMessageItIsHanded) {
    Configure();
    // Each rule adds a different power of two, so the sum identifies the matches. The one with 32
    // asks for the sender that Configure gave the thread's message and would match if the stage
    // read the wrong one.
    dir.Write("rules.txt",
              "MAILFROM 1 IS own@own.test\nSUBJECT 2 CONTAINS own words\nTESTSFAILED 4 CONTAINS EARLIER\n"
              "COUNTRIES 8 IS FR \nBODY 16 CONTAINS own body\nMAILFROM 32 IS sender@sender.test\n");
    MessageCore core;
    TestRunState run;
    SpamTestSettings spam;
    HopState hops;
    CommtouchState commtouch;
    // A copy, so the stage changes the weight and the firing of this F and leaves the thread's
    // definition as it was.
    run.table = Table();
    TestDefinition earlier;
    earlier.name = "EARLIER";
    earlier.type = "catchallmails";
    earlier.triggered = 1;
    // Appended behind the copied definitions, so F remains at index 0.
    run.table.tests.push_back(earlier);
    core.env.mailFrom = "own@own.test";
    core.env.subject = "=?utf-8?q?own_words?=";
    CountryResult fr;
    fr.code = "FR";
    run.countryChain = {fr};
    run.messageText = "Subject: x\r\n\r\nthe own body\r\n";
    // No check for a missing blank line is needed, since the text above contains one.
    run.bodyStart = run.messageText.find("\r\n\r\n") + 4;

    RunFilterFiles(SpamRun{core, run, spam, hops, commtouch});

    EXPECT_EQ(run.table.tests[0].triggered, 1);
    // Comes to 41; a match on the thread's sender would make it 73.
    EXPECT_EQ(run.table.tests[0].weight, 10 + 1 + 2 + 4 + 8 + 16);
    EXPECT_EQ(core.env.decodedSubject, "own words");
    EXPECT_EQ(run.decoded, 1);
    // From here on the thread's own message is checked: F has not fired, its weight is still 10,
    // and nothing was decoded.
    EXPECT_EQ(F().triggered, 0);
    EXPECT_EQ(F().weight, 10);
    EXPECT_EQ(Core().env.decodedSubject, "");
    EXPECT_EQ(testRun.decoded, 0);
}
