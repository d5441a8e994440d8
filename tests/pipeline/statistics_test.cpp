#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "hijack_fixture.h"
#include "platform/file_cache.h"
#include "platform/registry.h"
#include "support/process_watch.h"

namespace {

constexpr std::int64_t kMinute = 60000;

class StatisticsTest : public HijackFixture {
protected:
    void SetUp() override {
        HijackFixture::SetUp();
        Config("RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60 100\r\n");
    }
    std::string ConsoleFile() const { return platform::ReadFile(dir / "install/Mailvet/console.txt").value_or(""); }
    static std::string Fixture(const std::string& name) {
        return platform::ReadFile(std::string(MAILVET_FIXTURES_DIR) + "/hijack/" + name).value_or("(missing)");
    }
    // A held message written straight into a folder, its files `ageSeconds` old.
    void PlaceHeld(const std::string& folder, const std::string& prefix, const std::string& base,
                   std::int64_t ageSeconds) {
        for (const char* ext : {".eml", ".hdr"}) {
            const std::string path = folder + "/" + prefix + base + ext;
            ASSERT_TRUE(platform::CreateDirs(folder));
            ASSERT_TRUE(platform::WriteFile(path, base + ext));
            ASSERT_TRUE(platform::SetFileMTime(path, platform::UnixSeconds() - ageSeconds));
        }
    }
    std::vector<std::string> SpoolFiles() const { return Files(tree.spool); }
    // A row of the relay table that holds the IP's messages in hold1.
    void HoldBack(std::uint32_t ip) {
        RelayEntry row;
        row.ip = ip;
        row.count = 30;
        row.flags = kRelayHold1;
        row.firstTick = platform::TickMs();
        Record().relay.push_back(row);
    }
};

TEST_F(StatisticsTest, AnExpiredRowReleasesItsHeldMessages) {
    EXPECT_EQ(Send("M1", "10.0.0.7", 21), 0);
    EXPECT_EQ(Send("M2", "10.0.0.8", 60), 0);
    EXPECT_EQ(Send("M3", "10.0.0.9", 25), 0);
    EXPECT_EQ(Send("M4", "10.0.0.7", 1), 0);
    EXPECT_EQ(Send("M5", "10.0.0.8", 50), 0);
    const std::string heldM1 = HeldFile(hold1, ".M1.eml");
    // A script in place of IMail's queue runner says how it was started.
    const std::string runner = dir / "install/smtp32.exe";
    dir.Write("install/smtp32.exe", "#!/bin/sh\necho \"$@\" > '" + (dir / "runner.txt") + "'\n");
    ASSERT_EQ(::chmod(runner.c_str(), 0755), 0);

    Dispatch().StatisticsThreadRequest = 0;
    StatisticsThread();
    EXPECT_EQ(Dispatch().StatisticsThreadRequest.load(), 1);
    EXPECT_EQ(Record().relay.size(), 3u);
    EXPECT_EQ(Files(hold1).size(), 6u);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{}));

    // The first pass sorted the rows: 10.0.0.8 (hold2), 10.0.0.9, 10.0.0.7.
    platform::AdvanceFakeTicks(10 * kMinute + 1000);
    StatisticsThread();
    // Rows past the first window go, except the one held for good; the row
    // moved into a freed place waits for the next pass.
    ASSERT_EQ(Record().relay.size(), 2u);
    EXPECT_EQ(Record().relay[0].ip, 0x0a000008u);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"M3.eml", "M3.hdr"}));
    StatisticsThread();
    ASSERT_EQ(Record().relay.size(), 1u);
    EXPECT_EQ(Files(hold1), (std::vector<std::string>{}));
    std::vector<std::string> held2 = Pair("10.0.0.8IP.N.", "M2");
    for (const std::string& name : Pair("10.0.0.8IP.N.", "M5")) held2.push_back(name);
    EXPECT_EQ(Held(hold2), held2);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"M1.eml", "M1.hdr", "M3.eml", "M3.hdr", "M4.eml", "M4.hdr"}));
    EXPECT_EQ(platform::ReadFile(tree.spool + "/M1.eml").value_or(""), heldM1);
    // The runner is a program of its own: it writes when it gets to run.
    ASSERT_TRUE(PollFor([&] { return !platform::ReadFile(dir / "runner.txt").value_or("").empty(); }))
        << "the queue runner did not run";
    EXPECT_EQ(platform::ReadFile(dir / "runner.txt").value_or(""), "-qr -x -v\n");
}

TEST_F(StatisticsTest, OldHoldsWithoutARowAreReleasedByAge) {
    Prepare("M0", "10.0.0.1", 1);  // reads the configuration: release age 10 minutes
    HoldBack(0x0a000009u);  // 10.0.0.9
    PlaceHeld(hold1, "10.0.0.7IP.1a.", "A1", 700);  // old, no row: released
    PlaceHeld(hold1, "10.0.0.8IP.2b.", "A2", 100);  // young: stays
    PlaceHeld(hold1, "10.0.0.9IP.3c.", "A3", 700);  // old, but its row holds it back
    PlaceHeld(hold1, "mailIP.4d.", "A4", 700);      // no address in the name: released
    StatisticsThread();
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"A1.eml", "A1.hdr", "A4.eml", "A4.hdr"}));
    EXPECT_EQ(Files(hold1), (std::vector<std::string>{"10.0.0.8IP.2b.A2.eml", "10.0.0.8IP.2b.A2.hdr",
                                                      "10.0.0.9IP.3c.A3.eml", "10.0.0.9IP.3c.A3.hdr"}));
}

// hold1 is listed again only when the folder changed: with stamps trusted at
// once, each pass must still see what was held, taken out or written since.
TEST_F(StatisticsTest, EachPassSeesHold1AsItIsNow) {
    Prepare("M0", "10.0.0.1", 1);  // release age 10 minutes
    const std::int64_t margin = platform::SetFileCacheTrustMargin(0);
    HoldBack(0x0a000009u);  // 10.0.0.9
    PlaceHeld(hold1, "10.0.0.8IP.2b.", "A2", 100);  // young: stays
    PlaceHeld(hold1, "10.0.0.9IP.3c.", "A3", 700);  // old, but its row holds it back
    PlaceHeld(hold1, "10.0.0.6IP.5e.", "A5", 100);  // young: stays
    StatisticsThread();
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{}));

    // Held since, already old: released by the next pass.
    PlaceHeld(hold1, "10.0.0.7IP.1a.", "A1", 700);
    StatisticsThread();
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"A1.eml", "A1.hdr"}));

    // A3's row goes and its files are written anew in place, after a pass
    // that listed the folder as it is (the release above changed it), so the
    // folder keeps the stamp of that listing: young now, so A3 stays.
    StatisticsThread();
    Record().relay.clear();
    for (const char* ext : {".eml", ".hdr"})
        ASSERT_TRUE(platform::SetFileMTime(hold1 + "/10.0.0.9IP.3c.A3" + ext, platform::UnixSeconds()));
    StatisticsThread();
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"A1.eml", "A1.hdr"}));

    // A5 is taken out by hand: nothing is looked for in its place.
    for (const char* ext : {".eml", ".hdr"}) ASSERT_TRUE(platform::DeleteFile(hold1 + "/10.0.0.6IP.5e.A5" + ext));
    StatisticsThread();
    EXPECT_EQ(Files(hold1), (std::vector<std::string>{"10.0.0.8IP.2b.A2.eml", "10.0.0.8IP.2b.A2.hdr",
                                                      "10.0.0.9IP.3c.A3.eml", "10.0.0.9IP.3c.A3.hdr"}));
    EXPECT_EQ(HijackLog().find("Cannot release"), std::string::npos) << HijackLog();
    platform::SetFileCacheTrustMargin(margin);
}

TEST_F(StatisticsTest, SenderRowHoldsAreReleasedByAge) {
    Config("RELAYTHRESHOLD1 10 5\r\nRELAYTHRESHOLD2 60 100\r\nHIJADDR ON\r\n");
    EXPECT_EQ(Send("M1", "10.0.0.7", 6, 0, "a@sender.test"), 0);
    StatisticsThread();
    EXPECT_EQ(Held(hold1), Pair("10.0.0.7IP.N.", "M1"));
    platform::AdvanceFakeTicks(10 * kMinute + 1000);
    platform::LocalTime later = TestTime();
    later.minute += 11;
    platform::SetFakeClock(later);
    StatisticsThread();
    EXPECT_TRUE(Record().relay.empty());
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{"M1.eml", "M1.hdr"}));
}

TEST_F(StatisticsTest, AReleaseNeverSplitsAPair) {
    Prepare("M0", "10.0.0.1", 1);
    const struct {
        const char* what;
        const char* base;
        std::vector<std::string> taken;
        int failedMoves;  // moves into the spool root that fail for another reason first
        std::vector<std::string> released;
    } cases[] = {
        {"free", "5e1f0a12", {}, 0, {"5e1f0a12.eml", "5e1f0a12.hdr"}},
        {"data name taken", "5e1f0a12", {"5e1f0a12.eml"}, 0, {"5e1f0a22.eml", "5e1f0a22.hdr"}},
        {"envelope name taken", "5e1f0a12", {"5e1f0a12.hdr"}, 0, {"5e1f0a22.eml", "5e1f0a22.hdr"}},
        {"both names taken twice", "5e1f0a12", {"5e1f0a12.eml", "5e1f0a22.hdr"}, 0, {"5e1f0a32.eml", "5e1f0a32.hdr"}},
        {"one-letter base", "a", {"a.hdr"}, 0, {"b.eml", "b.hdr"}},
        {"a failing move is tried again", "5e1f0a12", {}, 3, {"5e1f0a12.eml", "5e1f0a12.hdr"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string& name : SpoolFiles()) platform::DeleteFile(tree.spool + "/" + name);
        for (const std::string& name : c.taken) ASSERT_TRUE(platform::WriteFile(tree.spool + "/" + name, "taken"));
        PlaceHeld(hold1, "10.0.0.7IP.1a.", c.base, 700);
        int failures = c.failedMoves;
        platform::SetMoveFailHook([&](std::string_view, std::string_view to) {
            return to.find("/spam/") == std::string_view::npos && failures-- > 0;
        });
        StatisticsThread();
        platform::SetMoveFailHook(nullptr);
        std::vector<std::string> expected = c.taken;
        expected.insert(expected.end(), c.released.begin(), c.released.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(SpoolFiles(), expected);
        EXPECT_EQ(Files(hold1), (std::vector<std::string>{}));
        for (const std::string& name : c.released)
            EXPECT_EQ(platform::ReadFile(tree.spool + "/" + name).value_or(""),
                      std::string(c.base) + name.substr(name.size() - 4));
    }
}

TEST_F(StatisticsTest, ARowThatCannotBeReleasedKeepsItsPairInHold1) {
    Prepare("M0", "10.0.0.1", 1);
    PlaceHeld(hold1, "10.0.0.7IP.1a.", "5e1f0a12", 700);
    // The envelope's move into the spool root always fails: the data file comes back.
    platform::SetMoveFailHook([](std::string_view from, std::string_view to) {
        return to.find("/spam/") == std::string_view::npos && from.ends_with(".hdr");
    });
    StatisticsThread();
    platform::SetMoveFailHook(nullptr);
    EXPECT_EQ(SpoolFiles(), (std::vector<std::string>{}));
    EXPECT_EQ(Files(hold1), (std::vector<std::string>{"10.0.0.7IP.1a.5e1f0a12.eml", "10.0.0.7IP.1a.5e1f0a12.hdr"}));
    EXPECT_EQ(Count(HijackLog(), "Cannot release 10.0.0.7IP.1a. from "), 1) << HijackLog();
}

TEST_F(StatisticsTest, RowsAreSortedByCountHighestFirst) {
    Prepare("M0", "10.0.0.1", 1);
    for (std::uint32_t count : {3u, 10u, 7u, 10u, 1u}) {
        RelayEntry row;
        row.ip = count;
        row.count = count;
        row.firstTick = platform::TickMs() + static_cast<std::int64_t>(count);
        Record().relay.push_back(row);
    }
    StatisticsThread();
    std::vector<std::uint32_t> counts;
    for (const RelayEntry& r : Record().relay) counts.push_back(r.count);
    EXPECT_EQ(counts, (std::vector<std::uint32_t>{10, 10, 7, 3, 1}));
}

TEST_F(StatisticsTest, ConsoleFileRightAfterStart) {
    virusLevel = LOG_LOW;
    Prepare("M0", "10.0.0.1", 0, 1);
    StatisticsThread();
    EXPECT_EQ(ConsoleFile(), Fixture("console_start.txt"));
}

TEST_F(StatisticsTest, ConsoleFileAfterTraffic) {
    struct Message {
        const char* name;
        int outside;
        int local;
        int flags;
        const char* subject;
    };
    const Message messages[] = {
        {"T1", 1, 0, 0, nullptr},
        {"T2", 0, 2, kStatSpam, nullptr},
        {"T3", 0, 1, kStatVirus, nullptr},
        {"T4", 0, 1, kStatVirus | kStatScannerError | kStatSpam, nullptr},
        {"T5", 25, 0, kStatSkipped, nullptr},
        {"T6", 0, 1, 0, "S"},  // a subject longer than a summary keeps
    };
    virusLevel = LOG_LOW;  // only the lines of this test reach the console's ring
    int second = 0;
    for (const Message& m : messages) {
        platform::LocalTime t = TestTime();
        t.second = second++;
        platform::SetFakeClock(t);
        Prepare(m.name, "10.0.0.7", m.outside, m.local);
        if (m.subject) Msg().env.subject = std::string(200, 'x');
        Msg().worker.statisticsFlags = m.flags;
        LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "virus line of %s", m.name);
        CheckHijack(Msg());
        UpdateStatistics(Msg());
    }
    Prepare("T7", "10.0.0.8", 1);
    CheckHijack(Msg());
    platform::AdvanceFakeTicks(2 * kMinute + 15000);
    StatisticsThread();
    EXPECT_EQ(Record().messages, 6u);
    EXPECT_EQ(Record().spamMessages, 2u);
    EXPECT_EQ(Record().virusMessages, 2u);
    EXPECT_EQ(ConsoleFile(), Fixture("console_traffic.txt"));
}

TEST_F(StatisticsTest, LocalDomainsFromIMailsRegistryKeys) {
    const std::string key = "software\\Ipswitch\\IMail\\Domains";
    ASSERT_TRUE(platform::registry::CreateKey(key + "\\example.test"));
    ASSERT_TRUE(platform::registry::SetString(key + "\\$host1", "Official", "host1.example.test"));
    ASSERT_TRUE(platform::registry::SetMultiString(key + "\\$host1", "Aliases", {"alias1.test", "EXAMPLE.test"}));
    ASSERT_TRUE(platform::registry::SetString(key + "\\10.0.0.1", "Official", "ten.example.test"));
    ASSERT_TRUE(platform::registry::CreateKey(key + "\\1mixed.test"));  // digit first, letter last: a name
    Prepare("M0", "10.0.0.1", 1);
    EXPECT_EQ(Record().localDomains,
              (std::vector<std::string>{"example.test", "host1.example.test", "alias1.test", "ten.example.test",
                                        "1mixed.test"}));
    EXPECT_EQ(Record().localDomainCount, 5u);
    AddLocalDomain(std::string(70, 'd'));
    EXPECT_EQ(Record().localDomains.back(), std::string(63, 'd'));
}

}  // namespace
