#pragma once
// The small text and file routines that the whole program calls by name.
// Message text is bytes: these work on string_view/std::string, so a NUL in
// the text hides nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "platform/textfile.h"

// Cuts at the first LF, then the first CR; TABs become blanks; runs of
// blanks become one; outer blanks go; a line starting with "#" becomes empty.
std::string& NormalizeConfigLine(std::string& line);

// Position of the first case-insensitive occurrence of pattern in text, or
// npos. An empty text gives npos; an empty pattern matches at 0.
std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from = 0);
bool ContainsNoCase(std::string_view text, std::string_view pattern);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// The text from the first character that is neither a blank nor a TAB.
std::string_view SkipBlanks(std::string_view text);
// Removes up to two trailing CR or LF characters.
std::string& ChompLine(std::string& text);
// Ends the text at its first CR, then at its first LF.
std::string& CutAtLineEnd(std::string& text);

// Blank-separated words of a normalised line, at most maxWords of them.
std::vector<std::string> SplitWords(std::string_view line, std::size_t maxWords = 64);

// The line after its first n blank-separated words and the blanks behind them.
std::string_view RestAfterWords(std::string_view line, int n);
// The printable ASCII characters and blanks from the start of text, at most max.
std::string TakePrintable(std::string_view text, std::size_t max);

// Reading rules for numbers. ReadDigits: leading decimal digits only (no
// sign; no digits gives 0), as Mailvet.CFG reads them. ReadSigned: optional
// blanks and sign, then digits (atoi). Both saturate instead of overflowing.
std::int64_t ReadDigits(std::string_view text);
std::int64_t ReadSigned(std::string_view text);
int ReadDigitsInt(std::string_view text);
int ReadSignedInt(std::string_view text);

// One whole line of a text file of which at most maxLen bytes are kept: the
// rest of a longer line is read past, so that its tail is never taken for a
// line of its own. Nothing at the end of the file.
std::optional<std::string> ReadFileLine(platform::TextReader& file, std::size_t maxLen);

// Line reader over a file: lines end at CR LF, LF or CR; each line comes
// back followed by CR LF; a line longer than maxCount is cut there. A last
// line without a line end is returned too.
class HandleLineReader {
public:
    static constexpr std::size_t kBufferSize = 16384;
    bool Open(std::string_view path);
    void Reset();
    std::optional<std::string> ReadHandleLine(std::size_t maxCount);
    bool IsOpen() const { return file_.IsOpen(); }

private:
    bool Fill();
    platform::File file_;
    std::string buffer_;
    std::size_t cursor_ = 0;
    bool skipLf_ = false;
    bool eof_ = false;
};

// Without the lines that hold pattern (from the occurrence to the end of its
// line); the first occurrence is found without regard to case, later ones
// with regard to case.
std::string RemoveHeaderLine(std::string_view text, std::string_view pattern, bool firstOnly);
// Every (or the first) occurrence of search replaced; the replacement is not searched again.
std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement,
                        bool firstOnly);

// The value of a base64 digit, -1 for any other byte.
int Base64DigitValue(unsigned char c);

// Splits a path at its last separator ('\' or '/'); false when there is none.
bool ParsePathFile(std::string_view path, std::string& directory, std::string& fileName);

// The system's text for an error number (empty when it has none).
std::string SystemErrorText(int code);

// Replaces the first "%DATE%" (any case) by the local date as DDMonYYYY.
std::string ExpandDateMacro(std::string_view text);

bool IsConsoleMode();
void SetConsoleMode(bool on);
// Writes to standard output in console mode only (at most 1024 characters).
void ConsolePrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
bool IsLogPathValid(std::string_view path);

// Replaces <install>/mailvet/diags.txt with "FATAL ERROR: <text>\n\n"
// (nothing before the install folder is known).
int WriteFatalError(std::string_view text);
// A start-up that cannot go on: the fatal note in diags.txt when it can be
// written, and the same line on standard error, where the service manager's
// journal shows it. Returns 1, the exit code of such a start.
int ReportStartupFailure(std::string_view text);
int CountMatchingFiles(std::string_view folder, std::string_view pattern);

// A name that may become one component of a path: not empty, not "." or
// "..", no separator, no ':' and no control character. Text from a message
// (addresses, domains, attachment names) is checked with it before any path
// is built from it.
bool IsSafePathComponent(std::string_view name);

// Attempts at a fresh temp name before a rewrite gives up.
inline constexpr int kFreshNameAttempts = 16;
// The temp name of a rewrite of the data file `dataPath`: its name with the
// last character '$' ("X.eml" gives "X.em$"), with a random part before the
// extension ("X.3f9a...em$") that a planted file can only meet by chance.
// Empty when the system has no random bytes to give.
std::string FreshTempName(std::string_view dataPath);

// A configured file name: backslashes read as separators, a relative name
// taken under the install folder.
std::string ConfiguredPath(std::string_view name);
