#include "message/log.h"

#include <cstdarg>
#include <mutex>

#include "message/context.h"
#include "message/format.h"
#include "message/process.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/textfile.h"

namespace {

constexpr std::size_t kMaxLogText = 9999;
constexpr std::size_t kMaxVirusText = 1023;
constexpr std::size_t kMaxLastLogLine = 2047;

void AppendText(const std::string& path, const std::string& line) {
    if (path.empty()) return;
    platform::TextWriter w;
    if (!w.Open(path, "a")) return;
    w.Write(line);
}

std::string WithNewline(std::string line) {
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    return line;
}

void KeepLastLine(std::string_view text) {
    if (!text.empty() && text.front() == '(') return;
    Ctx().log.LastLogLine.assign(text.substr(0, kMaxLastLogLine));
}

}  // namespace

ProcessLogSettings& LogSettings() {
    static ProcessLogSettings* settings = new ProcessLogSettings();
    return *settings;
}

std::string LogLinePrefix() {
    platform::LocalTime t = platform::NowLocal();
    return Format("%-2.2d/%-2.2d/%-4.4d %-2.2d:%-2.2d:%-2.2d.%-3.3d %s ", t.month, t.day, t.year, t.hour, t.minute,
                  t.second, t.millisecond, Ctx().paths.messageId.c_str());
}

void FlushSpamLogBuffer() {
    std::lock_guard<std::recursive_mutex> lock(GlobalLock());
    auto& buffer = Ctx().log.SpamWardBuffer;
    if (!buffer.empty()) AppendText(LogSettings().spamLogPath.Get(), buffer);
    buffer.clear();
}

void WriteLogLine(std::string_view rawText, LogKind kind, int level) {
    std::string_view text = rawText.substr(0, kMaxLogText);
    KeepLastLine(text);
    auto& log = Ctx().log;
    std::string line = WithNewline(LogLinePrefix() + std::string(text));
    if (kind & kLogSpam) {
        if ((kind == (kLogSpam | kSortOk) && !log.spamLogOk) || level > log.spamLevel) return;
        std::string path = LogSettings().spamLogPath.Get();
        if (path.empty()) return;
        AppendText(path, line);
    } else if (kind & kLogVirus) {
        if ((kind == (kLogVirus | kSortOk) && !log.virusLogOk) || level > log.virusLevel) return;
        AppendText(log.virusLogPath, line);
    } else if (kind & kLogHijack) {
        if ((kind == (kLogHijack | kSortOk) && !log.hijackLogOk) || level > LogSettings().hijackLevel) return;
        AppendText(LogSettings().hijackLogPath.Get(), line);
    } else if (kind & kLogConfirm) {
        if (level > LogSettings().confirmLevel) return;
        AppendText(LogSettings().confirmLogPath.Get(), line);
    }
}

void WriteVirusLogLine(std::string_view rawText, LogKind kind, int level) {
    std::string_view text = rawText.substr(0, kMaxVirusText);
    KeepLastLine(text);
    auto& log = Ctx().log;
    if ((kind == (kLogVirus | kSortOk) && !log.virusLogOk) || log.virusLogPath.empty() || level > log.virusLevel)
        return;
    AppendText(log.virusLogPath, WithNewline(LogLinePrefix() + std::string(text)));
}

void LogMessage(LogKind kind, int level, const char* format, ...) {
    std::lock_guard<std::recursive_mutex> lock(GlobalLock());
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    WriteLogLine(text, kind, level);
}

void LogVirusMessage(LogKind kind, int level, const char* format, ...) {
    std::lock_guard<std::recursive_mutex> lock(GlobalLock());
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    WriteVirusLogLine(text, kind, level);
}

void LogIfNewSpamLog(LogKind kind, int level, const char* format, ...) {
    std::string path = LogSettings().spamLogPath.Get();
    if (path.empty() || platform::Exists(path)) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    LogMessage(kind, level, "%s", text.c_str());
}

void LogIfNewVirusLog(LogKind kind, int level, const char* format, ...) {
    std::string path = Ctx().log.virusLogPath;
    if (path.empty() || platform::Exists(path)) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    LogVirusMessage(kind, level, "%s", text.c_str());
}
