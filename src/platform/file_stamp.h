#pragma once
// What tells a changed file from an unchanged one without reading it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;  // modification time, nanoseconds since 1970
    std::uint64_t identity = 0;   // changes when another file takes the name
    std::uint64_t device = 0;     // with identity: which file the name leads to
    // The last change of the file's data or attributes, which a writer
    // cannot set back as it can the modification time.
    std::int64_t changedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of an existing file or folder (found without regard to case).
std::optional<FileStamp> StampOf(std::string_view path);
// The same for the name exactly as given, with one look-up (no search for
// another spelling): for paths already resolved.
std::optional<FileStamp> StampOfExact(std::string_view path);

// Which file a name leads to: the device and inode (on Windows the volume
// serial number and file index). Another file renamed into the name has
// another identity.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of a regular file, the name itself looked at (a symbolic link
// is not followed); nothing for a link, a folder, a FIFO or a missing name.
std::optional<FileIdentity> RegularFileIdentity(std::string_view path);
// The same for a regular file that this process's own user owns: one that
// no other local account can have made, nor linked there while hard links
// are protected. On Windows, where owners are not compared, nothing.
std::optional<FileIdentity> OwnRegularFileIdentity(std::string_view path);

}  // namespace platform
