/*
 * Drives the relay limiter end to end: a test writes a configuration, sends or prepares messages
 * with chosen numbers of outside and local recipients, and checks where each message pair ends.
 * The relay rows in Record() outlive a single message, so the counts add up over the sends of a
 * test unless the test clears them. Most tests judge four things together: the check's result (1
 * passes, 0 holds), the files in the hold folders, the rows and the log. The configuration tests
 * further down skip the sending and feed single lines to the parser or whole files to the loader.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "hijack_fixture.h"
#include "message/config_file.h"
#include "message/state/action_codes.h"
#include "support/parse_mail.h"

namespace {

// "%-16.16s" of the IP text followed by ":".
std::string Label(const std::string& ip) {
    std::string label = ip + ":";
    label.resize(16, ' ');
    return label;
}

const char* const kNotifyTemplate =
    "From: postmaster@example.test\r\n"
    "To: admin@example.test\r\n"
    "Subject: Relay abuse from %REMOTEIP%\r\n"
    "\r\n"
    "Mail from %REMOTEIP% is held.\r\n";

using HijackTest = HijackFixture;

// Walks one address through both limits by running total: 20 passes, 21 goes to hold1, 100 is
// still hold1, 101 goes to hold2 and 103 stays there. A limit is broken only by a count above it,
// so exactly 20 or exactly 100 does not trigger it.
TEST_F(HijackTest, ThresholdsHoldTemporarilyThenForGood) {
    Config("RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60 100\r\nHIJNOTIFY ON\r\n");
    WriteProduct("HijackNotify.eml", kNotifyTemplate);
    const std::string a = "10.0.0.7IP.N.", b = "10.0.0.8IP.N.";
    // Sorts the merged names, so the nested calls in the table may list the pairs in whatever
    // order reads best.
    auto both = [](std::vector<std::string> x, const std::vector<std::string>& y) {
        x.insert(x.end(), y.begin(), y.end());
        std::sort(x.begin(), x.end());
        return x;
    };
    // The two lists are the complete contents of the folders after the step, not just what the
    // step added. A file that was wrongly moved or left behind by an earlier message therefore
    // fails the next row as well.
    struct Step {
        const char* name;
        const char* ip;
        int outside;
        int result;
        std::vector<std::string> hold1, hold2;
    };
    const std::vector<std::string> none;
    const Step steps[] = {
        {"M1", "10.0.0.7", 20, 1, none, none},  // the 20th outside recipient still passes
        {"M2", "10.0.0.7", 1, 0, Pair(a, "M2"), none},
        {"M3", "10.0.0.8", 21, 0, both(Pair(a, "M2"), Pair(b, "M3")), none},  // each IP has its own row
        {"M4", "10.0.0.7", 79, 0, both(Pair(a, "M2"), both(Pair(a, "M4"), Pair(b, "M3"))), none},  // 100
        // The 101st: the message and the IP's hold1 files go to hold2; 10.0.0.8's stay.
        {"M5", "10.0.0.7", 1, 0, Pair(b, "M3"), both(Pair(a, "M2"), both(Pair(a, "M4"), Pair(a, "M5")))},
        {"M6", "10.0.0.7", 2, 0, Pair(b, "M3"),
         both(Pair(a, "M2"), both(Pair(a, "M4"), both(Pair(a, "M5"), Pair(a, "M6"))))},
    };
    // The steps depend on each other and must run in this order, because every row builds on the
    // counts and held files left by the ones before it.
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(Send(s.name, s.ip, s.outside, 1), s.result);
        EXPECT_EQ(Held(hold1), s.hold1);
        EXPECT_EQ(Held(hold2), s.hold2);
    }

    // Only the temporary hold got the final actions first.
    EXPECT_NE(HeldFile(hold2, ".M2.hdr").find("mailvetWt: 0"), std::string::npos);
    // M2 was first held in hold1, where the final actions marked it, and it kept those marks when
    // it was moved to hold2.
    EXPECT_NE(HeldFile(hold2, ".M2.eml").find("X-Mailvet-RefID"), std::string::npos);
    // M5 went straight to hold2, so its envelope and data must be byte for byte what was sent,
    // with no weight line and no reference header.
    EXPECT_EQ(HeldFile(hold2, ".M5.hdr"), "Written\r\nbob@example.test\r\nr0@remote.test,r0@example.test\r\n");
    EXPECT_EQ(HeldFile(hold2, ".M5.eml"), HijackMessage("10.0.0.7", "M5"));

    // One notification, sent with the 101st recipient.
    EXPECT_EQ(Files(tree.spool), (std::vector<std::string>{"X0M5.eml", "X0M5.hdr"}));
    // The template's %REMOTEIP% must be filled in both places, the subject and the body. M6 is
    // over the limit too but adds no second mail, since the row is already flagged as notified.
    ParsedMail mail = ParseMail(tree.spool + "/X0M5.eml", dir.path());
    ASSERT_EQ(mail.error, "");
    EXPECT_EQ(mail["subject"], "Relay abuse from 10.0.0.7");
    EXPECT_EQ(mail["to"], "admin@example.test");
    EXPECT_EQ(mail["body"], "Mail from 10.0.0.7 is held.\r\n");

    const std::string log = HijackLog();
    EXPECT_EQ(Count(log, "Outgoing from " + Label("10.0.0.7") + " OK."), 1) << log;
    EXPECT_EQ(Count(log, "Outgoing from " + Label("10.0.0.7") +
                             " Sent over 20 E-mails within 10 minutes; quarantining to hold1."), 1);
    EXPECT_EQ(Count(log, "Outgoing from " + Label("10.0.0.8") +
                             " Sent over 20 E-mails within 10 minutes; quarantining to hold1."), 1);
    EXPECT_EQ(Count(log, "Outgoing from " + Label("10.0.0.7") + "; threshold 1 reached; holding temporarily."), 2);
    EXPECT_EQ(Count(log, "Sent over 100 E-mails within 60 minutes; quarantining to hold2."), 1);
    EXPECT_EQ(Count(log, "threshold 2 reached; SPAM: HOLDING PERMANENTLY"), 2);
    EXPECT_EQ(Count(log, "r0@remote.test is not local."), 6);
    EXPECT_EQ(Count(log, "r0@example.test is not local."), 0);

    // Held messages are counted too: 20 + 1 + 79 + 1 + 2 gives 103. The second address stays at 21
    // with only the first hold flag, which shows that the first one's move to hold2 did not touch
    // its row.
    ASSERT_EQ(Record().relay.size(), 2u);
    EXPECT_EQ(Record().relay[0].count, 103u);
    EXPECT_EQ(Record().relay[0].flags, kRelayHold1 | kRelayHold2 | kRelayHold1Moved | kRelayNotified);
    EXPECT_EQ(Record().relay[1].count, 21u);
    EXPECT_EQ(Record().relay[1].flags, kRelayHold1);
    EXPECT_EQ(Files(tree.work), (std::vector<std::string>{"M1.eml", "M1.hdr"}));
}

// The limit of 1 lies below the two outside recipients of the first message, and the total of 10
// after five messages stays below 100. Every case thus lands in hold1, and only the final action
// differs.
TEST_F(HijackTest, OnlyPlainFinalActionsRunBeforeATemporaryHold) {
    Config("RELAYTHRESHOLD1 10 1\r\nRELAYTHRESHOLD2 60 100\r\n");
    const struct {
        int finalAction;
        bool finalActionsRun;
    } cases[] = {{IGNORE, true}, {SUBJECT, true}, {DIGEST, false}, {ALERT, false}, {BOUNCEONLYIFYOUMUST, false}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finalAction);
        const std::string name = "F" + std::to_string(n++);
        // Prepare and CheckHijack are called separately here, because the final action has to be
        // set after the message is read and before the check looks at it.
        Prepare(name, "10.0.0.7", 2);
        Msg().worker.finalAction = c.finalAction;
        EXPECT_EQ(CheckHijack(Msg()), 0);
        const std::string data = HeldFile(hold1, "." + name + ".eml");
        const std::string envelope = HeldFile(hold1, "." + name + ".hdr");
        // The weight line in the envelope and the reference header in the data are the traces the
        // final actions leave. Both must be there or both missing, so a half-applied action fails
        // the case.
        EXPECT_EQ(envelope.find("mailvetWt: 0") != std::string::npos, c.finalActionsRun) << envelope;
        EXPECT_EQ(data.find("X-Mailvet-RefID") != std::string::npos, c.finalActionsRun) << data;
        // The body has to survive in either case, whether or not the final actions rewrote the
        // message.
        EXPECT_NE(data.find("Buy now."), std::string::npos);
    }
}

TEST_F(HijackTest, SenderRowsWithHijaddr) {
    Config("RELAYTHRESHOLD1 10 5\r\nRELAYTHRESHOLD2 60 100\r\nHIJADDR ON\r\n");
    EXPECT_EQ(Send("M1", "10.0.0.7", 4, 0, "a@sender.test"), 1);
    EXPECT_EQ(Send("M2", "10.0.0.7", 4, 0, "b@sender.test"), 1);  // the same IP counts apart
    // A longer address that begins with a stored one counts on that row.
    EXPECT_EQ(Send("M3", "10.0.0.7", 2, 0, "a@sender.testing"), 0);
    EXPECT_EQ(Send("M4", "10.0.0.9", 1, 0, "b@sender.test"), 1);
    ASSERT_EQ(Record().relay.size(), 2u);
    EXPECT_EQ(Record().relay[0].sender, "a@sender.test");
    EXPECT_EQ(Record().relay[0].count, 6u);
    EXPECT_EQ(Record().relay[1].sender, "b@sender.test");
    EXPECT_EQ(Record().relay[1].count, 5u);
    // Held names still carry the connecting IP.
    EXPECT_EQ(Held(hold1), Pair("10.0.0.7IP.N.", "M3"));
}

// Three outside recipients are above both limits, so a message that is not allowed is held at once
// and leaves a row. Allowed ones must pass without leaving a row.
TEST_F(HijackTest, AllowedAddressesAndSendersPassUncounted) {
    Config("RELAYTHRESHOLD1 10 1\r\nRELAYTHRESHOLD2 60 2\r\nALLOWIP 192.168.\r\nALLOWADDR list@example.test\r\n");
    const struct {
        const char* ip;
        const char* from;
        bool allowed;
    } cases[] = {
        {"192.168.1.5", "bob@example.test", true},      {"192.168.200.9", "bob@example.test", true},
        {"192.16.8.1", "bob@example.test", false},      {"10.192.168.1", "bob@example.test", false},
        {"10.0.0.9", "list@example.test", true},        {"10.0.0.9", "LIST@example.test", true},
        {"10.0.0.10", "other@example.test", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.ip) + " " + c.from);
        // Without this the row of an earlier refused case would still be there, and the check for
        // an empty table would fail for an allowed one.
        Record().relay.clear();
        const std::string name = "A" + std::to_string(n++);
        EXPECT_EQ(Send(name, c.ip, 3, 0, c.from), c.allowed ? 1 : 0);
        EXPECT_EQ(Record().relay.empty(), c.allowed);
        EXPECT_EQ(platform::Exists(tree.work + "/" + name + ".eml"), c.allowed);
    }
    const std::string log = HijackLog();
    EXPECT_EQ(Count(log, "Allowing IP address 192.168.1.5."), 1) << log;
    EXPECT_EQ(Count(log, "Allowing outgoing E-mail with return address of list@example.test."), 1);
}

// Three local recipients would exceed both limits if they counted. The message is logged as
// incoming instead, and no row is created for its address.
TEST_F(HijackTest, OnlyLocalRecipientsAreNotCounted) {
    Config("RELAYTHRESHOLD1 10 1\r\nRELAYTHRESHOLD2 60 2\r\n");
    EXPECT_EQ(Send("M1", "10.0.0.7", 0, 3), 1);
    EXPECT_TRUE(Record().relay.empty());
    const std::string log = HijackLog();
    EXPECT_EQ(Count(log, "Incoming from " + Label("10.0.0.7") + " OK."), 1) << log;
    EXPECT_EQ(Count(log, "is relaying"), 0);
}

// A row restarts when a window has passed and its count, including the new message, is not above
// that window's limit. After 15 and a pause of over ten minutes, 4 more would make 19, so the row
// starts again at 4; 10 more make 25, so it goes on and the message is held.
TEST_F(HijackTest, WindowsRestartRowsBelowTheirCount) {
    Config("RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60 100\r\n");
    // Pauses are in milliseconds like the tick clock. The extra 1000 in the cases puts the second
    // message clearly past the end of the window rather than on it.
    constexpr std::int64_t kMinute = 60000;
    const struct {
        const char* what;
        int first;
        std::int64_t pause;
        int second;
        int secondResult;
        // In the last case 21 had already broken the first limit, yet once the second window has
        // passed the row restarts at 1 and the next message passes. An address held temporarily
        // thus gets free again by staying below the second limit.
        std::uint32_t countAfter;
        const char* logged;  // empty: no reset line
    } cases[] = {
        {"within window 1", 15, 0, 4, 1, 19, ""},
        {"window 1 passed below count 1", 15, 10 * kMinute + 1000, 4, 1, 4,
         "hit 1st timer without sending maximum (20)"},
        {"window 1 passed above count 1", 15, 10 * kMinute + 1000, 10, 0, 25, ""},
        {"window 2 passed below count 2", 21, 60 * kMinute + 1000, 1, 1, 1,
         "hit 2nd timer hit without sending maximum (100)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record().relay.clear();
        platform::DeleteFile(dir / "hijack.log");
        // The result is not checked, since the last case's first message is itself over 20 and
        // held. The counter gives every message its own name, so files of earlier cases cannot be
        // mistaken for this one's.
        Send("W" + std::to_string(n++), "10.0.0.7", c.first);
        // Moves the fake clock instead of waiting, so an hour passes at once.
        platform::AdvanceFakeTicks(c.pause);
        EXPECT_EQ(Send("W" + std::to_string(n++), "10.0.0.7", c.second), c.secondResult);
        ASSERT_EQ(Record().relay.size(), 1u);
        EXPECT_EQ(Record().relay[0].count, c.countAfter);
        const std::string log = HijackLog();
        EXPECT_EQ(Count(log, "resetting."), *c.logged ? 1 : 0) << log;
        if (*c.logged) {
            EXPECT_EQ(Count(log, std::string("10.0.0.7: ") + c.logged), 1) << log;
        }
    }
}

// The table is filled by hand to one row short of 4999. M1 adds that row and nothing happens; M2
// would need the 5000th and so empties the table, passing with 30 recipients although the limit is
// 20.
TEST_F(HijackTest, AFullRelayTableIsEmptied) {
    Config("RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60 100\r\n");
    // M0 is only prepared, never checked, so it adds no row of its own and the count below stays
    // exact.
    Prepare("M0", "10.0.0.7", 1);
    for (std::uint32_t i = 0; i < 4998; ++i) {
        RelayEntry row;
        row.ip = 0x0b000000u + i;
        row.count = 1;
        row.firstTick = platform::TickMs();
        Record().relay.push_back(row);
    }
    EXPECT_EQ(Send("M1", "10.0.0.7", 1), 1);
    EXPECT_EQ(Record().relay.size(), 4999u);
    EXPECT_EQ(Count(HijackLog(), "Hit maximum"), 0);
    // The 5000th row empties the table; its message passes uncounted.
    EXPECT_EQ(Send("M2", "10.0.0.8", 30), 1);
    EXPECT_TRUE(Record().relay.empty());
    EXPECT_EQ(Count(HijackLog(), "Hit maximum of 5000 IPs in list..."), 1);
    // Counting starts afresh after the table was emptied: the same address gets a new row, now the
    // only one.
    EXPECT_EQ(Send("M3", "10.0.0.8", 1), 1);
    EXPECT_EQ(Record().relay.size(), 1u);
}

// One bad number is enough to switch off the whole check, even when the other limit is fine. The
// cases are a zero window, a zero count, a limit that is not set, a negative window, a word
// instead of a number and a missing count.
TEST_F(HijackTest, InvalidThresholdsTurnTheCheckOff) {
    const char* const configs[] = {
        "RELAYTHRESHOLD1 0 20\r\nRELAYTHRESHOLD2 60 100\r\n",  "RELAYTHRESHOLD1 10 0\r\nRELAYTHRESHOLD2 60 100\r\n",
        "RELAYTHRESHOLD1 10 20\r\n",                           "RELAYTHRESHOLD1 -5 20\r\nRELAYTHRESHOLD2 60 100\r\n",
        "RELAYTHRESHOLD1 ten 20\r\nRELAYTHRESHOLD2 60 100\r\n", "RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60\r\n",
    };
    int n = 0;
    for (const char* config : configs) {
        SCOPED_TRACE(config);
        platform::DeleteFile(dir / "hijack.log");
        Config(config);
        // 50 outside recipients would break a valid limit of 20, so passing without a row shows
        // that nothing was counted.
        EXPECT_EQ(Send("T" + std::to_string(n++), "10.0.0.7", 50), 1);
        EXPECT_TRUE(Record().relay.empty());
        EXPECT_EQ(Count(HijackLog(),
                        "ERROR: One of thresholds is invalid (less than 1); disabling Mailvet Hijack."), 1);
    }
}

// The held name carries the address number, never the connecting IP's text.
TEST_F(HijackTest, HeldNamesComeFromTheAddressNumber) {
    Config("RELAYTHRESHOLD1 10 1\r\nRELAYTHRESHOLD2 60 2\r\n");
    const struct {
        const char* bracketed;
        const char* connectingIp;  // set after the header read when not null
        const char* prefix;
    } cases[] = {
        {"300.1.2.3", nullptr, "0.0.0.0IP.N."},
        {"1..2.3", nullptr, "0.0.0.0IP.N."},
        {"10.0.0.07", nullptr, "10.0.0.7IP.N."},
        {"mail.example.test", nullptr, "127.0.0.1IP.N."},
        {"10.0.0.7", "10.0.0.7/../../../escaped", "0.0.0.0IP.N."},
        {"10.0.0.7", "2001:db8::1", "0.0.0.0IP.N."},
        {"10.0.0.7", "", "10.0.0.7IP.N."},  // an empty one is read from the headers again
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bracketed) + " " + (c.connectingIp ? c.connectingIp : ""));
        // Held lists the whole folder, so the pair of the previous case has to go first.
        platform::RemoveTree(hold2);
        const std::string name = "B" + std::to_string(n++);
        Prepare(name, c.bracketed, 3);
        // Null and empty are different cases: null keeps what the header read found, while an
        // empty string replaces it and makes the check read the headers again.
        if (c.connectingIp) Msg().env.remoteip = c.connectingIp;
        EXPECT_EQ(CheckHijack(Msg()), 0);
        EXPECT_EQ(Held(hold2), Pair(c.prefix, name));
    }
    // A name built from text with "../" in it would climb out of hold2. The spam folder itself
    // must therefore hold no files, and no "escaped" entry may appear above it.
    EXPECT_EQ(Files(tree.spool + "/spam"), (std::vector<std::string>{}));
    EXPECT_FALSE(platform::Exists(tree.root + "/escaped"));
    EXPECT_FALSE(platform::Exists(tree.spool + "/escaped"));
}

// A message is two files, and either move can fail. Whatever fails, both must end in one folder:
// the matching error folder under their held names or, if that cannot be reached either, the work
// folder under their own names.
TEST_F(HijackTest, FailedHoldMovesKeepThePairTogether) {
    Config("RELAYTHRESHOLD1 10 1\r\nRELAYTHRESHOLD2 60 5\r\n");
    const std::string errorFolder = tree.spool + "/proc/error";
    // The hook makes a move fail when it returns true. This one goes by the destination alone, so
    // moves into the error folder still work.
    auto into = [](const char* folder) {
        return [folder](std::string_view, std::string_view to) { return to.find(folder) != std::string_view::npos; };
    };
    // Lets the data file through and stops only the envelope, the case in which the pair could be
    // split between two folders.
    auto envelopeInto = [](const char* folder) {
        return [folder](std::string_view, std::string_view to) {
            return to.find(folder) != std::string_view::npos && to.ends_with(".hdr");
        };
    };
    const struct {
        const char* what;
        // Chooses the folder: 2 is above the first limit of 1 but not above 5, so hold1; 6 is
        // above both, so hold2.
        int outside;
        platform::MoveFailHook hook;
        const char* logged;
        std::string folder;  // where the pair ends, under its held names
    } cases[] = {
        {"data into hold1", 2, into("/spam/hold1/"), "Hijack File Move Error # 4", errorFolder + "/hold1"},
        {"envelope into hold1", 2, envelopeInto("/spam/hold1/"), "Hijack File Move Error # 5 orig: ",
         errorFolder + "/hold1"},
        {"envelope into hold2", 6, envelopeInto("/spam/hold2/"), "Couldn't move file from ", errorFolder + "/hold2"},
        {"every hold move", 2,
         [](std::string_view, std::string_view to) {
             return to.find("/spam/hold") != std::string_view::npos ||
                    to.find("/proc/error/") != std::string_view::npos;
         },
         "the pair stays in", ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Record().relay.clear();
        platform::DeleteFile(dir / "hijack.log");
        const std::string name = "E" + std::to_string(n++);
        Prepare(name, "10.0.0.7", c.outside);
        // Set only after Prepare, so that it affects just the moves made by the check.
        platform::SetMoveFailHook(c.hook);
        EXPECT_EQ(CheckHijack(Msg()), 0);
        platform::SetMoveFailHook(nullptr);
        EXPECT_EQ(Count(HijackLog(), c.logged), 1) << HijackLog();
        // An empty folder stands for the case where no move works at all. The pair is then deleted
        // by hand, because the checks at the end expect an empty work folder for every case.
        if (c.folder.empty()) {
            EXPECT_EQ(Files(tree.work), (std::vector<std::string>{name + ".eml", name + ".hdr"}));
            platform::DeleteFile(tree.work + "/" + name + ".eml");
            platform::DeleteFile(tree.work + "/" + name + ".hdr");
        } else {
            EXPECT_EQ(Held(c.folder), Pair("10.0.0.7IP.N.", name));
            // Two cases end in the same error folder, so it is removed for the next one to find
            // only its own pair.
            platform::RemoveTree(c.folder);
        }
        EXPECT_EQ(Files(hold1), (std::vector<std::string>{}));
        EXPECT_EQ(Files(hold2), (std::vector<std::string>{}));
        EXPECT_EQ(Files(tree.work), (std::vector<std::string>{}));
    }
}

// These tests call the parser without sending a message first, so the log file and its level are
// set up here rather than by a configuration read.
class HijackConfigTest : public HijackFixture {
protected:
    void SetUp() override {
        HijackFixture::SetUp();
        UseHijackLog();
    }
    // Kept apart from SetUp because a test that resets the context calls it again. Debug level
    // lets the informational "CFG:" lines through as well as the warnings.
    void UseHijackLog() {
        LogSettings().hijackLogPath.Set(dir / "hijack.log");
        LogSettings().hijackLevel = LOG_DEBUG;
    }
};

// Each line is parsed into fresh values, so a field the line does not set shows its default.
// Keywords and ON are taken in either case, and IPALLOW does the same as ALLOWIP.
TEST_F(HijackConfigTest, LinesSetTheSettingsAndSayWhat) {
    // Minutes are stored as milliseconds: 10 gives 600000, and the bound of 10080 gives 604800000.
    // An ALLOWIP value is cut after 15 characters, the longest dotted address, so
    // 192.168.100.100.1 loses its ".1".
    const struct {
        const char* line;
        std::function<bool(const HijackSettings&)> check;
        std::vector<std::string> logged;  // the log's lines, in order
    } cases[] = {
        {"RELAYTHRESHOLD1 10 20",
         [](auto& h) { return h.threshold1.windowMs == 600000 && h.threshold1.count == 20; },
         {"CFG: Setting relay threshold1 to 20 E-mails in 600000ms"}},
        {"relaythreshold2 60 100",
         [](auto& h) { return h.threshold2.windowMs == 3600000 && h.threshold2.count == 100; },
         {"CFG: Setting relay threshold2 to 100 E-mails in 3600000ms"}},
        {"RELAYTHRESHOLD1 x -3",
         [](auto& h) { return h.threshold1.windowMs == 0 && h.threshold1.count == 0; },
         {"RELAYTHRESHOLD1 takes minutes and a count, both from 1; a 0 turns the hijack control off",
          "CFG: Setting relay threshold1 to 0 E-mails in 0ms"}},
        // A window or count past its bound gets the bound; the window in
        // milliseconds never overflows.
        {"RELAYTHRESHOLD2 99999999999999999999 5000000",
         [](auto& h) { return h.threshold2.windowMs == 10080 * 60000LL && h.threshold2.count == 1000000; },
         {"RELAYTHRESHOLD2 takes at most 10080 minutes and a count of 1000000; the bound is used",
          "CFG: Setting relay threshold2 to 1000000 E-mails in 604800000ms"}},
        {"ALLOWIP 192.168.100.100.1",
         [](auto& h) { return h.allowIp == std::vector<std::string>{"192.168.100.100"}; },
         {"CFG: Allowing IP 192.168.100.100."}},
        {"IPALLOW 10.",
         [](auto& h) { return h.allowIp == std::vector<std::string>{"10."}; },
         {"CFG: Allowing IP 10.."}},
        {"ALLOWIP", [](auto& h) { return h.allowIp.empty(); }, {"ALLOWIP needs a value; line ignored"}},
        {"ALLOWADDR list@example.test",
         [](auto& h) { return h.allowAddr.size() == 1; },
         {"CFG: Allowing addr list@example.test."}},
        {"HIJNOTIFY ON", [](auto& h) { return h.HIJNOTIFY == 1; }, {"CFG: Setting HIJNOTIFY = ON"}},
        {"HIJNOTIFY maybe",
         [](auto& h) { return h.HIJNOTIFY == 0; },
         {"HIJNOTIFY takes ON or OFF, not maybe; the line changes nothing"}},
        {"hijaddr on", [](auto& h) { return h.HIJADDR == 1; }, {"CFG: Setting HIJADDR = ON"}},
        {"UNKNOWN 1 2",
         [](auto& h) { return h.threshold1.count == 0 && h.allowIp.empty(); },
         {"Unknown keyword UNKNOWN; line ignored"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ResetContext();
        platform::DeleteFile(dir / "hijack.log");
        HijackCfgValues values;
        ParseHijackConfigLine(values, c.line);
        EXPECT_TRUE(c.check(values.settings));
        std::string expected;
        // The clock is fixed in these tests, so the stamp is known. Comparing the whole log, not
        // just searching it, also catches extra lines and a wrong order.
        for (const std::string& line : c.logged) expected += "03/07/2024 09:05:04.000  " + line + "\r\n";
        EXPECT_EQ(HijackLog(), expected);
    }

    // OFF is tested after ON in the same values, because 0 is also the default and OFF alone would
    // prove nothing. The later line wins.
    HijackCfgValues values;
    ParseHijackConfigLine(values, "HIJNOTIFY ON");
    ParseHijackConfigLine(values, "HIJNOTIFY OFF");
    EXPECT_EQ(values.settings.HIJNOTIFY, 0);
}

// The parser only records what a line asks for and leaves the live log settings alone. A level
// that was not given stays unset, and the test then falls back to the current one, which is debug.
TEST_F(HijackConfigTest, LogSettings) {
    const struct {
        const char* line;
        int level;
        int logOk;
        const char* logged;
    } cases[] = {
        {"LOGLEVEL MID", LOG_MID, 1, ""},
        {"LOGLEVEL none", LOG_NONE, 1, ""},
        {"LOGLEVEL MEDIUM", LOG_DEBUG, 1, "Warning: Log Level in CFG file invalid; setting to debug level."},
        {"LOG_OK NONE", LOG_DEBUG, 0, "CFG: Setting LOG_OK level to NONE"},
        {"LOG_OK ON", LOG_DEBUG, 1, ""},
        {"LOG_OK ALL", LOG_DEBUG, 1, "LOG_OK takes NONE or ON, not ALL; the line changes nothing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ResetContext();
        UseHijackLog();
        platform::DeleteFile(dir / "hijack.log");
        HijackCfgValues values;
        ParseHijackConfigLine(values, c.line);
        EXPECT_EQ(values.hijackLevel.value_or(LogSettings().hijackLevel.load()), c.level);
        // The parsed value says that LOG_OK was turned off, so it is inverted to compare with the
        // switch. Only NONE sets it; ON and a wrong word leave it unset.
        EXPECT_EQ(values.logOkOff ? 0 : 1, c.logOk);
        if (*c.logged)
            EXPECT_EQ(Count(HijackLog(), c.logged), 1) << HijackLog();
        else
            EXPECT_EQ(HijackLog(), "");
    }

    // The first four # become month and day, 0307 on the fixed date, and any further # stay as
    // they are. Backslashes turn into slashes, and a relative path is taken from the install
    // folder.
    const struct {
        const char* line;
        std::string path;
    } files[] = {
        {"LOGFILE logs\\hj####.log", dir / "install/logs/hj0307.log"},
        {"LOGFILE /var/log/h######.log", "/var/log/h0307##.log"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.line);
        HijackCfgValues values;
        ParseHijackConfigLine(values, f.line);
        EXPECT_EQ(values.hijackLogPath.value_or(""), f.path);
    }
}

// Sends one line more than each list holds: the 100th address and the 20th sender are dropped with
// a warning, and the entries before them stay.
TEST_F(HijackConfigTest, AllowListsKeepTheirLimits) {
    HijackCfgValues values;
    for (int i = 0; i < 100; ++i) ParseHijackConfigLine(values, "ALLOWIP 10.0." + std::to_string(i) + ".");
    for (int i = 0; i < 20; ++i) ParseHijackConfigLine(values, "ALLOWADDR user" + std::to_string(i) + "@example.test");
    EXPECT_EQ(values.settings.allowIp.size(), kMaxAllowIp);
    EXPECT_EQ(values.settings.allowAddr.size(), kMaxAllowAddr);
    const std::string log = HijackLog();
    EXPECT_EQ(Count(log, "CFG: ALLOWIP list full (99 entries); 10.0.99. ignored."), 1) << log;
    EXPECT_EQ(Count(log, "CFG: ALLOWADDR list full (19 entries); user19@example.test ignored."), 1) << log;
}

// The release age is the first limit's window in milliseconds, 600000 for 10 minutes and 60000
// after the file changes to 1. A read that finds no file returns 0 and leaves the age of the last
// good read in place.
TEST_F(HijackConfigTest, AMissingFileTurnsTheCheckOffAndTheReleaseAgeFollowsEachRead) {
    FreshMessage();
    EXPECT_EQ(LoadHijackConfig(Msg()), 0);
    EXPECT_EQ(Msg().worker.installed & kHijack, 0);

    Config("RELAYTHRESHOLD1 10 20\r\nRELAYTHRESHOLD2 60 100\r\n");
    Prepare("M1", "10.0.0.7", 1);
    EXPECT_EQ(Record().releaseAge, 600000);
    EXPECT_EQ(Dispatch().StatisticsThreadRequest.load(), 1);
    Config("RELAYTHRESHOLD1 1 20\r\nRELAYTHRESHOLD2 60 100\r\n");
    EXPECT_EQ(LoadHijackConfig(Msg()), 1);
    EXPECT_EQ(Record().releaseAge, 60000);
    EXPECT_EQ(Record().relayWindow1, 60000);
    platform::DeleteFile(dir / "install/Mailvet/Hijack.CFG");
    EXPECT_EQ(LoadHijackConfig(Msg()), 0);
    EXPECT_EQ(Record().releaseAge, 60000);
}

// A mistaken line gives one warning naming the file, the line and its text;
// the settings are those of the file without the line, unless the line's
// rule still gives it an effect.
TEST_F(HijackConfigTest, MistakenLinesAreNamedAndChangeNothingElse) {
    // Flattens everything a line could change into one text, including the live log level and
    // path, so a single comparison shows any side effect.
    auto snapshot = [this] {
        const HijackSettings& h = Msg().hijack;
        std::string text = std::to_string(h.threshold1.windowMs) + " " + std::to_string(h.threshold1.count) + " " +
                           std::to_string(h.threshold2.windowMs) + " " + std::to_string(h.threshold2.count) + " " +
                           std::to_string(h.HIJNOTIFY) + " " + std::to_string(h.HIJADDR) + " " +
                           std::to_string(Msg().log.hijackLogOk) + " " +
                           std::to_string(LogSettings().hijackLevel.load()) + " " + LogSettings().hijackLogPath.Get();
        for (const std::string& a : h.allowIp) text += " ip:" + a;
        for (const std::string& a : h.allowAddr) text += " addr:" + a;
        return text;
    };
    // About 2000 characters, well over the limit of 1023. If the reader split the line instead of
    // dropping it, the ALLOWIP at its end could be taken as a line of its own and would show up in
    // the snapshot.
    const std::string longLine = "# " + std::string(2000, 'x') + " ALLOWIP 1";
    const struct {
        std::string line;
        std::string warning;
        std::function<bool()> effect;  // null: as without the line
    } cases[] = {
        {"RELAYTHRESHOLD3 1 2", "Unknown keyword RELAYTHRESHOLD3; line ignored", nullptr},
        {"HIJADDR yes", "HIJADDR takes ON or OFF, not yes; the line changes nothing", nullptr},
        {"ALLOWADDR", "ALLOWADDR needs a value; line ignored", nullptr},
        {longLine, "Line longer than 1023 characters; ignored", nullptr},
        {"LOGLEVEL MEDIUM", "Warning: Log Level in CFG file invalid; setting to debug level.",
         [] { return LogSettings().hijackLevel == LOG_DEBUG; }},
        {"RELAYTHRESHOLD1 0 20",
         "RELAYTHRESHOLD1 takes minutes and a count, both from 1; a 0 turns the hijack control off",
         [this] { return Msg().hijack.threshold1.windowMs == 0 && Msg().hijack.threshold1.count == 20; }},
    };
    const std::string before = "RELAYTHRESHOLD2 60 100\r\n", after = "\r\nHIJNOTIFY ON\r\n";
    auto load = [&](const std::string& text, std::vector<std::string>* warnings) {
        FreshMessage();
        // Starts from a level other than debug, so that the fallback to debug after a wrong
        // LOGLEVEL is visible.
        LogSettings().hijackLevel = LOG_LOW;
        WriteProduct("Hijack.CFG", text);
        ConfigWarningCollector collect(*warnings);
        // The load succeeds although the file may lack RELAYTHRESHOLD1 or set it to 0. Whether the
        // limits are usable is decided later, by the check itself.
        EXPECT_EQ(LoadHijackConfig(Msg()), 1);
    };
    std::vector<std::string> none;
    load(before + after, &none);
    ASSERT_EQ(none, std::vector<std::string>{});
    // The reference for all cases whose effect is null: with the mistaken line added, the settings
    // must come out exactly as they do here.
    const std::string without = snapshot();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line.substr(0, 40));
        std::vector<std::string> warnings;
        load(before + c.line + after, &warnings);
        // A warning quotes at most 100 characters of the line, followed by "..." when it was cut,
        // so the long line does not flood the log.
        const std::string shown = c.line.size() > 100 ? c.line.substr(0, 100) + "..." : c.line;
        EXPECT_EQ(warnings, std::vector<std::string>{c.warning + " (Mailvet/Hijack.CFG line 2: " + shown + ")"});
        EXPECT_EQ(Msg().hijack.HIJNOTIFY, 1);  // the lines after it are read
        if (c.effect)
            EXPECT_TRUE(c.effect()) << snapshot();
        else
            EXPECT_EQ(snapshot(), without);
    }
}

}  // namespace
