/*
 * Walks the hosts 10 to 250 of 127.0.0.x and keeps the first whose lock file it can lock and whose
 * port 53 it can bind. The open descriptor is the lease: closing it in the destructor, or the end
 * of the process, gives the address back.
 */
#include "support/loopback_lease.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr const char* kLeaseFolder = "/tmp/mailvet-dns-leases";
constexpr unsigned kFirst = 10, kLast = 250;

// 0 when both UDP and TCP port 53 of the address can be bound, else errno.
int ProbePort53(std::uint32_t address) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    sa.sin_addr.s_addr = htonl(address);
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return errno;
        int one = 1;
        // Lets the TCP bind succeed despite old connections in TIME_WAIT. UDP goes without it,
        // because there it could let two sockets share the port.
        if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        int rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
        // Saved first, since close may change errno.
        int err = errno;
        ::close(fd);
        if (rc != 0) return err;
    }
    return 0;
}

}  // namespace

LoopbackLease::LoopbackLease() {
    ::mkdir(kLeaseFolder, 0777);
    unsigned span = kLast - kFirst + 1;
    // Starting at the process id spreads parallel processes out: with a span of 241, pid 1000
    // gives offset 36 and host 46.
    unsigned offset = static_cast<unsigned>(::getpid()) % span;
    for (unsigned i = 0; i < span; ++i) {
        unsigned host = kFirst + (offset + i) % span;
        if (host == 53) continue;  // often taken by a local resolver
        std::string address = "127.0.0." + std::to_string(host);
        std::string lockPath = std::string(kLeaseFolder) + "/" + address;
        int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            error_ = "cannot create the lease file " + lockPath + ": " + std::strerror(errno);
            return;
        }
        // Each open has its own flock, so a second lease in the same process is refused too.
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        std::uint32_t number = (127u << 24) | host;
        int err = ProbePort53(number);
        if (err == 0) {
            lockFd_ = fd;
            number_ = number;
            address_ = address;
            return;
        }
        ::close(fd);
        // Missing rights would fail alike on the other addresses, so the search ends here.
        if (err == EACCES || err == EPERM) {
            error_ = "binding port 53 on " + address + " is not allowed: the DNS tests must run as root (as CI does)";
            return;
        }
    }
    error_ = "no 127.0.0.x address with a free port 53 between 127.0.0.10 and 127.0.0.250";
}

LoopbackLease::~LoopbackLease() {
    if (lockFd_ != -1) ::close(lockFd_);
}
