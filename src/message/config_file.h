#pragma once
// The .CFG files are read by one loop, each file through a table of keyword
// rows. A row says what its keyword takes (its kind, with the range of a
// number or the longest text), where the value lands, its default and what
// it does. The loop reads whole lines, finds each line's row, checks the
// value against the row's kind and hands the line to the row's handler
// together with the values the file is filling (the file's own struct), so
// that a reader returns what it read and its caller stores it.
//
// A mistake gives one warning that names the file, the line number and the
// line: a keyword no row knows, a line without the words its keyword needs,
// a value that is not of the keyword's kind or lies outside its range. What
// such a line does otherwise stays as the file's rules say, except that a
// line longer than the file's limit is ignored whole (never read as two
// lines) and a number outside its range is brought to its bound.
//
// Warnings go to the log of the component whose file it is, with the place
// appended: "... (Mailvet/global.CFG line 12: LOGLEVLE MID)". While a
// ConfigWarningCollector lives on the thread (the start-up check) they are
// collected as well.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "message/log.h"
#include "message/state/logging.h"
#include "platform/textfile.h"

// What a keyword takes.
enum class ConfigKind {
    kSwitch,   // one of the words of the row's `takes`
    kInteger,  // a number within the row's min..max
    kText,     // a text, at most the row's max characters
    kPath,     // a file or folder; a relative one lies under the install folder
    kList,     // each line adds an entry
    kOwn,      // the row's handler reads and checks the line itself
};

// The words a line must have for its keyword to act; a line with other
// words is reported and ignored.
enum class ConfigWords {
    kAny,    // the row's handler looks at what is there
    kValue,  // a value, further words allowed
    kTwo,    // the keyword and one value, nothing more
};

// How the numbers of a file are read: leading digits only, or an optional
// sign and then digits.
enum class NumberForm { kDigits, kSigned };

// One line of a file as its row receives it.
struct ConfigLine {
    std::string_view text;           // normalised, not empty
    std::vector<std::string> words;  // its words, as many as the file looks at
    std::int64_t number = 0;         // kInteger rows: the value as read, within range
    std::string Word(std::size_t i) const { return i < words.size() ? words[i] : std::string(); }
    const std::string& Keyword() const { return words.front(); }
};

// A switch line's value is "ON" (in any case).
inline bool IsOn(const ConfigLine& line) { return IsOn(line.Word(1)); }

// What the reference lists of a row and what the loop checks a line
// against: everything of a row but its handler.
struct ConfigRowDoc {
    std::string_view keyword;
    ConfigKind kind;
    std::string_view takes;      // the value's form; for a switch the words it takes, blank-separated
    std::string_view byDefault;  // the value before any line
    std::string_view lands;      // where the value goes
    std::string_view doc;        // what it does, one line
    ConfigWords words = ConfigWords::kAny;
    std::int64_t min = 0;  // kInteger: the range
    std::int64_t max = 0;  // kInteger: the range, a value outside gives its bound; kText: the longest value kept
    bool prefix = false;   // also every keyword that begins with this one (a number may follow)
};

// A row of a file whose lines fill a T: its handler is given the values
// being filled, so a reader returns what it read instead of writing into
// the message's state line by line.
template <class T>
struct ConfigRow {
    // The fields of ConfigRowDoc, with the handler after the kind.
    std::string_view keyword;
    ConfigKind kind;
    void (*apply)(T&, const ConfigLine&);
    std::string_view takes;
    std::string_view byDefault;
    std::string_view lands;
    std::string_view doc;
    ConfigWords words = ConfigWords::kAny;
    std::int64_t min = 0;
    std::int64_t max = 0;
    bool prefix = false;

    constexpr ConfigRowDoc Doc() const {
        return {keyword, kind, takes, byDefault, lands, doc, words, min, max, prefix};
    }
};

// The longest line of a .CFG file, its line end not counted.
inline constexpr std::size_t kConfigLineMax = 1023;

// Where a file's warnings are written.
enum class ConfigLogWriter {
    kLog,            // LogMessage
    kVirusLog,       // LogVirusMessage
    kSpamLogIfNew,   // LogIfNewSpamLog
    kVirusLogIfNew,  // LogIfNewVirusLog
};

// How a file's lines are cut and where its warnings go.
struct ConfigFormat {
    std::size_t lineMax = kConfigLineMax;
    std::size_t maxWords = 64;  // words looked at
    std::size_t wordMax = 0;    // longest word kept (0: no limit)
    NumberForm numbers = NumberForm::kSigned;
    ConfigLogWriter writer = ConfigLogWriter::kLog;
    LogKind kind = kLogSpam | kSortLine;
};

template <class T>
struct ConfigFile {
    std::string_view name;  // as in the product folder, e.g. "global.CFG"
    std::span<const ConfigRow<T>> rows;
    std::size_t lineMax = kConfigLineMax;
    std::size_t maxWords = 64;   // words looked at
    std::size_t wordMax = 0;     // longest word kept (0: no limit)
    NumberForm numbers = NumberForm::kSigned;
    ConfigLogWriter writer = ConfigLogWriter::kLog;
    LogKind kind = kLogSpam | kSortLine;
    // A line whose first word no row knows; null: the line is reported as an
    // unknown keyword.
    void (*otherLine)(T&, const ConfigLine&) = nullptr;
    // True when the rest of the file is not to be read.
    bool (*stopped)(const T&) = nullptr;

    constexpr ConfigFormat Format() const { return {lineMax, maxWords, wordMax, numbers, writer, kind}; }
};

// A file's table as the reference lists it.
struct ConfigTable {
    std::string_view name;
    std::vector<ConfigRowDoc> rows;
};
template <class T>
ConfigTable TableOf(const ConfigFile<T>& file) {
    ConfigTable table{file.name, {}};
    for (const ConfigRow<T>& row : file.rows) table.rows.push_back(row.Doc());
    return table;
}

// The row of a keyword, or null.
template <class T>
const ConfigRow<T>* FindConfigRow(const ConfigFile<T>& file, std::string_view keyword) {
    for (const ConfigRow<T>& row : file.rows)
        if (row.prefix ? StartsWithNoCase(keyword, row.keyword) : EqualsNoCase(keyword, row.keyword)) return &row;
    return nullptr;
}

// The loop itself, the same for every file: it cuts and numbers the lines,
// sets the place and the log of warnings, and hands each line's words to
// `line`, which returns true when the rest of the file is not to be read.
namespace config_loop {
using LineHandler = bool (*)(void* self, ConfigLine& line);
bool ReadFile(const ConfigFormat& format, const std::string& path, void* self, LineHandler line);
void ReadLines(const ConfigFormat& format, platform::TextReader& reader, const std::string& path, void* self,
               LineHandler line);
void ApplyLine(const ConfigFormat& format, std::string_view text, void* self, LineHandler line);
// The words and kind checks of a row; false when the line is to be ignored.
bool CheckLine(const ConfigRowDoc& row, NumberForm numbers, ConfigLine& line);
void UnknownKeyword(const ConfigLine& line);

template <class T>
struct Bound {
    const ConfigFile<T>& file;
    T& target;
};
template <class T>
bool HandLine(void* self, ConfigLine& line) {
    auto& b = *static_cast<Bound<T>*>(self);
    const ConfigRow<T>* row = FindConfigRow(b.file, line.Keyword());
    if (row == nullptr) {
        if (b.file.otherLine)
            b.file.otherLine(b.target, line);
        else
            UnknownKeyword(line);
    } else if (CheckLine(row->Doc(), b.file.numbers, line)) {
        row->apply(b.target, line);
    }
    return b.file.stopped && b.file.stopped(b.target);
}
}  // namespace config_loop

// Reads the file through its table into `target`; false when it cannot be opened.
template <class T>
bool ReadConfigFile(const ConfigFile<T>& file, T& target, const std::string& path) {
    config_loop::Bound<T> b{file, target};
    return config_loop::ReadFile(file.Format(), path, &b, &config_loop::HandLine<T>);
}
// The same for a file already open, read from its start.
template <class T>
void ReadConfigLines(const ConfigFile<T>& file, T& target, platform::TextReader& reader, const std::string& path) {
    config_loop::Bound<T> b{file, target};
    config_loop::ReadLines(file.Format(), reader, path, &b, &config_loop::HandLine<T>);
}
// One normalised, non-empty line through the table, as the loop hands it on.
template <class T>
void ApplyConfigLine(const ConfigFile<T>& file, T& target, std::string_view line) {
    config_loop::Bound<T> b{file, target};
    config_loop::ApplyLine(file.Format(), line, &b, &config_loop::HandLine<T>);
}

// The place of the line being read: the file, its line number and its
// text. Set by the loop for each line and by the readers of action, filter
// and list files; a warning made meanwhile names it. Scopes nest.
class ConfigPlace {
public:
    ConfigPlace(std::string_view path, int lineNumber, std::string_view text);
    ~ConfigPlace();
    ConfigPlace(const ConfigPlace&) = delete;
    ConfigPlace& operator=(const ConfigPlace&) = delete;

private:
    const ConfigPlace* outer_;
    std::string path_;
    int line_;
    std::string text_;
    friend std::string ConfigPlaceSuffix();
    friend int ConfigLineNumber();
};
// " (Mailvet/global.CFG line 12: LOGLEVLE MID)", the file shown relative to
// the install folder when it lies under it; empty outside any place.
std::string ConfigPlaceSuffix();
// The line number of the innermost place; 0 outside any.
int ConfigLineNumber();
// A path as warnings show it: relative to the install folder when it lies under it.
std::string ConfigFileLabel(std::string_view path);

// A mistake in the configuration: the text with the place appended, written
// by `writer` with the kind and level given (collected as well while a
// collector lives).
void ConfigWarning(ConfigLogWriter writer, LogKind kind, int level, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The same at WARNING in the log of the file being read (the spam-test log
// outside any file).
void ConfigMistake(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A warning that belongs to no line (a file that is missing): collected
// only, for the start-up report.
void ConfigNotice(std::string text);
// " <path> does not exist" or " <path> cannot be read", the path as
// resolved: what a warning about a file that could not be opened adds.
std::string OpenFailure(std::string_view path);

// While it lives, the log settings in `log` (the thread's own) are the
// read's: a file's LOGFILE, LOGLEVEL, LOG_OK and EVENTLOG lines change them
// (the process-wide ones in `log.reading`) for the warnings of its later
// lines. When it ends they are put back as they were, so that a read
// changes nothing and its store applies what the file set.
class ConfigReadLog {
public:
    explicit ConfigReadLog(LoggingState& log);
    ~ConfigReadLog();
    ConfigReadLog(const ConfigReadLog&) = delete;
    ConfigReadLog& operator=(const ConfigReadLog&) = delete;
    // The event text the read began (an EVENTLOG line where the thread had
    // none), taken from the thread for the store; none otherwise.
    std::optional<std::string> TakeBegunEventText();

private:
    LoggingState& log_;
    int spamLevel_, virusLevel_, spamLogOk_, virusLogOk_, hijackLogOk_;
    std::string virusLogPath_;
    ReadingLogSettings reading_;
    bool hadEventText_;
};

// While it lives, the warnings made on the calling thread are added to
// `into` as well.
class ConfigWarningCollector {
public:
    explicit ConfigWarningCollector(std::vector<std::string>& into);
    ~ConfigWarningCollector();
    ConfigWarningCollector(const ConfigWarningCollector&) = delete;
    ConfigWarningCollector& operator=(const ConfigWarningCollector&) = delete;

private:
    std::vector<std::string>* outer_;
};

// The start-up report: each warning on standard error, where the service
// manager's journal shows it, and appended to diags.txt.
void ReportConfigWarnings(const std::vector<std::string>& warnings);

// The first "####" of a log file name becomes the month and day; with
// yearDigits, up to four more "#" directly after it become the digits of
// the year, one each. global.CFG and Virus.CFG expand the year; Hijack.CFG
// and Confirm.CFG keep further "#" as they are, as they always have, so a
// name written for them keeps its meaning.
std::string ExpandLogDate(std::string path, bool yearDigits);
// A LOGFILE value as a path: the date expanded, a relative path under the
// install folder. A folder that does not exist is reported.
std::string ConfiguredLogPath(std::string_view value, bool yearDigits);

// The level words of LOGLEVEL and the level each stands for.
struct LogLevelWord {
    const char* word;
    int level;
};
// global.CFG and Confirm.CFG take every word. Virus.CFG and Hijack.CFG
// each read one word as invalid, as those files always have: a Virus.CFG
// with LOGLEVEL NONE logs at HIGH, a Hijack.CFG with LOGLEVEL MEDIUM at
// DEBUG, each with the invalid-level warning; so their tables lack it.
inline constexpr LogLevelWord kLogLevelWords[] = {{"NONE", LOG_NONE}, {"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING},
                                                  {"LOW", LOG_LOW},   {"MID", LOG_MID},     {"MEDIUM", LOG_MID},
                                                  {"HIGH", LOG_HIGH}, {"DEBUG", LOG_DEBUG}};
inline constexpr LogLevelWord kVirusLogLevelWords[] = {
    {"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING}, {"LOW", LOG_LOW},    {"MID", LOG_MID},
    {"MEDIUM", LOG_MID},  {"HIGH", LOG_HIGH},       {"DEBUG", LOG_DEBUG}};
inline constexpr LogLevelWord kHijackLogLevelWords[] = {
    {"NONE", LOG_NONE}, {"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING}, {"LOW", LOG_LOW},
    {"MID", LOG_MID},   {"HIGH", LOG_HIGH},   {"DEBUG", LOG_DEBUG}};
// The entry of a level word (without regard to case), or null.
const LogLevelWord* FindLogLevel(std::span<const LogLevelWord> words, std::string_view word);

// True for a number in the form given: digits, after an optional sign for kSigned.
bool IsWholeNumber(std::string_view value, NumberForm form);

// One row as the reference lists it: keyword, kind, what it takes, default,
// where it lands and what it does, tab-separated.
std::string DescribeConfigRow(const ConfigRowDoc& row);
