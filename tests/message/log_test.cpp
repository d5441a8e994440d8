/*
 * Checks the log writers by sending lines through them and comparing the resulting files, the
 * context fields and the event text byte by byte. Spam lines gather in SpamWardBuffer and reach
 * the disk on a flush, so tests that read spam.log flush first; the other logs are read straight
 * after the call. Level, kind and the LOG_OK switches decide whether a line is written, and
 * CONCATENATELOGS with prepared temporary logs sends it to the message's own files instead. The
 * last part covers the formatter that escapes control characters in arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <string>
#include <vector>

#include "base/format.h"
#include "log_fixture.h"
#include "message/event_text.h"
#include "message/temp_logs.h"
#include "platform/fs.h"

namespace {

// The stamp of the fixed clock, a space, the message id and a space: 27 characters, a count that
// the buffer sizes and the cut of the console ring below depend on.
constexpr const char* kPrefix = "03/07/2024 09:05:04.007 M1 ";

class LogTest : public LogFixture {
protected:
    void SetUp() override {
        // The base has to run first, because it resets the context and the log settings that the
        // next two lines fill.
        LogFixture::SetUp();
        ConfigureAllLogs();
        Core().paths.messageId = "M1";
    }
};

}  // namespace

TEST_F(LogTest, LineFormatOfEveryLog) {
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "spam %d", 1);
    LogMessage(kLogVirus | kSortLine, LOG_LOW, "virus %s", "two");
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "hijack");
    LogMessage(kLogConfirm | kSortLine, LOG_LOW, "confirm\n");  // an own line feed is not doubled
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "by the virus writer");
    // Only the spam line is still in memory at this point; without the flush spam.log would not
    // exist yet.
    FlushSpamLogBuffer();
    EXPECT_EQ(ReadLog("spam.log"), std::string(kPrefix) + "spam 1\r\n");
    // Both writers append to the same virus log, in the order of the calls.
    EXPECT_EQ(ReadLog("virus.log"),
              std::string(kPrefix) + "virus two\r\n" + kPrefix + "by the virus writer\r\n");
    EXPECT_EQ(ReadLog("hijack.log"), std::string(kPrefix) + "hijack\r\n");
    EXPECT_EQ(ReadLog("confirm.log"), std::string(kPrefix) + "confirm\r\n");
}

TEST_F(LogTest, ServiceThreadLinesHaveAnEmptyMessageId) {
    Core().paths.messageId.clear();
    LogMessage(kLogHijack | kSortNotice, LOG_ERROR, "started");
    // The space after the missing id stays, so two spaces separate the time from the text.
    EXPECT_EQ(ReadLog("hijack.log"), "03/07/2024 09:05:04.007  started\r\n");
}

// A line is written when its level is no more detailed than the log's own: LOG_WARNING passes a
// log set to LOG_LOW, LOG_LOW does not pass one set to LOG_WARNING, and LOG_NONE stops even
// LOG_ERROR. A kSortOk line also needs the LOG_OK switch of its log, except in the confirm log.
// With two log bits set, only one log gets the line: spam comes before virus, and virus before
// confirm.
TEST_F(LogTest, LevelOkAndKindDecideWhetherALineIsWritten) {
    struct Case {
        LogKind kind;
        int level;
        int configured;  // the log's level
        int logOk;
        bool written;
        const char* file;
    } cases[] = {
        {kLogSpam | kSortLine, LOG_LOW, LOG_LOW, 1, true, "spam.log"},
        {kLogSpam | kSortLine, LOG_HIGH, LOG_LOW, 1, false, "spam.log"},
        {kLogSpam | kSortLine, LOG_ERROR, LOG_NONE, 1, false, "spam.log"},
        {kLogSpam | kSortOk, LOG_LOW, LOG_LOW, 0, false, "spam.log"},
        {kLogSpam | kSortOk, LOG_LOW, LOG_LOW, 1, true, "spam.log"},
        {kLogSpam | kSortLine, LOG_LOW, LOG_LOW, 0, true, "spam.log"},  // LOG_OK only drops sort 6
        {kLogSpam | kSortCrash, LOG_DEBUG, LOG_DEBUG, 0, true, "spam.log"},
        {kLogVirus | kSortLine, LOG_MID, LOG_MID, 1, true, "virus.log"},
        {kLogVirus | kSortLine, LOG_DEBUG, LOG_HIGH, 1, false, "virus.log"},
        {kLogVirus | kSortOk, LOG_LOW, LOG_LOW, 0, false, "virus.log"},
        {kLogVirus | kSortOk, LOG_LOW, LOG_LOW, 1, true, "virus.log"},
        {kLogHijack | kSortLine, LOG_WARNING, LOG_LOW, 1, true, "hijack.log"},
        {kLogHijack | kSortLine, LOG_LOW, LOG_WARNING, 1, false, "hijack.log"},
        {kLogHijack | kSortOk, LOG_LOW, LOG_LOW, 0, false, "hijack.log"},
        {kLogHijack | kSortOk, LOG_LOW, LOG_LOW, 1, true, "hijack.log"},
        {kLogConfirm | kSortOk, LOG_LOW, LOG_LOW, 0, true, "confirm.log"},  // no LOG_OK for this log
        {kLogConfirm | kSortLine, LOG_HIGH, LOG_LOW, 1, false, "confirm.log"},
        {kLogConfirm | kSortLine, LOG_ERROR, LOG_NONE, 1, false, "confirm.log"},
        // The first log bit decides.
        {kLogSpam | kLogVirus | kSortLine, LOG_LOW, LOG_LOW, 1, true, "spam.log"},
        {kLogVirus | kLogConfirm | kSortLine, LOG_LOW, LOG_LOW, 1, true, "virus.log"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "case " << n << " kind " << std::hex << c.kind);
        // The folder is emptied for each case, since the logs are appended to and a line of an
        // earlier case would spoil the comparison.
        platform::RemoveTree(dir / "logs");
        platform::CreateDirs(dir / "logs");
        auto& log = Core().log;
        log.spamLevel = log.virusLevel = c.configured;
        LogSettings().hijackLevel = c.configured;
        LogSettings().confirmLevel = c.configured;
        log.spamLogOk = log.virusLogOk = log.hijackLogOk = c.logOk;
        // The number in the text ties the line to its case; the trace above has already used n, so
        // it is raised only here.
        std::string text = "case " + std::to_string(n++);
        LogMessage(c.kind, c.level, "%s", text.c_str());
        FlushSpamLogBuffer();
        for (const char* f : {"spam.log", "virus.log", "hijack.log", "confirm.log"}) {
            // Building a std::string makes this a comparison of the characters; two const char
            // pointers would be compared by address.
            if (f != std::string(c.file)) {
                EXPECT_EQ(ReadLog(f), "") << f;
            }
        }
        EXPECT_EQ(ReadLog(c.file), c.written ? std::string(kPrefix) + text + "\r\n" : "");
    }
}

// LogVirusMessage ignores the log bits and writes to the virus log whatever the kind says. The
// LOG_OK switch drops only the exact pair of kLogVirus and kSortOk, so the spam kind with kSortOk
// still gets through while virusLogOk is 0. The level applies as usual.
TEST_F(LogTest, TheVirusWriterTakesEveryKindButTheOkLine) {
    auto& log = Core().log;
    LogVirusMessage(kLogSpam | kSortLine, LOG_LOW, "spam kind");
    LogVirusMessage(kLogHijack | kSortOk, LOG_LOW, "hijack ok kind");
    log.virusLogOk = 0;
    LogVirusMessage(kLogVirus | kSortOk, LOG_LOW, "dropped ok");
    LogVirusMessage(kLogSpam | kSortOk, LOG_LOW, "spam ok kind");
    LogVirusMessage(kLogVirus | kSortLine, LOG_HIGH, "too detailed");
    EXPECT_EQ(ReadLog("virus.log"), std::string(kPrefix) + "spam kind\r\n" + kPrefix + "hijack ok kind\r\n" +
                                        kPrefix + "spam ok kind\r\n");
    EXPECT_EQ(ReadLog("spam.log") + ReadLog("hijack.log"), "");
    log.virusLogPath.clear();
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "no log");  // nothing to write, nothing breaks
}

TEST_F(LogTest, TextsAreCutAtTheirLimits) {
    // Longer than all three limits, so each expected string below is exactly as long as its limit.
    // The limits count the text alone; prefix and line ending come on top.
    std::string longText(12000, 'x');
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "%s", longText.c_str());
    EXPECT_EQ(Core().log.LastLogLine, std::string(kMaxLastLogLine, 'x'));
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "%s", longText.c_str());
    EXPECT_EQ(ReadLog("hijack.log"), kPrefix + std::string(kMaxLogText, 'x') + "\r\n");
    EXPECT_EQ(ReadLog("virus.log"), kPrefix + std::string(kMaxVirusText, 'x') + "\r\n");
    // The virus writer remembers the text after cutting it, so the last line is as long as the
    // virus limit and not the limit for LastLogLine.
    EXPECT_EQ(Core().log.LastLogLine, std::string(kMaxVirusText, 'x'));
}

TEST_F(LogTest, OutsideTextIsNeverAFormat) {
    std::string hostile = "%s%n%x";
    // The outside text goes in as an argument of %s, so its own percent signs are copied and not
    // read as conversions.
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "%s", hostile.c_str());
    EXPECT_EQ(ReadLog("hijack.log"), std::string(kPrefix) + "%s%n%x\r\n");
}

// LastLogLine is set whether or not the level lets the line through. A text in parentheses, such
// as the crash note here, leaves the earlier value in place.
TEST_F(LogTest, LastLogLineSkipsTextsInParentheses) {
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "first");  // dropped by level, still remembered
    EXPECT_EQ(Core().log.LastLogLine, "first");
    LogMessage(kLogSpam | kSortCrash, LOG_ERROR, "(Error 5 at 0 v4.10.72)");
    EXPECT_EQ(Core().log.LastLogLine, "first");
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "second");
    EXPECT_EQ(Core().log.LastLogLine, "second");
}

TEST_F(LogTest, SpamLinesAreCollectedAndFlushedBeforeTheBufferOverflows) {
    // Each line: 27 characters of prefix, 972 of text and a line feed.
    const std::string text(972, 's');
    auto size = [&] { return platform::FileSize(dir / "logs/spam.log").value_or(0); };
    // Each line takes 27 + 972 + 1 = 1000 characters in the buffer. The sixteenth finds 15000
    // there, and 15000 + 972 is not above 16000, so it still fits and the buffer ends at exactly
    // 16000 with no file written.
    for (int i = 0; i < 16; ++i) LogMessage(kLogSpam | kSortLine, LOG_LOW, "%s", text.c_str());
    EXPECT_FALSE(platform::Exists(dir / "logs/spam.log"));
    EXPECT_EQ(Core().log.SpamWardBuffer.size(), 16000u);
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "%s", text.c_str());  // 16000 + 972 > 16000: flush first
    // The buffer holds a bare line feed and the file gets CR LF, so a line of 1000 characters
    // takes 1001 bytes on disk.
    EXPECT_EQ(size(), 16u * 1001);
    EXPECT_EQ(Core().log.SpamWardBuffer.size(), 1000u);

    // More than twice 16000 characters: at least three appends of at most 16000 plus a line.
    platform::DeleteFile(dir / "logs/spam.log");
    // The seventeenth line is still waiting in the buffer and would otherwise be counted among the
    // next forty.
    Core().log.SpamWardBuffer.clear();
    std::vector<std::uint64_t> appends;
    std::uint64_t last = 0;
    for (int i = 0; i < 40; ++i) {
        LogMessage(kLogSpam | kSortLine, LOG_LOW, "%s", text.c_str());
        if (size() != last) appends.push_back(size() - last), last = size();
    }
    FlushSpamLogBuffer();
    appends.push_back(size() - last);
    EXPECT_GE(appends.size(), 3u);
    for (auto bytes : appends) EXPECT_LE(bytes, 16000u + 1001u + 16);  // CR LF on disk
    EXPECT_EQ(size(), 40u * 1001);
    EXPECT_EQ(Core().log.SpamWardBuffer, "");
}

// When the log cannot be opened the collected lines are given up. Keeping them would leave the
// buffer full for the lines that follow.
TEST_F(LogTest, AFlushToAnUnopenableLogStillEmptiesTheBuffer) {
    LogSettings().spamLogPath.Set(dir / "missing/folder/spam.log");
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "lost");
    EXPECT_FALSE(Core().log.SpamWardBuffer.empty());
    FlushSpamLogBuffer();
    EXPECT_EQ(Core().log.SpamWardBuffer, "");
}

TEST_F(LogTest, BannerWritersLogOnlyIntoANewLog) {
    LogIfNewSpamLog(kLogSpam | kSortNotice, LOG_LOW, "banner %d", 1);
    LogIfNewVirusLog(kLogVirus | kSortNotice, LOG_LOW, "virus banner");
    // This flush puts spam.log on disk, which is what makes the log no longer new for the second
    // round of banners.
    FlushSpamLogBuffer();
    LogIfNewSpamLog(kLogSpam | kSortNotice, LOG_LOW, "banner %d", 2);
    LogIfNewVirusLog(kLogVirus | kSortNotice, LOG_LOW, "second virus banner");
    FlushSpamLogBuffer();
    EXPECT_EQ(ReadLog("spam.log"), std::string(kPrefix) + "banner 1\r\n");
    EXPECT_EQ(ReadLog("virus.log"), std::string(kPrefix) + "virus banner\r\n");
}

TEST_F(LogTest, VirusLinesFeedTheConsoleRing) {
    ConsoleRecord* record;
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        // The record is found and cleared under the global lock, and the lock is released before
        // the writer runs. The pointer is used again at the end, after the lock has been taken
        // once more.
        record = &EnsureConsoleRecord();
        *record = ConsoleRecord{};
    }
    for (int i = 0; i < 105; ++i) LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "line %d", i);
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "%s", std::string(200, 'v').c_str());
    LogVirusMessage(kLogVirus | kSortLine, LOG_DEBUG, "dropped lines do not reach the ring");
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    EXPECT_EQ(record->activity, 106u);
    EXPECT_EQ(record->logRing.front(), std::string(kPrefix) + " line 6");  // the oldest kept
    EXPECT_EQ(record->logRing[98], std::string(kPrefix) + " line 104");
    // Prefix, extra space and text come to 27 + 1 + 200 = 228 characters, of which an entry keeps
    // 127.
    EXPECT_EQ(record->logRing.back(), (std::string(kPrefix) + " " + std::string(200, 'v')).substr(0, 127));
}

TEST_F(LogTest, TemporaryLogModeWritesTheMessagesOwnFiles) {
    auto& ctx = Core();
    ctx.settings.CONCATENATELOGS = 1;
    // The setting alone changes nothing; this call prepares the temporary files, in a TempLogs
    // folder beside the message file, and from then on lines go there.
    SetupTempLogs(Core(), dir / "spool/proc/work/M1.eml");
    // Shows that the LOG_OK switch is not consulted in this mode, although the level still is.
    ctx.log.spamLogOk = 0;
    LogMessage(kLogSpam | kSortOk, LOG_LOW, "ok line is kept in this mode");
    LogMessage(kLogSpam | kSortLine, LOG_HIGH, "too detailed");
    LogMessage(kLogVirus | kSortLine, LOG_LOW, "virus\n");
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "virus writer");
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "hijack");
    LogMessage(kLogConfirm | kSortLine, LOG_LOW, "confirm goes straight to its log");
    const std::string temp = "spool/proc/work/TempLogs/";
    EXPECT_EQ(dir.Read(temp + "SW_M1.LOG"), std::string(kPrefix) + " ok line is kept in this mode\r\n");
    // Two things differ from the daily logs: an extra space follows the prefix, and LogMessage
    // adds its line ending even after a text that brings its own, which leaves an empty line.
    EXPECT_EQ(dir.Read(temp + "VIR_M1.LOG"),
              std::string(kPrefix) + " virus\r\n\r\n" + kPrefix + " virus writer\r\n");
    EXPECT_EQ(dir.Read(temp + "HI_M1.LOG"), std::string(kPrefix) + " hijack\r\n");
    EXPECT_EQ(ReadLog("confirm.log"), std::string(kPrefix) + "confirm goes straight to its log\r\n");
    // Spam lines skip the buffer in this mode, so the flush that follows has nothing to add to the
    // daily log.
    EXPECT_EQ(ctx.log.SpamWardBuffer, "");
    FlushSpamLogBuffer();
    EXPECT_EQ(ReadLog("spam.log") + ReadLog("virus.log") + ReadLog("hijack.log"), "");
}

TEST_F(LogTest, WithoutPreparedTemporaryLogsLinesGoToTheDailyLogs) {
    Core().settings.CONCATENATELOGS = 1;  // e.g. the service thread, which has no message
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "service line");
    EXPECT_EQ(ReadLog("hijack.log"), std::string(kPrefix) + "service line\r\n");
}

TEST_F(LogTest, WrittenLinesAndOnlyThoseReachTheEventText) {
    LogSettings().EVENTLOG = 1;
    // There is no event text yet, so this line goes to its log only and is absent from the text
    // expected below.
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "before the text exists");
    ASSERT_EQ(AllocEventText(), 0);
    // 2 reports that a text is already there; the lines after it show that this text stays in use.
    EXPECT_EQ(AllocEventText(), 2);
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "spam");
    LogMessage(kLogSpam | kSortLine, LOG_HIGH, "dropped by level");
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "virus");
    Core().log.hijackLogOk = 0;
    LogMessage(kLogHijack | kSortOk, LOG_LOW, "dropped ok");
    LogMessage(kLogConfirm | kSortLine, LOG_LOW, "confirm");
    // The text opens with the message id on a line of its own, and its lines end in a bare line
    // feed. No flush is needed, because a spam line is added here while it still waits in the
    // buffer.
    EXPECT_EQ(*Core().log.eventText, std::string("M1\n") + kPrefix + "spam\n" + kPrefix + "virus\n" + kPrefix +
                                        "confirm\n");
}

TEST_F(LogTest, CanMoveFileNeedsASourceAndAFreeDestination) {
    dir.Write("a", "x");
    dir.Write("b", "y");
    // "c" is not created by this test, so it serves as the free destination; "b" exists and blocks
    // the move.
    EXPECT_EQ(CanMoveFile(dir / "a", dir / "c"), 1);
    EXPECT_EQ(CanMoveFile(dir / "a", dir / "b"), 0);
    EXPECT_EQ(CanMoveFile(dir / "missing", dir / "c"), 0);
}

namespace {

// The attribute makes the compiler check the arguments against the format. It stands on a separate
// declaration because GCC does not accept it in this place on a definition.
std::string Escaped(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Escaped(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatEscapedV(format, args);
    va_end(args);
    return out;
}

}  // namespace

// Without control characters in the arguments, the escaping formatter must
// give exactly what printf gives.
TEST(FormatEscaped, AgreesWithPrintfOnOrdinaryArguments) {
    long long big = -1234567890123LL;
    int n = 42;
    // Each pair runs one format through both formatters. The star conversions take width or
    // precision from the arguments, and a negative precision counts as none, so -1 prints "all" in
    // full.
    const std::pair<std::string, std::string> cases[] = {
        {Escaped("plain"), Format("plain")},
        {Escaped("100%% of %d", n), Format("100%% of %d", n)},
        {Escaped("[%-10.10s] [%5s] [%.3s]", "abcdefghijklmno", "ab", "abcdef"),
         Format("[%-10.10s] [%5s] [%.3s]", "abcdefghijklmno", "ab", "abcdef")},
        {Escaped("%-2.2d/%-4.4d %08X %04x %x %o %u", 3, 2024, 0xbeefu, 0x1fu, 255u, 8u, 4000000000u),
         Format("%-2.2d/%-4.4d %08X %04x %x %o %u", 3, 2024, 0xbeefu, 0x1fu, 255u, 8u, 4000000000u)},
        {Escaped("%lld %ld %zu %hhd %c", big, -7L, std::size_t{99}, 65, 'z'),
         Format("%lld %ld %zu %hhd %c", big, -7L, std::size_t{99}, 65, 'z')},
        {Escaped("%*d|%-*s|%.*s|%.*s", 6, n, 4, "ab", 2, "xyz", -1, "all"),
         Format("%*d|%-*s|%.*s|%.*s", 6, n, 4, "ab", 2, "xyz", -1, "all")},
        {Escaped("%.2f %g %e", 3.14159, 0.5, 12345.0), Format("%.2f %g %e", 3.14159, 0.5, 12345.0)},
    };
    for (const auto& [escaped, printf] : cases) EXPECT_EQ(escaped, printf);
}

// Only arguments are escaped; line breaks in the format itself stay. Precision is applied before
// escaping and width after it: %-6.3s takes three raw characters, they become four once the line
// feed is written as backslash and n, and two spaces fill the field to six.
TEST(FormatEscaped, ControlCharactersInArgumentsAreEscaped) {
    const struct {
        std::string got;
        std::string want;
    } cases[] = {
        {Escaped("From: %s", "a\rb@x"), "From: a\\rb@x"},
        {Escaped("%s|%s", "line\nForged: yes", "tab\there"), "line\\nForged: yes|tab\\there"},
        {Escaped("%s", "\x1b[31mred\x7f"), "\\x1b[31mred\\x7f"},
        {Escaped("%s", "caf\xc3\xa9 \\r kept"), "caf\xc3\xa9 \\r kept"},  // 8-bit text and backslashes stay
        {Escaped("[%-6.3s]", "a\nbcdef"), "[a\\nb  ]"},                   // precision counts the raw text
        {Escaped("%c%c", '\n', 'x'), "\\nx"},
        {Escaped("own break\r\nSubject: %s", "Hi\r\n"), "own break\r\nSubject: Hi\\r\\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // The second argument names further characters to escape. They get the hex form, while the
    // line feed keeps its short one.
    EXPECT_EQ(EscapeLogText("a|b,c\n", "|,"), "a\\x7cb\\x2cc\\n");
}

// A hostile text reaches every log, the event text and the temporary logs
// as one line; the message id (a spool file name) is escaped in the prefix.
TEST_F(LogTest, OutsideTextCannotBreakOrForgeALine) {
    LogSettings().EVENTLOG = 1;
    ASSERT_EQ(AllocEventText(), 0);
    const std::string hostile = "x@y\r\n03/07/2024 09:05:04.007 M1 forged\x1b";
    const std::string escaped = "x@y\\r\\n03/07/2024 09:05:04.007 M1 forged\\x1b";
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "from %s", hostile.c_str());
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "from %s", hostile.c_str());
    LogMessage(kLogConfirm | kSortLine, LOG_LOW, "from %s", hostile.c_str());
    LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "from %s", hostile.c_str());
    // One call writes to both logs and therefore adds two lines to the event text.
    LogSpamAndVirus(LOG_LOW, "both %s", hostile.c_str());
    LogSpamDebug("debug %s", hostile.c_str());
    FlushSpamLogBuffer();
    const std::string line = std::string(kPrefix) + "from " + escaped + "\r\n";
    EXPECT_EQ(ReadLog("hijack.log"), line);
    EXPECT_EQ(ReadLog("confirm.log"), line);
    EXPECT_EQ(ReadLog("virus.log"), line + kPrefix + "both " + escaped + "\r\n");
    EXPECT_EQ(ReadLog("spam.log"), line + kPrefix + "both " + escaped + "\r\n");  // debug dropped by level
    // One line feed ends the message id and six end written lines: three from LogMessage, one from
    // the virus writer and two from LogSpamAndVirus. The debug line was dropped, and a break let
    // through from the text would raise the count.
    EXPECT_EQ(std::count(Core().log.eventText->begin(), Core().log.eventText->end(), '\n'), 1 + 6);
    EXPECT_EQ(Core().log.eventText->find('\r'), std::string::npos);

    // The id is not a format argument but part of the prefix, so it needs a check of its own.
    Core().paths.messageId = "evil\r\n01/01/2024 00:00:00.000 root";
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "id");
    EXPECT_NE(ReadLog("hijack.log").find("09:05:04.007 evil\\r\\n01/01/2024 00:00:00.000 root id\r\n"),
              std::string::npos);

    Core().settings.CONCATENATELOGS = 1;
    SetupTempLogs(Core(), (dir / "spool/M1.eml"));
    LogMessage(kLogHijack | kSortLine, LOG_LOW, "temp %s", hostile.c_str());
    const std::string temp = TempDir::Slurp(Core().log.tempHijackLog);
    // An escaped break is a backslash and a letter, so the only real line feed is the one that
    // ends the line.
    EXPECT_EQ(std::count(temp.begin(), temp.end(), '\n'), 1) << temp;
    EXPECT_NE(temp.find("temp " + escaped), std::string::npos) << temp;
}
