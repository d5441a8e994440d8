// The database probe and the update client against a scripted update server
// on 127.0.0.1 and the real libclamav engine.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engines/antivirus.h"
#include "message/context.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "message/worker.h"
#include "platform/fs.h"
#include "support/eicar.h"
#include "support/temp_dir.h"
#include "support/update_server.h"
#include "virus/db_update.h"

#ifndef MAILVET_CLAMAV_VERSION
#error "MAILVET_CLAMAV_VERSION must give the libclamav version"
#endif

namespace {

// Fields are name, target type, offset and hex pattern: type 0 matches any file and offset * any
// place, so a marker is found wherever it stands in a sample.
const std::string kOldDatabase = "Mailvet.Test.Old:0:*:" + HexOf("old marker of the installed database") + "\n";

// A one-line body signature database finding `marker`, padded to `size`
// bytes with a longer pattern when asked.
std::string MarkerDatabase(const std::string& name, const std::string& marker, std::size_t size = 0) {
    // A `size` of 0 means no padding. Otherwise the line aims at size - 1 characters, as the line
    // feed takes the last byte: the 5000-byte database starts with 21 characters of prefix and 58
    // hex digits, and 2460 dashes of two digits each fill it to 4999.
    std::string line = name + ":0:*:" + HexOf(marker);
    while (size && line.size() + 1 < size) line += HexOf("-");
    // Dashes add two digits at a time and can overshoot by one, which is cut here. A `size` below
    // the unpadded line would cut into the marker itself.
    if (size && line.size() + 1 > size) line.resize(size - 1);
    return line + "\n";
}

OfferedFile Whole(const std::string& content) {
    OfferedFile f;
    f.content = content;
    return f;
}
// The announced size is independent of the bytes and signed, so a file with content can claim 0 or
// a negative size.
OfferedFile Announced(const std::string& content, std::int32_t size) {
    OfferedFile f = Whole(content);
    f.announcedSize = size;
    return f;
}
OfferedFile Refused() {
    OfferedFile f;
    f.refuse = true;
    return f;
}
OfferedFile CutAfter(const std::string& content, std::size_t bytes) {
    OfferedFile f = Whole(content);
    f.closeAfter = bytes;
    return f;
}

// An empty line in the middle stays as an empty entry, which the probe test needs for a blank
// version line; the final line feed adds none. For example "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Waits for the update thread to end; the limit only ends a wait that failed.
bool UpdateThreadEnded() {
    // 2400 sleeps of 50 ms make 120 seconds, well above one client timeout of 30 seconds.
    for (int i = 0; i < 2400 && DatabaseUpdateRunning(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return !DatabaseUpdateRunning();
}

// The client's wait on a server that answers: spent only when it does not.
constexpr int kAnsweredTimeoutMs = 30000;

// The settings, the context and the new-file counter are process-wide, so SetUp points them at
// this test's server and directory and TearDown resets them for the next test.
class DatabaseUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.Ready());
        ResetContext();
        SetInstallDirectory(dir.path());
        db = dir / "Mailvet/scanners/AVG/db";
        // The database folder does not exist yet: tests that need an installed file write one, and
        // TenNamesAtMostAreFetched expects the update to cope without it.
        platform::CreateDirs(dir / "Mailvet/logs");
        LogSettings().spamLogPath.Set(dir / "Mailvet/logs/mvt.log");
        MailServer().HostName.Set("mx.example.test");
        MailvetSettings().AVGUPDATESERVER.Set("127.0.0.1");
        MailvetSettings().AVGUPDATEPORT = server.port();
        SetUpdateTimeoutMs(kAnsweredTimeoutMs);
        Dispatch().NewDatabaseFiles = 0;
    }
    void TearDown() override {
        // Comes first: a thread still running could read the settings and write below `dir` while
        // the next lines reset them and the fixture is destroyed.
        EXPECT_TRUE(UpdateThreadEnded());
        MailvetSettings().AVGUPDATESERVER.Set("");
        MailvetSettings().AVGUPDATEPORT = 25;
        SetUpdateTimeoutMs(kDefaultUpdateTimeoutMs);
        LogSettings().spamLogPath.Set("");
        Dispatch().NewDatabaseFiles = 0;
        SetInstallDirectory("");
        ResetContext();
    }

    // Runs the whole exchange on the calling thread, so results can be checked as soon as it
    // returns. The probe goes first because it fills the record handed to the exchange.
    void Update() {
        ProbeVirusDatabase();
        AvDatabaseVersion record = DatabaseVersionRecord();
        DatabaseUpdateThread(&record);
    }
    std::string Log() const { return TempDir::Slurp(dir / "Mailvet/logs/mvt.log"); }
    std::vector<std::string> DbFiles() const { return platform::ListFiles(db, "*"); }
    // The scan result of a file holding `text`, with the database folder as it is.
    std::string FindingIn(const std::string& text) {
        const std::string sample = dir.Write("sample.bin", "some bytes " + text + " more bytes\n");
        std::unique_ptr<AvInstance> engine;
        EXPECT_EQ(OpenAvInstance(&engine), 0);
        EXPECT_EQ(engine->LoadDatabase(db), 0);
        const AvScanResult* result = nullptr;
        int rc = engine->ScanFile(sample, sample, &result);
        return rc == kAvInfected && result ? result->infectionName : rc == kAvClean ? "clean" : "error";
    }

    FakeUpdateServer server;
    TempDir dir;
    std::string db;
};

}  // namespace

// The reply "." names no file, so each exchange ends after the request and only the request's
// lines matter.
TEST_F(DatabaseUpdateTest, ProbeGivesTheLibraryAndDatabaseVersionsForTheRequest) {
    const std::string library = "libclamav " MAILVET_CLAMAV_VERSION;
    struct Case {
        const char* what;
        bool database;
        std::string versionLine;
    } cases[] = {
        {"one-line database", true, MAILVET_CLAMAV_VERSION "/0"},
        {"missing folder", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::RemoveTree(db);
        if (c.database) dir.Write("Mailvet/scanners/AVG/db/local.ndb", kOldDatabase);
        server.SetReply(".\n");
        Update();
        EXPECT_EQ(DatabaseVersionText(), c.versionLine);
        EXPECT_EQ(EngineLibraryText(), library);
        ASSERT_FALSE(server.Requests().empty());
        // A missing database version is still sent as an empty third line, so the library text
        // stays the fourth.
        EXPECT_EQ(Lines(server.Requests().back()),
                  (std::vector<std::string>{"mx.example.test", "4.10.72", c.versionLine, library}));
    }
    // The record carries the library's numbers and the database's (an .ndb has none).
    AvDatabaseVersion record = DatabaseVersionRecord();
    // Holds because the loop's last case removed the folder and probed without one; a case with a
    // database added after it would change the record.
    EXPECT_EQ(record.major, 0u);
    dir.Write("Mailvet/scanners/AVG/db/local.ndb", kOldDatabase);
    ProbeVirusDatabase();
    record = DatabaseVersionRecord();
    // A suffix after a dash is not part of the three numbers, so 1.2.3-rc would compare as 1.2.3.
    // Without a dash find returns npos and substr keeps the whole text.
    EXPECT_EQ(std::to_string(record.major) + "." + std::to_string(record.minor) + "." + std::to_string(record.patch),
              std::string(MAILVET_CLAMAV_VERSION).substr(0, std::string(MAILVET_CLAMAV_VERSION).find('-')));
    EXPECT_EQ(record.database, 0u);
}

// A good file is stored beside the installed one with .1 added, and the counter goes up by one. A
// refused or rejected file leaves no copy, and names after it in the reply are not asked for.
TEST_F(DatabaseUpdateTest, EachExchangeKeepsOnlyWholeCheckedDatabases) {
    const std::string fresh = MarkerDatabase("Mailvet.Test.New", "new marker from the update server");
    const std::string big = MarkerDatabase("Mailvet.Test.Big", "a marker in a longer database", 5000);
    ASSERT_EQ(big.size(), 5000u);
    struct Case {
        const char* what;
        std::string reply;
        std::function<void(FakeUpdateServer&)> offer;
        std::vector<std::string> asked;
        // Name of the kept copy and its content; empty when none.
        std::string kept;
        std::string keptContent;
        const char* logged;
        bool nothingToDo = false;
    } cases[] = {
        {"nothing new", ".\nlocal.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); }, {}, "", "",
         nullptr},
        {"nothing to do", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); }, {}, "", "",
         nullptr, true},
        {"first name refused", "daily.cvd\nlocal.ndb\n",
         [&](FakeUpdateServer& s) {
             s.Offer("daily.cvd", Refused());
             s.Offer("local.ndb", Whole(fresh));
         },
         {"daily.cvd"}, "", "", nullptr},
        {"5000 bytes in two blocks", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(big)); },
         {"local.ndb"}, "local.ndb.1", big, "Virus database file local.ndb fetched: 5000 bytes, 1 signatures."},
        {"size 0", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Announced(fresh, 0)); }, {"local.ndb"}, "",
         "", "Virus database file local.ndb not kept: the announced size 0 is not from 1 byte to 1 GiB"},
        {"negative size", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Announced(fresh, -5000)); },
         {"local.ndb"}, "", "", "the announced size -5000 is not from 1 byte to 1 GiB"},
        {"slash in a name", "x/local.ndb\nlocal.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); },
         {}, "", "", "Virus database file x/local.ndb not kept: the server gave no plain file name"},
        {"backslash in a name", "x\\local.ndb\nlocal.ndb\n",
         [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); }, {}, "", "", "no plain file name"},
        {"CR LF line ends", "local.ndb\r\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); }, {}, "", "",
         "no plain file name"},
        {"closed mid-file", "local.ndb\n",
         [&](FakeUpdateServer& s) { s.Offer("local.ndb", CutAfter(big + big, 4096)); }, {"local.ndb"},
         "", "", "the server closed the connection after 4096 of 10000 bytes"},
        {"no database", "local.ndb\nsig1.ndb\n",
         [&](FakeUpdateServer& s) {
             // These 3000 bytes arrive complete, so it takes loading them in the engine to reject
             // them.
             s.Offer("local.ndb", Whole(std::string(3000, 'z')));
             s.Offer("sig1.ndb", Whole(fresh));
         },
         {"local.ndb"}, "", "", "Virus database file local.ndb not kept: the engine cannot load it"},
        {"no signature", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole("\n")); }, {"local.ndb"}, "",
         "", "local.ndb not kept: "},
        {"valid one-line database", "local.ndb\n", [&](FakeUpdateServer& s) { s.Offer("local.ndb", Whole(fresh)); },
         {"local.ndb"}, "local.ndb.1", fresh, "fetched"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A server of its own gives each case an empty list of asked names. The fixture's server
        // sits idle in this test, so the port must point at the new one.
        FakeUpdateServer s;
        ASSERT_TRUE(s.Ready());
        MailvetSettings().AVGUPDATEPORT = s.port();
        Dispatch().NewDatabaseFiles = 0;
        platform::RemoveTree(db);
        dir.Write("Mailvet/scanners/AVG/db/local.ndb", kOldDatabase);
        // Needed for the cases that expect an empty log, as lines of an earlier case would fail
        // them.
        platform::DeleteFile(dir / "Mailvet/logs/mvt.log");
        s.SetReply(c.reply);
        s.SetNothingToDo(c.nothingToDo);
        c.offer(s);
        Update();
        EXPECT_EQ(s.NamesAsked(), c.asked);
        std::vector<std::string> files{"local.ndb"};
        if (!c.kept.empty()) files.push_back(c.kept);
        EXPECT_EQ(DbFiles(), files);
        // Even a good download must leave the installed file untouched; putting the copy in place
        // is a separate step.
        EXPECT_EQ(TempDir::Slurp(db + "/local.ndb"), kOldDatabase);
        if (!c.kept.empty()) {
            EXPECT_EQ(TempDir::Slurp(db + "/" + c.kept), c.keptContent);
        }
        EXPECT_EQ(Dispatch().NewDatabaseFiles.load(), c.kept.empty() ? 0 : 1);
        if (c.logged) {
            EXPECT_NE(Log().find(c.logged), std::string::npos) << Log();
        } else {
            EXPECT_EQ(Log(), "");
        }
    }

    // The kept copy, put in place as the dispatch loop does, finds its marker.
    EXPECT_EQ(FindingIn("new marker from the update server"), "clean");
    ASSERT_TRUE(platform::ReplaceFile(db + "/local.ndb.1", db + "/local.ndb"));
    // libclamav adds .UNOFFICIAL to the name of a signature from a database that is not officially
    // signed.
    EXPECT_EQ(FindingIn("new marker from the update server"), "Mailvet.Test.New.UNOFFICIAL");
}

TEST_F(DatabaseUpdateTest, TenNamesAtMostAreFetched) {
    std::string reply;
    std::vector<std::string> ten;
    for (int i = 1; i <= 11; ++i) {
        const std::string name = "sig" + std::to_string(i) + ".ndb";
        reply += name + "\n";
        if (i <= 10) ten.push_back(name);
        server.Offer(name, Whole(MarkerDatabase("Mailvet.Test.Sig" + std::to_string(i), "marker " + std::to_string(i))));
    }
    server.SetReply(reply);
    Update();
    EXPECT_EQ(server.NamesAsked(), ten);
    EXPECT_EQ(DbFiles().size(), 10u);
    EXPECT_TRUE(platform::Exists(db + "/sig10.ndb.1"));
    EXPECT_NE(Log().find("the server named 11 files; the 1 after the tenth are not fetched."), std::string::npos)
        << Log();
}

TEST_F(DatabaseUpdateTest, ASilentServerTimesOutAndTheNextUpdateRuns) {
    dir.Write("Mailvet/scanners/AVG/db/local.ndb", kOldDatabase);
    const std::string fresh = MarkerDatabase("Mailvet.Test.New", "new marker");
    server.Offer("local.ndb", Whole(fresh));
    server.SetReply("local.ndb\n");
    server.SetSilent(true);
    // Long enough that the first thread still waits when the second start is tried.
    SetUpdateTimeoutMs(2000);
    // Update() would block until the exchange is over, leaving no chance to try a second start, so
    // the probe and the start are called separately.
    ProbeVirusDatabase();
    ASSERT_TRUE(StartDatabaseUpdateThread());
    // One update thread at a time.
    EXPECT_FALSE(StartDatabaseUpdateThread());
    ASSERT_TRUE(UpdateThreadEnded());
    EXPECT_TRUE(server.NamesAsked().empty());
    EXPECT_EQ(Dispatch().NewDatabaseFiles.load(), 0);

    // The server answers now: a wait that lasts for the answer.
    server.SetSilent(false);
    SetUpdateTimeoutMs(kAnsweredTimeoutMs);
    // Succeeds only if the thread that timed out no longer counts as running.
    ASSERT_TRUE(StartDatabaseUpdateThread());
    ASSERT_TRUE(UpdateThreadEnded());
    EXPECT_EQ(server.NamesAsked(), std::vector<std::string>{"local.ndb"});
    EXPECT_EQ(TempDir::Slurp(db + "/local.ndb.1"), fresh);
    EXPECT_EQ(Dispatch().NewDatabaseFiles.load(), 1);
}

TEST_F(DatabaseUpdateTest, WithoutAServerNothingIsTriedAndOneLineSaysSo) {
    MailvetSettings().AVGUPDATESERVER.Set("");
    server.SetReply("local.ndb\n");
    Update();
    EXPECT_TRUE(server.Requests().empty());
    EXPECT_EQ(server.ConnectionsDone(), 0);
    EXPECT_NE(Log().find("No AVGUPDATESERVER in Mailvet.CFG: the virus database is not updated."), std::string::npos);
    MailvetSettings().AVGUPDATESERVER.Set("127.0.0.1");
    // The log still holds the first update's line here, so each check searches for its own text
    // instead of comparing the whole log.
    MailvetSettings().AVGUPDATEPORT = 0;
    Update();
    EXPECT_EQ(server.ConnectionsDone(), 0);
    EXPECT_NE(Log().find("AVGUPDATEPORT in Mailvet.CFG is no TCP port"), std::string::npos);
}
