// The heuristic scorer and the supertest through the real binary: a
// global.CFG with heuristics tests of all ten levels and two supertests, and
// messages from a plain reply to an obvious offer. What fired is shown by an
// added header.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "e2e/harness.h"
#include "platform/textfile.h"
#include "spamtests/heuristic_scorer.h"

namespace {

// Drops five messages into one running install, reads the fired test names back from the X-Tests
// header and checks them against ScoreMessage called directly on the same text. The binary and the
// in-process scorer must therefore agree on a level for each message, with LevelOf turning the
// probability into the level number. MARK has to stay the last test: it fires on every message, so
// finding it at the end of the header shows that the list is complete.
const char* const kGlobalCfg =
    "LOGFILE Mailvet\\logs\\spam.log\r\n"
    "LOGLEVEL DEBUG\r\n"
    "XINHEADER X-Tests: %TESTSFAILED%\r\n"
    "H1 heuristics 1\r\nH2 heuristics 2\r\nH3 heuristics 3\r\nH4 heuristics 4\r\nH5 heuristics 5\r\n"
    "H6 heuristics 6\r\nH7 heuristics 7\r\nH8 heuristics 8\r\nH9 heuristics 9\r\nH10 heuristics 10\r\n"
    "SUPER supertest 0.5\r\n"
    "SURE supertest 0.99\r\n"
    "MARK catchallmails\r\n";

// The level whose band holds the probability.
int LevelOf(float probability) {
    // Nine edges separate the ten levels, in rising order. A probability equal to an edge belongs
    // to the level above it: 0.5 passes five edges and gives level 6, while 0.49 passes four and
    // gives level 5.
    const double upper[] = {0.0001, 0.005, 0.05, 0.2, 0.5, 0.8, 0.95, 0.995, 0.9999};
    int level = 1;
    for (double edge : upper)
        if (probability >= edge) ++level;
    return level;
}

// The names in the message's X-Tests header.
std::vector<std::string> FiredNames(const std::string& data) {
    // The leading CRLF ties the match to the start of a line, so the same text in the middle of
    // another line is not taken for the header.
    const std::string key = "\r\nX-Tests: ";
    const std::size_t start = data.find(key);
    if (start == std::string::npos) return {};
    const std::size_t from = start + key.size();
    std::string line = data.substr(from, data.find("\r\n", from) - from);
    std::vector<std::string> names;
    std::size_t pos = 0;
    // For "H3, MARK" the first pass takes H3 and moves to position 4, the second finds no further
    // separator and takes the rest, and position 10 then ends the loop. An empty value yields no
    // names.
    while (pos <= line.size()) {
        std::size_t comma = line.find(", ", pos);
        if (comma == std::string::npos) comma = line.size();
        if (comma > pos) names.push_back(line.substr(pos, comma - pos));
        pos = comma + 2;
    }
    return names;
}

std::string ReadSample(const char* path) {
    std::ifstream in(path, std::ios::binary);
    // An ASSERT cannot be used in a function that returns a value, so a missing sample is recorded
    // as a failure and the test goes on with empty text.
    EXPECT_TRUE(in) << "sample message " << path << " is missing: install Debian's spamassassin package";
    std::ostringstream ss;
    ss << in.rdbuf();
    return platform::ToCrLf(ss.str());
}

// The name serves as the spool file name and as the key for the level comparisons, so it must be
// unique.
struct Mail {
    std::string name;
    std::string data;
    bool super;  // the supertest at 0.5 fires
};

}  // namespace

TEST(HeuristicsE2e, ExactlyOneLevelFiresForEachMessage) {
    E2eInstall install;
    install.WriteProductFile("global.CFG", kGlobalCfg);
    const std::vector<Mail> mails = {
        {"reply",
         "Received: from mail.sender.test (mail.sender.test [192.0.2.10]) by mx.example.test;"
         " Wed, 16 Dec 2026 10:00:01 +0100\r\n"
         "From: Sender Name <sender@sender.test>\r\nTo: \"Alice\" <alice@example.test>\r\n"
         "Subject: Re: agenda for the meeting\r\nMessage-ID: <r1@sender.test>\r\n"
         "In-Reply-To: <a1@example.test>\r\nReferences: <a1@example.test>\r\nUser-Agent: Writer 2.0\r\n"
         "Date: Wed, 16 Dec 2026 10:00:00 +0100\r\n\r\n"
         "Alice wrote:\r\n> Can we move the meeting to tomorrow?\r\n\r\nYes, the draft is attached.\r\n"
         "Thanks, see you at lunch.\r\n\r\nRegards,\r\nSender\r\n-- \r\nSender Name\r\n",
         false},
        {"plain", Message("plain"), true},
        {"offer",
         "Received: from unknown (host.example.br [200.1.2.3]) by mx.example.test\r\n"
         "From: offers@example.test\r\nTo: undisclosed-recipients:;\r\n"
         "Subject: FREE money for you!!! 100% guaranteed\r\nX-Priority: 1\r\n"
         "Date: 16 Dec 2026 10:00:00 PM\r\nContent-Type: text/html\r\n\r\n"
         "<html><font size=5>Dear friend, CLICK HERE to make money from home!</font>\r\n"
         "100% FREE, risk free, no obligation. ACT NOW, limited time special offer.\r\n"
         "Earn $$$ and extra income. Lowest price guaranteed. Call now toll free 1-888-555-0100.\r\n"
         "To be removed from our bulk email list, click below.</html>\r\n",
         true},
        {"sample-spam", ReadSample("/usr/share/doc/spamassassin/examples/sample-spam.txt"), false},
        {"sample-nonspam", ReadSample("/usr/share/doc/spamassassin/examples/sample-nonspam.txt"), false},
    };
    for (const Mail& m : mails)
        install.DropPair(m.name, Envelope("sender@sender.test", "alice@example.test"), m.data);
    install.Start();
    const std::string spool = install.tree.spool;
    // The count must match exactly. If it never does, the ASSERT leaves the test and the
    // destructor of E2eInstall stops the process.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return install.Files(spool, "x*.hdr").size() == mails.size(); }))
        << install.Output();
    EXPECT_EQ(install.Stop(), 0);

    std::map<std::string, int> levels;
    for (const Mail& m : mails) {
        const std::string data = TempDir::Slurp(spool + "/x" + m.name + ".eml");
        const std::vector<std::string> fired = FiredNames(data);
        // Guards the call to back() below, which is undefined on an empty vector.
        ASSERT_FALSE(fired.empty()) << m.name << "\n" << data;
        EXPECT_EQ(fired.back(), "MARK") << m.name;  // the header lists every fired test
        std::vector<int> firedLevels;
        // Only the level tests may have names starting with H: the rest of the name goes to
        // std::stoi, which throws when it does not start with a number.
        for (const std::string& name : fired)
            if (name.size() > 1 && name[0] == 'H') firedLevels.push_back(std::stoi(name.substr(1)));
        // Exactly one level must fire, as the bands do not overlap. This has to be an ASSERT
        // because firedLevels[0] is read below.
        ASSERT_EQ(firedLevels.size(), 1u) << m.name << ": " << data.substr(0, data.find("\r\n\r\n"));
        // The level is the band of the scorer's probability for the message as it was dropped.
        const std::optional<float> p = ScoreMessage(m.data);
        // The scorer returns an optional, which must hold a value before it is dereferenced.
        ASSERT_TRUE(p);
        EXPECT_EQ(firedLevels[0], LevelOf(*p)) << m.name << " " << *p;
        levels[m.name] = firedLevels[0];

        const bool super = std::find(fired.begin(), fired.end(), "SUPER") != fired.end();
        EXPECT_EQ(super, m.super) << m.name << ": " << data.substr(0, data.find("\r\n\r\n"));
        // Without any named test the supertest stays below 0.99 whatever the markers.
        EXPECT_EQ(std::find(fired.begin(), fired.end(), "SURE"), fired.end()) << m.name;
    }
    // Beyond matching the scorer, the levels must rise strictly from reply to plain to offer, so a
    // scorer that put them all in one band would fail here. Each key exists by now, since a failed
    // ASSERT in the loop would have left the test.
    EXPECT_LT(levels["reply"], levels["plain"]);
    EXPECT_LT(levels["plain"], levels["offer"]);
    EXPECT_LT(levels["sample-nonspam"], levels["sample-spam"]);
    EXPECT_GE(std::set<int>({levels["reply"], levels["plain"], levels["offer"]}).size(), 3u);
}
