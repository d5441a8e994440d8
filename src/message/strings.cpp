/*
 * Gathers the text helpers of the message code: cleaning configuration lines, reading lines from a
 * file or from cached text, cutting header lines, building names and paths, and reporting to the
 * console or a diagnostics file. HandleLineReader draws on one view, which Fill points at either
 * its own buffer or the cached text, so ReadHandleLine works the same for both. Console output and
 * the log path check depend on the console mode flag, which is off until set.
 */
#include "message/strings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <limits>

#include "base/format.h"
#include "base/time_names.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/file_cache.h"
#include "platform/random.h"
#include "platform/syserr.h"
#include "platform/textfile.h"

namespace {

std::atomic<bool> g_consoleMode{false};

}  // namespace

// Edits the line in place and returns it. "  A\t\tB \r\n" is cut at the line end, its tabs become
// blanks, runs shrink to one blank, and the result is "A B".
std::string& NormalizeConfigLine(std::string& line) {
    auto lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf);
    auto cr = line.find('\r');
    if (cr != std::string::npos) line.resize(cr);
    std::string out;
    out.reserve(line.size());
    for (char c : line) {
        if (c == '\t') c = ' ';
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Runs of blanks have already shrunk to one, so erasing a single character is enough. This has
    // to come before the "#" test, so that an indented comment line is emptied too.
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    if (!out.empty() && out.front() == '#') out.clear();
    line.swap(out);
    return line;
}

bool HandleLineReader::Open(std::string_view path) {
    Reset();
    return file_.Open(path);
}

bool HandleLineReader::OpenCached(std::string_view path) {
    Reset();
    cached_ = platform::CachedFileText(path).value;
    return cached_ != nullptr;
}

// Also clears skipLf_, as otherwise a file that ended in CR would make the next one lose a leading
// LF.
void HandleLineReader::Reset() {
    file_.Close();
    cached_.reset();
    buffer_.clear();
    view_ = {};
    cursor_ = 0;
    skipLf_ = false;
    eof_ = false;
}

// Call it only when view_ is used up: it moves the cursor to the start and replaces the text.
// False means the end, and a read error counts as the end too.
bool HandleLineReader::Fill() {
    if (eof_) return false;
    cursor_ = 0;
    if (cached_) {
        // The whole text at once; the next Fill finds the end.
        view_ = *cached_;
        eof_ = true;
        return !view_.empty();
    }
    buffer_.resize(kBufferSize);
    long n = file_.Read(buffer_.data(), kBufferSize);
    if (n <= 0) {
        eof_ = true;
        buffer_.clear();
        view_ = {};
        return false;
    }
    buffer_.resize(static_cast<std::size_t>(n));
    view_ = buffer_;
    return true;
}

// Ends each line in CR LF, whatever ended it in the file. A line longer than maxCount comes in
// pieces: with maxCount 3, "abcdef" gives "abc" and then "def", each with CR LF added.
std::optional<std::string> HandleLineReader::ReadHandleLine(std::size_t maxCount) {
    if (!IsOpen()) return std::nullopt;
    std::string line;
    std::size_t taken = 0;
    for (;;) {
        if (cursor_ >= view_.size() && !Fill()) {
            // A last line without a line end still counts.
            if (taken == 0) return std::nullopt;
            break;
        }
        char c = view_[cursor_++];
        // The LF of a CR LF pair is dropped at the next read, since it may lie in the next buffer.
        // It is not counted in taken, so a file ending in CR LF yields no extra empty line.
        if (skipLf_) {
            skipLf_ = false;
            if (c == '\n') continue;
        }
        ++taken;
        if (c == '\r') {
            skipLf_ = true;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
        if (taken >= maxCount) break;
    }
    line += "\r\n";
    return line;
}

// Cuts from the match itself, not from the start of its line, through the next CR LF: removing
// "B:" from "A: 1\r\nB: 2\r\nC: 3\r\n" leaves "A: 1\r\nC: 3\r\n". Without a CR LF the cut runs to
// the end.
std::string RemoveHeaderLine(std::string_view text, std::string_view pattern, bool firstOnly) {
    std::size_t pos = FindNoCase(text, pattern);
    if (pos == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t rest = 0;
    while (pos != std::string_view::npos) {
        out.append(text.substr(rest, pos - rest));
        std::size_t crlf = text.find("\r\n", pos);
        rest = crlf == std::string_view::npos ? text.size() : crlf + 2;
        if (firstOnly) break;
        // An empty pattern would match at every position and the loop would not end.
        pos = pattern.empty() ? std::string_view::npos : text.find(pattern, rest);
    }
    out.append(text.substr(rest));
    return out;
}

std::string SystemErrorText(int code) { return platform::ErrorText(code); }

std::string ExpandDateMacro(std::string_view text) {
    std::size_t pos = FindNoCase(text, "%DATE%");
    if (pos == std::string_view::npos) return std::string(text);
    platform::LocalTime now = platform::NowLocal();
    int month = std::clamp(now.month, 1, 12);
    // Day 5 of a month in 2024 gives "05", the first three letters of the month's name and "2024",
    // with nothing between them. Only the first macro in the text is replaced.
    std::string date = Format("%-2.2d%-3.3s%-4.4d", now.day, MonthName(month), now.year);
    std::string out(text.substr(0, pos));
    out += date;
    out.append(text.substr(pos + 6));
    return out;
}

bool IsConsoleMode() { return g_consoleMode.load(); }
void SetConsoleMode(bool on) { g_consoleMode.store(on); }

void ConsolePrint(const char* format, ...) {
    if (!IsConsoleMode()) return;
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    if (text.size() > 1024) text.resize(1024);
    platform::ConsoleWrite(text);
}

// Outside console mode every path passes unchecked; in it, the folder must exist, but the file
// need not.
bool IsLogPathValid(std::string_view path) {
    if (!IsConsoleMode()) return true;
    std::string dir, name;
    if (!ParsePathFile(path, dir, name)) return true;
    return platform::IsDir(dir.empty() ? std::string("/") : dir);
}

int WriteFatalError(std::string_view text) {
    if (InstallDirectory().empty()) return 1;
    std::string path = platform::JoinPath(InstallDirectory(), "mailvet", "diags.txt");
    platform::TextWriter out;
    // Mode "w" replaces an earlier report. The length is passed along because a string_view need
    // not end in a null character.
    if (out.Open(path, "w")) out.Write(Format("FATAL ERROR: %.*s\n\n", static_cast<int>(text.size()), text.data()));
    return 1;
}

int ReportStartupFailure(std::string_view text) {
    WriteFatalError(text);
    platform::ConsoleWriteErr(Format("mailvetproc: FATAL ERROR: %.*s\n", static_cast<int>(text.size()), text.data()));
    return 1;
}

int CountMatchingFiles(std::string_view folder, std::string_view pattern) {
    return static_cast<int>(platform::ListFiles(folder, pattern).size());
}

// With random bytes 01 to 08, "/p/D1.hdr" becomes "/p/D1.0102030405060708.hd$", in the same
// folder. The result is empty for an empty path or when no random bytes can be had, so callers
// must check it.
std::string FreshTempName(std::string_view dataPath) {
    std::string temp(dataPath);
    if (temp.empty()) return temp;
    unsigned char bytes[8];
    if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
    std::string part = ".";
    for (unsigned char b : bytes) part += Format("%02x", b);
    temp.back() = '$';
    const std::size_t dot = temp.rfind('.');
    const std::size_t sep = temp.find_last_of("\\/");
    // A dot before the last separator belongs to a folder name; the random part then goes at the
    // end.
    temp.insert(dot == std::string::npos || (sep != std::string::npos && dot < sep) ? temp.size() : dot, part);
    return temp;
}

std::string ConfiguredPath(std::string_view name) {
    std::string native = platform::ToNativePath(name);
    // An empty name stays empty instead of turning into the install folder.
    if (native.empty() || platform::IsAbsolutePath(native)) return native;
    return platform::JoinPath(InstallDirectory(), native);
}

std::optional<std::string> ReadFileLine(platform::TextReader& file, std::size_t maxLen) {
    std::optional<std::string> line = file.ReadLine(maxLen);
    if (!line || line->empty() || line->back() == '\n') return line;
    // Reads on to the end of an overlong line and drops the rest, so the next call starts at a
    // real line.
    for (auto rest = file.ReadLine(maxLen); rest && !rest->empty() && rest->back() != '\n';)
        rest = file.ReadLine(maxLen);
    return line;
}
