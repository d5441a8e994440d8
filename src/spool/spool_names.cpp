/*
 * Derives the spool's folder paths and file names from a root, a proc folder or a hold base.
 * Nearly all of it is plain string work; only WorkFoldersIn and NumberedNameIn look at the disk,
 * and nothing is created here. SharedWorkFolderOf and ProcFolderAbove go the other way, from a
 * claimed pair's folder back up, and rely on the names that WorkFolderIn gives.
 */
#include "spool/spool_names.h"

#include <cctype>

#include "base/text.h"
#include "platform/fs.h"

namespace spool {

namespace {

constexpr const char* kProc = "proc";
constexpr const char* kWork = "work";
constexpr const char* kReview = "review";
constexpr const char* kError = "error";
constexpr const char* kBannedIp = "bandip";
constexpr const char* kHold1 = "hold1";
constexpr const char* kHold2 = "hold2";
// A worker's folder: this letter and the worker's number from 1.
constexpr char kWorkerFolderLetter = 'w';
// Read only when a name is recognised: w999999 is a worker's folder, w1000000 is not. WorkFolderIn
// does not check its number against it.
constexpr std::size_t kMaxWorkerDigits = 6;

// Keeps an unknown root visible as "" in the result, so that callers can test the path they got.
std::string Below(const std::string& root, const char* name) {
    return root.empty() ? std::string() : platform::JoinPath(root, name);
}

}  // namespace

std::string UsableSpoolRoot(std::string_view configured, std::size_t longest) {
    // The length is that of the configured text, so trailing separators that are trimmed below
    // still count.
    if (configured.size() > longest) return {};
    std::string path = platform::ToNativePath(configured);
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    // The trimming stops at one character, so "///" arrives here as "/" and is refused, while
    // "/var/spool/" becomes "/var/spool".
    if (!platform::IsAbsolutePath(path) || path == "/") return {};
    return path;
}

SpoolFolders SpoolFoldersOf(const std::string& spoolRoot) {
    SpoolFolders f;
    f.root = spoolRoot;
    f.proc = platform::JoinPath(spoolRoot, kProc);
    f.work = WorkFolderIn(f.proc);
    f.review = ReviewFolderIn(f.proc);
    f.error = ErrorFolderIn(f.proc);
    return f;
}

std::string ProcFolderOf(const std::string& spoolRoot) { return Below(spoolRoot, kProc); }
std::string ErrorFolderOf(const std::string& spoolRoot) {
    return spoolRoot.empty() ? std::string() : ErrorFolderIn(ProcFolderOf(spoolRoot));
}
bool IsDataFileName(std::string_view name) { return EndsWithNoCase(name, ".eml"); }

bool IsWorkFolderName(std::string_view folder) { return EqualsNoCase(platform::BaseName(folder), kWork); }
std::string WorkFolderIn(const std::string& proc) { return platform::JoinPath(proc, kWork); }
std::string WorkFolderIn(const std::string& proc, int worker) {
    // Worker 0 gets "w1" and worker 9 "w10".
    return platform::JoinPath(WorkFolderIn(proc), kWorkerFolderLetter + std::to_string(worker + 1));
}

bool IsWorkerFolderName(std::string_view folder) {
    const std::string name = platform::BaseName(folder);
    // Two to seven characters: the letter and one to six digits. The letter may be in either case
    // and leading zeros pass, so "W12" and "w007" count too.
    if (name.size() < 2 || name.size() > 1 + kMaxWorkerDigits) return false;
    if (std::tolower(static_cast<unsigned char>(name[0])) != kWorkerFolderLetter) return false;
    for (char c : std::string_view(name).substr(1))
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

std::vector<std::string> WorkFoldersIn(const std::string& work) {
    std::vector<std::string> folders;
    // When work is missing or no real folder the list is empty, and not even work itself is in it.
    if (platform::KindOf(work) != platform::FileKind::kDir) return folders;
    folders.push_back(work);
    for (const std::string& name : platform::ListFiles(work, "*")) {
        if (!IsWorkerFolderName(name)) continue;
        const std::string folder = platform::JoinPath(work, name);
        if (platform::KindOf(folder) == platform::FileKind::kDir) folders.push_back(folder);
    }
    return folders;
}

std::string SharedWorkFolderOf(const std::string& messageFolder) {
    const std::string parent = platform::DirName(messageFolder);
    // Both names must fit: /s/proc/work/w3 gives /s/proc/work, but /s/other/w3 stays as it is,
    // since a folder may be called w3 elsewhere.
    return IsWorkerFolderName(messageFolder) && IsWorkFolderName(parent) ? parent : messageFolder;
}

std::string ProcFolderAbove(const std::string& messageFolder) {
    // Both /s/proc/work and /s/proc/work/w3 lead to /s/proc.
    return platform::DirName(SharedWorkFolderOf(messageFolder));
}
std::string ReviewFolderIn(const std::string& proc) { return platform::JoinPath(proc, kReview); }
std::string ErrorFolderIn(const std::string& proc) { return platform::JoinPath(proc, kError); }

std::string SpamHoldBaseOf(const std::string& spoolRoot) { return Below(spoolRoot, kSpamKind); }
std::string CharsetFolderOf(const std::string& spoolRoot) { return Below(spoolRoot, kCharsetKind); }
std::string ConfirmFolderOf(const std::string& spoolRoot) { return Below(spoolRoot, kConfirmKind); }

std::string BannedIpFolderIn(const std::string& holdBase) { return platform::JoinPath(holdBase, kBannedIp); }
std::string HijackHoldFolderIn(const std::string& base, int which) {
    // Any number other than 2 means the first hold.
    return platform::JoinPath(base, which == 2 ? kHold2 : kHold1);
}

std::string CharsetHoldFolder(const std::string& holdBase) {
    std::string base = platform::ToNativePath(holdBase);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    // Trailing separators are gone by now, so /s/spam/ is seen as "spam" and gives /s/charset;
    // /s/held/ comes back as /s/held.
    if (!EqualsNoCase(platform::BaseName(base), kSpamKind)) return base;
    return platform::JoinPath(platform::DirName(base), kCharsetKind);
}

std::string EngineTempFolderIn(const std::string& work) { return platform::JoinPath(work, kEngineTempFolderName); }
std::string TempLogFolderIn(const std::string& work) { return platform::JoinPath(work, kTempLogFolderName); }

std::string NumberedNameIn(const std::string& folder, const std::string& name) {
    // The number goes after the extension: a second a.eml becomes a.eml.1, which IsDataFileName no
    // longer takes for a data file.
    std::string target = platform::JoinPath(folder, name);
    for (int n = 1; platform::Exists(target) && n < 1000; ++n)
        target = platform::JoinPath(folder, name + "." + std::to_string(n));
    return target;
}

std::string HandBackName(std::string_view name) { return "x" + std::string(name); }

}  // namespace spool
