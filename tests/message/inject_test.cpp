/*
 * Runs generated mail through InjectMessage and checks what ends up in the spool, the work
 * directory and the logs. A test writes a body file, has it turned into a full message with a
 * matching .hdr file, and then has Python's email package parse the result as an independent
 * reader. The failure tests share one rule: a mail reaches the spool as a complete pair or not at
 * all, and the work directory keeps only the files of the message in hand. The last test pins the
 * Date and Message-Id lines with a fake clock.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <regex>

#include "mailserver_fixture.h"
#include "message/inject.h"
#include "message/message_paths.h"
#include "platform/clock.h"

namespace {

// Reads a generated mail with the system python's email package and prints
// "OK" or what is wrong with it.
const char* const kCheckScript = R"PY(
import datetime, email, email.policy, email.utils, re, sys
raw = open(sys.argv[1], 'rb').read()
frm, to, subject = open(sys.argv[2], encoding='utf-8').read().split('\n')[:3]
body = open(sys.argv[3], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
errors = []
if msg.defects:
    errors.append('defects %r' % msg.defects)
if not raw.startswith(b'Message-Id: <'):
    errors.append('does not start with the Message-Id line')
if sorted(msg.keys()) != ['Date', 'From', 'Message-Id', 'Subject', 'To']:
    errors.append('headers %r' % msg.keys())
if not re.fullmatch(r'<20\d{6}\d+\d{6}20@localhost>', str(msg['Message-Id'])):
    errors.append('Message-Id %r' % str(msg['Message-Id']))
try:
    date = email.utils.parsedate_to_datetime(str(msg['Date']))
    if date.utcoffset() != datetime.timedelta(0):
        errors.append('Date not in UTC %r' % str(msg['Date']))
except Exception as e:
    errors.append('Date %r: %s' % (str(msg['Date']), e))
if [a.addr_spec for a in msg['From'].addresses] != [frm]:
    errors.append('From %r' % str(msg['From']))
if [a.addr_spec for a in msg['To'].addresses] != to.split(','):
    errors.append('To %r' % str(msg['To']))
if str(msg['Subject']) != subject:
    errors.append('Subject %r' % str(msg['Subject']))
if raw.split(b'\r\n\r\n', 1)[1] != body:
    errors.append('body differs')
print('OK' if not errors else '; '.join(errors))
)PY";

// Prepares a work directory with MSG42.eml and MSG42.hdr, the message in hand, and sets body to
// the path of the generated mail, X0 plus that name. InjectMessage uses the body file up whether
// it succeeds or fails, so a test has to write it again before another call.
class InjectTest : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        ASSERT_EQ(LoadMailServerInfo(), 0);
        ASSERT_TRUE(platform::WriteFile(tree.work + "/MSG42.eml", "Subject: x\r\n\r\n"));
        ASSERT_TRUE(platform::WriteFile(tree.work + "/MSG42.hdr", "Written\r\n"));
        ASSERT_EQ(SetMessagePaths(Core().paths, tree.work + "/MSG42.eml"), 1);
        body = tree.work + "/X0MSG42.eml";
    }
    void TearDown() override {
        // The hook outlives the test object, so it is cleared here as well; a test that ended
        // early would otherwise leave moves failing for the tests after it.
        platform::SetMoveFailHook(nullptr);
        MailServerFixture::TearDown();
    }
    void WriteBody(const std::string& text) { ASSERT_TRUE(platform::WriteFile(body, text)); }
    std::vector<std::string> Work() { return platform::ListFiles(tree.work, "*"); }
    // The pattern asks for a dot in the name, so entries without one do not count as spooled mail.
    std::vector<std::string> SpoolFiles() { return platform::ListFiles(tree.spool, "*.*"); }

    // Returns "OK" or a description of what is wrong, so that a failed comparison shows the
    // reason. A missing interpreter also comes back as text and makes the test fail instead of
    // passing unnoticed. The expectations travel one per line, so from, to and subject must not
    // contain a line feed.
    std::string PythonCheck(const std::string& message, const std::string& from, const std::string& to,
                            const std::string& subject, const std::string& bodyText) {
        const char* python = "/usr/bin/python3";
        if (!platform::Exists(python)) return "the system python3 (/usr/bin/python3) is missing";
        std::string script = dir / "check.py", expect = dir / "expect.txt", bodyFile = dir / "body.bin";
        platform::WriteFile(script, kCheckScript);
        platform::WriteFile(expect, from + "\n" + to + "\n" + subject + "\n");
        platform::WriteFile(bodyFile, bodyText);
        // Standard error is joined to the output, so a Python traceback ends up in the returned
        // text.
        std::string command = std::string(python) + " '" + script + "' '" + message + "' '" + expect + "' '" +
                              bodyFile + "' 2>&1";
        std::FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) return "cannot run python3";
        std::string out;
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        // The exit status is available only after the pipe has been read to its end and closed. A
        // nonzero status is added to the text, so a script that crashed after printing cannot pass
        // as "OK".
        int status = pclose(pipe);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        if (status != 0) out += " (python3 failed)";
        return out;
    }

    std::string body;
};

TEST_F(InjectTest, GeneratedMailReachesTheSpoolAndParses) {
    const std::string text = "Your message was held.\r\n\r\n-- \r\nMailvet\r\n";
    WriteBody(text);
    const std::string to = "alice@example.test,bob@other.test";
    ASSERT_TRUE(InjectMessage(to, "postmaster@example.test", "Held: your E-mail to alice", body));
    EXPECT_EQ(Work(), (std::vector<std::string>{"MSG42.eml", "MSG42.hdr"}));  // nothing left behind
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"X0MSG42.eml", "X0MSG42.hdr"}));
    // The spooled header begins with the same line as MSG42.hdr, followed by the sender and then
    // all recipients on one line, still separated by commas.
    EXPECT_EQ(platform::ReadFile(tree.spool + "/X0MSG42.hdr").value_or(""),
              "Written\r\npostmaster@example.test\r\n" + to + "\r\n");
    EXPECT_EQ(PythonCheck(tree.spool + "/X0MSG42.eml", "postmaster@example.test", to, "Held: your E-mail to alice",
                          text),
              "OK");
}

TEST_F(InjectTest, ASubjectWithLineEndsStaysOneHeader) {
    WriteBody("body\r\n");
    // The carriage return and the line feed each become a space, hence the two spaces in the
    // expected subject. If they got through, Bcc would be a header of its own and the script's
    // check for exactly five headers would fail.
    ASSERT_TRUE(InjectMessage("alice@example.test", "postmaster@example.test", "Hi\r\nBcc: evil@x.test", body));
    EXPECT_EQ(PythonCheck(tree.spool + "/X0MSG42.eml", "postmaster@example.test", "alice@example.test",
                          "Hi  Bcc: evil@x.test", "body\r\n"),
              "OK");
}

TEST_F(InjectTest, AnEmptyBodyGivesAnEmptyMessageBody) {
    WriteBody("");
    // An empty subject still needs its Subject line, because the script expects all five headers.
    ASSERT_TRUE(InjectMessage("alice@example.test", "postmaster@example.test", "", body));
    EXPECT_EQ(PythonCheck(tree.spool + "/X0MSG42.eml", "postmaster@example.test", "alice@example.test", "", ""),
              "OK");
}

TEST_F(InjectTest, BadAddressListsAreRefused) {
    // The recipient list allows commas only between addresses: no spaces, no line ends and no
    // empty last entry. An entry needs an @, so "Unknown" is refused. The sender must be exactly
    // one address, with no space and a single @.
    struct Case {
        const char* to;
        const char* from;
    } cases[] = {
        {"alice@example.test\r\nevil@x.test", "postmaster@example.test"},
        {"alice@example.test, bob@other.test", "postmaster@example.test"},
        {"alice@example.test,", "postmaster@example.test"},
        {"Unknown", "postmaster@example.test"},
        {"", "postmaster@example.test"},
        {"alice@example.test", "postmaster@example.test,evil@x.test"},
        {"alice@example.test", "post master@example.test"},
        {"alice@example.test", "a@b@example.test"},
        {"alice@example.test", ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.to) + " / " + c.from);
        WriteBody("body\r\n");
        EXPECT_FALSE(InjectMessage(c.to, c.from, "subject", body));
        EXPECT_TRUE(SpoolFiles().empty());
        // A refusal removes the body file too, which is why the loop writes it anew for each case.
        EXPECT_EQ(Work(), (std::vector<std::string>{"MSG42.eml", "MSG42.hdr"}));
    }
    EXPECT_NE(SpamLog().find("ERROR: Not sending generated E-mail X0MSG42.eml: bad address"), std::string::npos);
}

TEST_F(InjectTest, AFailedMoveLeavesNothingBehind) {
    for (const char* failing : {".eml", ".hdr"}) {
        SCOPED_TRACE(failing);
        WriteBody("body\r\n");
        std::string suffix = failing;
        // The hook sees the target path and returns true to make that move fail. Failing .eml and
        // .hdr in turn covers both halves of the pair: whichever one fails, the other must not
        // stay behind in the spool.
        platform::SetMoveFailHook([suffix](std::string_view, std::string_view to) {
            return to.size() >= suffix.size() && to.substr(to.size() - suffix.size()) == suffix;
        });
        EXPECT_FALSE(InjectMessage("alice@example.test", "postmaster@example.test", "s", body));
        platform::SetMoveFailHook(nullptr);
        EXPECT_TRUE(SpoolFiles().empty());
        EXPECT_EQ(Work(), (std::vector<std::string>{"MSG42.eml", "MSG42.hdr"}));
    }
    EXPECT_NE(SpamLog().find("ERROR: Could not move generated E-mail X0MSG42.eml into the spool"), std::string::npos);
}

TEST_F(InjectTest, AnExistingSpoolFileIsNeverReplaced) {
    ASSERT_TRUE(platform::WriteFile(tree.spool + "/X0MSG42.hdr", "theirs"));
    WriteBody("body\r\n");
    // The header name is already taken in the spool, so the mail is given up and its .eml must not
    // appear there either. The last argument selects the log for the error; the earlier tests
    // leave it out and find theirs in the spam log.
    EXPECT_FALSE(InjectMessage("alice@example.test", "postmaster@example.test", "s", body, kLogVirus | kSortLine));
    EXPECT_EQ(platform::ReadFile(tree.spool + "/X0MSG42.hdr").value_or(""), "theirs");
    EXPECT_FALSE(platform::Exists(tree.spool + "/X0MSG42.eml"));
    EXPECT_NE(VirusLog().find("ERROR: Could not move generated E-mail"), std::string::npos);
}

TEST_F(InjectTest, HeaderLinesAtAFixedTime) {
    platform::LocalTime t;
    // Weekdays count from Sunday as 0, so 4 is Thursday.
    t.year = 2024, t.month = 2, t.day = 29, t.hour = 3, t.minute = 5, t.second = 9, t.weekday = 4;
    platform::SetFakeClock(t);
    EXPECT_EQ(BuildDateHeader(), "Date: Thu, 29 Feb 2024 03:05:09 +0000");
    // The id is made of the date 20240229, the given string 1709175909, the time 030509 and a
    // fixed 20 before the @.
    EXPECT_EQ(BuildMessageIdHeader("1709175909"), "Message-Id: <202402291709175909030509" "20@localhost>");
    t.month = 12, t.day = 1, t.weekday = 0, t.hour = 23;
    platform::SetFakeClock(t);
    // The day of the month is not padded ("1 Dec"), while hour, minute and second keep two digits.
    EXPECT_EQ(BuildDateHeader(), "Date: Sun, 1 Dec 2024 23:05:09 +0000");
    platform::SetFakeClock(std::nullopt);
}

}  // namespace
