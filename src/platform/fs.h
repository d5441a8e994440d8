#pragma once
// File-system access. The system was written for a case-insensitive file
// system: every open, move or delete of an existing file goes through
// Resolve, and wildcard listings match without regard to case.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Joins path pieces with the separator; a backslash in any piece is read as a
// separator so that paths written for Windows work unchanged.
std::string JoinPath(std::string_view a, std::string_view b);
template <typename... Rest>
std::string JoinPath(std::string_view a, std::string_view b, Rest&&... rest) {
    return JoinPath(JoinPath(a, b), std::forward<Rest>(rest)...);
}
// Backslashes become '/'.
std::string ToNativePath(std::string_view path);
// A configured path is absolute when it starts with a separator.
bool IsAbsolutePath(std::string_view path);
// The folder part (up to the last separator) and the name part of a path.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);

// Finds the existing file or folder whose path equals `path` without regard to
// case, component by component. Components that do not exist are kept as
// given, so the result is also the right place to create a new file.
std::string Resolve(std::string_view path);

// True when anything holds the name, a dangling symbolic link included: a
// name is free only when nothing at all is there.
bool Exists(std::string_view path);
// Exists for a name the filter made itself (a scan folder, a part file, a
// temp name): its spelling is known, so it is looked up as given. A missing
// name then costs one look-up, never a read of a busy folder in search of
// another spelling. Windows names carry no case, so there it is Exists.
bool ExistsExact(std::string_view path);
// A folder, following a symbolic link.
bool IsDir(std::string_view path);
// Folders below a known one (the spool's own folders below the spool root):
// every part of `path` below `base` is a folder, none a symbolic link, each
// opened without following one; `base` itself is taken as it is. 0, or the
// system's reason (ELOOP for a link, ENOTDIR for any other file, EINVAL when
// `path` does not lie below `base`).
int CheckDirsBeneath(std::string_view base, std::string_view path);
// The same, creating the parts that are missing.
int CreateDirsBeneath(std::string_view base, std::string_view path);
// What holds a name, without following a symbolic link.
enum class FileKind { kMissing, kRegular, kDir, kLink, kOther };
FileKind KindOf(std::string_view path);
// True for a regular file that is not a symbolic link.
bool IsRegularFile(std::string_view path);
// Creates the folder and its missing parents. True when the folder exists afterwards.
bool CreateDirs(std::string_view path);
// Creates one new folder (its parent must exist); fails when anything holds
// the name, a symbolic link included.
bool CreateDirExclusive(std::string_view path, int* err = nullptr);
// Moves a file; fails when the target exists (like Windows). errno-style code in *err.
// A move to another file system copies the file under a temp name beside the
// target, flushes it to disk, renames it into place and only then removes
// the source: a crash leaves the source, or the source and a whole copy,
// never half a file under the target's name.
bool MoveFile(std::string_view from, std::string_view to, int* err = nullptr);
// One attempt plus up to `retries` further attempts, `delayMs` apart.
bool MoveFileRetry(std::string_view from, std::string_view to, int retries, int delayMs, int* err = nullptr);
// Renames over an existing target in one step (the old file stays on failure).
bool ReplaceFile(std::string_view from, std::string_view to, int* err = nullptr);
// A second name for an existing regular file (a hard link); fails when the
// new name is taken. The file's content stays reachable under the new name
// after the old name is replaced by a rename.
bool LinkFile(std::string_view from, std::string_view to, int* err = nullptr);
bool CopyFileNoReplace(std::string_view from, std::string_view to, int* err = nullptr);
bool DeleteFile(std::string_view path, int* err = nullptr);
bool RemoveDir(std::string_view path, int* err = nullptr);
// Removes a folder and everything in it. Symbolic links are removed, never
// followed, also where the folder itself is one.
bool RemoveTree(std::string_view path);
std::optional<std::uint64_t> FileSize(std::string_view path);
// Modification time in seconds since 1970.
std::optional<std::int64_t> FileMTime(std::string_view path);
// Sets the modification time (seconds since 1970) of a file; a link is not followed.
bool SetFileMTime(std::string_view path, std::int64_t unixSeconds, int* err = nullptr);
// Names (not paths) of the entries of `folder` matching `pattern` ('*' and
// '?'), without regard to case, sorted.
std::vector<std::string> ListFiles(std::string_view folder, std::string_view pattern);
// Every file the filter writes is opened without following a symbolic link in
// the last component; every new file is created exclusively.

// Creates a new file; fails when anything holds the name.
bool CreateExclusive(std::string_view path, std::string_view content = {}, int* err = nullptr);
// Creates a new file exclusively, writes `content`, flushes it to disk and
// closes it, checking each step; on failure the partial file is removed.
bool WriteFileSynced(std::string_view path, std::string_view content, int* err = nullptr);
// Who flushes the folder after a rename into it: the call itself, or its
// caller, once for several renames before anything depends on them (the
// spool's moves of a pair out of a worker's folder flush it first).
enum class FolderFlush { kNow, kByCaller };
// Writes `content` into a new temp file beside `path` (a fresh random name,
// created exclusively), flushes it to disk, renames it over `path` and
// flushes the folder (`flush`): a crash leaves the old file or the new one.
bool AtomicReplace(std::string_view path, std::string_view content, int* err = nullptr,
                   FolderFlush flush = FolderFlush::kNow);
// Spare files. Making a file costs more on some file systems the more files
// were removed there of late (ext4 without a journal passes over every
// recently freed inode), and the spool frees two per message (the claimed
// originals). So a file no longer wanted, content and all, may be kept under
// a spare name ("*.spare") in its folder, and the next exclusive create in
// that folder (AtomicReplace, WriteFileSynced, CreateExclusive, TextWriter
// "x") writes it again in place of a new file. A file is kept only when it
// is regular, has no other name, is of this process's owner and group and
// the folder keeps fewer than two; it is written again only while that still
// holds and no other descriptor of it is open. False when the file was not
// kept (it is where it was): the caller removes it as before. Spares are
// this process's own; a stopped run's are removed at start-up (IsSpareName).
bool KeepAsSpare(std::string_view path);
void DropSpares();
bool IsSpareName(std::string_view name);
// Flushes a folder's entries (renames, new files) to disk.
bool SyncDir(std::string_view path, int* err = nullptr);

// Reads follow a symbolic link unless told not to (message files are read
// with kNoFollow); only regular files are ever opened, and opening one never
// blocks (a FIFO is refused).
enum class Links { kFollow, kNoFollow };
std::optional<std::string> ReadFile(std::string_view path, Links links = Links::kFollow);
// Reads at most `maxBytes` bytes from the start of a file.
std::optional<std::string> ReadFileHead(std::string_view path, std::size_t maxBytes, Links links = Links::kFollow);
// Replaces the content of a file in place (written over from the start and
// cut to the new length; a reader may meet a mix of old and new content
// while it is written, as it meets a partial file). Spool files are never
// written this way: use AtomicReplace or WriteFileSynced. These and
// AppendFile write only to a regular file, never through a symbolic link,
// and opening never blocks (a FIFO in the file's place is refused).
bool WriteFile(std::string_view path, std::string_view content, int* err = nullptr);
bool AppendFile(std::string_view path, std::string_view content, int* err = nullptr);
std::string CurrentDir();
bool SetCurrentDir(std::string_view path);

// A test hook consulted before every move: returning true makes that move
// fail with EIO. Empty in production.
using MoveFailHook = std::function<bool(std::string_view from, std::string_view to)>;
void SetMoveFailHook(MoveFailHook hook);
// A test hook told of every flush of a folder's entries (SyncDir, and the
// folder flushes of AtomicReplace and of a move across file systems), with
// the folder. Empty in production.
using FolderFlushHook = std::function<void(std::string_view folder)>;
void SetFolderFlushHook(FolderFlushHook hook);

// A folder that a library keeps using by path while others may rename,
// remove or replace its name: Path() keeps leading to the folder that was
// pinned (on POSIX through the process's open descriptor of it).
class PinnedFolder {
public:
    PinnedFolder() = default;
    ~PinnedFolder();
    PinnedFolder(const PinnedFolder&) = delete;
    PinnedFolder& operator=(const PinnedFolder&) = delete;

    // Pins the folder `path`, made (readable by the owner only) when missing;
    // a link or any other file in its place is removed first, the name only.
    bool Pin(std::string_view path, int* err = nullptr);
    // Pins the folder of the same name again when the pinned one is gone or
    // its name now leads elsewhere; Path() stays as it was.
    bool Refresh(int* err = nullptr);
    const std::string& Path() const { return path_; }

private:
    int fd_ = -1;
    std::string name_;
    std::string path_;
};

// A read-only file opened for sequential reads.
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;

    // Regular files only; errno-style code in *err.
    bool Open(std::string_view path, Links links = Links::kFollow, int* err = nullptr);
    bool IsOpen() const { return fd_ >= 0; }
    // Bytes read, 0 at the end, -1 on error.
    long Read(char* buffer, std::size_t size);
    bool Seek(std::uint64_t offset);
    std::uint64_t Tell() const;
    // The file's size in bytes; the read position stays where it was.
    std::optional<std::uint64_t> Size() const;
    void Close();
    // Hands the descriptor over to the caller, who closes it.
    int ReleaseFd();

private:
    int fd_ = -1;
};

}  // namespace platform
