/*
 * Checks how a stored mail message is rewritten: a tag goes into the subject, extra header lines
 * after the last header, and a text above and below the body where content type and MIME structure
 * allow it. The helpers that parse headers and build the texts are called directly first; after
 * that whole messages are compared byte for byte before and after a rewrite. The later tests put a
 * file or something else at dataPath themselves and use platform hooks to make writes and renames
 * fail or to watch folder flushes. What holds them together is that a rewrite which cannot finish
 * must leave the original as it was, with the log text telling why.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <string>
#include <vector>

#include "alter_fixture.h"
#include "message/context.h"
#include "pipeline/alter_message.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"

namespace {

// Test messages are written with "\n"; the data files have CR LF.
std::string Crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Each LF gets a CR, even one that already has it: "a\r\n" would become "a\r\r\n". Texts
        // that already hold CR LF are therefore joined on outside this call.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}


// The type is matched without regard to case and up to the ";". A plain top text is passed
// through, while a plain footer gets "\r\n\r\n---\r\n" in front, so after a body line with its own
// line end two blank lines precede the dashes. For HTML the text is wrapped in a small document of
// its own. An empty text, or a type other than these two, gives an empty result.
TEST(InsertBodyTextTest, FormsByContentTypeAndKind) {
    struct Case {
        const char* type;
        int kind;
        const char* text;
        std::string expected;
    } cases[] = {
        {"text/plain", kInsertBodyTop, "TOP\r\n", "TOP\r\n"},
        {"TEXT/Plain; charset=us-ascii", kInsertFooter, "FOOT\r\n", "\r\n\r\n---\r\nFOOT\r\n"},
        {"text/html", kInsertBodyTop, "TOP", "<html><body><br>TOP<br><br></body></html>\r\n"},
        {"Text/HTML", kInsertFooter, "FOOT", "<html><body><br>---<br>FOOT<br><br></body></html>\r\n"},
        {"text/plain", kInsertFooter, "", ""},
        {"", kInsertBodyTop, "TOP", ""},
        {"image/png", kInsertBodyTop, "TOP", ""},
        {"text/enriched", kInsertFooter, "FOOT", ""},
    };
    for (const auto& c : cases) {
        // The old content shows that the result is replaced, not appended to: the cases that
        // expect an empty string would fail if the function returned early without clearing it.
        std::string out = "stale";
        InsertBodyText(c.text, c.kind, c.type, out);
        EXPECT_EQ(out, c.expected) << c.type << " kind " << c.kind;
    }
}

// The result is 1 for a multipart type, even when no boundary is given, so a caller has to cope
// with 1 and an empty boundary. The boundary comes back with its "--" in front and its letter case
// kept. It is cut at a ";" even inside quotes ("abc;def" gives "--abc"), and blanks are trimmed
// and runs reduced to one ("  a   b  " gives "--a b"). A header name counts only at the start of
// the line.
TEST(ParseContentHeadersTest, TypeBoundaryAndName) {
    struct Case {
        const char* header;
        int result;
        const char* type;
        const char* boundary;
        const char* name;
    } cases[] = {
        {"Content-Type: multipart/mixed; boundary=\"abc;def\"", 1, "multipart/mixed", "--abc", ""},
        {"content-type:\tMultipart/Alternative; BOUNDARY=xyz; charset=x", 1, "Multipart/Alternative", "--xyz", ""},
        {"Content-Type: multipart/mixed; boundary=\"  a   b  \"", 1, "multipart/mixed", "--a b", ""},
        {"Content-Type: multipart/mixed", 1, "multipart/mixed", "", ""},
        {"Content-Type: text/plain; name=\"report.txt\"", 0, "text/plain", "", "report.txt"},
        {"Content-Type: application/pdf; name=doc.pdf; x=1", 0, "application/pdf", "", "doc.pdf"},
        {"Content-Disposition: attachment; filename=\"a.zip\"", 0, "", "", "a.zip"},
        {"Content-Transfer-Encoding: base64", 0, "", "", ""},
        {"Subject: Content-Type: multipart/mixed; boundary=x", 0, "", "", ""},
    };
    for (const auto& c : cases) {
        // Fresh strings for each case, because the parser leaves alone what a header does not
        // mention; a name found in one case would otherwise stay for the next.
        std::string type, boundary, name;
        EXPECT_EQ(ParseContentHeaders(c.header, type, boundary, name), c.result) << c.header;
        EXPECT_EQ(type, c.type) << c.header;
        EXPECT_EQ(boundary, c.boundary) << c.header;
        EXPECT_EQ(name, c.name) << c.header;
    }
    // A name already set stays; an empty boundary value changes nothing.
    std::string type, boundary = "--keep", name = "first.txt";
    ParseContentHeaders("Content-Type: text/plain; name=second.txt; boundary=\"\"", type, boundary, name);
    EXPECT_EQ(name, "first.txt");
    EXPECT_EQ(boundary, "--keep");
}

// Adds nothing to AlterFixture; it gives these tests a suite name of their own.
class AlterMessageTest : public AlterFixture {};

// The tag goes before the value of the first Subject line, unless the value already begins with
// it. The line is then written with the name "Subject: ", so "subject:Hi" becomes "Subject: [SPAM]
// Hi". Without a Subject line one is added after the last header, ahead of the extra header lines.
// The body texts need a content type of text/plain or text/html; with none given, the body stays
// as it is.
TEST_F(AlterMessageTest, SubjectHeaderBlockAndTextsOfAPlainMessage) {
    // The cases near the end fix where headers stop. "Hello there" is neither a header nor a
    // continuation, so it begins the body, and "second: line" after it is no longer read as a
    // header. Without a blank line the body texts are left out, even for text/plain. A last header
    // without a line end gets one before anything is added after it.
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain text",
         Crlf("From: a@example.test\nSubject: Hello\nContent-Type: text/plain\n\nbody line\n"),
         Crlf("From: a@example.test\nSubject: [SPAM] Hello\nContent-Type: text/plain\nX-Mailvet-Test: yes\n\n"
              "TOP\nbody line\n\n\n---\nFOOT\n")},
        {"subject already tagged",
         Crlf("Subject: [SPAM] Hello\nContent-Type: text/plain\n\nx\n"),
         Crlf("Subject: [SPAM] Hello\nContent-Type: text/plain\nX-Mailvet-Test: yes\n\nTOP\nx\n\n\n---\nFOOT\n")},
        {"no subject",
         Crlf("From: a@example.test\nContent-Type: text/plain\n\nx\n"),
         Crlf("From: a@example.test\nContent-Type: text/plain\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\n"
              "TOP\nx\n\n\n---\nFOOT\n")},
        {"no content type",
         Crlf("subject:Hi\n\nx\n"),
         Crlf("Subject: [SPAM] Hi\nX-Mailvet-Test: yes\n\nx\n")},
        {"html only",
         Crlf("Subject: Hi\nContent-Type: text/html; charset=us-ascii\n\n<p>x</p>\n"),
         Crlf("Subject: [SPAM] Hi\nContent-Type: text/html; charset=us-ascii\nX-Mailvet-Test: yes\n\n"
              "<html><body><br>TOP\n<br><br></body></html>\n<p>x</p>\n"
              "<html><body><br>---<br>FOOT\n<br><br></body></html>\n")},
        {"content type in a comment is not read",
         Crlf("Subject: Hi\nContent-Type: (text/plain) image/gif\n\nx\n"),
         Crlf("Subject: [SPAM] Hi\nContent-Type: (text/plain) image/gif\nX-Mailvet-Test: yes\n\nx\n")},
        {"only the first Subject line",
         Crlf("Subject: one\nSubject: two\n\nx\n"),
         Crlf("Subject: [SPAM] one\nSubject: two\nX-Mailvet-Test: yes\n\nx\n")},
        {"folded subject keeps its continuation",
         Crlf("Subject: first\n second\nContent-Type: text/plain\n\nx\n"),
         Crlf("Subject: [SPAM] first\n second\nContent-Type: text/plain\nX-Mailvet-Test: yes\n\nTOP\nx\n\n\n---\nFOOT\n")},
        {"headers only, no blank line",
         "From: a@example.test\r\nSubject: Hi",
         Crlf("From: a@example.test\nSubject: [SPAM] Hi\nX-Mailvet-Test: yes\n")},
        {"no blank line before the body",
         Crlf("From: a@example.test\nContent-Type: text/plain\nHello there\nsecond: line\n"),
         Crlf("From: a@example.test\nContent-Type: text/plain\nSubject: [SPAM] \nX-Mailvet-Test: yes\n"
              "Hello there\nsecond: line\n")},
        {"body ending without a line end",
         "Content-Type: text/plain\r\n\r\nlast",
         Crlf("Content-Type: text/plain\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\nTOP\nlast\n\n---\nFOOT\n")},
        {"NUL bytes are kept",
         "Content-Type: text/plain\r\n\r\n" + std::string("a\0b", 3) + "\r\n",
         Crlf("Content-Type: text/plain\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\nTOP\n") + std::string("a\0b", 3) +
             Crlf("\n\n\n---\nFOOT\n")},
    };
    for (const auto& c : cases) {
        // The label tells which case failed, and EXPECT rather than ASSERT lets the remaining
        // cases run.
        EXPECT_EQ(Rewrite(c.in), c.out) << c.what;
    }
}

// The arguments of Texts are, in order, subject tag, header lines, top text and footer. Each works
// by itself, and an empty one must leave no trace.
TEST_F(AlterMessageTest, EmptyTextsLeaveTheMessageAsItWas) {
    const std::string in = Crlf("Subject: Hi\nContent-Type: text/plain\n\nbody\n");
    EXPECT_EQ(Rewrite(in, Texts("", "", "", "")), in);
    // With an empty tag no Subject line is made, though the message has none. The footer keeps its
    // missing line end here, because nothing follows it in the file.
    EXPECT_EQ(Rewrite(Crlf("Content-Type: text/plain\n\nbody\n"), Texts("", "", "", "FOOT")),
              Crlf("Content-Type: text/plain\n\nbody\n\n\n---\nFOOT"));
}

// Both forms of the same text get the additions, since a mail reader shows one of them. Text
// before the first boundary and after the closing one is dropped, and each part gets the form that
// suits its own content type.
TEST_F(AlterMessageTest, AlternativePartsGetBothTextsAndThePreambleGoes) {
    const std::string in = Crlf(
        "Subject: Hi\nContent-Type: multipart/alternative; boundary=\"ALT\"\n\n"
        "This is a multi-part message in MIME format.\n"
        "--ALT\nContent-Type: text/plain\n\nplain\n"
        "--ALT\nContent-Type: text/html\n\n<p>html</p>\n"
        "--ALT--\nepilogue\n");
    const std::string out = Crlf(
        "Subject: [SPAM] Hi\nContent-Type: multipart/alternative; boundary=\"ALT\"\nX-Mailvet-Test: yes\n\n"
        "--ALT\nContent-Type: text/plain\n\nTOP\nplain\n\n\n---\nFOOT\n"
        "--ALT\nContent-Type: text/html\n\n<html><body><br>TOP\n<br><br></body></html>\n<p>html</p>\n"
        "<html><body><br>---<br>FOOT\n<br><br></body></html>\n"
        "--ALT--\n");
    EXPECT_EQ(Rewrite(in), out);
    // The log shows that the walk recognised the closing "--ALT--" and took its layer count back
    // to 0, rather than just running out of input.
    EXPECT_NE(SpamLog().find("Hit end of layer, MIMELAYER layer-- = 0"), std::string::npos);
}

// A part directly inside multipart/mixed gets no texts, even when it is text/plain and comes
// first, whereas the parts of an alternative nested in it do. After the inner "--ALT--" the walk
// must be back under the rules of the outer layer, or notes.txt would be altered too. The blank
// line between the inner end and the next "--MIX" is dropped like an epilogue.
TEST_F(AlterMessageTest, MixedMessagePartsGetNoTexts) {
    // Boundary lines match without regard to case and are copied as written: "--ALT" and "--alt--"
    // both belong to boundary "Alt". With LF input the message's own lines keep LF while the added
    // ones end in CR LF, so one file can hold both.
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"first part text/plain",
         Crlf("Subject: Hi\nContent-Type: multipart/mixed; boundary=MIX\n\npreamble\n"
              "--MIX\nContent-Type: text/plain\n\nplain\n"
              "--MIX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n"
              "--MIX--\n"),
         Crlf("Subject: [SPAM] Hi\nContent-Type: multipart/mixed; boundary=MIX\nX-Mailvet-Test: yes\n\n"
              "--MIX\nContent-Type: text/plain\n\nplain\n"
              "--MIX\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n\nAAEC\n"
              "--MIX--\n")},
        {"alternative inside mixed, then a text attachment",
         Crlf("Subject: Hi\nContent-Type: multipart/mixed; boundary=MIX\n\n"
              "--MIX\nContent-Type: multipart/alternative; boundary=ALT\n\n"
              "--ALT\nContent-Type: text/plain\n\nplain\n"
              "--ALT\nContent-Type: text/html\n\nhtml\n"
              "--ALT--\n\n"
              "--MIX\nContent-Type: text/plain; name=notes.txt\n\nnotes\n"
              "--MIX--\n"),
         Crlf("Subject: [SPAM] Hi\nContent-Type: multipart/mixed; boundary=MIX\nX-Mailvet-Test: yes\n\n"
              "--MIX\nContent-Type: multipart/alternative; boundary=ALT\n\n"
              "--ALT\nContent-Type: text/plain\n\nTOP\nplain\n\n\n---\nFOOT\n"
              "--ALT\nContent-Type: text/html\n\n<html><body><br>TOP\n<br><br></body></html>\nhtml\n"
              "<html><body><br>---<br>FOOT\n<br><br></body></html>\n"
              "--ALT--\n"
              "--MIX\nContent-Type: text/plain; name=notes.txt\n\nnotes\n"
              "--MIX--\n")},
        {"boundary lines in another case",
         Crlf("Content-Type: multipart/alternative; boundary=Alt\n\n"
              "--ALT\nContent-Type: text/plain\n\nplain\n--alt--\n"),
         Crlf("Content-Type: multipart/alternative; boundary=Alt\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\n"
              "--ALT\nContent-Type: text/plain\n\nTOP\nplain\n\n\n---\nFOOT\n--alt--\n")},
        {"LF line ends",
         "Content-Type: multipart/alternative; boundary=A\n\n--A\nContent-Type: text/plain\n\nplain\n--A--\n",
         "Content-Type: multipart/alternative; boundary=A\nSubject: [SPAM] \r\nX-Mailvet-Test: yes\r\n\n"
         "--A\nContent-Type: text/plain\n\nTOP\r\nplain\n\r\n\r\n---\r\nFOOT\r\n--A--\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rewrite(c.in), c.out) << c.what;
    }
}

// Inside a part the footer needs a line end added. "FOOT--ALT--" would no longer be a boundary
// line, since a boundary must begin its line, and readers would miss the end of the part. The top
// text is parted from "plain" in the same way.
TEST_F(AlterMessageTest, AFooterWithoutLineEndNeverJoinsTheBoundary) {
    const std::string in = Crlf(
        "Content-Type: multipart/alternative; boundary=ALT\n\n"
        "--ALT\nContent-Type: text/plain\n\nplain\n--ALT--\n");
    const std::string out = Rewrite(in, Texts("", "", "TOP", "FOOT"));
    EXPECT_EQ(out, Crlf("Content-Type: multipart/alternative; boundary=ALT\n\n"
                        "--ALT\nContent-Type: text/plain\n\nTOP\nplain\n\n\n---\nFOOT\n--ALT--\n"));
}

// Text before a boundary may be dropped only once that boundary has been found. If the search
// reaches the end without it, everything it passed over is body and has to be written. A search in
// a nested layer also has to stop at the outer "--MIX"; otherwise the part holding "second" would
// be swallowed while looking for "--GONE".
TEST_F(AlterMessageTest, MissingBoundaryKeepsTheBody) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"top-level boundary never found",
         Crlf("Subject: Hi\nContent-Type: multipart/mixed; boundary=\"NOPE\"\n\nline one\n--OTHER\nline two\n"),
         Crlf("Subject: [SPAM] Hi\nContent-Type: multipart/mixed; boundary=\"NOPE\"\nX-Mailvet-Test: yes\n\n"
              "line one\n--OTHER\nline two\n")},
        {"multipart without boundary parameter",
         Crlf("Content-Type: multipart/mixed\n\nbody\n--x\n"),
         Crlf("Content-Type: multipart/mixed\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\nbody\n--x\n")},
        {"nested boundary never found; the next part is still handled",
         Crlf("Content-Type: multipart/mixed; boundary=MIX\n\n"
              "--MIX\nContent-Type: multipart/alternative; boundary=GONE\n\ninner text\n"
              "--MIX\nContent-Type: text/plain\n\nsecond\n--MIX--\n"),
         Crlf("Content-Type: multipart/mixed; boundary=MIX\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\n"
              "--MIX\nContent-Type: multipart/alternative; boundary=GONE\n\ninner text\n"
              "--MIX\nContent-Type: text/plain\n\nsecond\n--MIX--\n")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rewrite(c.in), c.out) << c.what;
    }
    // The logged boundary carries the "--" that ParseContentHeaders puts in front, so NOPE appears
    // as "--NOPE".
    EXPECT_NE(SpamLog().find("Boundary not found; body kept as it was [--NOPE]"), std::string::npos);
}

TEST_F(AlterMessageTest, PartsDeeperThanTheLimitStillReachTheOutput) {
    // Must stay above the 50 levels named in the log line below, or the limit would not be
    // reached.
    constexpr int kLevels = 60;
    std::string inner = Crlf("Content-Type: text/plain\n\ndeepest text\n");
    // Builds from the inside out: B59 is wrapped around the text first and B1 last, and B0 is
    // added with the message headers. That makes 60 layers in all.
    for (int level = kLevels - 1; level >= 1; --level) {
        std::string b = "B" + std::to_string(level);
        inner = "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n--" + b + "\r\n" + inner + "--" + b +
                "--\r\n";
    }
    const std::string in = "Subject: deep\r\nContent-Type: multipart/mixed; boundary=\"B0\"\r\n\r\n--B0\r\n" + inner +
                           "--B0--\r\n";
    const std::string out = Rewrite(in);
    // Apart from the subject and the added header the output must equal the input. The layers are
    // mixed, so no texts go in, and nothing stands before or after the boundaries that could be
    // dropped.
    std::string expected = in;
    // 15 is the length of "Subject: deep\r\n": 9 for the name and blank, 4 for the word, 2 for the
    // line end.
    expected.replace(0, 15, "Subject: [SPAM] deep\r\n");
    // The first CR LF CR LF ends the outer headers. Adding 2 steps past the last header's line
    // end, so the new line lands before the blank line.
    expected.insert(expected.find("\r\n\r\n") + 2, "X-Mailvet-Test: yes\r\n");
    EXPECT_EQ(out, expected);
    EXPECT_NE(SpamLog().find("50 is too many MIME levels to recurse"), std::string::npos);
}

// A header made of many continuation lines must come out unbroken. The Content-Type follows it on
// purpose: the top text in the body shows that headers after the long one are still read.
TEST_F(AlterMessageTest, LongFoldedHeaderIsCopiedWhole) {
    std::string folded = "X-Long: start\r\n";
    for (int i = 0; i < 400; ++i) folded += " continuation-" + std::to_string(i) + "-xxxxxxxxxx\r\n";
    const std::string in = "Subject: Hi\r\n" + folded + "Content-Type: text/plain\r\n\r\nbody\r\n";
    // Guards the test itself. The 400 lines come to 11905 bytes with the first one, and a
    // shortened loop would otherwise pass without testing a long header.
    ASSERT_GT(folded.size(), 4096u);
    const std::string out = Rewrite(in);
    EXPECT_NE(out.find(folded), std::string::npos);
    EXPECT_NE(out.find("\r\n\r\nTOP\r\nbody\r\n"), std::string::npos);
}

// Added texts must use the encoding of the part, or a reader would decode them into garbage. A
// base64 part is encoded again as one run, since padding in the middle would break it; a
// quoted-printable body keeps its own lines as they were. If the body does not decode ("*" is no
// base64 character) or the encoding is unknown, the body stays untouched, but the subject and
// header lines are still changed.
TEST_F(AlterMessageTest, EncodedTextPartsGetEncodedTexts) {
    struct Case {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"base64",
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGVsbG8gd29ybGQNCmxpbmUyDQo=\n"),
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: base64\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\n"
              "VE9QDQpIZWxsbyB3b3JsZA0KbGluZTINCg0KDQotLS0NCkZPT1QNCg==\n")},
        {"quoted-printable",
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: Quoted-Printable\n\ncaf=C3=A9 =3D x\n"),
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: Quoted-Printable\nSubject: [SPAM] \n"
              "X-Mailvet-Test: yes\n\nTOP\ncaf=C3=A9 =3D x\n\n\n---\nFOOT\n")},
        {"base64 that does not decode is left alone",
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: base64\n\nSGVsbG8*\n"),
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: base64\nSubject: [SPAM] \nX-Mailvet-Test: yes\n\n"
              "SGVsbG8*\n")},
        {"an unknown encoding is left alone",
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n"),
         Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: x-uuencode\nSubject: [SPAM] \n"
              "X-Mailvet-Test: yes\n\nbegin 644 a\n")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Rewrite(c.in), c.out) << c.what;
    }
    // Characters that need quoting, blanks before a line end and long lines.
    const std::string qp = Rewrite(Crlf("Content-Type: text/plain\nContent-Transfer-Encoding: quoted-printable\n\nx\n"),
                                   Texts("", "", "a=b end \r\n\xE9" + std::string(100, 'y') + "\r\n", ""));
    // "=" becomes "=3D" and the blank before the line end "=20". The long line is split by a soft
    // break: "=E9" and 72 times y are 75 characters, and the "=" makes 76, the most a
    // quoted-printable line may have. The other 28 of the 100 follow on the next line.
    EXPECT_NE(qp.find("\r\n\r\na=3Db end=20\r\n=E9" + std::string(72, 'y') + "=\r\n" + std::string(28, 'y') +
                      "\r\nx\r\n"),
              std::string::npos)
        << qp;
}

// Variables are expanded in the configured tag alone. The same "%WEIGHT%" in the sender's subject
// must stay, or a sender could have values filled into the message.
TEST_F(AlterMessageTest, SubjectTagIsExpandedOnceAndMessageTextNever) {
    std::vector<std::string> calls;
    ExpandFunction expand = [&](std::string_view text, std::string_view label) {
        // Records label and text together, so one comparison below checks both.
        calls.push_back(std::string(label) + ":" + std::string(text));
        return std::string("[W=12] ");
    };
    const std::string out = Rewrite(Crlf("Subject: Re: %WEIGHT% 100%s\n\nx\n"), Texts("[%WEIGHT%] "), expand);
    EXPECT_EQ(out, Crlf("Subject: [W=12] Re: %WEIGHT% 100%s\nX-Mailvet-Test: yes\n\nx\n"));
    // ASSERT, because calls[0] may be read only when there is an entry. The count of one also
    // shows that the header lines were not passed to the expansion.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "Alter-Subject:[%WEIGHT%] ");
}

// These texts go through logging as well as into the message. Used as a format string, "%s" or
// "%n" would make the log call reach for arguments that are not there, so they have to be handed
// over as data.
TEST_F(AlterMessageTest, PercentSignsInTextsAreLoggedAsText) {
    const std::string out = Rewrite(Crlf("Subject: 50%d off\n\nx\n"), Texts("[%s%n] ", "X-Pct: 100%s\r\n"));
    EXPECT_EQ(out, Crlf("Subject: [%s%n] 50%d off\nX-Pct: 100%s\n\nx\n"));
    const std::string log = SpamLog();
    EXPECT_NE(log.find("Subject = [[%s%n] ]"), std::string::npos);
    EXPECT_NE(log.find("Subject changed to: Subject: [%s%n] 50%d off"), std::string::npos);
}

// Large bodies go on to the new file while the walk runs; the file must hold
// exactly what the walk makes in memory, whichever way the bytes went.
TEST_F(AlterMessageTest, LargeBodiesReachTheNewFileWholeAndInOrder) {
    std::string lines;
    // A little over 3 MiB. Each line carries its number, so a lost, repeated or swapped block
    // changes the content and not just the length.
    for (int i = 0; lines.size() < 3 * 1024 * 1024; ++i) lines += "Line " + std::to_string(i) + " of a large body.\n";
    std::string shortLines;
    for (int i = 0; i < 2000; ++i) shortLines += "Short line " + std::to_string(i) + "\n";
    const std::string cases[] = {
        // A top-level body with the footer after it.
        "Subject: big\n\n" + lines,
        // Alternative parts: texts go into both, around the large bodies.
        "Subject: alt\nContent-Type: multipart/alternative; boundary=\"A\"\n\n--A\nContent-Type: text/plain\n\n" +
            lines + "--A\nContent-Type: text/html\n\n<p>" + shortLines + "</p>\n--A--\n",
        // Mixed parts: many small lines, then a large part copied as it is.
        "Subject: mixed\nContent-Type: multipart/mixed; boundary=\"M\"\n\n--M\nContent-Type: text/plain\n\n" +
            shortLines + "--M\nContent-Type: application/octet-stream\n\n" + lines + "--M--\nepilogue\n",
        // A boundary that never comes: the body is kept as it was.
        "Subject: open\nContent-Type: multipart/mixed; boundary=\"Z\"\n\n" + lines,
    };
    for (const std::string& text : cases) {
        const std::string message = Crlf(text);
        SCOPED_TRACE(message.substr(0, 40));
        // The reference result: the same walk, started at layer 0 with the same texts, but
        // collected in a string with no file involved.
        MimeInput in(message);
        AlterWalk walk;
        walk.texts = Texts();
        std::string expected;
        AlterMimeLayer(in, expected, 0, walk);
        ASSERT_GT(expected.size(), message.size());
        const std::string written = Rewrite(message);
        // Compared as numbers first, so that a failure shows how many bytes are missing or too
        // many.
        EXPECT_EQ(written.size(), expected.size());
        // EXPECT_EQ on the strings would print megabytes on a failure; a plain truth test gives
        // just the message.
        EXPECT_TRUE(written == expected) << "the rewrite differs from the walk's own result";
    }
}

// The expansion runs in the middle of the rewrite, so throwing from it stands for any exception
// there. It must not reach the caller, the original must survive, and both logs must tell of it.
TEST_F(AlterMessageTest, AFaultInsideTheRewriteKeepsTheOriginal) {
    const std::string in = Crlf("Subject: Hi\n\nbody\n");
    ExpandFunction failing = [](std::string_view, std::string_view) -> std::string {
        throw std::runtime_error("expansion failed");
    };
    EXPECT_EQ(Rewrite(in, Texts(), failing), in);
    EXPECT_NE(SpamLog().find("AlterMessage Exception: fpin="), std::string::npos);
    EXPECT_NE(VirusLog().find("AlterMessage Exception: fpin="), std::string::npos);
}

// A message that has gone is an ordinary outcome with a result of its own: no warning is logged,
// and neither a data file nor a temporary file may be created in its place.
TEST_F(AlterMessageTest, MissingDataFileIsLeftAlone) {
    EXPECT_EQ(AlterDataFile(dataPath, Texts(), Quick()), AlterResult::kGone);
    EXPECT_FALSE(platform::Exists(dataPath));
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    EXPECT_EQ(SpamLog().find("Could not add warning"), std::string::npos);
}

TEST_F(AlterMessageTest, UnreadableDataFileIsReported) {
    // A folder at the data file's name exists but cannot be read as a file. Unlike removed read
    // permission, this also works when the tests run as root.
    ASSERT_TRUE(platform::CreateDirs(dataPath));
    AlterDataFile(dataPath, Texts(), Quick());
    EXPECT_TRUE(platform::IsDir(dataPath));
    const std::string line = "Warning: Could not add warning [in] to " + dataPath + ".";
    EXPECT_NE(SpamLog().find(line), std::string::npos);
    EXPECT_NE(VirusLog().find(line), std::string::npos);
}

TEST_F(AlterMessageTest, NewFileThatCannotBeWrittenKeepsTheOriginal) {
    // A full disk takes part of the new file and refuses the rest.
    const std::string in = Crlf("Subject: Hi\n\nbody\n");
    ASSERT_TRUE(platform::WriteFile(dataPath, in));
    // Fails writes to names ending in ".em$", the rewrite's temporary file. The path must have at
    // least 4 characters, since a shorter one would make the subtraction wrap and substr throw.
    platform::SetWriteFailHook([](std::string_view path) { return path.substr(path.size() - 4) == ".em$"; });
    EXPECT_EQ(AlterDataFile(dataPath, Texts(), Quick()), AlterResult::kNoSpace);
    // Cleared before the checks, so that the hook cannot affect writes made after this point.
    platform::SetWriteFailHook(nullptr);
    EXPECT_EQ(platform::ReadFile(dataPath).value_or(""), in);
    const std::string log = SpamLog();
    EXPECT_NE(log.find("Error: 28 opening new datafile [out] to " + dataPath + " [temp=" + dir / "work/M100."),
              std::string::npos)
        << log;
    // The partly written temporary file must be removed, not left behind in the work folder.
    EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    EXPECT_NE(VirusLog().find("opening new datafile [out]"), std::string::npos);
}

TEST_F(AlterMessageTest, ReplaceIsRetriedAndAFinalFailureKeepsTheOriginal) {
    const std::string in = Crlf("Subject: Hi\n\nbody\n");
    int attempts = 0;
    // The hook captures both counters by reference, so the second half can change its behaviour
    // without installing it again.
    int failFirst = 2;
    platform::SetMoveFailHook([&](std::string_view from, std::string_view) {
        if (from.substr(from.size() - 4) != ".em$") return false;
        // True makes the move fail. With failFirst at 2, attempts 1 and 2 fail and the third goes
        // through; with 1000 each try fails and the rewrite gives up.
        return ++attempts <= failFirst;
    });
    EXPECT_EQ(Rewrite(in), Crlf("Subject: [SPAM] Hi\nX-Mailvet-Test: yes\n\nbody\n"));
    EXPECT_EQ(attempts, 3);

    attempts = 0;
    failFirst = 1000;
    EXPECT_EQ(Rewrite(in), in);
    EXPECT_EQ(attempts, 4);  // one attempt and three retries
    const std::string line = "Couldn't rename EM$ back to EML [5]. [" + dir / "work/M100.";
    const std::string tail = ".em$][" + dataPath + "]";
    for (const std::string& log : {SpamLog(), VirusLog()}) {
        const std::size_t at = log.find(line);
        ASSERT_NE(at, std::string::npos) << log;
        // Exactly 16 characters must lie between "M100." and ".em$": the part of the temporary
        // name that differs from one rewrite to the next. Searching from there also ties both
        // halves to the same log line.
        EXPECT_EQ(log.find(tail, at), at + line.size() + 16) << log;
    }
}

TEST_F(AlterMessageTest, TheRewriteLeavesTheFolderFlushToThePairsMoveOutOfWork) {
    // One flush of the worker's folder covers every rewrite of the pair
    // (spool::FlushPairFolder, when it leaves): the rewrite flushes its new
    // file, never the folder.
    std::vector<std::string> flushed;
    platform::SetFolderFlushHook([&](std::string_view folder) { flushed.emplace_back(folder); });
    ASSERT_TRUE(platform::WriteFile(dataPath, Crlf("Subject: Hi\n\nbody\n")));
    const AlterResult result = AlterDataFile(dataPath, Texts(), Quick());
    // The hook refers to the local vector, so it is removed while that still exists.
    platform::SetFolderFlushHook(nullptr);
    EXPECT_EQ(result, AlterResult::kDone);
    EXPECT_NE(platform::ReadFile(dataPath).value_or("").find("Subject: [SPAM] Hi"), std::string::npos);
    // front() on an empty vector would be undefined, but the message is evaluated only when the
    // check fails, and then there is an entry.
    EXPECT_TRUE(flushed.empty()) << flushed.front();
}

TEST_F(AlterMessageTest, APlantedTemporaryNameIsPassedByAndNeverFollowed) {
    // A leftover file and a planted link at the name a rewrite once always
    // used: the rewrite takes a fresh name, the planted one stays as it is,
    // and the link's target is never written.
    const std::string outside = dataPath + ".outside";
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "link" : "file");
        // Clears what the round before planted; symlink() fails when the name is already taken.
        platform::DeleteFile(tempPath);
        ASSERT_TRUE(platform::WriteFile(outside, "outside"));
        if (link)
            ASSERT_EQ(::symlink(outside.c_str(), tempPath.c_str()), 0);
        else
            ASSERT_TRUE(platform::WriteFile(tempPath, "old leftover"));
        const std::string in = Crlf("Subject: Hi\n\nbody\n");
        ASSERT_TRUE(platform::WriteFile(dataPath, in));
        EXPECT_EQ(AlterDataFile(dataPath, Texts(), Quick()), AlterResult::kDone);
        EXPECT_NE(platform::ReadFile(dataPath).value_or("").find("Subject: [SPAM] Hi"), std::string::npos);
        // The name itself is examined, not what it leads to, so a link replaced by a regular file
        // would show up here.
        EXPECT_EQ(platform::KindOf(tempPath), link ? platform::FileKind::kLink : platform::FileKind::kRegular);
        EXPECT_EQ(platform::ReadFile(outside).value_or(""), "outside");
        EXPECT_EQ(SpamLog().find("opening new datafile [out]"), std::string::npos);
    }
}

TEST_F(AlterMessageTest, AnythingButTheClaimedFileEndsTheReadsAtOnce) {
    // Whatever took the data file's name after the claim is not the message:
    // no read is tried again (the timing would wait a day), nothing is
    // written, and what is there stays as it is.
    const AlterTiming patient{86400, 1000, 3};
    const std::string in = Crlf("Subject: Hi\n\nbody\n");
    const std::string outside = dir / "outside";
    // Each plant is another way a name can mislead. A link would lead the read elsewhere, and a
    // plain open of a FIFO for reading waits until somebody writes. The other file has the very
    // same bytes, so nothing but its identity gives it away.
    struct Case {
        const char* what;
        // Returns void because the ASSERT macros need that. A failed one leaves just the lambda,
        // and the loop body goes on.
        std::function<void()> plant;
    } cases[] = {
        {"a link", [&] { ASSERT_EQ(::symlink(outside.c_str(), dataPath.c_str()), 0); }},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(dataPath.c_str(), 0644), 0); }},
        {"a folder", [&] { ASSERT_TRUE(platform::CreateDirs(dataPath)); }},
        // Made while the claimed file still lives (as ".kept"): it cannot reuse its inode.
        {"another file", [&] {
             ASSERT_TRUE(platform::WriteFile(dataPath, in));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // RemoveTree rather than DeleteFile, since the case before may have left a folder here.
        platform::RemoveTree(dataPath);
        ASSERT_TRUE(platform::WriteFile(outside, "outside"));
        ASSERT_TRUE(platform::WriteFile(dataPath, in));
        std::optional<platform::FileIdentity> claimed = platform::RegularFileIdentity(dataPath);
        ASSERT_TRUE(claimed);
        // Frees the name for the plant while keeping the claimed file alive under another one.
        platform::ReplaceFile(dataPath, dataPath + ".kept");
        c.plant();
        const std::optional<platform::FileIdentity> before = claimed;
        EXPECT_EQ(AlterDataFile(dataPath, Texts(), patient, {}, &claimed), AlterResult::kNotTheMessage);
        // A refusal must not take over the identity of what it found; otherwise a second try would
        // accept the planted file.
        EXPECT_EQ(claimed, before);
        EXPECT_EQ(platform::ReadFile(outside).value_or(""), "outside");
        EXPECT_EQ(TempFiles(), std::vector<std::string>{});
    }
    // The claimed file itself is rewritten, and its new identity kept.
    platform::RemoveTree(dataPath);
    ASSERT_TRUE(platform::WriteFile(dataPath, in));
    std::optional<platform::FileIdentity> claimed = platform::RegularFileIdentity(dataPath);
    EXPECT_EQ(AlterDataFile(dataPath, Texts(), patient, {}, &claimed), AlterResult::kDone);
    // The rewrite puts a new file in place of the old, so the identity changes with it. The
    // caller's copy has to follow, or its next access would refuse the message it has just
    // rewritten.
    EXPECT_EQ(claimed, platform::RegularFileIdentity(dataPath));
    EXPECT_NE(platform::ReadFile(dataPath).value_or("").find("Subject: [SPAM] Hi"), std::string::npos);
}

// The wrapper takes the path from the message core. Its texts come as header lines, tag, top text
// and footer, so the first two are the other way round from Texts.
TEST_F(AlterMessageTest, AlterMessageRewritesTheCurrentMessage) {
    ASSERT_TRUE(platform::WriteFile(dataPath, Crlf("Subject: Hi\nContent-Type: text/plain\n\nbody\n")));
    MessageCore core;
    core.paths.dataPath = dataPath;
    AlterMessage(core, "X-A: 1\r\n", "[T] ", "", "F\r\n");
    EXPECT_EQ(platform::ReadFile(dataPath).value_or(""),
              Crlf("Subject: [T] Hi\nContent-Type: text/plain\nX-A: 1\n\nbody\n\n\n---\nF\n"));
    const std::string log = SpamLog();
    // Some of the searched pieces have no closing bracket, because those texts end in CR LF before
    // the bracket is written.
    for (const char* line : {"AlterMessage", "Subject = [[T] ]", "Warning = [X-A: 1", "Header = []", "Footer = [F",
                             "MoveFile in AlterMessage - datafile = ["}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
    }
}

}  // namespace
