#pragma once
// The folders of the mail server's spool that the filter uses, and the names
// its files take there. Only this module spells a spool folder's name.
#include <string>
#include <string_view>
#include <vector>

namespace spool {

// The built-in engine's temp folder in work; start-up empties it.
inline constexpr const char* kEngineTempFolderName = "EngineTemp";
// The temporary logs of the messages in work.
inline constexpr const char* kTempLogFolderName = "TempLogs";

struct SpoolFolders {
    std::string root;
    std::string proc;
    std::string work;
    std::string review;
    std::string error;
};
// The folders under the mail server's spool folder.
SpoolFolders SpoolFoldersOf(const std::string& spoolRoot);

// The spool folder as configured (a backslash read as a separator) as a
// local path without trailing separators; empty when it cannot serve as the
// spool root: relative, the file-system root, or longer than `longest`.
std::string UsableSpoolRoot(std::string_view configured, std::size_t longest);

// A message's data file: its name ends in ".eml" (any case).
bool IsDataFileName(std::string_view name);

// The filter's folders below the spool root: "" when the root is not known.
std::string ProcFolderOf(const std::string& spoolRoot);
std::string ErrorFolderOf(const std::string& spoolRoot);
// Whether a folder is named as the work folder (any case).
bool IsWorkFolderName(std::string_view folder);
// The folders of the same names below the proc folder (no check for "").
std::string WorkFolderIn(const std::string& proc);
// Each worker (numbered from 0) claims its pairs into a folder of its own
// below work ("w1", "w2", ...), so that workers do not wait for one another
// on one folder's lock. Earlier versions claimed into work itself.
std::string WorkFolderIn(const std::string& proc, int worker);
// Whether a name (the last component of a path) is that of a worker's folder.
bool IsWorkerFolderName(std::string_view folder);
// The work folder and the workers' folders in it that are folders (no link,
// no file), work first: where start-up looks for what a run left.
std::vector<std::string> WorkFoldersIn(const std::string& work);
// The proc folder above a folder that holds claimed pairs (work or a
// worker's folder in it).
std::string ProcFolderAbove(const std::string& messageFolder);
// The work folder itself, for a folder that holds claimed pairs: the place
// of what workers share (the temporary logs).
std::string SharedWorkFolderOf(const std::string& messageFolder);
std::string ReviewFolderIn(const std::string& proc);
std::string ErrorFolderIn(const std::string& proc);

// The hold folders below the spool root; "" when the root is not known.
std::string SpamHoldBaseOf(const std::string& spoolRoot);     // spam
std::string CharsetFolderOf(const std::string& spoolRoot);    // charset
std::string ConfirmFolderOf(const std::string& spoolRoot);    // confirm

// The kinds of hold folder a move note names (spam, charset, confirm, error).
inline constexpr const char* kSpamKind = "spam";
inline constexpr const char* kCharsetKind = "charset";
inline constexpr const char* kConfirmKind = "confirm";
inline constexpr const char* kErrorKind = "error";

// The folders below a spam hold base: the banned-IP hold and the hijack
// control's two holds (1: until its window passes, 2: for good).
std::string BannedIpFolderIn(const std::string& holdBase);
std::string HijackHoldFolderIn(const std::string& base, int which);
// The charset folder beside a hold base named "spam" (any case); any other
// base is itself.
std::string CharsetHoldFolder(const std::string& holdBase);

// The engine's temp folder and the temporary logs' folder in a work folder.
std::string EngineTempFolderIn(const std::string& work);
std::string TempLogFolderIn(const std::string& work);

// The name `name` takes in `folder`, where no file is ever replaced: a taken
// name gets a number (".1" up to ".999").
std::string NumberedNameIn(const std::string& folder, const std::string& name);

// The name under which the filter hands a pair's file back to the mail server.
std::string HandBackName(std::string_view name);

}  // namespace spool
