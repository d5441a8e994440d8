/*
 * Reads configuration text line by line, splits each line into words and hands it to a handler;
 * mistakes are logged with the file, line number and text they came from. ReadFile and ReadLines
 * serve files, ApplyLine a single line, and CheckLine tests a line against its row description.
 * The current place, log writer and warning collector are thread-local and put back on leaving, so
 * a file read from inside another file's handler reports under its own name. ConfigReadLog saves
 * and restores logging state in the same scoped way.
 */
#include "message/config_file.h"

#include <algorithm>
#include <cstdarg>

#include "base/format.h"
#include "message/config_cache.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/textfile.h"

namespace {

// Of a long line the warning shows this much.
constexpr std::size_t kShownLineMax = 100;

// The innermost ConfigPlace of this thread; each place remembers the one outside it. Null means
// that no configuration line is being handled.
thread_local const ConfigPlace* t_place = nullptr;
// Where warnings are gathered, null when nobody collects. The vector belongs to whoever created
// the ConfigWarningCollector.
thread_local std::vector<std::string>* t_collected = nullptr;

// The writer and kind of the innermost place's file.
struct PlaceLog {
    // These defaults serve mistakes reported outside ReadLines and ApplyLine, which set their own.
    ConfigLogWriter writer = ConfigLogWriter::kLog;
    LogKind kind = kLogSpam | kSortLine;
};
thread_local PlaceLog t_placeLog;

bool TakesWord(std::string_view takes, std::string_view word) {
    for (const std::string& w : SplitWords(takes))
        if (EqualsNoCase(w, word)) return true;
    return false;
}

// "ON or OFF", "NONE".
std::string TakesText(std::string_view takes) {
    std::vector<std::string> words = SplitWords(takes);
    std::string text;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Three words "A B C" become "A, B or C".
        if (i > 0) text += i + 1 == words.size() ? " or " : ", ";
        text += words[i];
    }
    return text;
}

// The text goes in as an argument of "%s" and not as the format, because it quotes configuration
// lines that may contain "%".
void Write(ConfigLogWriter writer, LogKind kind, int level, const std::string& text) {
    switch (writer) {
        case ConfigLogWriter::kLog:
            LogMessage(kind, level, "%s", text.c_str());
            break;
        case ConfigLogWriter::kVirusLog:
            LogVirusMessage(kind, level, "%s", text.c_str());
            break;
        case ConfigLogWriter::kSpamLogIfNew:
            LogIfNewSpamLog(kind, level, "%s", text.c_str());
            break;
        case ConfigLogWriter::kVirusLogIfNew:
            LogIfNewVirusLog(kind, level, "%s", text.c_str());
            break;
    }
}

// Does nothing unless a collector is active on this thread. The collected copy is escaped, since
// it quotes text from the file.
void Collect(const std::string& text) {
    if (t_collected) t_collected->push_back(EscapeLogText(text));
}

// The keyword as warnings name it: the row's, or as written where a slot
// number may follow it.
std::string ShownKeyword(const ConfigRowDoc& row, const ConfigLine& line) {
    return row.prefix ? ToUpperAscii(line.Keyword()) : std::string(row.keyword);
}

// The words rule of the row; false when the line is to be ignored.
bool CheckWords(const ConfigRowDoc& row, const ConfigLine& line) {
    // n counts the keyword too: below 2 there is no value, above 2 there is more than one.
    const std::size_t n = line.words.size();
    const std::string key = ShownKeyword(row, line);
    if (row.words != ConfigWords::kAny && n < 2) {
        ConfigMistake("%s needs a value; line ignored", key.c_str());
        return false;
    }
    if (row.words == ConfigWords::kTwo && n > 2) {
        ConfigMistake("%s takes one value; line ignored", key.c_str());
        return false;
    }
    return true;
}

// The kind of the row; false when the line is to be ignored.
bool CheckValue(NumberForm numbers, const ConfigRowDoc& row, ConfigLine& line) {
    const std::string key = ShownKeyword(row, line);
    const std::string value = line.Word(1);
    switch (row.kind) {
        case ConfigKind::kSwitch:
            if (TakesWord(row.takes, value)) return true;
            if (value.empty())
                ConfigMistake("%s takes %s; the line changes nothing", key.c_str(), TakesText(row.takes).c_str());
            else
                ConfigMistake("%s takes %s, not %s; the line changes nothing", key.c_str(),
                              TakesText(row.takes).c_str(), value.c_str());
            return false;
        case ConfigKind::kInteger: {
            const std::int64_t read = numbers == NumberForm::kDigits ? ReadDigits(value) : ReadSigned(value);
            // A number out of range is moved to the nearest limit and still used: with limits 1
            // and 100, "250" is used as 100.
            const std::int64_t used = std::clamp(read, row.min, row.max);
            const auto lo = static_cast<long long>(row.min), hi = static_cast<long long>(row.max);
            // Tested from empty to malformed to out of range, so a line gets at most one of these
            // warnings.
            if (value.empty())
                ConfigMistake("%s needs a number from %lld to %lld; %lld used", key.c_str(), lo, hi,
                              static_cast<long long>(used));
            else if (!IsWholeNumber(value, numbers))
                ConfigMistake("%s takes a number from %lld to %lld, not %s; %lld used", key.c_str(), lo, hi,
                              value.c_str(), static_cast<long long>(used));
            else if (used != read)
                ConfigMistake("%s %s is outside %lld to %lld; %lld used", key.c_str(), value.c_str(), lo, hi,
                              static_cast<long long>(used));
            // Unlike a bad switch, a bad number does not drop the line: the handler finds the
            // clamped value here.
            line.number = used;
            return true;
        }
        case ConfigKind::kText:
            // A max of 0 means no length limit. This check only reports; it does not shorten the
            // word, and the line stays accepted.
            if (row.max > 0 && value.size() > static_cast<std::size_t>(row.max))
                ConfigMistake("%s value longer than %lld characters; cut", key.c_str(),
                              static_cast<long long>(row.max));
            return true;
        case ConfigKind::kPath:
        case ConfigKind::kList:
        case ConfigKind::kOwn:
            return true;
    }
    return true;
}

void Apply(const ConfigFormat& format, std::string_view text, void* self, config_loop::LineHandler handle,
           bool& stop) {
    ConfigLine line;
    line.text = text;
    line.words = SplitWords(text, format.maxWords);
    if (line.words.empty()) return;
    // A wordMax of 0 means no limit. The keyword is cut like the other words.
    if (format.wordMax > 0)
        for (auto& w : line.words)
            if (w.size() > format.wordMax) w.resize(format.wordMax);
    // The handler's return value tells ReadLines whether to stop reading the file.
    stop = handle(self, line);
}

const char* KindName(ConfigKind kind) {
    switch (kind) {
        case ConfigKind::kSwitch:
            return "switch";
        case ConfigKind::kInteger:
            return "integer";
        case ConfigKind::kText:
            return "text";
        case ConfigKind::kPath:
            return "path";
        case ConfigKind::kList:
            return "list";
        case ConfigKind::kOwn:
            return "own";
    }
    return "";
}

}  // namespace

// Makes this the innermost place until the destructor puts the outer one back, so places must be
// destroyed in the reverse order of their creation, as local objects are.
ConfigPlace::ConfigPlace(std::string_view path, int lineNumber, std::string_view text)
    : outer_(t_place), path_(path), line_(lineNumber), text_(text) {
    t_place = this;
}

ConfigPlace::~ConfigPlace() { t_place = outer_; }

std::string ConfigPlaceSuffix() {
    const ConfigPlace* place = t_place;
    if (place == nullptr || place->path_.empty()) return std::string();
    const std::string label = ConfigFileLabel(place->path_);
    std::string shown = place->text_.substr(0, kShownLineMax);
    if (place->text_.size() > kShownLineMax) shown += "...";
    if (place->line_ <= 0)
        return shown.empty() ? Format(" (%s)", label.c_str()) : Format(" (%s: %s)", label.c_str(), shown.c_str());
    return Format(" (%s line %d: %s)", label.c_str(), place->line_, shown.c_str());
}

int ConfigLineNumber() { return t_place ? t_place->line_ : 0; }

// Shortens a path inside the install folder: with "/opt/mv" installed, "/opt/mv/a.CFG" gives
// "a.CFG". "/opt/mvx/a.CFG" stays whole because a separator must follow the folder name. The
// comparison is case-sensitive.
std::string ConfigFileLabel(std::string_view path) {
    const std::string install = InstallDirectory();
    if (!install.empty() && path.size() > install.size() + 1 && path.substr(0, install.size()) == install &&
        (path[install.size()] == '/' || path[install.size()] == '\\'))
        return std::string(path.substr(install.size() + 1));
    return std::string(path);
}

void ConfigWarning(ConfigLogWriter writer, LogKind kind, int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    // Added after formatting, so a "%" in the quoted line is not read as a conversion.
    text += ConfigPlaceSuffix();
    Collect(text);
    Write(writer, kind, level, text);
}

// Logs at warning level through the writer and kind of the file being read, whereas ConfigWarning
// takes writer, kind and level from its caller.
void ConfigMistake(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = FormatV(format, args);
    va_end(args);
    text += ConfigPlaceSuffix();
    Collect(text);
    const PlaceLog log = t_placeLog;
    Write(log.writer, log.kind, LOG_WARNING, text);
}

void ConfigNotice(std::string text) { Collect(text); }

// Meant to be appended to a message, hence the leading space. It does not try to open the file but
// tells the two causes apart by whether the resolved path exists.
std::string OpenFailure(std::string_view path) {
    const std::string resolved = platform::Resolve(path);
    return " " + resolved + (platform::Exists(resolved) ? " cannot be read" : " does not exist");
}

// Only the address of the vector is kept, so it must outlive the collector. While an inner
// collector lives, the outer one receives nothing.
ConfigWarningCollector::ConfigWarningCollector(std::vector<std::string>& into) : outer_(t_collected) {
    t_collected = &into;
}

ConfigWarningCollector::~ConfigWarningCollector() { t_collected = outer_; }

// Each warning goes to the error console first, then all of them go to diags.txt as one block. If
// that file cannot be opened, the console output stands alone.
void ReportConfigWarnings(const std::vector<std::string>& warnings) {
    if (warnings.empty()) return;
    std::string block = "\n";
    for (const std::string& w : warnings) {
        platform::ConsoleWriteErr("mailvetproc: WARNING: " + w + "\n");
        block += "WARNING: " + w + "\n";
    }
    platform::TextWriter out;
    if (out.Open(platform::JoinPath(InstallDirectory(), "mailvet", "diags.txt"), "a")) out.Write(block + "\n");
}

namespace config_loop {

// False means only that the file could not be opened; mistakes inside it are logged and do not
// change the result.
bool ReadFile(const ConfigFormat& format, const std::string& path, void* self, LineHandler handle) {
    platform::TextReader reader;
    if (!reader.Open(path)) return false;
    ReadLines(format, reader, path, self, handle);
    return true;
}

void ReadLines(const ConfigFormat& format, platform::TextReader& reader, const std::string& path, void* self,
               LineHandler handle) {
    // A handler may itself read another file. Putting the saved value back lets later mistakes in
    // the outer file go to that file's own log again.
    const PlaceLog saved = t_placeLog;
    t_placeLog = {format.writer, format.kind};
    int number = 0;
    while (auto piece = reader.ReadLine(format.lineMax)) {
        // Counted before the line is judged, so blank and overlong lines keep the numbers in step
        // with the file.
        ++number;
        std::string line = std::move(*piece);
        bool tooLong = false;
        if (line.size() >= format.lineMax && line.back() != '\n') {
            // No line end within the limit: the line is whole only when its
            // line end comes next. The rest of a longer one is read past, so
            // that it never counts as a line of its own.
            while (auto rest = reader.ReadLine(format.lineMax)) {
                // Only the first further piece can be the line end of a line that exactly fills
                // the limit. With a limit of 10, ten characters and then "\n" are a whole line;
                // ten characters and then "ab\n" are too long. A line that fills the limit at the
                // end of the file is whole too.
                if (*rest == "\n" && !tooLong) break;
                tooLong = true;
                if (!rest->empty() && rest->back() == '\n') break;
            }
        }
        if (tooLong) {
            ConfigPlace place(path, number, line);
            ConfigMistake("Line longer than %d characters; ignored", static_cast<int>(format.lineMax));
            continue;
        }
        if (NormalizeConfigLine(line).empty()) continue;
        // Has to exist before Apply, so that warnings raised by the handler name this line.
        ConfigPlace place(path, number, line);
        bool stop = false;
        Apply(format, line, self, handle, stop);
        // Leaves by break and not by return, so that t_placeLog is still restored below.
        if (stop) break;
    }
    t_placeLog = saved;
}

void ApplyLine(const ConfigFormat& format, std::string_view line, void* self, LineHandler handle) {
    const PlaceLog saved = t_placeLog;
    t_placeLog = {format.writer, format.kind};
    // No file and no line number: the warning is the text alone.
    ConfigPlace place({}, 0, line);
    // Needed for the call only: with a single line there is nothing left to stop.
    bool stop = false;
    Apply(format, line, self, handle, stop);
    t_placeLog = saved;
}

// The word count is judged first, and a line that fails it gets no second warning about its value.
bool CheckLine(const ConfigRowDoc& row, NumberForm numbers, ConfigLine& line) {
    return CheckWords(row, line) && CheckValue(numbers, row, line);
}

void UnknownKeyword(const ConfigLine& line) {
    ConfigMistake("Unknown keyword %s; line ignored", line.Keyword().c_str());
}

}  // namespace config_loop

// Replaces the first "####" with month and day: on 7 March 2024 "log####.txt" gives "log0307.txt".
// With yearDigits, up to four more "#" take the year from its first digit on, so "log########.txt"
// gives "log03072024.txt". Without it, further "#" stay as they are.
std::string ExpandLogDate(std::string path, bool yearDigits) {
    const std::size_t at = path.find("####");
    if (at == std::string::npos) return path;
    const platform::LocalTime now = platform::NowLocal();
    // The name holds for this day only: values kept per file stamp are read
    // again on another.
    NoteLogDateExpanded(now.year * 10000 + now.month * 100 + now.day);
    std::string date = Format("%02d%02d", now.month % 100, now.day % 100);
    std::size_t end = at + 4;
    if (yearDigits) {
        const std::string year = Format("%04d", now.year % 10000);
        for (std::size_t k = 0; k < 4 && end < path.size() && path[end] == '#'; ++k, ++end) date.push_back(year[k]);
    }
    path.replace(at, end - at, date);
    return path;
}

// The date goes in before the folder is checked, so the folder name may be dated as well. A
// missing folder is only reported and the path is still returned; an empty path skips the check.
std::string ConfiguredLogPath(std::string_view value, bool yearDigits) {
    std::string path = ConfiguredPath(ExpandLogDate(std::string(value), yearDigits));
    if (path.empty()) return path;
    const std::string folder = platform::DirName(path);
    if (!folder.empty() && !platform::IsDir(folder))
        ConfigMistake("The folder %s of the log file does not exist; the log is not written", folder.c_str());
    return path;
}

// A sign is accepted in the signed form only, and at least one digit must follow it, so "+" alone
// fails. The size of the number is not judged here.
bool IsWholeNumber(std::string_view value, NumberForm form) {
    std::size_t i = 0;
    if (form == NumberForm::kSigned && !value.empty() && (value[0] == '+' || value[0] == '-')) i = 1;
    if (i >= value.size()) return false;
    for (; i < value.size(); ++i)
        if (value[i] < '0' || value[i] > '9') return false;
    return true;
}

// The pointer leads into words, so it is valid only as long as that table is; null when no word
// matches.
const LogLevelWord* FindLogLevel(std::span<const LogLevelWord> words, std::string_view word) {
    for (const LogLevelWord& l : words)
        if (EqualsNoCase(word, l.word)) return &l;
    return nullptr;
}

// Gives six columns separated by tabs. A prefix row shows "n" after its keyword, where the slot
// number goes.
std::string DescribeConfigRow(const ConfigRowDoc& row) {
    std::string takes(row.takes);
    if (row.kind == ConfigKind::kInteger)
        takes += Format(" (%lld to %lld)", static_cast<long long>(row.min), static_cast<long long>(row.max));
    if (row.kind == ConfigKind::kText && row.max > 0)
        takes += Format(" (at most %lld characters)", static_cast<long long>(row.max));
    return std::string(row.keyword) + (row.prefix ? "n" : "") + "\t" + KindName(row.kind) + "\t" + takes + "\t" +
           std::string(row.byDefault) + "\t" + std::string(row.lands) + "\t" + std::string(row.doc);
}

// Saves the logging state that reading a configuration may change. Of the event text it notes only
// whether there was one, not its content.
ConfigReadLog::ConfigReadLog(LoggingState& log)
    : log_(log),
      spamLevel_(log.spamLevel),
      virusLevel_(log.virusLevel),
      spamLogOk_(log.spamLogOk),
      virusLogOk_(log.virusLogOk),
      hijackLogOk_(log.hijackLogOk),
      virusLogPath_(log.virusLogPath),
      reading_(log.reading),
      hadEventText_(log.eventText != nullptr) {}

ConfigReadLog::~ConfigReadLog() {
    log_.spamLevel = spamLevel_;
    log_.virusLevel = virusLevel_;
    log_.spamLogOk = spamLogOk_;
    log_.virusLogOk = virusLogOk_;
    log_.hijackLogOk = hijackLogOk_;
    log_.virusLogPath = std::move(virusLogPath_);
    log_.reading = std::move(reading_);
    // Event text begun during the read is dropped unless TakeBegunEventText fetched it first. Text
    // that was there before is kept.
    if (!hadEventText_) log_.eventText.reset();
}

// Has to be called while this object lives, because the destructor drops the text. It gives only
// text begun since construction, and a second call gives nullopt unless new text was begun.
std::optional<std::string> ConfigReadLog::TakeBegunEventText() {
    if (hadEventText_ || !log_.eventText) return std::nullopt;
    std::string text = std::move(*log_.eventText);
    log_.eventText.reset();
    return text;
}
