#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/posix/spare_files.h"
#include "platform/random.h"
#include "platform/write_fault.h"

namespace platform {

namespace {

void SetErr(int* err, int value) {
    if (err) *err = value;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

bool StatPath(const std::string& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }

// Most paths are spelled as they are on disk. Where an operation succeeding
// on the path as given proves that a case-insensitive look-up would have
// returned that very path (it follows links and found something there, as
// the look-up's first stat does), it is tried first: the look-up costs a
// stat of its own. On any failure the look-up and the operation run as
// before, so a failed first try changes nothing.

// stat() of the path, found without regard to case.
bool StatResolved(std::string_view path, struct stat* st) {
    const std::string p = ToNativePath(path);
    if (!p.empty() && StatPath(p, st)) return true;
    return StatPath(Resolve(path), st);
}

// lstat() of the path, found without regard to case. Only a found name that
// is not a link proves the look-up would have kept it: for a link, the
// look-up's stat follows it, and a dangling one sends it searching.
int LstatResolved(std::string_view path, struct stat* st) {
    const std::string p = ToNativePath(path);
    if (!p.empty() && ::lstat(p.c_str(), st) == 0 && !S_ISLNK(st->st_mode)) return 0;
    return ::lstat(Resolve(path).c_str(), st);
}

// For a file about to be created: the existing folders are found without
// regard to case, the new name is taken as given (no scan of a big folder).
std::string ResolveNew(std::string_view path) {
    std::string p = ToNativePath(path);
    auto slash = p.find_last_of('/');
    if (slash == std::string::npos) return p;
    std::string dir = slash == 0 ? std::string("/") : Resolve(p.substr(0, slash));
    return (dir == "/" ? dir : dir + "/") + p.substr(slash + 1);
}

// Fresh names of temp files are tried this often before giving up.
constexpr int kTempNameAttempts = 16;

// A name nobody can guess beforehand: a planted file at it is met only by
// chance, and then the next name is tried.
std::string TempNameBeside(const std::string& path) {
    std::uint64_t value = 0;
    if (!RandomBytes(&value, sizeof value)) {
        thread_local std::mt19937_64 rng{std::random_device{}()};
        value = rng();
    }
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".tmp%016llx", static_cast<unsigned long long>(value));
    return path + suffix;
}

// Files are opened non-blocking so that a FIFO in a file's place never stalls
// the caller. On a regular file the flag changes nothing (the kernel reads and
// writes it blocking either way), so it is left on, which saves a call per
// open; should a kernel ever answer EAGAIN for one, the flag goes and the read
// or write is made again. True when it was cleared.
bool ClearNonBlocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

bool WriteAll(int fd, std::string_view content, std::string_view path) {
    if (WriteHookSaysFail(path)) {
        // A full disk takes what fits and refuses the rest.
        std::size_t half = content.size() / 2;
        if (half > 0 && ::write(fd, content.data(), half) < 0) return false;
        errno = ENOSPC;
        return false;
    }
    const char* p = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN && ClearNonBlocking(fd)) continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SyncFolderOf(const std::string& path) {
    std::string dir = DirName(path);
    NoteFolderFlush(dir.empty() ? "." : dir);
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

// Opened with none of O_TRUNC, O_APPEND and O_EXCL, a file is written over
// from its start and then cut where the new content ends. A truncate at the
// open would free the file's blocks on every rewrite, and on a file system
// mounted with discard each freed block waits for the device.
constexpr int kInPlace = 0;

// Refuses anything but a regular file, writes everything, optionally flushes
// to disk, closes; a failed flush or close counts as a failed write. A file
// created exclusively is removed again when the write fails.
bool WriteOpened(int fd, const std::string& path, int flag, std::string_view content, int* err, bool sync) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetErr(err, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        ::close(fd);
        return false;
    }
    int e = 0;
    const bool inPlace = (flag & (O_TRUNC | O_APPEND | O_EXCL)) == kInPlace;
    bool ok = WriteAll(fd, content, path) &&
              (!inPlace || ::ftruncate(fd, static_cast<off_t>(content.size())) == 0) && (!sync || ::fsync(fd) == 0);
    if (!ok) e = errno;
    if (::close(fd) != 0 && ok) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        SetErr(err, e);
        if (flag & O_EXCL) ::unlink(path.c_str());
    }
    return ok;
}

// Opens (creating, never through a symbolic link, never blocking) with the
// extra flag and writes as WriteOpened does.
bool OpenAndWrite(const std::string& path, int flag, std::string_view content, int* err, bool sync = false) {
    int fd = (flag & O_EXCL) ? TakeSpareAs(path) : -1;
    if (fd < 0) fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flag, 0644);
    if (fd < 0) {
        SetErr(err, errno == ELOOP ? EEXIST : errno);
        return false;
    }
    return WriteOpened(fd, path, flag, content, err, sync);
}

// An existing file as spelled, opened without a link and written as
// WriteOpened does: then a case-insensitive look-up would have found this
// very file. Nothing when it cannot be opened so; nothing is touched then.
std::optional<bool> OpenExistingAndWrite(std::string_view path, int flag, std::string_view content, int* err) {
    const std::string given = ToNativePath(path);
    if (given.empty()) return std::nullopt;
    int fd = ::open(given.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | flag);
    if (fd < 0) return std::nullopt;
    return WriteOpened(fd, given, flag, content, err, false);
}

bool RenameNoReplace(const std::string& src, const std::string& dst) {
    if (::syscall(SYS_renameat2, AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 1u /*RENAME_NOREPLACE*/) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // File systems without renameat2 flags: link + unlink never replaces either.
    if (::link(src.c_str(), dst.c_str()) != 0) return false;
    ::unlink(src.c_str());
    return true;
}

// A move to another file system, as MoveFile describes it. The copy keeps
// the source's owner, mode and times, as a rename would.
bool MoveAcross(const std::string& src, const std::string& dst, int* err) {
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (in < 0) {
        SetErr(err, errno);
        return false;
    }
    struct stat st;
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetErr(err, EINVAL);
        ::close(in);
        return false;
    }
    struct stat taken;
    if (::lstat(dst.c_str(), &taken) == 0) {
        SetErr(err, EEXIST);
        ::close(in);
        return false;
    }
    std::string tmp;
    int out = -1;
    for (int attempt = 0; attempt < kTempNameAttempts && out < 0; ++attempt) {
        tmp = TempNameBeside(dst);
        out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (out < 0 && errno != EEXIST) break;
    }
    if (out < 0) {
        SetErr(err, errno);
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    int e = 0;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && ClearNonBlocking(in)))) continue;
        if (n < 0) {
            e = errno;
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)), dst)) {
            e = errno;
            ok = false;
            break;
        }
    }
    ::close(in);
    if (ok) {
        // Ownership is kept where the process may give it (it runs as root).
        [[maybe_unused]] const int owned = ::fchown(out, st.st_uid, st.st_gid);
        ::fchmod(out, st.st_mode & 0777);
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
        if (::fsync(out) != 0) {
            e = errno;
            ok = false;
        }
    }
    if (::close(out) != 0 && ok) {
        e = errno;
        ok = false;
    }
    if (ok && !RenameNoReplace(tmp, dst)) {
        e = errno;
        ok = false;
    }
    if (!ok) {
        ::unlink(tmp.c_str());
        SetErr(err, e);
        return false;
    }
    SyncFolderOf(dst);
    if (::unlink(src.c_str()) != 0) {
        // The copy goes again rather than leave the file in two places.
        e = errno;
        ::unlink(dst.c_str());
        SyncFolderOf(dst);
        SetErr(err, e);
        return false;
    }
    SyncFolderOf(src);
    return true;
}

// Walks from base down to path one folder at a time, never through a link.
int WalkBeneath(std::string_view base, std::string_view path, bool create) {
    std::string b = Resolve(base);
    std::string p = Resolve(path);
    while (b.size() > 1 && b.back() == '/') b.pop_back();
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (b.empty() || p.empty()) return EINVAL;
    int fd = ::open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    if (p == b) {
        ::close(fd);
        return 0;
    }
    const std::string prefix = b == "/" ? b : b + "/";
    if (p.compare(0, prefix.size(), prefix) != 0) {
        ::close(fd);
        return EINVAL;
    }
    std::size_t at = prefix.size();
    while (at < p.size()) {
        std::size_t slash = p.find('/', at);
        if (slash == std::string::npos) slash = p.size();
        const std::string part = p.substr(at, slash - at);
        at = slash + 1;
        if (part.empty()) continue;
        if (part == "." || part == "..") {
            ::close(fd);
            return EINVAL;
        }
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, part.c_str(), 0755) != 0 && errno != EEXIST) {
                const int e = errno;
                ::close(fd);
                return e;
            }
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        int e = errno;
        // O_DIRECTORY answers a link with ENOTDIR: the reason given names the link.
        struct stat st;
        if (next < 0 && e == ENOTDIR && ::fstatat(fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            e = ELOOP;
        ::close(fd);
        if (next < 0) return e;
        fd = next;
    }
    ::close(fd);
    return 0;
}

int LstatKind(const std::string& p, struct stat* st) { return ::lstat(p.c_str(), st); }

// Listings of the folders that case-insensitive look-ups had to search, so
// that a name missing from a folder costs one stat of the folder rather than
// a read of all of it. A listing is used only while the folder's identity and
// its modification and change times are those seen when it was read, and
// only when those times were already older than the read by a margin: a
// folder changed within the same tick of the file-system clock would
// otherwise keep its old times with new contents.
struct FolderListing {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {};
    struct timespec ctime {};
    bool trusted = false;
    // Lower-case name -> the first name in listing order that matches it.
    std::unordered_map<std::string, std::string> names;
};

constexpr std::size_t kMaxListedFolders = 256;
// Bigger folders (spool folders full of messages) are read each time, not kept.
constexpr std::size_t kMaxListingNames = 2048;
constexpr long kTrustMarginSeconds = 2;

std::shared_mutex g_listingMutex;
std::unordered_map<std::string, std::shared_ptr<const FolderListing>> g_listings;

std::string LowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool ListingCurrent(const FolderListing& l, const struct stat& st) {
    return l.trusted && l.dev == st.st_dev && l.ino == st.st_ino && SameTime(l.mtime, st.st_mtim) &&
           SameTime(l.ctime, st.st_ctim);
}

// Searches folder for name without regard to case; the first match in
// listing order wins, as a plain read of the folder would find it.
std::optional<std::string> FindNameNoCase(const std::string& folder, const std::string& name,
                                          const struct stat& st) {
    const std::string key = LowerAscii(name);
    {
        std::shared_lock<std::shared_mutex> lock(g_listingMutex);
        auto it = g_listings.find(folder);
        if (it != g_listings.end() && ListingCurrent(*it->second, st)) {
            auto hit = it->second->names.find(key);
            if (hit == it->second->names.end()) return std::nullopt;
            return hit->second;
        }
    }
    struct timespec readStart {};
    ::clock_gettime(CLOCK_REALTIME, &readStart);
    DIR* d = ::opendir(folder.c_str());
    if (!d) return std::nullopt;
    auto listing = std::make_shared<FolderListing>();
    std::optional<std::string> found;
    bool tooBig = false;
    while (dirent* e = ::readdir(d)) {
        if (!found && EqualNoCase(e->d_name, name)) found = e->d_name;
        if (tooBig) {
            if (found) break;
            continue;
        }
        listing->names.try_emplace(LowerAscii(e->d_name), e->d_name);
        if (listing->names.size() > kMaxListingNames) {
            tooBig = true;
            listing->names.clear();
        }
    }
    ::closedir(d);
    if (tooBig) return found;
    // The times read before the listing: a change during the read makes them differ next time.
    listing->dev = st.st_dev;
    listing->ino = st.st_ino;
    listing->mtime = st.st_mtim;
    listing->ctime = st.st_ctim;
    listing->trusted = st.st_mtim.tv_sec + kTrustMarginSeconds < readStart.tv_sec &&
                       st.st_ctim.tv_sec + kTrustMarginSeconds < readStart.tv_sec;
    if (listing->trusted) {
        std::unique_lock<std::shared_mutex> lock(g_listingMutex);
        if (g_listings.size() >= kMaxListedFolders && !g_listings.count(folder)) g_listings.clear();
        g_listings[folder] = std::move(listing);
    }
    return found;
}

}  // namespace

std::string ToNativePath(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
    std::string left = ToNativePath(a);
    std::string right = ToNativePath(b);
    if (left.empty()) return right;
    if (right.empty()) return left;
    while (!right.empty() && right.front() == '/') right.erase(0, 1);
    if (left.back() != '/') left += '/';
    return left + right;
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && (path[0] == '/' || path[0] == '\\'); }

std::string DirName(std::string_view path) {
    std::string p = ToNativePath(path);
    auto pos = p.find_last_of('/');
    if (pos == std::string::npos) return {};
    if (pos == 0) return "/";
    return p.substr(0, pos);
}

std::string BaseName(std::string_view path) {
    std::string p = ToNativePath(path);
    auto pos = p.find_last_of('/');
    return pos == std::string::npos ? p : p.substr(pos + 1);
}

std::string Resolve(std::string_view path) {
    std::string p = ToNativePath(path);
    struct stat st;
    if (p.empty() || StatPath(p, &st)) return p;
    // Mostly only the last name is missing or spelled otherwise: when its
    // folder is there as written, one look into that folder decides.
    const std::size_t slash = p.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && slash + 1 < p.size()) {
        const std::string dir = p.substr(0, slash);
        const std::string last = p.substr(slash + 1);
        if (last != "." && last != ".." && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            if (auto found = FindNameNoCase(dir, last, st)) return dir + "/" + *found;
            return p;
        }
    }
    std::string done;
    std::size_t i = 0;
    if (p[0] == '/') {
        done = "/";
        i = 1;
    }
    bool missing = false;
    while (i <= p.size()) {
        std::size_t next = p.find('/', i);
        if (next == std::string::npos) next = p.size();
        std::string comp = p.substr(i, next - i);
        i = next + 1;
        if (comp.empty()) continue;
        std::string base = done.empty() ? "." : done;
        std::string chosen = comp;
        if (!missing && comp != "." && comp != "..") {
            std::string exact = done.empty() ? comp : JoinPath(done, comp);
            if (!StatPath(exact, &st)) {
                missing = true;
                struct stat folder;
                std::optional<std::string> found;
                if (::stat(base.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode))
                    found = FindNameNoCase(base, comp, folder);
                if (found) {
                    chosen = std::move(*found);
                    missing = false;
                }
            }
        }
        done = done.empty() ? chosen : (done == "/" ? "/" + chosen : done + "/" + chosen);
    }
    return done;
}

bool Exists(std::string_view path) {
    struct stat st;
    return LstatResolved(path, &st) == 0;
}

bool ExistsExact(std::string_view path) {
    struct stat st;
    return LstatKind(ToNativePath(path), &st) == 0;
}

FileKind KindOf(std::string_view path) {
    struct stat st;
    if (LstatResolved(path, &st) != 0) return FileKind::kMissing;
    if (S_ISREG(st.st_mode)) return FileKind::kRegular;
    if (S_ISDIR(st.st_mode)) return FileKind::kDir;
    if (S_ISLNK(st.st_mode)) return FileKind::kLink;
    return FileKind::kOther;
}

bool IsRegularFile(std::string_view path) { return KindOf(path) == FileKind::kRegular; }

bool IsDir(std::string_view path) {
    struct stat st;
    return StatResolved(path, &st) && S_ISDIR(st.st_mode);
}

bool CreateDirs(std::string_view path) {
    struct stat st;
    if (const std::string given = ToNativePath(path); !given.empty() && StatPath(given, &st)) return S_ISDIR(st.st_mode);
    std::string p = Resolve(path);
    if (p.empty()) return false;
    if (StatPath(p, &st)) return S_ISDIR(st.st_mode);
    std::string parent = DirName(p);
    if (!parent.empty() && parent != p && !IsDir(parent) && !CreateDirs(parent)) return false;
    if (::mkdir(p.c_str(), 0755) == 0) return true;
    return errno == EEXIST && StatPath(p, &st) && S_ISDIR(st.st_mode);
}

int CheckDirsBeneath(std::string_view base, std::string_view path) { return WalkBeneath(base, path, false); }

int CreateDirsBeneath(std::string_view base, std::string_view path) { return WalkBeneath(base, path, true); }

bool CreateDirExclusive(std::string_view path, int* err) {
    // Made as given, its folder was there as spelled: the look-up of the
    // folder would have kept the path.
    std::string given = ToNativePath(path);
    while (given.size() > 1 && given.back() == '/') given.pop_back();
    if (given.find('/') != std::string::npos && ::mkdir(given.c_str(), 0755) == 0) return true;
    std::string p = ResolveNew(path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (::mkdir(p.c_str(), 0755) == 0) return true;
    SetErr(err, errno);
    return false;
}

bool MoveFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = ResolveNew(to);
    if (MoveHookSaysFail(src, dst)) {
        SetErr(err, EIO);
        return false;
    }
    if (RenameNoReplace(src, dst)) return true;
    if (errno == EXDEV) return MoveAcross(src, dst, err);
    SetErr(err, errno);
    return false;
}

bool MoveFileRetry(std::string_view from, std::string_view to, int retries, int delayMs, int* err) {
    if (MoveFile(from, to, err)) return true;
    for (int i = 0; i < retries; ++i) {
        SleepMs(delayMs);
        if (MoveFile(from, to, err)) return true;
    }
    return false;
}

bool ReplaceFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = Resolve(to);
    if (MoveHookSaysFail(src, dst)) {
        SetErr(err, EIO);
        return false;
    }
    if (::rename(src.c_str(), dst.c_str()) == 0) return true;
    SetErr(err, errno);
    return false;
}

bool LinkFile(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = ResolveNew(to);
    // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself, never its target.
    if (::linkat(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), 0) == 0) return true;
    SetErr(err, errno);
    return false;
}

bool CopyFileNoReplace(std::string_view from, std::string_view to, int* err) {
    std::string src = Resolve(from);
    std::string dst = ResolveNew(to);
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st;
    if (in >= 0 && (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(in);
        in = -1;
        errno = EINVAL;
    }
    if (in < 0) {
        SetErr(err, errno);
        return false;
    }
    int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0) {
        SetErr(err, errno);
        ::close(in);
        return false;
    }
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && ClearNonBlocking(in)))) continue;
        if (n < 0) {
            SetErr(err, errno);
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!WriteAll(out, std::string_view(buf, static_cast<std::size_t>(n)), dst)) {
            SetErr(err, errno);
            ok = false;
            break;
        }
    }
    ::close(in);
    if (::close(out) != 0 && ok) {
        SetErr(err, errno);
        ok = false;
    }
    if (!ok) ::unlink(dst.c_str());
    return ok;
}

bool DeleteFile(std::string_view path, int* err) {
    std::string p = Resolve(path);
    if (::unlink(p.c_str()) == 0) return true;
    SetErr(err, errno);
    return false;
}

bool RemoveDir(std::string_view path, int* err) {
    std::string p = Resolve(path);
    if (::rmdir(p.c_str()) == 0) return true;
    SetErr(err, errno);
    return false;
}

bool RemoveTree(std::string_view path) {
    std::string p = ToNativePath(path);
    // A trailing separator would make lstat follow a link in the folder's place.
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    p = Resolve(p);
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return ::unlink(p.c_str()) == 0;
    if (DIR* d = ::opendir(p.c_str())) {
        while (dirent* e = ::readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            RemoveTree(p + "/" + e->d_name);
        }
        ::closedir(d);
    }
    return ::rmdir(p.c_str()) == 0;
}

std::optional<std::uint64_t> FileSize(std::string_view path) {
    struct stat st;
    if (!StatResolved(path, &st)) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

std::optional<std::int64_t> FileMTime(std::string_view path) {
    struct stat st;
    if (!StatResolved(path, &st)) return std::nullopt;
    return static_cast<std::int64_t>(st.st_mtime);
}

bool SetFileMTime(std::string_view path, std::int64_t unixSeconds, int* err) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(unixSeconds);
    times[1].tv_nsec = 0;
    if (::utimensat(AT_FDCWD, Resolve(path).c_str(), times, AT_SYMLINK_NOFOLLOW) == 0) return true;
    SetErr(err, errno);
    return false;
}

std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern) {
    std::vector<std::string> names;
    std::string pat(pattern);
    // Opened as given, the folder is there as spelled: the look-up would have kept it.
    const std::string given = ToNativePath(folder);
    DIR* d = given.empty() ? nullptr : ::opendir(given.c_str());
    if (!d) {
        std::string dir = Resolve(folder);
        d = ::opendir(dir.empty() ? "." : dir.c_str());
    }
    if (!d) return names;
    while (dirent* e = ::readdir(d)) {
        if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
        if (::fnmatch(pat.c_str(), e->d_name, FNM_CASEFOLD | FNM_PERIOD) == 0) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool CreateExclusive(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(ResolveNew(path), O_EXCL, content, err);
}

bool WriteFileSynced(std::string_view path, std::string_view content, int* err) {
    return OpenAndWrite(ResolveNew(path), O_EXCL, content, err, true);
}

bool SyncDir(std::string_view path, int* err) {
    std::string p = Resolve(path);
    NoteFolderFlush(p);
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        SetErr(err, errno);
        return false;
    }
    bool ok = ::fsync(fd) == 0;
    if (!ok) SetErr(err, errno);
    ::close(fd);
    return ok;
}

bool AtomicReplace(std::string_view path, std::string_view content, int* err, FolderFlush flush) {
    std::string p = Resolve(path);
    std::string tmp;
    int e = 0;
    bool written = false;
    for (int attempt = 0; attempt < kTempNameAttempts && !written; ++attempt) {
        tmp = TempNameBeside(p);
        written = OpenAndWrite(tmp, O_EXCL, content, &e, true);
        if (!written && e != EEXIST) break;
    }
    if (!written) {
        SetErr(err, e);
        return false;
    }
    if (::rename(tmp.c_str(), p.c_str()) != 0) {
        SetErr(err, errno);
        ::unlink(tmp.c_str());
        return false;
    }
    // The rename itself reaches the disk only with its folder.
    if (flush == FolderFlush::kNow) SyncFolderOf(p);
    return true;
}

bool WriteFile(std::string_view path, std::string_view content, int* err) {
    if (auto written = OpenExistingAndWrite(path, kInPlace, content, err)) return *written;
    return OpenAndWrite(Resolve(path), kInPlace, content, err);
}

bool AppendFile(std::string_view path, std::string_view content, int* err) {
    if (auto written = OpenExistingAndWrite(path, O_APPEND, content, err)) return *written;
    return OpenAndWrite(Resolve(path), O_APPEND, content, err);
}

std::string CurrentDir() {
    char buf[4096];
    return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
}

bool SetCurrentDir(std::string_view path) { return ::chdir(Resolve(path).c_str()) == 0; }

namespace {

// The folder at `path`, opened without following a link; made when missing,
// and a link or other file in its place is removed (the name only) first.
int OpenOwnFolder(const std::string& path, int* err) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) return fd;
        if (errno == ENOENT) {
            if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) break;
        } else if (errno == ELOOP || errno == ENOTDIR) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
        } else {
            break;
        }
    }
    SetErr(err, errno);
    return -1;
}

}  // namespace

PinnedFolder::~PinnedFolder() {
    if (fd_ >= 0) ::close(fd_);
}

bool PinnedFolder::Pin(std::string_view path, int* err) {
    std::string name = Resolve(path);
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    const int fd = OpenOwnFolder(name, err);
    if (fd < 0) return false;
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
    name_ = std::move(name);
    path_ = "/proc/self/fd/" + std::to_string(fd_);
    return true;
}

bool PinnedFolder::Refresh(int* err) {
    if (fd_ < 0) {
        SetErr(err, EBADF);
        return false;
    }
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && held.st_nlink > 0 && ::lstat(name_.c_str(), &named) == 0 &&
        S_ISDIR(named.st_mode) && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return true;
    const int fd = OpenOwnFolder(name_, err);
    if (fd < 0) return false;
    // Put in the old descriptor's place in one step, so the path stays valid throughout.
    const bool ok = ::dup3(fd, fd_, O_CLOEXEC) >= 0;
    if (!ok) SetErr(err, errno);
    ::close(fd);
    return ok;
}

File::~File() { Close(); }

File::File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        Close();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

bool File::Open(std::string_view path, Links links, int* err) {
    Close();
    // Non-blocking, so that a FIFO in a file's place never stalls the caller.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (links == Links::kNoFollow ? O_NOFOLLOW : 0);
    // Opened as given, the path leads to a file: the look-up would have kept it.
    if (const std::string given = ToNativePath(path); !given.empty()) fd_ = ::open(given.c_str(), flags);
    if (fd_ < 0) fd_ = ::open(Resolve(path).c_str(), flags);
    if (fd_ < 0) {
        SetErr(err, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
        SetErr(err, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        Close();
        return false;
    }
    return true;
}

int File::ReleaseFd() {
    int fd = fd_;
    fd_ = -1;
    // Whoever takes the descriptor (stdio) gets it blocking, as it expects.
    if (fd >= 0) ClearNonBlocking(fd);
    return fd;
}

long File::Read(char* buffer, std::size_t size) {
    if (fd_ < 0) return -1;
    for (;;) {
        ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && (errno == EINTR || (errno == EAGAIN && ClearNonBlocking(fd_)))) continue;
        return static_cast<long>(n);
    }
}

bool File::Seek(std::uint64_t offset) {
    return fd_ >= 0 && ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

std::uint64_t File::Tell() const {
    if (fd_ < 0) return 0;
    off_t pos = ::lseek(fd_, 0, SEEK_CUR);
    return pos < 0 ? 0 : static_cast<std::uint64_t>(pos);
}

std::optional<std::uint64_t> File::Size() const {
    struct stat st;
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

void File::Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace platform
