#pragma once
// Files the filter looks up or reads again for every message (its
// configuration, the action files, the mail server's domain list) are kept
// per file stamp: a look-up costs one stat while nothing changed, and a
// changed, new or deleted file counts from the next look-up on.
//
// A look-up remembers what it stands on: the stamp of the file found, or,
// for a missing file, the stamp of the folder it would be in (a new name in
// a folder changes the folder's modification time), and where the name was
// found in another spelling, the stamps of the folders searched. It stands
// while every one of them is as it was. Stamps younger than a trust margin
// are not relied on: the file system's clock steps coarsely, and a file
// rewritten within one step with the same size would keep its stamp.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/file_stamp.h"

namespace platform {

// What a cached look-up gives: the path as Resolve gives it (where a new file
// would go when none is there), and the value read from the file, null when
// the file is missing or could not be read.
template <typename T>
struct Cached {
    std::string path;
    std::shared_ptr<const T> value;
};

class FileCacheCore {
public:
    // Reads the file at the resolved path and makes the value; null when it
    // cannot be read. Empty: the look-up only resolves the path.
    using Reader = std::function<std::shared_ptr<const void>(const std::string& resolved)>;

    explicit FileCacheCore(std::size_t maxEntries) : maxEntries_(maxEntries) {}
    Cached<void> Get(std::string_view path, const Reader& read);
    void Clear();

private:
    struct Check {
        std::string path;
        std::optional<FileStamp> stamp;
    };
    struct Entry {
        std::string resolved;
        std::vector<Check> checks;
        std::shared_ptr<const void> value;
    };

    std::size_t maxEntries_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_;
};

// A process-wide cache of values made from files. The reader runs when the
// file is (re)read, outside the cache's lock; two threads may read the same
// change at once, each getting a whole value.
template <typename T>
class FileCache {
public:
    using Reader = std::function<std::shared_ptr<const T>(const std::string& resolved)>;
    explicit FileCache(std::size_t maxEntries = 1024) : core_(maxEntries) {}
    Cached<T> Get(std::string_view path, const Reader& read) {
        Cached<void> found = core_.Get(path, [&read](const std::string& resolved) -> std::shared_ptr<const void> {
            return read(resolved);
        });
        return Cached<T>{std::move(found.path), std::static_pointer_cast<const T>(found.value)};
    }
    void Clear() { core_.Clear(); }

private:
    FileCacheCore core_;
};

// Resolve, kept per stamp as above.
std::string ResolveCached(std::string_view path);
// The whole text of a regular file (as ReadFile reads it), kept per stamp;
// value null when the file is missing or cannot be read.
Cached<std::string> CachedFileText(std::string_view path);

// Stamps younger than this (nanoseconds) are not relied on; tests set 0 to
// see what the stamps alone tell. Returns the margin it replaces.
std::int64_t SetFileCacheTrustMargin(std::int64_t ns);
inline constexpr std::int64_t kDefaultFileCacheTrustMarginNs = 2'000'000'000;

}  // namespace platform
