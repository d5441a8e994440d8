/*
 * Turns stat results into stamps (size, times, inode, device) and into device and inode pairs that
 * identify a regular file. Stamps follow symbolic links, while the identity functions use lstat
 * and so return nothing for a link.
 */
#include "platform/file_stamp.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/fs.h"

namespace platform {

std::optional<FileStamp> StampOf(std::string_view path) { return StampOfExact(Resolve(path)); }

// Takes the path as spelled, with no case-insensitive look-up; StampOf does that first through
// Resolve.
std::optional<FileStamp> StampOfExact(std::string_view path) {
    struct stat st;
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    FileStamp stamp;
    stamp.size = static_cast<std::uint64_t>(st.st_size);
    // Widened before multiplying so the product is computed in 64 bits: 5 s and 7 ns give
    // 5000000007.
    stamp.modifiedNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.identity = static_cast<std::uint64_t>(st.st_ino);
    stamp.device = static_cast<std::uint64_t>(st.st_dev);
    stamp.changedNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

namespace {

// lstat() of the path, found without regard to case: a regular file found as
// spelled is what the look-up would have kept.
int LstatRegularResolved(std::string_view path, struct stat* st) {
    const std::string given = ToNativePath(path);
    if (!given.empty() && ::lstat(given.c_str(), st) == 0 && S_ISREG(st->st_mode)) return 0;
    return ::lstat(Resolve(path).c_str(), st);
}

}  // namespace

std::optional<FileIdentity> RegularFileIdentity(std::string_view path) {
    struct stat st;
    // The fallback lstat can succeed on a folder or link, so the type is checked again here.
    if (LstatRegularResolved(path, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

std::optional<FileIdentity> OwnRegularFileIdentity(std::string_view path) {
    struct stat st;
    // The owner must match the effective user id, not the real one.
    if (LstatRegularResolved(path, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace platform
