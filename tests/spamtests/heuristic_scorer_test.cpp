// The heuristic scorer on small tables of its own, so that each row's
// presence and the odds can be checked exactly, and the project's table on
// the sample messages of Debian's spamassassin package.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "message/strings.h"
#include "platform/textfile.h"
#include "spamtests/heuristic_scorer.h"
#include "support/spam_samples.h"

namespace {

using Row = HeuristicFeatureRow;

// Builds a table row with the two middle numbers left at 0. The ratios matter only to the odds, so
// tests that look at presence alone can leave them at their defaults.
Row R(HeuristicRowType type, std::string_view pattern, float present = 2.0f, float absent = 0.5f) {
    return {type, pattern, 0, 0, present, absent};
}

// The presence flags of rows 1 on for one message over a table of row 0 and the given rows.
std::vector<int> PresenceOf(const std::vector<Row>& rows, const std::string& message) {
    // Row 0 is a blank placeholder because scoring gives it no weight. The given rows therefore
    // start at index 1, and the flags are read from there, so the result lines up with rows.
    std::vector<Row> table{Row{}};
    table.insert(table.end(), rows.begin(), rows.end());
    HeuristicScorer scorer(table);
    scorer.ScoreMessage(message);
    std::vector<int> out;
    for (std::size_t i = 1; i < table.size(); ++i) out.push_back(scorer.Present(i) ? 1 : 0);
    return out;
}

bool PresentIn(const Row& row, const std::string& message) { return PresenceOf({row}, message).at(0) == 1; }

// A table whose rows look at nothing, for the tests of the split alone.
const std::vector<Row> kNoRows = {Row{}, Row{}};

// A header block without the empty line that ends it: tests append one more line end and a body.
// On its own it has no body.
const std::string kHeaders =
    "Received: from relay.example.test (relay.example.test [198.51.100.7])\r\n"
    "Subject: Lunch on Friday\r\n"
    "From: Alice Example <alice@example.test>\r\n"
    "Reply-To: <alice@example.test>\r\n"
    "To: \"Bob\" <bob@example.test>\r\n"
    "Bcc: carol@example.test\r\n"
    "Date: Wed, 16 Dec 2026 10:00:00 +0000\r\n"
    "Message-Id: <123@example.test>\r\n"
    "X-Mailer: Handwritten 1.0\r\n"
    "Content-Type: text/plain\r\n";

}  // namespace

TEST(HeuristicScorer, CrLfHeadersAreAllFoundAndTheBodyFollowsTheFirstEmptyLine) {
    HeuristicScorer scorer(kNoRows);
    const std::string message = kHeaders + "\r\nHello Bob,\r\n\r\nsee you.\r\n";
    scorer.SplitMessageParts(message);
    using F = HeuristicScorer;
    const std::pair<F::Field, std::string_view> expected[] = {
        {F::kSubject, " LUNCH ON FRIDAY"},
        {F::kFrom, " ALICE EXAMPLE <ALICE@EXAMPLE.TEST>"},
        {F::kReplyTo, " <ALICE@EXAMPLE.TEST>"},
        {F::kTo, " \"BOB\" <BOB@EXAMPLE.TEST>"},
        {F::kBcc, " CAROL@EXAMPLE.TEST"},
        {F::kDate, " WED, 16 DEC 2026 10:00:00 +0000"},
        {F::kMessageId, " <123@EXAMPLE.TEST>"},
        {F::kXMailer, " HANDWRITTEN 1.0"},
        {F::kContentType, " TEXT/PLAIN"},
    };
    for (const auto& [field, value] : expected) {
        // The ASSERT has to stop the test here, since reading the value of an empty optional in
        // the next line would be undefined.
        ASSERT_TRUE(scorer.FieldValue(field).has_value()) << field;
        EXPECT_EQ(*scorer.FieldValue(field), value) << field;
    }
    EXPECT_EQ(scorer.ReceivedText(), " FROM RELAY.EXAMPLE.TEST (RELAY.EXAMPLE.TEST [198.51.100.7])\n");
    // Just the first empty line separates; the second one stays in the body with its line ends
    // unchanged.
    EXPECT_EQ(scorer.Body(), "HELLO BOB,\r\n\r\nSEE YOU.\r\n");
    EXPECT_EQ(scorer.Whole(), ToUpperAscii(message));
}

TEST(HeuristicScorer, LineEndsOfEveryKindAndNamesInAnyCase) {
    HeuristicScorer scorer(kNoRows);
    // A lone carriage return, a lone newline and the pair each end a line, and two newlines in a
    // row make the empty line before the body.
    scorer.SplitMessageParts("subject: one\rTO: two\nDate: three\r\nsUbJeCt: four\n\nbody");
    EXPECT_EQ(scorer.FieldValue(HeuristicScorer::kSubject), " FOUR");  // a later line replaces an earlier one
    EXPECT_EQ(scorer.FieldValue(HeuristicScorer::kTo), " TWO");
    EXPECT_EQ(scorer.FieldValue(HeuristicScorer::kDate), " THREE");
    EXPECT_EQ(scorer.Body(), "BODY");
}

TEST(HeuristicScorer, FoldedLinesArePassedOver) {
    HeuristicScorer scorer(kNoRows);
    // A line that begins with a blank or tab continues the one above and is dropped, not joined.
    // So the second half of the Subject is lost, the by part of Received too, and the folded To is
    // not taken for a header.
    scorer.SplitMessageParts(
        "Subject: first half\r\n second half\r\n"
        "Received: from a.test\r\n\tby b.test; Wed, 16 Dec 2026 10:00:00 +0200\r\n"
        "X-Note: x\r\n To: folded@example.test\r\n\r\nbody\r\n");
    EXPECT_EQ(scorer.FieldValue(HeuristicScorer::kSubject), " FIRST HALF");
    EXPECT_EQ(scorer.ReceivedText(), " FROM A.TEST\n");
    EXPECT_FALSE(scorer.FieldValue(HeuristicScorer::kTo).has_value());
    EXPECT_EQ(scorer.Body(), "BODY\r\n");
}

TEST(HeuristicScorer, WithoutAnEmptyLineTheBodyIsEmpty) {
    HeuristicScorer scorer(kNoRows);
    scorer.SplitMessageParts("Subject: no body\r\nTo: x@example.test\r\nFree money inside");
    EXPECT_EQ(scorer.Body(), "");
    EXPECT_EQ(scorer.FieldValue(HeuristicScorer::kTo), " X@EXAMPLE.TEST");
    // Nothing after the empty line, or an empty line at once.
    scorer.SplitMessageParts("Subject: s\r\n\r\n");
    EXPECT_EQ(scorer.Body(), "");
    // The same scorer held a Subject from the message before, so the missing value also shows that
    // each split starts afresh.
    scorer.SplitMessageParts("\r\nSubject: in the body\r\n");
    EXPECT_FALSE(scorer.FieldValue(HeuristicScorer::kSubject).has_value());
    EXPECT_EQ(scorer.Body(), "SUBJECT: IN THE BODY\r\n");
}

TEST(HeuristicScorer, TheReceivedTextIsCutAtItsSize) {
    std::string message;
    const std::string value(100, 'r');
    // Each header adds 100 letters and a newline, so the hundred lines offer 10100 characters. The
    // limit must not be larger than that, or the size checked below is not reached.
    for (int i = 0; i < 100; ++i) message += "Received:" + value + "\r\n";
    HeuristicScorer scorer(kNoRows);
    scorer.SplitMessageParts(message + "\r\n");
    const std::string& received = scorer.ReceivedText();
    ASSERT_EQ(received.size(), HeuristicScorer::kReceivedTextMax);
    const std::string line = std::string(100, 'R') + "\n";
    for (std::size_t pos = 0; pos < received.size(); pos += line.size())
        EXPECT_EQ(received.substr(pos, line.size()), line.substr(0, received.size() - pos)) << pos;
}

TEST(HeuristicScorer, PatternRowsOfEachPart) {
    const std::string message = kHeaders + "\r\nClick here for cash\r\n";
    struct Case {
        Row row;
        bool present;
    };
    // The has and lacks rows come in pairs, one present and one absent. Type 7 is made from a
    // plain number and, like kRowUnused, stays absent although CLICK is in the body.
    const Case cases[] = {
        {R(kRowWholeHas, "CONTENT-TYPE: TEXT/PLAIN"), true},
        {R(kRowWholeHas, "content-type"), false},  // compared exactly with the upper-case copy
        {R(kRowWholeLacks, "IN-REPLY-TO:"), true},
        {R(kRowWholeLacks, "X-MAILER:"), false},
        {R(kRowSubjectHas, "FRIDAY"), true},
        {R(kRowSubjectHas, "CASH"), false},
        {R(kRowToHas, "BOB@"), true},
        {R(kRowToHas, "ALICE"), false},
        {R(kRowBccHas, "CAROL"), true},
        {R(kRowBccHas, "BOB"), false},
        {R(kRowBodyHas, "FOR CASH"), true},
        {R(kRowBodyHas, "FRIDAY"), false},  // in the Subject, not the body
        {R(kRowBodyLacks, "REGARDS"), true},
        {R(kRowBodyLacks, "CLICK"), false},
        {R(kRowSubjectStarts, "lunch"), true},  // any case, after the blank
        {R(kRowSubjectStarts, "ON FRIDAY"), false},
        {R(kRowUnused, "CLICK"), false},
        {R(static_cast<HeuristicRowType>(7), "CLICK"), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(PresentIn(c.row, message), c.present) << c.row.type << " " << c.row.pattern;
}

TEST(HeuristicScorer, PartsThatAreMissing) {
    // Without Subject, To and Bcc their rows cannot be present, not even for an empty pattern.
    const std::string message = "From: a@example.test\r\n\r\nbody\r\n";
    // An empty pattern is found in any text, even an empty one, so a plain search would report
    // these rows as present; the missing header has to be ruled out first.
    for (HeuristicRowType type : {kRowSubjectHas, kRowSubjectStarts, kRowToHas, kRowBccHas})
        EXPECT_FALSE(PresentIn(R(type, ""), message)) << type;
    // A Subject with nothing after its colon starts with nothing.
    EXPECT_FALSE(PresentIn(R(kRowSubjectStarts, ""), "Subject:\r\n\r\n"));
    // A Subject without the blank loses its first character.
    EXPECT_FALSE(PresentIn(R(kRowSubjectStarts, "RE:"), "Subject:Re: x\r\n\r\n"));
    // The comparison skips one character for the blank. Without a blank the R is skipped, leaving
    // E: X, which is why E: matches and RE: does not.
    EXPECT_TRUE(PresentIn(R(kRowSubjectStarts, "E:"), "Subject:Re: x\r\n\r\n"));
}

TEST(HeuristicScorer, ANulInTheMessageHidesNothing) {
    static constexpr char kText[] = "Subject: a\0b\r\n\r\nfirst\0second\r\n";
    // The length is given so that the string keeps the NUL characters; built from the pointer
    // alone it would end at the a of the Subject. The 1 taken off is the closing NUL of the
    // literal.
    const std::string message(kText, sizeof kText - 1);
    EXPECT_TRUE(PresentIn(R(kRowBodyHas, "SECOND"), message));
    EXPECT_TRUE(PresentIn(R(kRowWholeHas, "SECOND"), message));
    EXPECT_TRUE(PresentIn(R(kRowSubjectHas, "B"), message));
}

TEST(HeuristicScorer, DateKeywords) {
    // The expected lists below give the flags in this order: NULL, NOAZ, YEAR, AMPM. A missing
    // Date makes only NULL present; an empty one counts as there and makes NOAZ present instead.
    const std::vector<Row> rows = {R(kRowDateWord, "NULL"), R(kRowDateWord, "NOAZ"), R(kRowDateWord, "YEAR"),
                                   R(kRowDateWord, "AMPM")};
    struct Case {
        std::string date;  // "-" for no Date header
        std::vector<int> present;
    };
    const Case cases[] = {
        {"-", {1, 0, 0, 0}},
        {"Wed, 16 Dec 2026 10:00:00 +0000", {0, 0, 0, 0}},
        {"16 Dec 2026 10:00:00 +0000", {0, 1, 0, 0}},
        {"Sat, 1 Jan 00 10:00:00 +0000", {0, 0, 1, 0}},
        {"Fri, 20 Apr 1999 10:00:00 +0000", {0, 0, 1, 0}},
        {"Fri, 20 Apr 2001 10:00:00 PM", {0, 0, 0, 1}},
        {"Fri, 20 Apr 2001 10:00:00 am", {0, 0, 0, 1}},  // upper-cased like everything else
        {"", {0, 1, 0, 0}},                                 // nothing after the colon
    };
    for (const Case& c : cases) {
        std::string date;
        // Three forms come out of this: no header line for the dash, Date: alone for an empty
        // value, and otherwise a blank between colon and value.
        if (c.date != "-") date = "Date:" + (c.date.empty() ? "" : " " + c.date) + "\r\n";
        const std::string message = "Subject: s\r\n" + date + "\r\nbody\r\n";
        EXPECT_EQ(PresenceOf(rows, message), c.present) << c.date;
    }
}

TEST(HeuristicScorer, ToKeywords) {
    // Flags are listed in this order. Double quotes keep the last row absent just as single ones
    // do.
    const std::vector<Row> rows = {R(kRowToWord, "NULL"), R(kRowToWord, "NO<"), R(kRowToWord, "NO'")};
    struct Case {
        std::string to;  // "-" for no To header
        std::vector<int> present;
    };
    const Case cases[] = {
        {"-", {1, 0, 0}},
        {"\"Bob\" <bob@example.test>", {0, 0, 0}},
        {"'Bob' <bob@example.test>", {0, 0, 0}},
        {"Bob <bob@example.test>", {0, 0, 1}},
        {"bob@example.test", {0, 1, 1}},
        {"x", {1, 1, 1}},  // " X" is shorter than 3 characters
    };
    for (const Case& c : cases) {
        const std::string message =
            "Subject: s\r\n" + (c.to == "-" ? std::string() : "To: " + c.to + "\r\n") + "\r\nbody\r\n";
        EXPECT_EQ(PresenceOf(rows, message), c.present) << c.to;
    }
}

TEST(HeuristicScorer, FromReplyToAndMessageIdRows) {
    struct Case {
        std::string headers;
        Row row;
        bool present;
    };
    // A missing header is judged differently by row: the From and Reply-To rows stay absent
    // without their header, while the Message-Id row is present without one. The blank right after
    // the From colon does not count as a space in the value, so a bare address makes SPACES
    // present.
    const Case cases[] = {
        {"From: bob@example.test\r\n", R(kRowFromWord, "SPACES"), true},
        {"From: bob@example.test\r\n", R(kRowFromWord, "spaces"), true},  // the keyword in any case
        {"From: Bob Smith <bob@example.test>\r\n", R(kRowFromWord, "SPACES"), false},
        {"From: Bob \r\n", R(kRowFromWord, "SPACES"), true},  // a blank with less than 2 characters from it
        {"From: ab\r\n", R(kRowFromWord, "SPACES"), true},
        {"From:\r\n", R(kRowFromWord, "SPACES"), true},
        {"Subject: no from\r\n", R(kRowFromWord, "SPACES"), false},
        {"From: bob@example.test\r\n", R(kRowFromWord, "BLANKS"), false},
        {"Reply-To: bob@example.test\r\n", R(kRowReplyToBare, ""), true},
        {"Reply-To: Bob <bob@example.test>\r\n", R(kRowReplyToBare, ""), false},
        {"Subject: no reply-to\r\n", R(kRowReplyToBare, ""), false},
        {"Message-Id: <12345.example.test>\r\n", R(kRowMessageIdBare, ""), true},
        {"Message-Id: <12345@example.test>\r\n", R(kRowMessageIdBare, ""), false},
        {"Subject: no id\r\n", R(kRowMessageIdBare, ""), true},
    };
    for (const Case& c : cases) EXPECT_EQ(PresentIn(c.row, c.headers + "\r\nbody\r\n"), c.present) << c.headers;
}

TEST(HeuristicScorer, ReceivedKeywords) {
    struct Case {
        std::string received;
        Row row;
        bool present;
    };
    // The COUNTRY row needs two letters after the dot and then a blank, so neither .com nor .d1
    // will do. EST is five hours behind GMT, so the EST row is present for -0600 beside that name
    // and absent for the matching -0500.
    const Case cases[] = {
        {"from x ([212.1.2.3])", R(kRowReceivedWord, "IP"), true},
        {"from x ([217.1.2.3])", R(kRowReceivedWord, "ip"), true},  // the keyword in any case
        {"from x ([198.51.100.7])", R(kRowReceivedWord, "IP"), false},
        {"from x (212.1.2.3)", R(kRowReceivedWord, "IP"), false},  // not in brackets
        {"from mail.example.de (x)", R(kRowReceivedWord, "COUNTRY"), true},
        {"from mail.example.de (x)", R(kRowReceivedWord, "country"), true},
        {"from mail.example.de(x)", R(kRowReceivedWord, "COUNTRY"), false},  // no blank after the two letters
        {"from mail.example.com (x)", R(kRowReceivedWord, "COUNTRY"), false},
        {"from mail.example.d1 (x)", R(kRowReceivedWord, "COUNTRY"), false},
        {"from x ([212.1.2.3])", R(kRowReceivedWord, "ADDRESS"), false},
        {"from x; Fri, 20 Apr 2001 10:00:00 -0600 (EST)", R(kRowReceivedEst, "EST"), true},
        {"from x; Fri, 20 Apr 2001 10:00:00 -0500 (EST)", R(kRowReceivedEst, "EST"), false},
        {"from x; Fri, 20 Apr 2001 10:00:00 -0600 (EST)", R(kRowReceivedEst, "est"), false},  // exact keyword
    };
    for (const Case& c : cases) {
        const std::string message = "Received: " + c.received + "\r\nSubject: s\r\n\r\nbody\r\n";
        EXPECT_EQ(PresentIn(c.row, message), c.present) << c.received << " " << c.row.pattern;
    }
}

TEST(HeuristicScorer, DateKeywordsAreComparedExactly) {
    EXPECT_FALSE(PresentIn(R(kRowDateWord, "null"), "Subject: s\r\n\r\nbody\r\n"));
    EXPECT_TRUE(PresentIn(R(kRowDateWord, "NULL"), "Subject: s\r\n\r\nbody\r\n"));
    EXPECT_FALSE(PresentIn(R(kRowDateWord, "NONE"), "Subject: s\r\n\r\nbody\r\n"));
}

TEST(HeuristicScorer, ZoneMismatchBetweenDateAndReceived) {
    struct Case {
        std::string date;
        std::string received;
        bool present;
    };
    // The zones are compared in whole hours and must differ by more than 3. -0500 against +0200 is
    // -5 to 2, a difference of 7; against -0800 it is exactly 3 and does not count. An offset of 0
    // is taken as no zone, so +0000 in the Date or +0030 in Received switches the row off.
    const Case cases[] = {
        {"Wed, 16 Dec 2026 10:00:00 -0500", "by mx; Wed, 16 Dec 2026 17:00:00 +0200", true},
        {"Wed, 16 Dec 2026 10:00:00 EST", "by mx; Wed, 16 Dec 2026 17:00:00 +0200", true},
        {"Wed, 16 Dec 2026 10:00:00 -0500", "by mx; Wed, 16 Dec 2026 17:00:00 -0800", false},  // exactly 3 hours
        {"Wed, 16 Dec 2026 10:00:00 +0000", "by mx; Wed, 16 Dec 2026 17:00:00 +0900", false},  // zero: no zone
        {"Wed, 16 Dec 2026 10:00:00 -0500", "by mx; Wed, 16 Dec 2026 17:00:00 +0030", false},  // under an hour
        {"Wed, 16 Dec 2026 10:00:00 -0500", "by mx with no date at all", false},
        // Fewer than four characters after the last colon: no zone, nothing read past the end.
        {"Wed, 16 Dec 2026 10:00:0", "by mx; Wed, 16 Dec 2026 17:00:00 +0900", false},
        {"Wed, 16 Dec 2026 10:00:00 -0500", "by mx; 17:00:0", false},
    };
    for (const Case& c : cases) {
        const std::string message =
            "Received: " + c.received + "\r\nDate: " + c.date + "\r\nSubject: s\r\n\r\nbody\r\n";
        EXPECT_EQ(PresentIn(R(kRowZoneMismatch, ""), message), c.present) << c.date << " / " << c.received;
    }
    // The Received zone is read after the last colon of the whole Received text.
    EXPECT_TRUE(PresentIn(R(kRowZoneMismatch, ""),
                          "Received: by a; 10:00:00 -0500\r\nReceived: by b; 17:00:00 +0200\r\n"
                          "Date: Wed, 16 Dec 2026 10:00:00 -0500\r\n\r\n"));
    EXPECT_FALSE(PresentIn(R(kRowZoneMismatch, ""), "Received: by b; 17:00:00 +0200\r\n\r\n"));  // no Date
}

TEST(HeuristicScorer, ParseZoneOffset) {
    struct Case {
        std::string_view text;
        int hours;
    };
    // The result is whole hours with the minutes dropped, so -0059 gives 0. A numeric zone needs a
    // sign and two digits: +02 gives 2, while +2 and 0600 give 0. As GMT and unreadable text also
    // give 0, a caller cannot tell them apart.
    const Case cases[] = {
        {"EST", -5},    {"edt (x)", -4}, {"CST", -6},   {"cdt", -5},  {"MST", -7}, {"MDT", -6},
        {"PST", -8},    {"Pdt", -7},     {"+0200", 2},  {"-0500", -5}, {"+1400", 14}, {"-1200", -12},
        {"+0030", 0},   {"-0059", 0},    {"+02", 2},    {"+2", 0},    {"+", 0},    {"", 0},
        {"GMT", 0},     {"0600", 0},     {"ES", 0},     {"+a200", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(HeuristicScorer::ParseZoneOffset(c.text), c.hours) << c.text;
}

TEST(HeuristicScorer, OddsAreTheProductOfTheRowsRatios) {
    const std::vector<Row> table = {
        Row{},
        R(kRowBodyHas, "CASH", 3.5f, 0.75f),
        R(kRowSubjectHas, "FREE", 8.25f, 0.9f),
        R(kRowWholeLacks, "USER-AGENT:", 1.3f, 0.125f),
        R(kRowMessageIdBare, "", 13.68454f, 0.786815f),
    };
    HeuristicScorer scorer(table);
    const float p = scorer.ScoreMessage("Subject: lunch\r\nMessage-Id: <1@x>\r\n\r\ncash only\r\n");
    // Present: rows 1 and 3; absent: rows 2 and 4.
    const double odds = double{3.5f} * double{0.9f} * double{1.3f} * double{0.786815f};
    EXPECT_DOUBLE_EQ(scorer.ComputeSpamOdds(), odds / (odds + 1));
    EXPECT_EQ(p, static_cast<float>(odds / (odds + 1)));

    // The same scorer again: the flags of the first message are gone.
    scorer.ScoreMessage("Subject: free\r\nUser-Agent: x\r\n\r\nno money\r\n");
    // Now FREE is present, the User-Agent header makes row 3 absent, and the missing Message-Id
    // makes row 4 present. The product is about 10.584 and the score about 0.914.
    const double again = double{0.75f} * double{8.25f} * double{0.125f} * double{13.68454f};
    EXPECT_DOUBLE_EQ(scorer.ComputeSpamOdds(), again / (again + 1));
    EXPECT_FALSE(scorer.Present(1));
    EXPECT_TRUE(scorer.Present(2));
}

TEST(HeuristicScorer, RowZeroAndTinyTables) {
    // Row 0 counts for nothing, whatever it holds.
    const std::vector<Row> table = {R(kRowBodyHas, "CASH", 100.0f, 100.0f), R(kRowBodyHas, "CASH", 3.0f, 0.5f)};
    HeuristicScorer scorer(table);
    // Only row 1 counts: 3 / (3 + 1) is 0.75. With row 0 included the odds would be 300.
    EXPECT_EQ(scorer.ScoreMessage("\r\ncash\r\n"), 0.75f);
    EXPECT_TRUE(scorer.Present(0));  // its flag is set, its ratio never used
    const std::vector<Row> rowZeroOnly = {Row{}};
    EXPECT_EQ(HeuristicScorer(rowZeroOnly).ScoreMessage("\r\ncash\r\n"), 0.5f);
    EXPECT_EQ(HeuristicScorer(HeuristicFeatureTable{}).ScoreMessage("\r\ncash\r\n"), 0.5f);
    // A product past the double range reads as certain.
    const std::vector<Row> huge(40, R(kRowBodyHas, "CASH", 3e38f, 1.0f));
    // 39 of the 40 rows count, and 3e38 multiplied that often overflows a double to infinity.
    // Infinity divided by infinity is not a number, so the scorer has to treat this case on its
    // own to return 1.
    EXPECT_EQ(HeuristicScorer(huge).ScoreMessage("\r\ncash\r\n"), 1.0f);
}

TEST(HeuristicScorer, ResetClearsWhatTheLastScoreLeft) {
    const std::vector<Row> table = {Row{}, R(kRowBodyHas, "CASH")};
    HeuristicScorer scorer(table);
    scorer.ScoreMessage("Received: x\r\nSubject: s\r\n\r\ncash\r\n");
    scorer.Reset();
    // Reset drops the message but keeps the table, so the scorer still has its two rows.
    EXPECT_EQ(scorer.RowCount(), 2u);
    EXPECT_FALSE(scorer.Present(1));
    EXPECT_EQ(scorer.ReceivedText(), "");
    EXPECT_FALSE(scorer.FieldValue(HeuristicScorer::kSubject).has_value());
}

TEST(HeuristicScorer, OnlyTheFirstPartOfALongTextIsScored) {
    std::string message = "Subject: s\r\n\r\n" + std::string(HeuristicScorer::kScoredTextMax, 'x');
    const std::vector<Row> rows = {R(kRowBodyHas, "XCASH"), R(kRowBodyHas, "XXX")};
    // The run of x with the header already exceeds the limit, so the word added behind it is cut
    // off and XCASH is absent, while XXX shows that the body before the cut is still searched.
    EXPECT_EQ(PresenceOf(rows, message + "cash"), (std::vector<int>{0, 1}));
    // Four characters below the limit leave just enough space for cash, so the last scored
    // character is its h. The header counts towards the limit too.
    message.resize(HeuristicScorer::kScoredTextMax - 4);
    EXPECT_EQ(PresenceOf(rows, message + "cash"), (std::vector<int>{1, 1}));
}

TEST(HeuristicScorer, TheBuiltInTable) {
    const HeuristicFeatureTable table = BuiltInHeuristicTable();
    ASSERT_EQ(table.size(), 141u);
    EXPECT_EQ(table[0].type, kRowUnused);
    struct Given {
        HeuristicRowType type;
        float present, absent;
    };
    for (const Given& g : {Given{kRowZoneMismatch, 28.08922f, 0.774256f},
                           Given{kRowMessageIdBare, 13.68454f, 0.786815f},
                           Given{kRowReplyToBare, 10.32341f, 0.762964f}}) {
        // The rows are counted because the loop would otherwise pass without any comparison if the
        // type were missing from the table.
        int rows = 0;
        for (const HeuristicFeatureRow& r : table) {
            if (r.type != g.type) continue;
            ++rows;
            EXPECT_EQ(r.presentRatio, g.present) << g.type;
            EXPECT_EQ(r.absentRatio, g.absent) << g.type;
        }
        EXPECT_EQ(rows, 1) << g.type;
    }
    // A message with no sign at all is scored by the absent ratios alone.
    HeuristicScorer scorer;
    EXPECT_EQ(scorer.RowCount(), 141u);
    const float p = scorer.ScoreMessage("");
    // Rows that ask for something missing can be present in an empty message too, as the
    // Message-Id row is, so the expected product takes for each row the ratio its flag selects. It
    // starts at row 1, as row 0 has no weight.
    double odds = 1;
    for (std::size_t i = 1; i < table.size(); ++i)
        odds *= scorer.Present(i) ? double{table[i].presentRatio} : double{table[i].absentRatio};
    EXPECT_EQ(p, static_cast<float>(odds / (odds + 1)));
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
}

TEST(HeuristicScorer, TheSampleSpamScoresAboveTheSampleNonSpam) {
    std::string spam, nonSpam;
    ASSERT_TRUE(ReadSample(kSpamSample, spam));
    ASSERT_TRUE(ReadSample(kNonSpamSample, nonSpam));
    const std::optional<float> spamScore = ScoreMessage(spam);
    const std::optional<float> nonSpamScore = ScoreMessage(nonSpam);
    ASSERT_TRUE(spamScore && nonSpamScore);
    EXPECT_GT(*spamScore, *nonSpamScore);
    // The scorer made for the stage scores like one made by hand.
    EXPECT_EQ(*spamScore, HeuristicScorer().ScoreMessage(spam));
}

// The text rows are answered by one pass over the copy: each must still say
// what a search for its own pattern says, also where patterns overlap, share
// their first bytes, repeat, stand at either end or straddle the empty line.
TEST(HeuristicScorer, TextRowsSayWhatASearchForTheirPatternSays) {
    const HeuristicFeatureTable table = BuiltInHeuristicTable();
    std::vector<std::string_view> patterns;
    for (const HeuristicFeatureRow& r : table)
        if (!r.pattern.empty()) patterns.push_back(r.pattern);
    // A small table of patterns that overlap: ABA contains AB and shares BA with BAB. The body
    // pattern with two line ends needs a further empty line inside the body, as the one that
    // splits the message is not part of it.
    std::vector<Row> own = {Row{}, R(kRowWholeHas, "AB"), R(kRowWholeHas, "ABA"), R(kRowBodyHas, "BAB"),
                            R(kRowBodyLacks, "AA"), R(kRowWholeLacks, "B"), R(kRowBodyHas, "\r\n\r\nA")};
    // The seed is fixed, so a failing round comes back on the next run.
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t n) {
        // The multiplication wraps at 32 bits by the rules of unsigned numbers. The low 8 bits are
        // shifted out since they repeat after short periods, and n must not be 0 for the
        // remainder.
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % n;
    };
    for (const HeuristicFeatureTable t : {table, HeuristicFeatureTable(own)}) {
        for (int round = 0; round < 300; ++round) {
            std::string message;
            const int pieces = static_cast<int>(next(12));
            for (int k = 0; k < pieces; ++k) {
                switch (next(5)) {
                    case 0: message += "\r\n"; break;
                    case 1: message += std::string(1 + next(3), "ABab "[next(5)]); break;
                    case 2: message += kHeaders; break;
                    default: {
                        std::string_view p = patterns[next(static_cast<std::uint32_t>(patterns.size()))];
                        // The pattern list holds no empty entries, so a start of 1 is still within
                        // the pattern and substr cannot throw; the length is clipped to what is
                        // left.
                        message += p.substr(next(2), p.size());  // whole, or without its first byte
                    }
                }
                // At the middle piece, on about half the rounds, an empty line is put in so that
                // patterns can fall on both sides of the split.
                if (k == pieces / 2 && next(2)) message += "\r\n\r\n";
            }
            HeuristicScorer scorer(t);
            scorer.ScoreMessage(message);
            for (std::size_t i = 1; i < t.size(); ++i) {
                const std::string_view p = t[i].pattern;
                // Whole and Body hold the upper-case copies made by ScoreMessage, so these
                // searches must come after it. They give the answer independently of the flags.
                const bool inWhole = scorer.Whole().find(p) != std::string_view::npos;
                const bool inBody = scorer.Body().find(p) != std::string_view::npos;
                bool expected;
                switch (t[i].type) {
                    case kRowWholeHas: expected = inWhole; break;
                    case kRowWholeLacks: expected = !inWhole; break;
                    case kRowBodyHas: expected = inBody; break;
                    case kRowBodyLacks: expected = !inBody; break;
                    // This goes on with the next row of the enclosing loop, so expected is not
                    // read unset. Rows of other types are left out because a plain search of the
                    // whole text or body does not describe them.
                    default: continue;
                }
                ASSERT_EQ(scorer.Present(i), expected) << "row " << i << " (" << p << ") in: " << message;
            }
        }
    }
}
