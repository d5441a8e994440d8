// The header pass on messages written by others: the sample spam and
// non-spam messages that Debian's spamassassin package installs.
#include <gtest/gtest.h>

#include <vector>

#include "spam_fixture.h"
#include "spamtests/hops.h"
#include "spamtests/test_run.h"
#include "support/spam_samples.h"

namespace {

// The unfolded headers of a CR LF message, as the header pass joins them.
std::vector<std::string> UnfoldedHeaders(const std::string& message) {
    // Folded lines keep their leading blank or tab when they are appended. The first line must not
    // be a folded one, since back() needs a header to append to.
    std::vector<std::string> headers;
    std::size_t pos = 0;
    while (pos < message.size()) {
        std::size_t end = message.find("\r\n", pos);
        std::string line = message.substr(pos, end - pos);
        // Without a further CR LF the rest of the text is the last line, and moving to the end
        // stops the loop.
        pos = end == std::string::npos ? message.size() : end + 2;
        // The blank line ends the headers, so nothing in the body is taken for one.
        if (line.empty()) break;
        if (line[0] == ' ' || line[0] == '\t')
            headers.back() += line;
        else
            headers.push_back(line);
    }
    return headers;
}

// RunOn takes a message through a whole run with an empty configuration, leaving the results in
// hops and testRun for the test to compare.
class SampleMessagesTest : public SpamFixture {
protected:
    void RunOn(const std::string& message) {
        Load("");
        Core().paths.dataPath = dir.Write("sample.eml", message);
        // The run gets the message twice: as the data file and as header text, here its first
        // 30000 characters.
        Core().env.headerText = message.substr(0, 30000);
        RunSpamTests(MessageRun());
    }
};

}  // namespace

TEST_F(SampleMessagesTest, HeaderCodeOfBothSamples) {
    for (const char* path : {kSpamSample, kNonSpamSample}) {
        std::string message;
        ASSERT_TRUE(ReadSample(path, message));
        // An exact comparison, so a single error bit on either sample fails the test.
        RunOn(message);
        // Well-formed headers: only the Date, To and From headers were seen.
        EXPECT_EQ(hops.HeaderCode, kHcDateSeen | kHcToSeen | kHcFromSeen) << path;
        // The whole message fits: the tests see it as it is, before the
        // decoding appendices of the filter stage.
        const auto& run = testRun;
        EXPECT_EQ(run.messageText.substr(0, run.decodeSeparator), message) << path;
        // The four added characters step over the line end of the last header and the blank line,
        // giving the offset of the first body character.
        const std::size_t body = message.find("\r\n\r\n") + 4;
        EXPECT_EQ(testRun.bodyStart, body) << path;
    }
}

TEST_F(SampleMessagesTest, SpamSample) {
    std::string message;
    ASSERT_TRUE(ReadSample(kSpamSample, message));
    // This test needs its own configuration, and RunOn would load an empty one, so the steps are
    // written out here.
    Load("GTUBE dnsbl z 1 9 -1\nWHITELIST anywhere GTUBE-STANDARD-ANTI-UBE\n");
    Core().paths.dataPath = dir.Write("sample.eml", message);
    RunSpamTests(MessageRun());
    EXPECT_EQ(testRun.rawSubject, "Test spam mail (GTUBE)");
    EXPECT_EQ(testRun.whitelisted, 1);
    EXPECT_EQ(testRun.whitelistReason, "[anywhere; GTUBE-STANDARD-ANTI-UBE]");
    EXPECT_EQ(testRun.totalWeight, 0);
}

TEST_F(SampleMessagesTest, ReceivedHopsOfTheNonSpamSample) {
    std::string message;
    ASSERT_TRUE(ReadSample(kNonSpamSample, message));
    std::vector<std::string> received;
    // Searching backwards from position 0 can match only at the start, so headers that merely
    // mention the word are left out.
    for (const std::string& h : UnfoldedHeaders(message))
        if (h.rfind("Received:", 0) == 0) received.push_back(h);
    // One entry per header from top to bottom; an empty string stands for a hop whose line yields
    // no address.
    const std::vector<std::string> expected = {"199.172.62.20", "",  "199.172.62.134", "199.172.62.5",
                                               "",              "199.172.62.134", "199.172.62.5", "208.192.102.199"};
    // Fatal on a mismatch, because the loop below indexes both lists with the same counter.
    ASSERT_EQ(received.size(), expected.size());
    for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(GetReceivedIp(received[i]), expected[i]) << i;

    // All hops lie in North America: at home under ARIN, foreign under RIPE,
    // and never routed back home.
    struct Region {
        int region;
        std::uint32_t bits;
    } regions[] = {{3, 0}, {5, kHcForeignHop}, {2, kHcForeignHop}};
    for (const Region& r : regions) {
        MailvetSettings().HomeRegion = r.region;
        // Cleared for each region, as the bits are gathered with |= and a foreign hop would
        // otherwise carry over to the next one.
        hops.HeaderCode = 0;
        // Hops are fed in header order, and each call is given the bits found so far along with
        // the country chain they share.
        for (const std::string& h : received) hops.HeaderCode |=
                CheckHopCountry(h, GetReceivedIp(h), hops.HeaderCode, testRun.countryChain);
        EXPECT_EQ(hops.HeaderCode, r.bits) << r.region;
    }
}

TEST_F(SampleMessagesTest, BrokenCopiesOfTheSpamSample) {
    std::string message;
    ASSERT_TRUE(ReadSample(kSpamSample, message));
    // Each row changes one header of the intact sample and names the error bits this must cause.
    // An empty replacement removes the header with its line end.
    struct Case {
        const char* from;
        const char* to;
        std::uint32_t bits;
    } cases[] = {
        {"Date: Wed, 23 Jul 2003 23:30:00 +0200\r\n", "Date: Wed, 23 Jul 03 23:30:00 +0200\r\n", kHcDateUnreadable},
        {"Date: Wed, 23 Jul 2003 23:30:00 +0200\r\n", "", kHcNoDate},
        {"To: Recipient <recipient@example.net>\r\n", "", kHcNoTo},
        {"From: Sender <sender@example.net>\r\n", "", kHcNoFrom},
        {"From: Sender <sender@example.net>\r\n", "From: Sender<sender@example.net>\r\n", kHcFromGlued},
        {"Message-ID: <GTUBE1.1010101@example.net>\r\n", "Message-ID: <GTUBE1.1010101@>\r\n", kHcIdEmptyDomain},
    };
    for (const Case& k : cases) {
        // A fresh copy per row, so the damage of one row does not add to the next.
        std::string copy = message;
        std::size_t at = copy.find(k.from);
        // Must stop here if the header is absent, since replace() throws for a position past the
        // end.
        ASSERT_NE(at, std::string::npos) << k.from;
        copy.replace(at, std::string(k.from).size(), k.to);
        RunOn(copy);
        const std::uint32_t seen = kHcDateSeen | kHcToSeen | kHcFromSeen;
        // The seen bits are masked out because they vary with the header that was removed or
        // damaged; what remains must be exactly the expected error.
        EXPECT_EQ(hops.HeaderCode & ~seen, k.bits) << k.to;
    }
}
