#pragma once
// A syslog socket of the test's own, in place of /dev/log.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

class SyslogSocket {
public:
    explicit SyslogSocket(const std::string& path) : path_(path) {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("cannot bind the test syslog socket");
        int size = 1 << 20;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    ~SyslogSocket() {
        close(fd_);
        unlink(path_.c_str());
    }
    // The next datagram already sent, if any.
    std::optional<std::string> Receive() {
        std::string buf(1 << 17, '\0');
        ssize_t n = recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

private:
    std::string path_;
    int fd_ = -1;
};

// Waits up to `seconds` for a datagram that contains `text`; the datagrams
// read on the way are dropped.
inline bool WaitForSyslog(SyslogSocket& socket, const std::string& text, int seconds = 60) {
    for (int i = 0; i < seconds * 20; ++i) {
        while (auto d = socket.Receive())
            if (d->find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}
