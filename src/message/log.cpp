#include "message/log.h"

#include <cstdarg>
#include <mutex>

#include "base/format.h"
#include "message/console_record.h"
#include "message/context.h"
#include "message/crash_notes.h"
#include "message/event_text.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "platform/crash.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spool/pair_journal.h"

namespace {

void AppendText(const std::string& path, std::string_view text) { AppendToLogFile(path, text); }

std::string FormLine(const std::string& prefix, std::string_view text) {
    std::string line;
    line.reserve(prefix.size() + text.size() + 1);
    line.append(prefix);
    line.append(text);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void KeepLastLine(std::string_view text) {
    if (!text.empty() && text.front() == '(') return;
    text = text.substr(0, kMaxLastLogLine);
    Core().log.LastLogLine.assign(text);
    NoteCrashLastLine(text);
}

// Temporary-log mode: CONCATENATELOGS on and the message's temporary logs
// prepared. Threads without a message (the service thread) write directly.
bool TempLogMode(const MessageCore& ctx) {
    return ctx.settings.CONCATENATELOGS && !ctx.log.tempLogFolder.empty();
}

bool IsOkLine(LogKind kind, LogKind log) { return kind == (log | kSortOk); }

// The process-wide log settings as the thread's writers see them: while a
// .CFG file is read, what its lines have set so far.
std::string SpamLogPath(const LoggingState& log) {
    return log.reading.spamLogPath ? *log.reading.spamLogPath : LogSettings().spamLogPath.Get();
}
std::string HijackLogPath(const LoggingState& log) {
    return log.reading.hijackLogPath ? *log.reading.hijackLogPath : LogSettings().hijackLogPath.Get();
}
int HijackLevel(const LoggingState& log) {
    return log.reading.hijackLevel ? *log.reading.hijackLevel : LogSettings().hijackLevel.load();
}
std::string ConfirmLogPath(const LoggingState& log) {
    return log.reading.confirmLogPath ? *log.reading.confirmLogPath : LogSettings().confirmLogPath.Get();
}
int ConfirmLevel(const LoggingState& log) {
    return log.reading.confirmLevel ? *log.reading.confirmLevel : LogSettings().confirmLevel.load();
}

void ToEventText(const std::string& line) {
    if (Core().log.reading.eventLog || LogSettings().EVENTLOG.load()) AppendEventText(line);
}

// Outside text reaches the logs only as an argument: a line whose arguments
// hold control characters is formatted again with them escaped.
std::string FormatArgs(const char* format, va_list args, std::size_t max) {
    va_list copy;
    va_copy(copy, args);
    std::string text = FormatV(format, copy);
    va_end(copy);
    if (HasControlCharacters(text)) text = FormatEscapedV(format, args);
    if (text.size() > max) text.resize(max);
    return text;
}

}  // namespace

ProcessLogSettings& LogSettings() {
    static ProcessLogSettings* settings = new ProcessLogSettings();
    return *settings;
}

namespace {

// The message id is the data file's name, which any spool user can choose.
std::string LoggedMessageId() {
    const std::string& rawId = Core().paths.messageId;
    std::string id = HasControlCharacters(rawId) ? EscapeLogText(rawId) : rawId;
    NoteCrashMessageId(id);
    return id;
}

}  // namespace

std::string LogLinePrefix() {
    platform::RefreshSafeClock();
    const std::string id = LoggedMessageId();
    platform::LocalTime t = platform::NowLocal();
    return Format("%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.%-3.3d %s ", t.month, t.day, t.year, t.hour, t.minute,
                  t.second, t.millisecond, id.c_str());
}

bool AppendToLogFile(const std::string& path, std::string_view text) {
    if (path.empty()) return false;
    if (text.empty()) return true;
    // One write to a file opened for appending: what other workers append at
    // the same time lands before or after it, never inside it.
    if (!HoldsGlobalLock()) return platform::AppendFile(path, platform::ToCrLf(text));
    WriteOutsideGlobalLock([path, bytes = platform::ToCrLf(text)] { platform::AppendFile(path, bytes); });
    return true;
}

void AppendLogLine(std::string_view path, std::string_view prefix, std::string_view text) {
    if (path.empty()) return;
    std::string line;
    line.reserve(prefix.size() + text.size() + 2);
    line.append(prefix);
    line.push_back(' ');
    line.append(text);
    line.push_back('\n');
    AppendToLogFile(std::string(path), line);
}

void FlushSpamLogBuffer() {
    // The buffer is the thread's own; its lines reach the log in one write.
    auto& buffer = Core().log.SpamWardBuffer;
    if (!buffer.empty()) AppendText(SpamLogPath(Core().log), buffer);
    buffer.clear();
}

namespace {

// Whether a line of this kind and level is written anywhere (the same tests
// as the writers below, made before any formatting of the line's prefix).
bool LineWanted(const MessageCore& ctx, LogKind kind, int level) {
    const auto& log = ctx.log;
    if (TempLogMode(ctx)) {
        if (kind & kLogSpam) return level <= log.spamLevel;
        if (kind & kLogVirus) return level <= log.virusLevel;
        if (kind & kLogHijack) return level <= HijackLevel(log);
        if (kind & kLogConfirm) return level <= ConfirmLevel(log);
        // A line of no log still reaches the event text.
        return true;
    }
    if (kind & kLogSpam) return level <= log.spamLevel && !(IsOkLine(kind, kLogSpam) && !log.spamLogOk);
    if (kind & kLogVirus)
        return level <= log.virusLevel && !(IsOkLine(kind, kLogVirus) && !log.virusLogOk) && !log.virusLogPath.empty();
    if (kind & kLogHijack) return level <= HijackLevel(log) && !(IsOkLine(kind, kLogHijack) && !log.hijackLogOk);
    if (kind & kLogConfirm) return level <= ConfirmLevel(log);
    return true;
}

}  // namespace

void WriteLogLine(std::string_view rawText, LogKind kind, int level) {
    if (Core().log.quiet) return;
    std::string_view text = rawText.substr(0, kMaxLogText);
    KeepLastLine(text);
    auto& ctx = Core();
    auto& log = ctx.log;
    if (!LineWanted(ctx, kind, level)) {
        // Nothing is written, but a crash report still names the message and its log.
        LoggedMessageId();
        if ((kind & kLogSpam) && !TempLogMode(ctx)) NoteCrashSpamLog(SpamLogPath(log), log.spamLevel);
        return;
    }
    std::string prefix = LogLinePrefix();

    if (TempLogMode(ctx)) {
        const std::string* tempPath = nullptr;
        int logLevel = 0;
        if (kind & kLogSpam) {
            tempPath = &log.tempSpamLog;
            logLevel = log.spamLevel;
        } else if (kind & kLogVirus) {
            tempPath = &log.tempVirusLog;
            logLevel = log.virusLevel;
        } else if (kind & kLogHijack) {
            tempPath = &log.tempHijackLog;
            logLevel = HijackLevel(log);
        } else if (kind & kLogConfirm) {
            // The confirmation log has no temporary file: its lines go straight to it.
            if (level > ConfirmLevel(log)) return;
            std::string line = FormLine(prefix, text);
            AppendText(ConfirmLogPath(log), line);
            ToEventText(line);
            return;
        }
        if (tempPath) {
            if (level > logLevel) return;
            AppendLogLine(*tempPath, prefix, text);
        }
        ToEventText(FormLine(prefix, text));
        return;
    }

    std::string line = FormLine(prefix, text);
    if (kind & kLogSpam) {
        std::string path = SpamLogPath(log);
        NoteCrashSpamLog(path, log.spamLevel);
        if ((IsOkLine(kind, kLogSpam) && !log.spamLogOk) || path.empty() || level > log.spamLevel) return;
        if (log.SpamWardBuffer.size() + text.size() > kSpamBufferFlushAt) FlushSpamLogBuffer();
        log.SpamWardBuffer += line;
    } else if (kind & kLogVirus) {
        if ((IsOkLine(kind, kLogVirus) && !log.virusLogOk) || log.virusLogPath.empty() || level > log.virusLevel)
            return;
        AppendText(log.virusLogPath, line);
    } else if (kind & kLogHijack) {
        std::string path = HijackLogPath(log);
        if ((IsOkLine(kind, kLogHijack) && !log.hijackLogOk) || path.empty() || level > HijackLevel(log))
            return;
        AppendText(path, line);
    } else if (kind & kLogConfirm) {
        std::string path = ConfirmLogPath(log);
        if (path.empty() || level > ConfirmLevel(log)) return;
        AppendText(path, line);
    }
    ToEventText(line);
}

void WriteVirusLogLine(std::string_view rawText, LogKind kind, int level) {
    if (Core().log.quiet) return;
    std::string_view text = rawText.substr(0, kMaxVirusText);
    KeepLastLine(text);
    auto& ctx = Core();
    auto& log = ctx.log;
    if ((IsOkLine(kind, kLogVirus) && !log.virusLogOk) || log.virusLogPath.empty() || level > log.virusLevel) return;
    std::string prefix = LogLinePrefix();
    if (TempLogMode(ctx)) {
        AppendLogLine(log.tempVirusLog, prefix, text);
    } else {
        AppendText(log.virusLogPath, FormLine(prefix, text));
    }
    // The console shows the latest virus lines whichever way they were written.
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (ConsoleRecord* record = ExistingConsoleRecord()) {
            std::string entry = prefix;
            entry.push_back(' ');
            entry.append(text.substr(0, kConsoleLogLineMax));
            AddConsoleLogLine(*record, entry);
        }
    }
    ToEventText(FormLine(prefix, text));
}

void LogMessage(LogKind kind, int level, const char* format, ...) {
    // Everything a line touches is the thread's own or written in one append:
    // no process-wide lock is taken for it.
    va_list args;
    va_start(args, format);
    std::string text = FormatArgs(format, args, kMaxLogText);
    va_end(args);
    WriteLogLine(text, kind, level);
}

void LogVirusMessage(LogKind kind, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatArgs(format, args, kMaxVirusFormat);
    va_end(args);
    WriteVirusLogLine(text, kind, level);
}

void LogServiceNote(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatArgs(format, args, kMaxLogText);
    va_end(args);
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    auto& settings = LogSettings();
    if (settings.spamLogPath.Get().empty()) {
        platform::LocalTime now = platform::NowLocal();
        settings.spamLogPath.Set(ProductPath("logs", Format("mvt%-2.2d%-2.2d.log", now.month, now.day)));
    }
    auto& log = Core().log;
    const int saved = log.spamLevel;
    log.spamLevel = LOG_DEBUG;
    WriteLogLine(text, kLogSpam | kSortMoved, level);
    log.spamLevel = saved;
    FlushSpamLogBuffer();
}

void LogSpamDebug(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "%s", text.c_str());
}

void LogSpamAndVirus(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    LogMessage(kLogSpam | kSortLine, level, "%s", text.c_str());
    LogVirusMessage(kLogVirus | kSortLine, level, "%s", text.c_str());
}

void LogIfNewSpamLog(LogKind kind, int level, const char* format, ...) {
    if (platform::Exists(SpamLogPath(Core().log))) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatArgs(format, args, kMaxVirusFormat);
    va_end(args);
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    WriteLogLine(text, kind, level);
}

void LogIfNewVirusLog(LogKind kind, int level, const char* format, ...) {
    if (platform::Exists(Core().log.virusLogPath)) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatArgs(format, args, kMaxVirusFormat);
    va_end(args);
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    WriteVirusLogLine(text, kind, level);
}

namespace {

// The spool journal's notes: start-up's in the service's log, a message's
// in its own.
void SpoolNote(spool::NoteLog log, spool::NoteLevel level, const std::string& text) {
    const int logLevel = level == spool::kNoteError ? LOG_ERROR : LOG_WARNING;
    if (log == spool::kServiceNote)
        LogServiceNote(logLevel, "%s", text.c_str());
    else
        LogMessage(kLogSpam | kSortMoved, logLevel, "%s", text.c_str());
}

[[maybe_unused]] const bool g_spoolNotesBound = (spool::SetNoteSink(&SpoolNote), true);

}  // namespace
