// The decoding step checked against messages and encoded words that the
// system python's email package made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "spam_fixture.h"
#include "spamtests/content_decode.h"

namespace {

const std::string kPython = "/usr/bin/python3";

// Turns two hex digits at a time into one byte, so "4869" gives "Hi"; a single digit left at the
// end is ignored.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

class DecodeSamplesTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        // A fatal failure in SetUp keeps the test body from running, so a missing interpreter is
        // reported once and not as a row of empty samples.
        ASSERT_TRUE(platform::Exists(kPython)) << kPython << " is needed to make the samples";
        const std::string command =
            kPython + " " MAILVET_SPAMTESTS_TEST_DIR "/make_decode_samples.py '" + dir.path() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    std::string Sample(const std::string& name) { return TempDir::Slurp(dir / name); }
};

}  // namespace

TEST_F(DecodeSamplesTest, Messages) {
    for (const char* name : {"two_text_parts", "html_part", "binary_attachment", "single_part"}) {
        SCOPED_TRACE(name);
        const SpamTestSettings spam;
        TestRunState run;
        EnvelopeInfo env;
        run.messageText = Sample(std::string(name) + ".eml");
        ASSERT_FALSE(run.messageText.empty());
        // The body starts after the blank line: the 4 skips both line ends of the separator, which
        // each sample must contain.
        run.bodyStart = run.messageText.find("\r\n\r\n") + 4;
        DecodeMessageForFilters(spam, run, env);
        ASSERT_EQ(run.decoded, 1);
        // The decoded text lies between the separator character and deHtmlStart, both left out.
        // With the separator at 100 and deHtmlStart at 151, that is 50 characters from 101 on.
        EXPECT_EQ(run.messageText.substr(run.decodeSeparator + 1, run.deHtmlStart - run.decodeSeparator - 1),
                  Sample(std::string(name) + ".base64"));
        const std::string plain = run.messageText.substr(run.deHtmlStart);
        EXPECT_NE(plain.find(Sample(std::string(name) + ".plain")), std::string::npos) << plain;
        EXPECT_EQ(plain.find('\n'), std::string::npos);
        EXPECT_EQ(plain.find('<'), std::string::npos);
    }
}

TEST_F(DecodeSamplesTest, EncodedSubjects) {
    const std::string lines = Sample("subjects.txt");
    int count = 0;
    // Each line holds an encoded subject, a tab and the expected bytes in hex, and has to end in a
    // newline for the step to the next one.
    for (std::size_t at = 0; at < lines.size();) {
        std::size_t end = lines.find('\n', at);
        const std::string line = lines.substr(at, end - at);
        at = end + 1;
        const std::size_t tab = line.find('\t');
        ASSERT_NE(tab, std::string::npos) << line;
        SCOPED_TRACE(line);
        EXPECT_EQ(DecodeSubjectText(line.substr(0, tab)), Unhex(line.substr(tab + 1)));
        ++count;
    }
    // Without this, an empty or shortened sample file would pass with nothing compared.
    EXPECT_EQ(count, 15);
}

// Broken words are decoded as far as they go. In "=41=4a=zz_" the first two escapes give A and J,
// =zz is kept as written and the underscore becomes a space. In base64, foreign characters are
// passed over and = ends the data; a lone S carries six bits, too few for a byte.
TEST(DecodeWords, EdgeCases) {
    struct Case {
        const char* subject;
        std::string decoded;
    } cases[] = {
        {"plain", "plain"},
        {"=?utf-8", "utf-8"},
        {"=?utf-8?q?no end", "no end"},
        {"=?utf-8?qx?y?=", "?qx?y?="},
        {"=?utf-8?x?raw?= tail", "raw tail"},
        {"a =?unknown?q?b?= c", "a unknown?q?b?= c"},
        {"=?UTF-8?Q?=41=4a=zz_?=", "AJ=zz "},
        {"=?utf-8?b?SGk=?=", "Hi"},
        {"=?utf-8?b?SGV5?=", "Hey"},
        {"=?utf-8?b?S G*k=ignored?=", "Hi"},
        {"=?utf-8?b?S?=", ""},
    };
    for (const Case& k : cases) EXPECT_EQ(DecodeSubjectText(k.subject), k.decoded) << k.subject;
}
