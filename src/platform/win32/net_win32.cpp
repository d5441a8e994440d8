// Winsock. Error codes are Winsock's own (WSAETIMEDOUT for a time-out).
#include "platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace platform {

namespace {

// Callers may pass a null error when they don't need the reason. Success never clears *error, so
// it means something only after a call has failed.
void SetError(int* error, int code) {
    if (error) *error = code;
}

// WSAStartup runs once per process, however many threads arrive together. Its result is kept, so
// after a failed start each later call reports the same code instead of trying again. WSAStartup
// returns its code directly; WSAGetLastError can't be used before it has succeeded.
bool StartWinsock(int* error) {
    static std::once_flag once;
    static int result = 0;
    std::call_once(once, [] {
        WSADATA data;
        result = ::WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (result != 0) SetError(error, result);
    return result == 0;
}

SOCKET S(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

sockaddr_in MakeAddress(std::uint32_t address, std::uint16_t port) {
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(address);
    return sa;
}

// Resetting to -1 makes a second close do nothing. Without it, a later close could hit an
// unrelated socket that was given the same handle value.
void CloseSocket(std::intptr_t& handle) {
    if (handle != -1) ::closesocket(S(handle));
    handle = -1;
}

bool MakeNonBlocking(std::intptr_t handle, int* error) {
    u_long on = 1;
    if (::ioctlsocket(S(handle), FIONBIO, &on) != 0) {
        SetError(error, ::WSAGetLastError());
        return false;
    }
    return true;
}

enum class Want { kRead, kWrite };

// Waits until the socket is ready; false with *error set on a time-out or
// failure. A failed connect shows in the exception set.
bool WaitFor(std::intptr_t handle, Want want, int timeoutMs, int* error) {
    fd_set ready, failed;
    FD_ZERO(&ready);
    FD_ZERO(&failed);
    FD_SET(S(handle), &ready);
    FD_SET(S(handle), &failed);
    // A negative time-out becomes 0, a poll that returns at once, not an endless wait. 1500 ms
    // splits into 1 s and 500000 us.
    const int ms = timeoutMs > 0 ? timeoutMs : 0;
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    // Winsock ignores the first argument. A handle in either set makes n positive, so true after a
    // connect means it has finished, not that it succeeded.
    int n = ::select(0, want == Want::kRead ? &ready : nullptr, want == Want::kWrite ? &ready : nullptr, &failed, &tv);
    if (n > 0) return true;
    // A time-out is no error to Winsock and sets no last error, so the code is supplied here.
    SetError(error, n == 0 ? WSAETIMEDOUT : ::WSAGetLastError());
    return false;
}

}  // namespace

bool ResolveIpv4(const std::string& host, std::uint32_t* address, int* error) {
    if (!StartWinsock(error)) return false;
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    // Naming one socket type keeps getaddrinfo from listing the same address once per type.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    // This blocks until the lookup ends and takes no time-out. The error code is the return value
    // itself.
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0 || !list) {
        SetError(error, rc ? rc : WSAHOST_NOT_FOUND);
        if (list) ::freeaddrinfo(list);
        return false;
    }
    // Only the first result is used. The AF_INET hint makes the cast valid, and the address must
    // be copied out before the list is freed.
    const auto* sa = reinterpret_cast<const sockaddr_in*>(list->ai_addr);
    *address = ntohl(sa->sin_addr.s_addr);
    ::freeaddrinfo(list);
    return true;
}

bool IsNetTimeout(int error) { return error == WSAETIMEDOUT; }

UdpSocket::~UdpSocket() { Close(); }

bool UdpSocket::Open(int* error) {
    // Reopening drops the old socket first, so handle_ never loses track of an open one.
    Close();
    if (!StartWinsock(error)) return false;
    // Child processes must not inherit the handle: their copy would keep the port in use after
    // Close.
    SOCKET s = ::WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        SetError(error, ::WSAGetLastError());
        return false;
    }
    handle_ = static_cast<std::intptr_t>(s);
    // An ICMP "port unreachable" must not turn the next receive into an
    // error: POSIX ignores it on an unconnected socket, so does this one.
    BOOL off = FALSE;
    // WSAIoctl requires this pointer when no OVERLAPPED is given. The call's own result is
    // ignored, so Open succeeds even if the option could not be set.
    DWORD returned = 0;
    ::WSAIoctl(s, _WSAIOW(IOC_VENDOR, 12) /*SIO_UDP_CONNRESET*/, &off, sizeof off, nullptr, 0, &returned, nullptr,
               nullptr);
    return true;
}

void UdpSocket::Close() { CloseSocket(handle_); }

// Port 0 lets the system pick a free port; LocalPort then tells which.
bool UdpSocket::Bind(std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    if (::bind(S(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(error, ::WSAGetLastError());
        return false;
    }
    return true;
}

bool UdpSocket::SetNonBlocking(int* error) { return MakeNonBlocking(handle_, error); }

bool UdpSocket::SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port,
                       int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    int n = ::sendto(S(handle_), static_cast<const char*>(data), static_cast<int>(length), 0,
                     reinterpret_cast<const sockaddr*>(&sa), sizeof sa);
    if (n >= 0) return true;
    SetError(error, ::WSAGetLastError());
    return false;
}

// Nothing goes over the wire here. It fixes the peer for Send and makes the socket drop datagrams
// from other senders.
bool UdpSocket::Connect(std::uint32_t address, std::uint16_t port, int* error) {
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(S(handle_), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        SetError(error, ::WSAGetLastError());
        return false;
    }
    // On a socket tied to one peer the peer's "port unreachable" is the
    // answer the caller waits for: let it end the next receive.
    BOOL on = TRUE;
    DWORD returned = 0;
    ::WSAIoctl(S(handle_), _WSAIOW(IOC_VENDOR, 12) /*SIO_UDP_CONNRESET*/, &on, sizeof on, nullptr, 0, &returned,
               nullptr, nullptr);
    return true;
}

// Needs an earlier Connect, which supplies the destination. A result of 0 is success too, since an
// empty datagram is valid.
bool UdpSocket::Send(const void* data, std::size_t length, int* error) {
    if (::send(S(handle_), static_cast<const char*>(data), static_cast<int>(length), 0) >= 0) return true;
    SetError(error, ::WSAGetLastError());
    return false;
}

// Length and sender are written only with kData, and *error only with kError. A datagram of 600
// bytes read into a 512-byte buffer gives kData with *length 512; the rest is lost.
UdpSocket::Received UdpSocket::ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* length,
                                           std::uint32_t* fromAddress, std::uint16_t* fromPort, int* error) {
    sockaddr_in sa;
    int saLength = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    int n = ::recvfrom(S(handle_), static_cast<char*>(buffer), static_cast<int>(capacity), 0,
                       reinterpret_cast<sockaddr*>(&sa), &saLength);
    int e = n < 0 ? ::WSAGetLastError() : 0;
    // A longer datagram is cut, as on POSIX.
    if (n >= 0 || e == WSAEMSGSIZE) {
        *length = n >= 0 ? static_cast<std::size_t>(n) : capacity;
        *fromAddress = sa.sin_family == AF_INET ? ntohl(sa.sin_addr.s_addr) : 0;
        *fromPort = sa.sin_family == AF_INET ? ntohs(sa.sin_port) : 0;
        return Received::kData;
    }
    // An empty queue on a non-blocking socket is a normal outcome, so *error stays untouched.
    if (e == WSAEWOULDBLOCK) return Received::kWouldBlock;
    SetError(error, e);
    return Received::kError;
}

// False covers a closed socket, a time-out and a failed wait alike; the reason is dropped.
bool UdpSocket::WaitReadable(int timeoutMs) {
    int error = 0;
    return IsOpen() && WaitFor(handle_, Want::kRead, timeoutMs, &error);
}

// True says that at least one socket has something to report, not which one, so the caller has to
// try each.
bool WaitAnyReadable(const std::vector<const UdpSocket*>& sockets, int timeoutMs) {
    // WSAPoll, not select: a batch of blocklist queries can hold more
    // sockets than an fd_set.
    std::vector<WSAPOLLFD> polls;
    polls.reserve(sockets.size());
    for (const UdpSocket* socket : sockets) {
        // Null and closed entries are skipped, so polls may be shorter than sockets and its
        // indexes need not match.
        if (socket == nullptr || !socket->IsOpen()) continue;
        WSAPOLLFD p{};
        p.fd = S(socket->handle_);
        p.events = POLLRDNORM;
        polls.push_back(p);
    }
    // With nothing to watch, return at once rather than wait out the time-out.
    if (polls.empty()) return false;
    return ::WSAPoll(polls.data(), static_cast<ULONG>(polls.size()), timeoutMs > 0 ? timeoutMs : 0) > 0;
}

// Returns 0 when the socket is closed or has no local address yet.
std::uint16_t UdpSocket::LocalPort() const {
    sockaddr_in sa;
    int saLength = sizeof sa;
    std::memset(&sa, 0, sizeof sa);
    if (!IsOpen() || ::getsockname(S(handle_), reinterpret_cast<sockaddr*>(&sa), &saLength) != 0) return 0;
    return ntohs(sa.sin_port);
}

TcpConnection::~TcpConnection() { Close(); }

void TcpConnection::Close() { CloseSocket(handle_); }

// On each failure after the socket exists, the error is stored before Close, because closesocket
// can change the last error. The object is then closed again, never half connected.
bool TcpConnection::Connect(std::uint32_t address, std::uint16_t port, int timeoutMs, int* error) {
    Close();
    if (!StartWinsock(error)) return false;
    SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
        SetError(error, ::WSAGetLastError());
        return false;
    }
    handle_ = static_cast<std::intptr_t>(s);
    // Non-blocking from here on: every wait is a select with its own time-out.
    if (!MakeNonBlocking(handle_, error)) {
        Close();
        return false;
    }
    sockaddr_in sa = MakeAddress(address, port);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        int e = ::WSAGetLastError();
        // Would-block is the usual answer of a non-blocking connect: the handshake goes on in the
        // background. Other codes are final.
        if (e != WSAEWOULDBLOCK && e != WSAEINPROGRESS) {
            SetError(error, e);
            Close();
            return false;
        }
        if (!WaitFor(handle_, Want::kWrite, timeoutMs, error)) {
            Close();
            return false;
        }
        // WaitFor also returns true for a refused connect, so SO_ERROR decides: 0 means connected,
        // anything else is the reason it failed.
        int soError = 0;
        int soLength = sizeof soError;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &soLength) != 0 ||
            soError != 0) {
            SetError(error, soError ? soError : ::WSAGetLastError());
            Close();
            return false;
        }
    }
    return true;
}

// The time-out applies to each wait, not to the whole transfer, so a slow peer can stretch the
// total. On failure part of the data may already be sent, and the connection stays open for the
// caller to close.
bool TcpConnection::SendAll(std::string_view data, int timeoutMs, int* error) {
    if (!IsOpen()) {
        SetError(error, WSAENOTCONN);
        return false;
    }
    while (!data.empty()) {
        // send takes an int length, so one call is capped at 1 GiB; 3 GiB need at least three
        // passes.
        const int chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<int>(data.size());
        int n = ::send(S(handle_), data.data(), chunk, 0);
        if (n > 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        // A send of 0 bytes for non-empty data is treated as a lost connection; otherwise the loop
        // could spin without progress.
        int e = n < 0 ? ::WSAGetLastError() : WSAECONNRESET;
        if (e == WSAEWOULDBLOCK) {
            if (!WaitFor(handle_, Want::kWrite, timeoutMs, error)) return false;
            continue;
        }
        SetError(error, e);
        return false;
    }
    return true;
}

// Returns the number of bytes read, which may be fewer than asked for, 0 once the peer has closed
// its side, or -1 with *error set.
long TcpConnection::Receive(void* buffer, std::size_t capacity, int timeoutMs, int* error) {
    if (!IsOpen()) {
        SetError(error, WSAENOTCONN);
        return -1;
    }
    const int want = capacity > 0x40000000 ? 0x40000000 : static_cast<int>(capacity);
    for (;;) {
        // Reading comes before waiting, so data already buffered is returned without a select.
        int n = ::recv(S(handle_), static_cast<char*>(buffer), want, 0);
        if (n >= 0) return n;
        int e = ::WSAGetLastError();
        if (e != WSAEWOULDBLOCK) {
            SetError(error, e);
            return -1;
        }
        // Readiness is only a hint, so the loop reads again after the wait. If that read would
        // still block, a new wait starts with the full time-out.
        if (!WaitFor(handle_, Want::kRead, timeoutMs, error)) return -1;
    }
}

}  // namespace platform
