#include "platform/filelock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"

namespace platform {

FileLock::~FileLock() { UnlockAndDelete(); }

bool FileLock::TryLock(std::string_view path, std::string_view content) {
    UnlockAndDelete();
    std::string p = Resolve(path);
    // The holder deletes the file before it lets go; whoever locked the old
    // file meanwhile finds the name no longer leads to it and tries again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        // Never through a link, never anything but a regular file: the lock
        // file lies in a folder that others may write to.
        int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
        if (fd < 0) return false;
        struct stat own;
        if (::fstat(fd, &own) != 0 || !S_ISREG(own.st_mode)) {
            ::close(fd);
            return false;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        int rc;
        do {
            rc = ::flock(fd, LOCK_EX | LOCK_NB);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            ::close(fd);
            return false;
        }
        struct stat held, named;
        if (::fstat(fd, &held) != 0 || ::lstat(p.c_str(), &named) != 0 || held.st_ino != named.st_ino ||
            held.st_dev != named.st_dev) {
            ::close(fd);
            continue;
        }
        if (::ftruncate(fd, 0) == 0 && !content.empty()) {
            const char* data = content.data();
            std::size_t left = content.size();
            while (left > 0) {
                ssize_t n = ::write(fd, data, left);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                data += n;
                left -= static_cast<std::size_t>(n);
            }
        }
        fd_ = fd;
        path_ = p;
        return true;
    }
    return false;
}

void FileLock::UnlockAndDelete() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());
    ::close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace platform
