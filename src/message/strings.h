#pragma once
// The text and file routines of the filter that know its files and folders
// (the generic text routines are in base/text.h). Message text is bytes:
// these work on string_view/std::string, so a NUL in the text hides nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "platform/fs.h"
#include "platform/textfile.h"

// Cuts at the first LF, then the first CR; TABs become blanks; runs of
// blanks become one; outer blanks go; a line starting with "#" becomes empty.
std::string& NormalizeConfigLine(std::string& line);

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
    // The same lines from the file's text as kept per file stamp: for a file
    // read for every message that changes seldom.
    bool OpenCached(std::string_view path);
    void Reset();
    std::optional<std::string> ReadHandleLine(std::size_t maxCount);
    bool IsOpen() const { return file_.IsOpen() || cached_ != nullptr; }

private:
    bool Fill();
    platform::File file_;
    std::shared_ptr<const std::string> cached_;
    std::string buffer_;
    std::string_view view_;  // what Fill gave: buffer_, or the whole cached text
    std::size_t cursor_ = 0;
    bool skipLf_ = false;
    bool eof_ = false;
};

// Without the lines that hold pattern (from the occurrence to the end of its
// line); the first occurrence is found without regard to case, later ones
// with regard to case.
std::string RemoveHeaderLine(std::string_view text, std::string_view pattern, bool firstOnly);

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
