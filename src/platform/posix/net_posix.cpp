/*
 * Resolves IPv4 names and runs UDP sockets and TCP connections on the POSIX socket calls.
 * Addresses and ports cross the interface in host byte order and are swapped only where a
 * sockaddr_in is filled or read. A socket object owns one descriptor in handle_, with -1 for none;
 * opening or connecting again closes the old one first, and the destructor closes the last.
 * Failures are returned as a result value, with the code stored through an error pointer that may
 * be null. Timed waits poll against a deadline from TickMs.
 */
#include "platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"

namespace platform {

namespace {

void SetError(int* error, int code) {
    if (error) *error = code;
}

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Resetting the caller's handle makes a second close harmless. Otherwise the destructor, running
// after an explicit Close, could close a descriptor number that has since been given to something
// else.
void CloseHandle(std::intptr_t& handle) {
    if (handle != -1) ::close(static_cast<int>(handle));
    handle = -1;
}

bool MakeNonBlocking(int fd, int* error) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

// Waits for `events` on fd; false with *error set on a time-out or failure.
bool WaitFor(int fd, short events, int timeoutMs, int* error) {
    // The deadline is fixed once, so an interrupted poll resumes with the rest only: of 500 ms, a
    // signal after 200 leaves 300. A negative time-out counts as zero, where poll itself would
    // wait forever.
    std::int64_t deadline = TickMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        pollfd p{fd, events, 0};
        std::int64_t left = deadline - TickMs();
        int n = ::poll(&p, 1, left > 0 ? static_cast<int>(left) : 0);
        // poll also reports errors and hang-ups this way, so true means the next call will not
        // block, not that it will succeed.
        if (n > 0) return true;
        if (n == 0) {
            SetError(error, ETIMEDOUT);
            return false;
        }
        if (errno != EINTR) {
            SetError(error, errno);
            return false;
        }
    }
}

}  // namespace

bool ResolveIpv4(const std::string& host, std::uint32_t* address, int* error) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        // getaddrinfo returns its own EAI_ codes and uses errno only for EAI_SYSTEM, so the stored
        // value is not always an errno.
        SetError(error, rc == EAI_SYSTEM ? errno : rc);
        if (list) ::freeaddrinfo(list);
        return false;
    }
    // Only the first result is used. The cast holds because the hints admit AF_INET alone.
    const auto* sa = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    *address = ntohl(sa->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return true;
}

bool IsNetTimeout(int error) { return error == ETIMEDOUT; }

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open(int* error) {
    Close();
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    handle_ = fd;
    return true;
}

void UdpSocket::Close() { CloseHandle(handle_); }

bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    if (::bind(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool UdpSocket::SetNonBlocking(int* error) { return MakeNonBlocking(static_cast<int>(handle_), error); }

bool UdpSocket::SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port,
                       int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    for (;;) {
        ssize_t n = ::sendto(static_cast<int>(handle_), data, length, 0, reinterpret_cast<const sockaddr*>(&sa),
                             sizeof sa);
        // A datagram is sent whole or not at all, so there is no remainder to loop over as in
        // SendAll, and 0 is a valid result for an empty one.
        if (n >= 0) return true;
        if (errno != EINTR) {
            SetError(error, errno);
            return false;
        }
    }
}

bool UdpSocket::Connect(std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    // On a datagram socket this sends nothing: it fixes the peer that Send uses and limits what is
    // received to that peer.
    if (::connect(static_cast<int>(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(error, errno);
        return false;
    }
    return true;
}

bool UdpSocket::Send(const void* data, std::size_t length, int* error) {
    for (;;) {
        if (::send(static_cast<int>(handle_), data, length, 0) >= 0) return true;
        if (errno != EINTR) {
            SetError(error, errno);
            return false;
        }
    }
}

// A length of 0 with kData is an empty datagram, not an end of stream. On kWouldBlock and kError
// the outputs, apart from error on kError, stay untouched.
UdpSocket::Received UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* length,
                                           std::uint32_t* fromAddress, std::uint16_t* fromPort, int* error) {
    for (;;) {
        sockaddr_in sa;
        socklen_t saLength = sizeof sa;
        std::memset(&sa, 0, sizeof sa);
        ssize_t n = ::recvfrom(static_cast<int>(handle_), buffer, capacity, 0, reinterpret_cast<sockaddr*>(&sa),
                               &saLength);
        if (n >= 0) {
            *length = static_cast<std::size_t>(n);
            *fromAddress = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
            *fromPort = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
            return Received::kData;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Received::kWouldBlock;
        SetError(error, errno);
        return Received::kError;
    }
}

bool UdpSocket::WaitReadable(int timeoutMs) {
    int error = 0;
    return IsOpen() && WaitFor(static_cast<int>(handle_), POLLIN, timeoutMs, &error);
}

bool WaitAnyReadable(const std::vector<const UdpSocket*>& sockets, int timeoutMs) {
    std::vector<pollfd> polls;
    polls.reserve(sockets.size());
    for (const UdpSocket* socket : sockets)
        if (socket != nullptr && socket->IsOpen()) polls.push_back(pollfd{static_cast<int>(socket->handle_), POLLIN, 0});
    // Null and closed sockets were skipped above; with none left this returns at once rather than
    // sleeping for the time-out.
    if (polls.empty()) return false;
    const std::int64_t deadline = TickMs() + (timeoutMs > 0 ? timeoutMs : 0);
    for (;;) {
        const std::int64_t left = deadline - TickMs();
        const int n = ::poll(polls.data(), polls.size(), left > 0 ? static_cast<int>(left) : 0);
        if (n >= 0) return n > 0;
        if (errno != EINTR) return false;
    }
}

// Reports the port the kernel chose after a Bind to port 0. The result is 0 when the socket is
// closed or the query fails.
std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_in sa;
    socklen_t saLength = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    if (!IsOpen() || ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&sa), &saLength) != 0)
        return 0;
    return ntohs(sa.sin_port);
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() { CloseHandle(handle_); }

bool TcpConnection::Connect(std::uint32_t address, std::uint16_t port, int timeoutMs, int* error) {
    Close();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        SetError(error, errno);
        return false;
    }
    handle_ = fd;
    // Non-blocking from here on: every wait is a poll with its own time-out.
    if (!MakeNonBlocking(fd, error)) {
        Close();
        return false;
    }
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // An interrupted connect carries on in the background, so EINTR is waited out like
        // EINPROGRESS instead of calling connect again.
        if (errno != EINPROGRESS && errno != EINTR) {
            SetError(error, errno);
            Close();
            return false;
        }
        if (!WaitFor(fd, POLLOUT, timeoutMs, error)) {
            Close();
            return false;
        }
        // Writable only says the attempt has finished. SO_ERROR tells how: 0 for connected, or a
        // code such as ECONNREFUSED.
        int soError = 0;
        socklen_t soLength = sizeof soError;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0 || soError != 0) {
            SetError(error, soError ? soError : errno);
            Close();
            return false;
        }
    }
    return true;
}

// The time-out applies to each wait for buffer space, not to the whole call, so a slow reader can
// stretch the total beyond it. After a failure, part of the data may already have been sent.
bool TcpConnection::SendAll(std::string_view data, int timeoutMs, int* error) {
    if (!IsOpen()) {
        SetError(error, ENOTCONN);
        return false;
    }
    int fd = static_cast<int>(handle_);
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE,
        // which ends the process by default; with it, the call fails with EPIPE.
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n > 0) {
            // send may take only a part: if 600 of 1000 bytes go, the next round offers the other
            // 400.
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!WaitFor(fd, POLLOUT, timeoutMs, error)) return false;
            continue;
        }
        SetError(error, n < 0 ? errno : EPIPE);
        return false;
    }
    return true;
}

// Returns as soon as some bytes are there, so a caller that needs a full message must loop. With a
// non-zero capacity, 0 means the peer has closed its side; -1 is a failure or time-out.
long TcpConnection::Receive(void* buffer, std::size_t capacity, int timeoutMs, int* error) {
    if (!IsOpen()) {
        SetError(error, ENOTCONN);
        return -1;
    }
    int fd = static_cast<int>(handle_);
    for (;;) {
        ssize_t n = ::recv(fd, buffer, capacity, 0);
        if (n >= 0) return static_cast<long>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            SetError(error, errno);
            return -1;
        }
        if (!WaitFor(fd, POLLIN, timeoutMs, error)) return -1;
    }
}

}  // namespace platform
