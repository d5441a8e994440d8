/*
 * Stress tests for log writing from many threads at once. The written lines carry their own proof:
 * thread, message and line number appear in the text, and the filler length follows from the line
 * number. After the threads are joined, the files are read back and a set of the numbers found
 * reveals lines that are torn, doubled or lost. The first test covers the four message logs, the
 * event text and the temporary logs; the second covers the block list file while it is switched
 * between two days.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "log_fixture.h"
#include "message/blklst.h"
#include "message/event_text.h"
#include "message/temp_logs.h"
#include "platform/fs.h"

namespace {

constexpr int kThreads = 16;
constexpr int kMessagesPerThread = 10;
// Must stay a multiple of 4 so that a message has equally many lines of each kind. Here that is 50
// per kind, and 16 * 10 * 200 / 4 = 8000 lines per log file in total.
constexpr int kLinesPerMessage = 200;

std::string Payload(int line) { return std::string(static_cast<std::size_t>(line % 50) * 2, 'p'); }

const char kKinds[] = {'S', 'V', 'H', 'C'};

class LogConcurrencyTest : public LogFixture {};

// One worker: messages one after the other, each with lines of every kind;
// odd workers keep temporary per-message logs.
void Worker(const TempDir& dir, int t) {
    for (int m = 0; m < kMessagesPerThread; ++m) {
        ResetContext();
        // Workers store different ids and settings through Core() at the same time, so the test
        // relies on the context belonging to the thread.
        auto& ctx = Core();
        ctx.settings.CONCATENATELOGS = t % 2;
        ctx.settings.CONCATENATELOGSTHRESHOLD = 3;
        ctx.log.virusLogPath = dir / "logs/virus.log";
        ctx.paths.messageId = "t" + std::to_string(t) + "m" + std::to_string(m);
        SetupTempLogs(Core(), dir / ("spool/proc/work/" + ctx.paths.messageId + ".eml"));
        AllocEventText();
        for (int l = 0; l < kLinesPerMessage; ++l) {
            char kind = kKinds[(l + t) % 4];
            std::string payload = Payload(l);
            switch (kind) {
                case 'S':
                    LogMessage(kLogSpam | kSortLine, LOG_LOW, "T%d M%d L%d %c %s E", t, m, l, kind, payload.c_str());
                    break;
                case 'V':
                    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "T%d M%d L%d %c %s E", t, m, l, kind, payload.c_str());
                    break;
                case 'H':
                    LogMessage(kLogHijack | kSortLine, LOG_LOW, "T%d M%d L%d %c %s E", t, m, l, kind, payload.c_str());
                    break;
                default:
                    LogMessage(kLogConfirm | kSortLine, LOG_LOW, "T%d M%d L%d %c %s E", t, m, l, kind, payload.c_str());
            }
        }
        // The event text holds this message's lines only.
        std::size_t lines = 0;
        for (char c : *ctx.log.eventText) lines += c == '\n';
        // One id line plus the 200 lines of this message. A higher count would mean that lines of
        // another message or thread got in.
        EXPECT_EQ(lines, 1u + kLinesPerMessage);
        EXPECT_EQ(ctx.log.eventText->find(" T" + std::to_string(t) + " M" + std::to_string(m) + " L0 "),
                  ctx.log.eventText->find('\n') + 1 + 24 + ctx.paths.messageId.size());
        ReportEventText();  // no syslog socket here: only frees the text
        FlushSpamLogBuffer();
        ConcatenateLogs(Core());
    }
}

}  // namespace

TEST_F(LogConcurrencyTest, LinesOfManyWorkersStayWholeAndNoneIsLost) {
    ConfigureAllLogs();
    platform::SetEventLogSocketPath(dir / "no-syslog-here.sock");
    LogSettings().EVENTLOG = 1;
    {
        // The record has to exist before the workers start, because its activity counter is
        // compared at the end. Access to it is guarded by the global lock.
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        EnsureConsoleRecord();
    }
    std::vector<std::thread> threads;
    // std::thread copies its arguments, so cref is needed to pass the directory by reference. The
    // directory outlives the workers because they are joined below.
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(Worker, std::cref(dir), t);
    for (auto& th : threads) th.join();

    // Temporary logs left waiting (a busy lock, fewer than the threshold) are swept up now.
    std::string temp = dir / "spool/proc/work/TempLogs";
    Core().settings.CONCATENATELOGSTHRESHOLD = 1 << 30;
    AppendDoneLogs(Core().settings, dir / "logs/spam.log", temp, "SW_*.DONE");
    AppendDoneLogs(Core().settings, dir / "logs/virus.log", temp, "VIR_*.DONE");
    // Confirm lines get no sweep, so confirm.log has to be complete already.
    AppendDoneLogs(Core().settings, dir / "logs/hijack.log", temp, "HI_*.DONE");
    EXPECT_EQ(platform::ListFiles(temp, "*").size(), 0u);

    // Groups 1 and 2 come from the message id in the line's head, 3 and 4 from the text the worker
    // wrote. They must agree, or a line was written under another thread's context. The closing E
    // shows that the end of the line is there.
    std::regex line("03/07/2024 09:05:04\\.007 t(\\d+)m(\\d+)  ?T(\\d+) M(\\d+) L(\\d+) ([SVHC]) (p*) E");
    const std::map<char, std::string> files = {{'S', "spam.log"}, {'V', "virus.log"}, {'H', "hijack.log"},
                                               {'C', "confirm.log"}};
    for (const auto& [kind, file] : files) {
        SCOPED_TRACE(file);
        std::string content = ReadLog(file);
        std::set<std::tuple<int, int, int>> seen;
        std::size_t start = 0;
        int bad = 0;
        while (start < content.size()) {
            std::size_t end = content.find("\r\n", start);
            ASSERT_NE(end, std::string::npos) << "last line without its end";
            std::string text = content.substr(start, end - start);
            start = end + 2;
            std::smatch m;
            if (!std::regex_match(text, m, line) || m[1] != m[3] || m[2] != m[4] || m[6] != std::string(1, kind) ||
                m[7].length() != static_cast<long>(Payload(std::stoi(m[5])).size())) {
                // Only the first five broken lines are printed, but all are counted for the check
                // after the loop.
                if (bad++ < 5) ADD_FAILURE() << "broken line: " << text;
                continue;
            }
            // A second insert of the same numbers fails, so a line that was written twice is
            // noticed here.
            EXPECT_TRUE(seen.insert({std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])}).second) << text;
        }
        EXPECT_EQ(bad, 0);
        EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kMessagesPerThread * kLinesPerMessage / 4));
    }
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    // The counter must equal the lines of a single kind, 8000, and not all 32000; a lost update
    // between threads would make it smaller.
    EXPECT_EQ(ExistingConsoleRecord()->activity,
              static_cast<std::uint32_t>(kThreads * kMessagesPerThread * kLinesPerMessage / 4));
}

TEST_F(LogConcurrencyTest, BlklstLinesNeverMeetAClosedFileDuringTheDaySwitch) {
    platform::CreateDirs(dir / "spool");
    const std::string day1 = BlklstFileName(3, 7), day2 = BlklstFileName(3, 8);
    // Opened before the writers start, so that their first lines already have a file.
    ASSERT_TRUE(OpenBlklstFile(day1));
    constexpr int kWriters = 8, kLines = 500;
    std::vector<std::thread> threads;
    for (int w = 0; w < kWriters; ++w) {
        threads.emplace_back([w] {
            Core().paths.messageId = "w" + std::to_string(w);
            BlklstMessage m;
            m.recipients = {"a@example.test", "b@example.test"};
            m.actionName = "LOG";
            for (int i = 0; i < kLines; ++i) {
                m.subject = "line " + std::to_string(i) + std::string(static_cast<std::size_t>(i % 40), 's');
                WriteBlklstLine(Core().paths.messageId, "10.0.0." + std::to_string(w), i, m);
            }
        });
    }
    // The switches run while the writers are busy, starting with day2 and ending on day1. Both
    // files are opened again and again, so opening must append: truncating would lose earlier
    // lines and the final count would fall short.
    for (int s = 0; s < 200; ++s) ASSERT_TRUE(OpenBlklstFile(s % 2 ? day1 : day2));
    for (auto& th : threads) th.join();
    // Closed only after the join, since a writer still running would find no file.
    CloseBlklstFile();

    std::regex line("03/07/2024\\|09:05:04\\.007\\|w(\\d)\\|10\\.0\\.0\\.(\\d)\\|(\\d+)\\|LOG\\|a@example\\.test,"
                    "b@example\\.test,\\|\\|line (\\d+)(s*)\\|\\| ");
    // Shared by both day files, because a line may land in either one but must appear exactly once
    // overall: 8 * 500 = 4000 entries.
    std::set<std::pair<int, int>> seen;
    for (const std::string& name : {day1, day2}) {
        std::string content = TempDir::Slurp(name);
        std::size_t start = 0;
        while (start < content.size()) {
            std::size_t end = content.find("\r\n", start);
            ASSERT_NE(end, std::string::npos);
            std::string text = content.substr(start, end - start);
            start = end + 2;
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, line)) << text;
            // The writer number appears in the id and in the last part of the address, and the
            // line number in its own field and in the subject. A mismatch means that fields of two
            // lines were mixed.
            EXPECT_EQ(m[1], m[2]);
            EXPECT_EQ(m[3], m[4]);
            EXPECT_EQ(m[5].length(), std::stoi(m[4]) % 40);
            EXPECT_TRUE(seen.insert({std::stoi(m[1]), std::stoi(m[3])}).second);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kLines));
}
