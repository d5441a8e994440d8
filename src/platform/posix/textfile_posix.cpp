#include "platform/textfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/posix/spare_files.h"
#include "platform/textfile_hook.h"
#include "platform/write_fault.h"

namespace platform {

// The write hook of tests, by the file's path: true when the write failed as
// on a full disk (half of it stored).
bool HookFailsWrite(std::FILE* f, std::string_view bytes) {
    if (!WriteHookActive()) return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(f));
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || !WriteHookSaysFail(std::string_view(target, static_cast<std::size_t>(n)))) return false;
    std::fwrite(bytes.data(), 1, bytes.size() / 2, f);
    errno = ENOSPC;
    return true;
}

bool TextReader::Open(std::string_view path, Links links) {
    Close();
    File file;
    if (!file.Open(path, links)) return false;
    int fd = file.ReleaseFd();
    f_ = ::fdopen(fd, "rb");
    if (!f_) ::close(fd);
    return f_ != nullptr;
}

bool TextWriter::Open(std::string_view path, const char* mode) {
    Close();
    lastWasCr_ = false;
    failed_ = false;
    error_ = 0;
    discarding_ = false;
    memory_ = nullptr;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    const char* fmode = "wb";
    if (std::strchr(mode, 'a')) {
        flags |= O_APPEND;
        fmode = "ab";
    } else if (std::strchr(mode, 'x')) {
        flags |= O_EXCL;
    } else {
        flags |= O_TRUNC;
    }
    // An exclusive create resolves only its folder: the name itself must be new,
    // and looking it up would list the whole folder for every part file.
    // Otherwise an existing file keeps its case. Tried first as given (an
    // existing file only, unless the create is exclusive): opened so, the
    // look-up would have kept the path.
    const std::string given = ToNativePath(path);
    int fd = (flags & O_EXCL) && !given.empty() ? TakeSpareAs(given) : -1;
    if (fd < 0) fd = given.empty() ? -1 : ::open(given.c_str(), (flags & O_EXCL) ? flags : flags & ~O_CREAT, 0644);
    if (fd < 0) {
        std::string p = (flags & O_EXCL) ? JoinPath(Resolve(DirName(path)), BaseName(path)) : Resolve(path);
        fd = ::open(p.c_str(), flags, 0644);
    }
    if (fd < 0) return false;
    // Only a regular file is written: a FIFO or device in its place never stalls the writer.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    f_ = ::fdopen(fd, fmode);
    if (!f_) ::close(fd);
    return f_ != nullptr;
}

bool TextWriter::Sync() {
    if (!Flush()) return false;
    if (::fsync(::fileno(f_)) == 0) return true;
    Fail();
    return false;
}

}  // namespace platform
