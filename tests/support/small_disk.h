#pragma once
// A tmpfs of a few megabytes mounted over a folder for the life of the
// object: a small disk to fill, or a second file system. Mounting needs root.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

class SmallDisk {
public:
    explicit SmallDisk(std::string path, const char* size = "size=4m") : path_(std::move(path)) {
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, size) == 0) {
            mounted_ = true;
        } else {
            error_ = std::strerror(errno);
        }
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    bool mounted() const { return mounted_; }
    const std::string& error() const { return error_; }

    // Writes a filler file until the file system refuses another byte.
    bool Fill() {
        const std::string filler = path_ + "/filler";
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd < 0) return false;
        const std::string block(4096, 'f');
        for (;;) {
            ssize_t n = ::write(fd, block.data(), block.size());
            if (n < 0) break;
            if (n == 0) break;
        }
        const bool full = errno == ENOSPC;
        ::close(fd);
        // A last byte must not fit either.
        int probe = ::open((path_ + "/probe").c_str(), O_WRONLY | O_CREAT, 0600);
        const bool refused = probe < 0 || ::write(probe, "x", 1) < 0;
        if (probe >= 0) ::close(probe);
        ::unlink((path_ + "/probe").c_str());
        return full && refused;
    }
    void Free() const { ::unlink((path_ + "/filler").c_str()); }

private:
    std::string path_, error_;
    bool mounted_ = false;
};
