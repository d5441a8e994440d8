#pragma once
// IPv4 sockets: the DNS client's non-blocking UDP socket and TCP connections
// with time-outs. Addresses are 32-bit IPv4 numbers, first octet most
// significant; error codes are the system's socket error codes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Reads a dotted address "a.b.c.d" (four decimal numbers 0-255, nothing else).
bool ParseIpv4(std::string_view text, std::uint32_t* address);
// The first IPv4 address of a host-name look-up; false with *error set.
bool ResolveIpv4(const std::string& host, std::uint32_t* address, int* error);
// True when a socket error code means the time given ran out.
bool IsNetTimeout(int error);

class UdpSocket {
public:
    enum class Received { kData, kWouldBlock, kError };

    UdpSocket() = default;
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    bool Open(int* error);
    bool IsOpen() const { return handle_ != -1; }
    void Close();
    bool Bind(std::uint32_t address, std::uint16_t port, int* error);
    bool SetNonBlocking(int* error);
    bool SendTo(const void* data, std::size_t length, std::uint32_t address, std::uint16_t port, int* error);
    // Ties the socket to one peer: only its datagrams are received, and a
    // refusal (no one listening at the port) ends the next receive with an
    // error instead of leaving the wait to run out.
    bool Connect(std::uint32_t address, std::uint16_t port, int* error);
    // A datagram to the connected peer.
    bool Send(const void* data, std::size_t length, int* error);
    // One datagram of at most `capacity` bytes (a longer one is cut).
    Received ReceiveFrom(void* buffer, std::size_t capacity, std::size_t* length, std::uint32_t* fromAddress,
                         std::uint16_t* fromPort, int* error);
    // True when a datagram can be read within timeoutMs.
    bool WaitReadable(int timeoutMs);
    // The port the socket is bound to, 0 when none.
    std::uint16_t LocalPort() const;

private:
    friend bool WaitAnyReadable(const std::vector<const UdpSocket*>& sockets, int timeoutMs);
    std::intptr_t handle_ = -1;
};

// True when a datagram can be read from any of the sockets within timeoutMs;
// false at once when the list is empty.
bool WaitAnyReadable(const std::vector<const UdpSocket*>& sockets, int timeoutMs);

class TcpConnection {
public:
    TcpConnection() = default;
    ~TcpConnection();
    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;

    bool Connect(std::uint32_t address, std::uint16_t port, int timeoutMs, int* error);
    bool IsOpen() const { return handle_ != -1; }
    void Close();
    // Sends every byte, each wait for the peer at most timeoutMs.
    bool SendAll(std::string_view data, int timeoutMs, int* error);
    // Up to `capacity` bytes: the count received, 0 when the peer closed, -1 on
    // an error or when nothing came within timeoutMs (see IsNetTimeout).
    long Receive(void* buffer, std::size_t capacity, int timeoutMs, int* error);

private:
    std::intptr_t handle_ = -1;
};

}  // namespace platform
