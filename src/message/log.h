#pragma once
// The four logs (spam tests, virus, hijack, confirmation). The kind word's
// top bits choose the log, its low four bits the sort of line.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log_levels.h"
#include "message/shared_text.h"

using LogKind = std::uint32_t;
inline constexpr LogKind kLogSpam = 0x10000000u;
inline constexpr LogKind kLogVirus = 0x20000000u;
inline constexpr LogKind kLogHijack = 0x40000000u;
inline constexpr LogKind kLogConfirm = 0x80000000u;
// Sorts of line (low four bits).
inline constexpr LogKind kSortNotice = 1, kSortLine2 = 2, kSortLine = 3, kSortMoved = 4, kSortCrash = 5,
                         kSortOk = 6;

// Process-wide log settings, written by the configuration readers.
struct ProcessLogSettings {
    SharedText spamLogPath;
    SharedText hijackLogPath;
    std::atomic<int> hijackLevel{LOG_LOW};
    SharedText confirmLogPath;
    std::atomic<int> confirmLevel{LOG_LOW};
    std::atomic<int> EVENTLOG{0};
};
ProcessLogSettings& LogSettings();

void LogMessage(LogKind kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogVirusMessage(LogKind kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Write only when the log's file does not exist yet (banners, reader notices).
void LogIfNewSpamLog(LogKind kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
void LogIfNewVirusLog(LogKind kind, int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

// A note of the service thread (start-up recovery, the dispatch loop's moves):
// always written, straight into the spam-test log, or into the day's default
// spam-test log while no configuration has named one.
void LogServiceNote(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The writers above escape control characters in their string and character
// arguments (EscapeLogText), so outside text cannot break or forge a line.

// A line of the spam-test log (sort 3) at DEBUG.
void LogSpamDebug(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same line (sort 3) to the spam-test log and to the virus log.
void LogSpamAndVirus(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Write an already formatted text; outside text in it must have been passed
// through EscapeLogText. The level is checked before anything else is done,
// and no process-wide lock is held for the file I/O: a line reaches a daily
// log in one append, a message's spam-test lines in one append per flush.
void WriteLogLine(std::string_view text, LogKind kind, int level);
void WriteVirusLogLine(std::string_view text, LogKind kind, int level);
// "MM/DD/YYYY hh:mm:ss.mmm <message id> " at the current local time.
std::string LogLinePrefix();
// Appends text (LF becoming CR LF) to a daily log in one write, so that
// appends of other workers never fall inside it. False when nothing could be
// written. While the thread holds GlobalLock the write waits until it lets
// go (and counts as made).
bool AppendToLogFile(const std::string& path, std::string_view text);
// Appends "<prefix> <text>\n" to the file (text mode); nothing happens when
// it cannot be opened (only a regular file is, never through a link).
void AppendLogLine(std::string_view path, std::string_view prefix, std::string_view text);
// Appends the message's collected spam-test lines to the spam-test log and
// empties the buffer (also when the log cannot be opened).
void FlushSpamLogBuffer();

// Limits of the texts.
inline constexpr std::size_t kMaxLogText = 9999;
inline constexpr std::size_t kMaxVirusText = 1023;
inline constexpr std::size_t kMaxVirusFormat = 1024;
inline constexpr std::size_t kMaxLastLogLine = 2047;
// The spam-test buffer is written out before it would pass this size.
inline constexpr std::size_t kSpamBufferFlushAt = 16000;
