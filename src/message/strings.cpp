#include "message/strings.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <limits>

#include "message/format.h"
#include "message/process.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/random.h"
#include "platform/syserr.h"
#include "platform/textfile.h"

namespace {

inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

std::atomic<bool> g_consoleMode{false};

std::int64_t Saturate(__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

int ToInt(std::int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace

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
    if (!out.empty() && out.front() == ' ') out.erase(0, 1);
    if (!out.empty() && out.front() == '#') out.clear();
    line.swap(out);
    return line;
}

std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from) {
    if (text.empty() || from > text.size()) return std::string_view::npos;
    if (pattern.empty()) return from < text.size() ? from : std::string_view::npos;
    if (pattern.size() > text.size()) return std::string_view::npos;
    const unsigned char first = Fold(static_cast<unsigned char>(pattern[0]));
    const std::size_t last = text.size() - pattern.size();
    for (std::size_t i = from; i <= last; ++i) {
        if (Fold(static_cast<unsigned char>(text[i])) != first) continue;
        std::size_t j = 1;
        while (j < pattern.size() &&
               Fold(static_cast<unsigned char>(text[i + j])) == Fold(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j == pattern.size()) return i;
    }
    return std::string_view::npos;
}

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
    return FindNoCase(text, pattern) != std::string_view::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
    return out;
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

std::string_view SkipBlanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return text.substr(i);
}

std::string& ChompLine(std::string& text) {
    for (int i = 0; i < 2 && !text.empty() && (text.back() == '\r' || text.back() == '\n'); ++i) text.pop_back();
    return text;
}

std::string& CutAtLineEnd(std::string& text) {
    auto cr = text.find('\r');
    if (cr != std::string::npos) text.resize(cr);
    auto lf = text.find('\n');
    if (lf != std::string::npos) text.resize(lf);
    return text;
}

std::vector<std::string> SplitWords(std::string_view line, std::size_t maxWords) {
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < line.size() && words.size() < maxWords) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

std::string_view RestAfterWords(std::string_view line, int n) {
    std::size_t i = 0;
    for (int w = 0; w < n; ++w) {
        while (i < line.size() && line[i] == ' ') ++i;
        while (i < line.size() && line[i] != ' ') ++i;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    return line.substr(i);
}

std::string TakePrintable(std::string_view text, std::size_t max) {
    std::size_t n = 0;
    while (n < text.size() && n < max && text[n] >= 0x20 && text[n] <= 0x7e) ++n;
    return std::string(text.substr(0, n));
}

std::int64_t ReadDigits(std::string_view text) {
    __int128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        if (v > std::numeric_limits<std::int64_t>::max()) v = std::numeric_limits<std::int64_t>::max();
    }
    return Saturate(v);
}

std::int64_t ReadSigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t magnitude = ReadDigits(text.substr(i));
    return negative ? -magnitude : magnitude;
}

int ReadDigitsInt(std::string_view text) { return ToInt(ReadDigits(text)); }
int ReadSignedInt(std::string_view text) { return ToInt(ReadSigned(text)); }

bool HandleLineReader::Open(std::string_view path) {
    Reset();
    return file_.Open(path);
}

void HandleLineReader::Reset() {
    file_.Close();
    buffer_.clear();
    cursor_ = 0;
    skipLf_ = false;
    eof_ = false;
}

bool HandleLineReader::Fill() {
    if (eof_) return false;
    buffer_.resize(kBufferSize);
    long n = file_.Read(buffer_.data(), kBufferSize);
    if (n <= 0) {
        eof_ = true;
        buffer_.clear();
        cursor_ = 0;
        return false;
    }
    buffer_.resize(static_cast<std::size_t>(n));
    cursor_ = 0;
    return true;
}

std::optional<std::string> HandleLineReader::ReadHandleLine(std::size_t maxCount) {
    if (!file_.IsOpen()) return std::nullopt;
    std::string line;
    std::size_t taken = 0;
    for (;;) {
        if (cursor_ >= buffer_.size() && !Fill()) {
            // A last line without a line end still counts.
            if (taken == 0) return std::nullopt;
            break;
        }
        char c = buffer_[cursor_++];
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
        pos = pattern.empty() ? std::string_view::npos : text.find(pattern, rest);
    }
    out.append(text.substr(rest));
    return out;
}

std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement,
                        bool firstOnly) {
    if (search.empty()) return std::string(text);
    std::size_t pos = text.find(search);
    if (pos == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t rest = 0;
    while (pos != std::string_view::npos) {
        out.append(text.substr(rest, pos - rest));
        out.append(replacement);
        rest = pos + search.size();
        if (firstOnly) break;
        pos = text.find(search, rest);
    }
    out.append(text.substr(rest));
    return out;
}

int Base64DigitValue(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool ParsePathFile(std::string_view path, std::string& directory, std::string& fileName) {
    auto pos = path.find_last_of("\\/");
    if (pos == std::string_view::npos) return false;
    directory.assign(path.substr(0, pos));
    fileName.assign(path.substr(pos + 1));
    return true;
}

std::string SystemErrorText(int code) { return platform::ErrorText(code); }

std::string ExpandDateMacro(std::string_view text) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::size_t pos = FindNoCase(text, "%DATE%");
    if (pos == std::string_view::npos) return std::string(text);
    platform::LocalTime now = platform::NowLocal();
    int month = std::clamp(now.month, 1, 12);
    std::string date = Format("%-2.2d%-3.3s%-4.4d", now.day, kMonths[month - 1], now.year);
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

bool IsSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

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
    temp.insert(dot == std::string::npos || (sep != std::string::npos && dot < sep) ? temp.size() : dot, part);
    return temp;
}

std::string ConfiguredPath(std::string_view name) {
    std::string native = platform::ToNativePath(name);
    if (native.empty() || platform::IsAbsolutePath(native)) return native;
    return platform::JoinPath(InstallDirectory(), native);
}

std::optional<std::string> ReadFileLine(platform::TextReader& file, std::size_t maxLen) {
    std::optional<std::string> line = file.ReadLine(maxLen);
    if (!line || line->empty() || line->back() == '\n') return line;
    for (auto rest = file.ReadLine(maxLen); rest && !rest->empty() && rest->back() != '\n';)
        rest = file.ReadLine(maxLen);
    return line;
}
