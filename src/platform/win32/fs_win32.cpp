// Files on Windows. The file system itself ignores case, so resolving a path
// only turns its separators into backslashes. Files are opened with every
// share mode, so that a file being read can still be renamed or deleted, as
// on POSIX.
#include "platform/fs.h"

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <random>

#include "platform/clock.h"
#include "platform/random.h"
#include "platform/win32/win32_util.h"
#include "platform/write_fault.h"

namespace platform {

using win32::ErrnoFromWin32;
using win32::Wide;

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The err pointer may be null throughout, for callers that need no reason. It is written on
// failure only, so it says nothing after a success.
void SetErr(int* err, int value) {
    if (err) *err = value;
}

// Has to come before any other system call, such as CloseHandle, that could replace the last
// error.
void SetLastErr(int* err) { SetErr(err, ErrnoFromWin32(::GetLastError())); }

// Folds ASCII letters only; the bytes of other UTF-8 characters must match exactly.
unsigned char Lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

// '*' and '?' without regard to case; a leading dot is matched only by a dot,
// as the POSIX listings do.
bool WildcardMatch(std::string_view pattern, std::string_view name) {
    if (!name.empty() && name[0] == '.' && (pattern.empty() || pattern[0] != '.')) return false;
    // starP is the last '*' met and starN the place in the name up to which it has matched. On a
    // mismatch that star takes one more byte and the rest is tried again. For "*ab" on "aab", the
    // second 'a' fails against 'b', the star takes the first 'a', and "ab" then fits. Earlier
    // stars need no second look.
    std::size_t p = 0, n = 0, starP = std::string_view::npos, starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() &&
                   (pattern[p] == '?' || Lower(static_cast<unsigned char>(pattern[p])) ==
                                             Lower(static_cast<unsigned char>(name[n])))) {
            ++p;
            ++n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // Stars left over match nothing, so "a*" fits "a"; anything else left in the pattern is a
    // mismatch.
    return p == pattern.size();
}

DWORD Attributes(const std::string& path) { return ::GetFileAttributesW(Wide(path).c_str()); }

// Fresh names of temp files are tried this often before giving up.
constexpr int kTempNameAttempts = 16;

// A name nobody can guess beforehand: a planted file at it is met only by
// chance, and then the next name is tried.
std::string TempNameBeside(const std::string& path) {
    std::uint64_t value = 0;
    if (!RandomBytes(&value, sizeof value)) {
        // Used only when the system gives no random bytes. One generator per thread needs no lock.
        thread_local std::mt19937_64 rng{std::random_device{}()};
        value = rng();
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(value));
    // The temp name lies in the folder of the target, so the later rename stays on one volume.
    return path + suffix;
}

bool WriteHandle(HANDLE h, std::string_view content) {
    while (!content.empty()) {
        // WriteFile takes a 32-bit length, so larger content goes out in pieces of at most 1 GiB.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(content.size(), 1u << 30));
        DWORD written = 0;
        if (!::WriteFile(h, content.data(), chunk, &written, nullptr)) return false;
        // A success that wrote nothing would loop forever. It is turned into an error with a
        // reason, since the callers read GetLastError.
        if (written == 0) {
            ::SetLastError(ERROR_DISK_FULL);
            return false;
        }
        content.remove_prefix(written);
    }
    return true;
}

bool WriteAll(HANDLE h, std::string_view content, std::string_view path) {
    if (WriteHookSaysFail(path)) {
        // A full disk takes what fits and refuses the rest.
        WriteHandle(h, content.substr(0, content.size() / 2));
        ::SetLastError(ERROR_DISK_FULL);
        return false;
    }
    return WriteHandle(h, content);
}

// kInPlace writes over the file from its start and cuts it where the new
// content ends.
enum class Create { kExclusive, kInPlace, kAppend };

// Opens for writing without ever writing through a symbolic link, writes
// everything, optionally flushes to disk, closes. A file this call created
// exclusively is removed again when the write fails.
bool OpenAndWrite(const std::string& path, Create how, std::string_view content, int* err, bool sync = false) {
    const std::wstring w = Wide(path);
    if (how != Create::kExclusive) {
        // CreateFileW below opens a link itself, not its target; this check gives links and
        // folders an error of their own. A link to a folder has both bits and reports EISDIR.
        // Exclusive creation needs no check, as CREATE_NEW refuses any name in use.
        DWORD a = ::GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY))) {
            SetErr(err, (a & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EEXIST);
            return false;
        }
    }
    DWORD access = how == Create::kAppend ? FILE_APPEND_DATA : GENERIC_WRITE;
    // OPEN_ALWAYS leaves the old content in place. Writing "xy" over "abcdef" gives "xycdef" until
    // SetEndOfFile cuts it to "xy". With append access the writes go to the end instead.
    DWORD disposition = how == Create::kExclusive ? CREATE_NEW : OPEN_ALWAYS;
    HANDLE h = ::CreateFileW(w.c_str(), access, kShareAll, nullptr, disposition,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        return false;
    }
    // The steps stop at the first failure, so the last error read next belongs to the step that
    // failed.
    bool ok = WriteAll(h, content, path) && (how != Create::kInPlace || ::SetEndOfFile(h)) &&
              (!sync || ::FlushFileBuffers(h));
    DWORD e = ok ? 0 : ::GetLastError();
    // An error on closing counts only when all went well before; otherwise the first reason is
    // kept.
    if (!::CloseHandle(h) && ok) {
        e = ::GetLastError();
        ok = false;
    }
    if (!ok) {
        SetErr(err, ErrnoFromWin32(e));
        // For the other modes the file may have been there before, so it stays, with whatever was
        // written.
        if (how == Create::kExclusive) ::DeleteFileW(w.c_str());
    }
    return ok;
}

// A move to another volume, as MoveFile describes it: the copy under a temp
// name, flushed, renamed into place, then the source removed.
bool MoveAcross(const std::string& src, const std::string& dst, int* err) {
    HANDLE in = ::CreateFileW(Wide(src).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (in == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        return false;
    }
    // Serves twice: to refuse all but plain disk files, and to give the copy the times of the
    // source.
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(in, &info) || ::GetFileType(in) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(in);
        SetErr(err, EINVAL);
        return false;
    }
    std::wstring tmp;
    HANDLE out = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kTempNameAttempts && out == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = Wide(TempNameBeside(dst));
        out = ::CreateFileW(tmp.c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        // Only a taken name is worth another try; other errors, such as a missing folder, would
        // meet every name.
        if (out == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
    }
    if (out == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        ::CloseHandle(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    DWORD e = 0;
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(in, buf, sizeof buf, &n, nullptr)) {
            e = ::GetLastError();
            ok = false;
            break;
        }
        if (n == 0) break;
        // The test hook is asked with the final name, as the temp name is random and no test could
        // name it.
        if (!WriteAll(out, std::string_view(buf, n), dst)) {
            e = ::GetLastError();
            ok = false;
            break;
        }
    }
    ::CloseHandle(in);
    // The times are set after the last write, which would otherwise change them again.
    if (ok) {
        ::SetFileTime(out, &info.ftCreationTime, &info.ftLastAccessTime, &info.ftLastWriteTime);
        // Flushed before the rename, so that the final name never stands for content that has not
        // reached the disk.
        if (!::FlushFileBuffers(out)) {
            e = ::GetLastError();
            ok = false;
        }
    }
    if (!::CloseHandle(out) && ok) {
        e = ::GetLastError();
        ok = false;
    }
    // Without the replace flag this fails when something has taken the name during the copy.
    if (ok && !::MoveFileExW(tmp.c_str(), Wide(dst).c_str(), MOVEFILE_WRITE_THROUGH)) {
        e = ::GetLastError();
        ok = false;
    }
    if (!ok) {
        ::DeleteFileW(tmp.c_str());
        SetErr(err, ErrnoFromWin32(e));
        return false;
    }
    // The source goes last: until then each failure leaves it whole and removes the copy.
    if (!::DeleteFileW(Wide(src).c_str())) {
        // The copy goes again rather than leave the file in two places.
        e = ::GetLastError();
        ::DeleteFileW(Wide(dst).c_str());
        SetErr(err, ErrnoFromWin32(e));
        return false;
    }
    return true;
}

// Walks from base down to path one folder at a time; a part that is a link
// (a reparse point) or no folder ends the walk.
int WalkBeneath(std::string_view base, std::string_view path, bool create) {
    // Both paths are compared as text, so they must be written the same way, both absolute or both
    // relative. The result is 0 or an errno value.
    std::string b = Resolve(base);
    std::string p = Resolve(path);
    while (b.size() > 1 && b.back() == '\\') b.pop_back();
    while (p.size() > 1 && p.back() == '\\') p.pop_back();
    if (b.empty() || p.empty()) return EINVAL;
    DWORD a = Attributes(b);
    if (a == INVALID_FILE_ATTRIBUTES) return ErrnoFromWin32(::GetLastError());
    // The base is only required to be a folder, and may itself be a link; the stricter rule holds
    // for the parts beneath it.
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    if (p.size() == b.size() && ::CompareStringOrdinal(Wide(p).c_str(), -1, Wide(b).c_str(), -1, TRUE) == CSTR_EQUAL)
        return 0;
    // The separator belongs to the comparison: without it "C:\database" would pass as lying
    // beneath "C:\data".
    const std::string prefix = b + "\\";
    if (p.size() <= prefix.size() ||
        ::CompareStringOrdinal(Wide(p.substr(0, prefix.size())).c_str(), -1, Wide(prefix).c_str(), -1, TRUE) !=
            CSTR_EQUAL)
        return EINVAL;
    std::string done = b;
    std::size_t at = prefix.size();
    while (at < p.size()) {
        std::size_t sep = p.find('\\', at);
        if (sep == std::string::npos) sep = p.size();
        const std::string part = p.substr(at, sep - at);
        at = sep + 1;
        // Doubled separators give empty parts, which mean nothing.
        if (part.empty()) continue;
        // The prefix test looks at text only, and ".." would lead out of the base again.
        if (part == "." || part == "..") return EINVAL;
        done += "\\" + part;
        a = Attributes(done);
        if (a == INVALID_FILE_ATTRIBUTES && create) {
            // Someone else may have made the folder since the look above. That is no error, but
            // the attributes are read anew, so that what is there now passes the same checks.
            if (!::CreateDirectoryW(Wide(done).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
                return ErrnoFromWin32(::GetLastError());
            a = Attributes(done);
        }
        if (a == INVALID_FILE_ATTRIBUTES) return ErrnoFromWin32(::GetLastError());
        if (a & FILE_ATTRIBUTE_REPARSE_POINT) return ELOOP;
        if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ENOTDIR;
    }
    return 0;
}

bool AttributesEx(const std::string& path, WIN32_FILE_ATTRIBUTE_DATA* data) {
    return ::GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, data) != 0;
}

}  // namespace

// Changes separators only: "." and ".." stay, and a relative path stays relative.
std::string ToNativePath(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '/', '\\');
    return out;
}

// Exactly one separator ends up between the parts when a ends in at most one: "C:\a" and "/b" give
// "C:\a\b". With one side empty, the other is returned as it is.
std::string JoinPath(std::string_view a, std::string_view b) {
    std::string left = ToNativePath(a);
    std::string right = ToNativePath(b);
    if (left.empty()) return right;
    if (right.empty()) return left;
    while (!right.empty() && right.front() == '\\') right.erase(0, 1);
    if (left.back() != '\\') left += '\\';
    return left + right;
}

// A drive letter is enough, so "C:a" counts as absolute, as does "\a" without a drive.
bool IsAbsolutePath(std::string_view path) {
    if (path.empty()) return false;
    if (path[0] == '/' || path[0] == '\\') return true;
    return path.size() >= 2 && path[1] == ':';
}

// Roots keep their separator: "C:\a" gives "C:\" and "\a" gives "\". "C:a" gives "C:", a bare name
// gives an empty string. The root is its own parent, which ends the recursion in CreateDirs.
std::string DirName(std::string_view path) {
    std::string p = ToNativePath(path);
    auto pos = p.find_last_of('\\');
    if (pos == std::string::npos) return p.size() >= 2 && p[1] == ':' ? p.substr(0, 2) : std::string();
    if (pos == 0) return "\\";
    if (pos == 2 && p[1] == ':') return p.substr(0, 3);
    return p.substr(0, pos);
}

// The counterpart of DirName: "C:a" gives "a", and a path that ends in a separator gives an empty
// name.
std::string BaseName(std::string_view path) {
    std::string p = ToNativePath(path);
    auto pos = p.find_last_of('\\');
    if (pos == std::string::npos && p.size() >= 2 && p[1] == ':') return p.substr(2);
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string Resolve(std::string_view path) { return ToNativePath(path); }

bool Exists(std::string_view path) { return Attributes(Resolve(path)) != INVALID_FILE_ATTRIBUTES; }

bool ExistsExact(std::string_view path) { return Exists(path); }

FileKind KindOf(std::string_view path) {
    DWORD a = Attributes(Resolve(path));
    if (a == INVALID_FILE_ATTRIBUTES) return FileKind::kMissing;
    // Tested before the folder bit, because a link to a folder carries both.
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return FileKind::kLink;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return FileKind::kDir;
    if (a & FILE_ATTRIBUTE_DEVICE) return FileKind::kOther;
    return FileKind::kRegular;
}

bool IsRegularFile(std::string_view path) { return KindOf(path) == FileKind::kRegular; }

// A link to a folder counts as a folder here, while KindOf reports it as a link.
bool IsDir(std::string_view path) {
    DWORD a = Attributes(Resolve(path));
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool CreateDirs(std::string_view path) {
    std::string p = Resolve(path);
    while (p.size() > 1 && p.back() == '\\' && !(p.size() == 3 && p[1] == ':')) p.pop_back();
    if (p.empty()) return false;
    if (IsDir(p)) return true;
    std::string parent = DirName(p);
    // Goes up until a folder exists, then makes the missing ones on the way back. For "C:\a\b\c"
    // with only "C:\a" present, "b" is made first, then "c".
    if (!parent.empty() && parent != p && !IsDir(parent) && !CreateDirs(parent)) return false;
    if (::CreateDirectoryW(Wide(p).c_str(), nullptr)) return true;
    // Another process may have been faster, which is fine as long as the name is a folder and not
    // a file.
    return ::GetLastError() == ERROR_ALREADY_EXISTS && IsDir(p);
}

int CheckDirsBeneath(std::string_view base, std::string_view path) { return WalkBeneath(base, path, false); }

int CreateDirsBeneath(std::string_view base, std::string_view path) { return WalkBeneath(base, path, true); }

// Unlike CreateDirs, a folder that already exists is a failure, so success tells the caller that
// this call made it. Missing parents are not made.
bool CreateDirExclusive(std::string_view path, int* err) {
    std::string p = Resolve(path);
    while (p.size() > 1 && p.back() == '\\') p.pop_back();
    if (::CreateDirectoryW(Wide(p).c_str(), nullptr)) return true;
    SetLastErr(err);
    return false;
}

bool MoveFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = Resolve(to);
    if (MoveHookSaysFail(src, dst)) {
        SetErr(err, EIO);
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken.
    if (::MoveFileExW(Wide(src).c_str(), Wide(dst).c_str(), MOVEFILE_WRITE_THROUGH)) return true;
    if (::GetLastError() == ERROR_NOT_SAME_DEVICE) {
        // Asked before copying, to spare a long copy towards a taken name. The rename at the end
        // of MoveAcross still refuses a name taken later.
        if (Exists(dst)) {
            SetErr(err, EEXIST);
            return false;
        }
        return MoveAcross(src, dst, err);
    }
    SetLastErr(err);
    return false;
}

// With retries 3 there are up to four tries and three waits. Every kind of failure is tried again,
// even a missing source, and err holds the reason of the latest failed try.
bool MoveFileRetry(std::string_view from, std::string_view to, int retries, int delayMs, int* err) {
    if (MoveFile(from, to, err)) return true;
    for (int i = 0; i < retries; ++i) {
        SleepMs(delayMs);
        if (MoveFile(from, to, err)) return true;
    }
    return false;
}

// Overwrites an existing target, where MoveFile refuses. There is no copying across volumes: that
// fails with the system's error.
bool ReplaceFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = Resolve(to);
    if (MoveHookSaysFail(src, dst)) {
        SetErr(err, EIO);
        return false;
    }
    if (::MoveFileExW(Wide(src).c_str(), Wide(dst).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    SetLastErr(err);
    return false;
}

// Both names then stand for the same file, so a change through one shows through the other. Links
// and folders are refused with EINVAL.
bool LinkFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    if (KindOf(src) != FileKind::kRegular) {
        SetErr(err, Exists(src) ? EINVAL : ENOENT);
        return false;
    }
    if (::CreateHardLinkW(Wide(Resolve(to)).c_str(), Wide(src).c_str(), nullptr)) return true;
    SetLastErr(err);
    return false;
}

bool CopyFileNoReplace(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = Resolve(to);
    File in;
    if (!in.Open(src, Links::kFollow, err)) return false;
    // CREATE_NEW both refuses a taken name and ensures that the file removed after a failure is
    // one this call made.
    HANDLE out = ::CreateFileW(Wide(dst).c_str(), GENERIC_WRITE, kShareAll, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        long n = in.Read(buf, sizeof buf);
        if (n < 0) {
            SetErr(err, EIO);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)), dst)) {
            SetLastErr(err);
            ok = false;
            break;
        }
    }
    if (!::CloseHandle(out) && ok) {
        SetLastErr(err);
        ok = false;
    }
    if (!ok) ::DeleteFileW(Wide(dst).c_str());
    return ok;
}

bool DeleteFile(std::string_view path, int* err) {
    std::string p = Resolve(path);
    // A true folder lacks the link bit, so it goes to DeleteFileW, which refuses folders.
    // RemoveDir is the call for those.
    DWORD a = Attributes(p);
    // A link to a folder is itself a folder entry.
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        if (::RemoveDirectoryW(Wide(p).c_str())) return true;
    } else if (::DeleteFileW(Wide(p).c_str())) {
        return true;
    }
    SetLastErr(err);
    return false;
}

bool RemoveDir(std::string_view path, int* err) {
    if (::RemoveDirectoryW(Wide(Resolve(path)).c_str())) return true;
    SetLastErr(err);
    return false;
}

bool RemoveTree(std::string_view path) {
    std::string p = Resolve(path);
    while (p.size() > 1 && p.back() == '\\') p.pop_back();
    DWORD a = Attributes(p);
    if (a == INVALID_FILE_ATTRIBUTES) {
        DWORD e = ::GetLastError();
        // A tree that is already gone counts as removed.
        return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    }
    const std::wstring w = Wide(p);
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        // Windows refuses to delete a file marked read-only, so the mark is taken off first.
        if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(w.c_str(), a & ~FILE_ATTRIBUTE_READONLY);
        return ::DeleteFileW(w.c_str()) != 0;
    }
    // A link to a folder is not entered: only the link goes and its target keeps its content.
    if (!(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW fd;
        HANDLE find = ::FindFirstFileW((w + L"\\*").c_str(), &fd);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                std::wstring name = fd.cFileName;
                if (name == L"." || name == L"..") continue;
                // The result is not needed: whatever could not be removed makes the final
                // RemoveDirectoryW fail, since it takes empty folders only.
                RemoveTree(p + "\\" + win32::Narrow(name));
            } while (::FindNextFileW(find, &fd));
            ::FindClose(find);
        }
    }
    return ::RemoveDirectoryW(w.c_str()) != 0;
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!AttributesEx(Resolve(path), &d)) return std::nullopt;
    // A folder has size 0; nullopt is kept for paths that cannot be looked up.
    if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return 0;
    return (static_cast<std::uint64_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

std::optional<std::int64_t> FileMTime(std::string_view path) {
    WIN32_FILE_ATTRIBUTE_DATA d;
    if (!AttributesEx(Resolve(path), &d)) return std::nullopt;
    return win32::UnixSecondsFromFileTime(d.ftLastWriteTime);
}

// Works on folders too, which the backup flag allows to be opened, and on a link itself instead of
// its target. The creation and access times stay as they are.
bool SetFileMTime(std::string_view path, std::int64_t unixSeconds, int* err) {
    HANDLE h = ::CreateFileW(Wide(Resolve(path)).c_str(), FILE_WRITE_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        return false;
    }
    FILETIME ft = win32::FileTimeFromUnixSeconds(unixSeconds);
    bool ok = ::SetFileTime(h, nullptr, nullptr, &ft) != 0;
    if (!ok) SetLastErr(err);
    ::CloseHandle(h);
    return ok;
}

// Folders and links are listed along with files. A folder that is missing or cannot be read gives
// an empty list, the same as one without matches.
std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> names;
    std::string dir = Resolve(folder);
    // An empty folder name means the current one; without the dot the query would list the root of
    // the drive.
    std::wstring query = Wide(dir.empty() ? std::string(".") : dir) + L"\\*";
    WIN32_FIND_DATAW fd;
    HANDLE find = ::FindFirstFileExW(query.c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        std::string name = win32::Narrow(fd.cFileName);
        if (name == "." || name == "..") continue;
        // The system's own matching also looks at short names; only the real name counts here.
        if (WildcardMatch(pattern, name)) names.push_back(std::move(name));
    } while (::FindNextFileW(find, &fd));
    ::FindClose(find);
    // Byte order, as on POSIX, never the order the file system returns.
    std::sort(names.begin(), names.end());
    return names;
}

bool CreateExclusive(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(Resolve(path), Create::kExclusive, content, err);
}

// Differs from CreateExclusive only by the flush to disk: it, too, fails when the name is taken.
bool WriteFileSynced(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(Resolve(path), Create::kExclusive, content, err, true);
}

// Folder entries need no flush of their own: every rename is made with
// MOVEFILE_WRITE_THROUGH.
bool SyncDir(std::string_view path, int* err) {
    NoteFolderFlush(path);
    if (IsDir(path)) return true;
    SetErr(err, ENOENT);
    return false;
}

// Writes and flushes the content beside the target, then renames it over the old file, so a reader
// finds either the old content or the new, never a part. A failure leaves the old file as it was.
// The flush choice has no effect here, for the reason given at SyncDir.
bool AtomicReplace(std::string_view path, std::string_view content, int* err, FolderFlush) {
    std::string p = Resolve(path);
    std::string tmp;
    int e = 0;
    bool written = false;
    for (int attempt = 0; attempt < kTempNameAttempts && !written; ++attempt) {
        tmp = TempNameBeside(p);
        written = OpenAndWrite(tmp, Create::kExclusive, content, &e, true);
        // EEXIST means the random name was taken, so another is tried; any other error ends the
        // attempts.
        if (!written && e != EEXIST) break;
    }
    if (!written) {
        SetErr(err, e);
        return false;
    }
    if (!::MoveFileExW(Wide(tmp).c_str(), Wide(p).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        SetLastErr(err);
        ::DeleteFileW(Wide(tmp).c_str());
        return false;
    }
    return true;
}

// Overwrites in place, so a reader may see a mixture and a failure may leave one. AtomicReplace is
// the call where that matters.
bool WriteFile(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(Resolve(path), Create::kInPlace, content, err);
}

bool AppendFile(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(Resolve(path), Create::kAppend, content, err);
}

std::string CurrentDir() {
    // Asked for the size, the system counts the terminator; the second call returns the length
    // without it. For "C:\" that is 4, then 3, and the resize drops the extra place.
    DWORD n = ::GetCurrentDirectoryW(0, nullptr);
    if (n == 0) return {};
    std::wstring buf(n, L'\0');
    n = ::GetCurrentDirectoryW(n, buf.data());
    buf.resize(n);
    return win32::Narrow(buf);
}

bool SetCurrentDir(std::string_view path) { return ::SetCurrentDirectoryW(Wide(Resolve(path)).c_str()) != 0; }

PinnedFolder::~PinnedFolder() = default;

namespace {

// The folder at `path`, made when missing; a link or other file in its
// place is removed (the name only) first.
bool MakeOwnFolder(const std::string& path, int* err) {
    // Success is reported only after seeing a true folder, so each change is followed by another
    // look. A link in the place needs all three passes: one to remove it, one to make the folder
    // and one to confirm it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD a = Attributes(path);
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT))
            return true;
        if (a != INVALID_FILE_ATTRIBUTES) {
            if (!DeleteFile(path, err)) return false;
            continue;
        }
        if (!::CreateDirectoryW(Wide(path).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
    SetLastErr(err);
    return false;
}

}  // namespace

// Windows keeps no path to an open folder: the name is checked again on
// every Refresh instead.
bool PinnedFolder::Pin(std::string_view path, int* err) {
    std::string name = Resolve(path);
    while (name.size() > 1 && name.back() == '\\') name.pop_back();
    if (!MakeOwnFolder(name, err)) return false;
    name_ = name;
    path_ = std::move(name);
    return true;
}

bool PinnedFolder::Refresh(int* err) {
    // Nothing was pinned yet, so there is no name to check.
    if (name_.empty()) {
        SetErr(err, EBADF);
        return false;
    }
    // A folder that has vanished or been replaced is made anew, so success means that a folder is
    // there, not that it is still the one pinned.
    return MakeOwnFolder(name_, err);
}

File::~File() { Close(); }

// The source gives up its descriptor, so that only one of the two closes it.
File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    // Assigning to itself would otherwise close the descriptor and then keep its number.
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool File::Open(std::string_view path, Links links, int* err) {
    Close();
    // The backup flag lets a folder be opened at all, so that the check below can tell it from
    // other failures. With kNoFollow a link is opened as itself and then refused by its
    // attributes.
    DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (links == Links::kNoFollow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE h = ::CreateFileW(Wide(Resolve(path)).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, flags,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        SetLastErr(err);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        SetErr(err, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EINVAL);
        ::CloseHandle(h);
        return false;
    }
    // From here on the descriptor owns the handle, and closing it closes both. Only when this
    // fails must the handle be closed directly.
    fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDONLY | _O_BINARY);
    if (fd_ < 0) {
        SetErr(err, EMFILE);
        ::CloseHandle(h);
        return false;
    }
    return true;
}

// The caller takes over the descriptor and must close it; this object then counts as closed.
int File::ReleaseFd() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Returns 0 at the end and -1 on error or when closed. A call reads at most 1 GiB, which fits the
// 32-bit long of Windows, so callers loop until 0.
long File::Read(char* buffer, std::size_t size) {
    if (fd_ < 0) return -1;
    unsigned int want = static_cast<unsigned int>(std::min<std::size_t>(size, 1u << 30));
    return static_cast<long>(::_read(fd_, buffer, want));
}

bool File::Seek(std::uint64_t offset) {
    return fd_ >= 0 && ::_lseeki64(fd_, static_cast<__int64>(offset), SEEK_SET) >= 0;
}

// Gives 0 when closed or on error, which looks the same as the start of the file; Size reports
// those cases as nullopt.
std::uint64_t File::Tell() const {
    if (fd_ < 0) return 0;
    __int64 pos = ::_telli64(fd_);
    return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

std::optional<std::uint64_t> File::Size() const {
    if (fd_ < 0) return std::nullopt;
    __int64 n = ::_filelengthi64(fd_);
    if (n < 0) return std::nullopt;
    return static_cast<std::uint64_t>(n);
}

// May be called again at no cost, as Open and the destructor do.
void File::Close() {
    if (fd_ >= 0) ::_close(fd_);
    fd_ = -1;
}

// Spares are kept on POSIX systems only: here every file is made new.
bool KeepAsSpare(std::string_view) { return false; }
// KeepAsSpare never takes a file, so there is nothing to drop.
void DropSpares() {}

}  // namespace platform
