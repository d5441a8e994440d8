#pragma once
// The .CFG files are read by one loop, each file through a table of keyword
// rows. A row says what its keyword takes (its kind, with the range of a
// number or the longest text), where the value lands, its default and what
// it does. The loop reads whole lines, finds each line's row, checks the
// value against the row's kind and hands the line to the row.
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
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "message/log.h"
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

using ConfigApply = void (*)(const ConfigLine&);

struct ConfigRow {
    std::string_view keyword;
    ConfigKind kind;
    ConfigApply apply;
    std::string_view takes;      // the value's form; for a switch the words it takes, blank-separated
    std::string_view byDefault;  // the value before any line
    std::string_view lands;      // where the value goes
    std::string_view doc;        // what it does, one line
    ConfigWords words = ConfigWords::kAny;
    std::int64_t min = 0;  // kInteger: the range
    std::int64_t max = 0;  // kInteger: the range, a value outside gives its bound; kText: the longest value kept
    bool prefix = false;   // also every keyword that begins with this one (a number may follow)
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

struct ConfigFile {
    std::string_view name;  // as in the product folder, e.g. "global.CFG"
    std::span<const ConfigRow> rows;
    std::size_t lineMax = kConfigLineMax;
    std::size_t maxWords = 64;   // words looked at
    std::size_t wordMax = 0;     // longest word kept (0: no limit)
    NumberForm numbers = NumberForm::kSigned;
    ConfigLogWriter writer = ConfigLogWriter::kLog;
    LogKind kind = kLogSpam | kSortLine;
    // A line whose first word no row knows; null: the line is reported as an
    // unknown keyword.
    ConfigApply otherLine = nullptr;
    // True when the rest of the file is not to be read.
    bool (*stopped)() = nullptr;
};

// Reads the file through its table; false when it cannot be opened.
bool ReadConfigFile(const ConfigFile& file, const std::string& path);
// The same for a file already open, read from its start.
void ReadConfigLines(const ConfigFile& file, platform::TextReader& reader, const std::string& path);
// One normalised, non-empty line through the table, as the loop hands it on.
void ApplyConfigLine(const ConfigFile& file, std::string_view line);
// The row of a keyword, or null.
const ConfigRow* FindConfigRow(const ConfigFile& file, std::string_view keyword);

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
std::string DescribeConfigRow(const ConfigRow& row);
