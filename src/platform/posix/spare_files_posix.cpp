#include "platform/posix/spare_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fs.h"
#include "platform/random.h"

namespace platform {

namespace {

// Two spares per folder cover the two rewrites of a message; the folders are
// the workers' own.
constexpr std::size_t kSparesPerFolder = 2;
constexpr std::size_t kMostFolders = 256;

struct Spares {
    std::mutex mutex;
    std::unordered_map<std::string, std::vector<std::string>> byFolder;
};

Spares& TheSpares() {
    static Spares* spares = new Spares();
    return *spares;
}

std::string FolderOf(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The mode a file made new by this process gets (0644 less the umask), read
// once: umask(2) itself cannot be read without changing it for every thread.
mode_t NewFileMode() {
    static const mode_t mode = [] {
        mode_t mask = 022;
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            unsigned value = 0;
            if (std::sscanf(line.c_str(), "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value);
                break;
            }
        }
        return static_cast<mode_t>(0644 & ~mask);
    }();
    return mode;
}

// A file whose content may be dropped and which may be written again as a
// new file of this process: regular, with no other name (so no message
// handed on or held is the same file), and of this process's owner and group
// (so it is what a file made new here would be).
bool MayBeSpare(const struct stat& st) {
    // The service never changes its user: asked once.
    static const uid_t user = ::geteuid();
    static const gid_t group = ::getegid();
    return S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == user && st.st_gid == group;
}

// A name for a spare that no other file of the folder has: a random base
// drawn once and a count, so keeping costs no call for random bytes. A name
// taken all the same (planted) is never replaced: the file is then not kept.
std::string SpareName(const std::string& folder) {
    static const std::uint64_t base = [] {
        std::uint64_t value = 0;
        if (!RandomBytes(&value, sizeof value)) value = static_cast<std::uint64_t>(::getpid()) << 32;
        return value;
    }();
    static std::atomic<std::uint64_t> count{0};
    char name[40];
    std::snprintf(name, sizeof name, "/%016" PRIx64 ".spare", base + count.fetch_add(1));
    return folder + name;
}

bool RenameNoReplaceRaw(const std::string& from, const std::string& to) {
    return ::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 1u /*RENAME_NOREPLACE*/) == 0;
}

}  // namespace

bool KeepAsSpare(std::string_view path) {
    const std::string file = ToNativePath(path);
    if (file.empty()) return false;
    const std::string folder = FolderOf(file);
    Spares& spares = TheSpares();
    {
        std::lock_guard<std::mutex> hold(spares.mutex);
        auto it = spares.byFolder.find(folder);
        if (it == spares.byFolder.end() ? spares.byFolder.size() >= kMostFolders
                                        : it->second.size() >= kSparesPerFolder)
            return false;
    }
    struct stat st;
    if (::lstat(file.c_str(), &st) != 0 || !MayBeSpare(st)) return false;
    const std::string spare = SpareName(folder);
    if (!RenameNoReplaceRaw(file, spare)) return false;
    std::lock_guard<std::mutex> hold(spares.mutex);
    spares.byFolder[folder].push_back(spare);
    return true;
}

int TakeSpareAs(const std::string& path) {
    std::string spare;
    {
        Spares& spares = TheSpares();
        std::lock_guard<std::mutex> hold(spares.mutex);
        auto it = spares.byFolder.find(FolderOf(path));
        if (it == spares.byFolder.end() || it->second.empty()) return -1;
        spare = std::move(it->second.back());
        it->second.pop_back();
    }
    if (!RenameNoReplaceRaw(spare, path)) {
        ::unlink(spare.c_str());
        return -1;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        ::unlink(path.c_str());
        return -1;
    }
    // Still a file no one else has: a write lease is granted only while no
    // other descriptor of it is open anywhere, so nothing written through an
    // old one can reach the new content.
    struct stat st;
    const bool ours = ::fstat(fd, &st) == 0 && MayBeSpare(st) && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
    if (ours) ::fcntl(fd, F_SETLEASE, F_UNLCK);
    if (!ours || ::ftruncate(fd, 0) != 0 ||
        ((st.st_mode & 07777) != NewFileMode() && ::fchmod(fd, NewFileMode()) != 0)) {
        ::close(fd);
        ::unlink(path.c_str());
        return -1;
    }
    return fd;
}

void DropSpares() {
    Spares& spares = TheSpares();
    std::lock_guard<std::mutex> hold(spares.mutex);
    for (auto& [folder, names] : spares.byFolder)
        for (const std::string& name : names) ::unlink(name.c_str());
    spares.byFolder.clear();
}

}  // namespace platform
