/*
 * One thread accepts loopback connections and serves them one after another with a small binary
 * protocol. Requests and status codes are four-byte words; the client's first word picks the
 * exchange, 203 for a request block answered by a reply block, 111 for a file sent by name. Tests
 * set the replies and read the records from their own thread, and the mutex covers just those
 * short accesses, not the waits on a socket. Reads poll the stop flag, so the destructor can end a
 * stalled exchange and join.
 */
#include "support/update_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int kPollMs = 20;
constexpr std::size_t kBlock = 512;
constexpr std::size_t kDataBlock = 4096;

// Waits until fd is readable; false when the server stops first.
bool WaitReadable(int fd, const std::atomic<bool>& stop) {
    while (!stop) {
        pollfd p{fd, POLLIN, 0};
        int n = ::poll(&p, 1, kPollMs);
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
    return false;
}

bool ReadExactly(int fd, std::string* out, std::size_t n, const std::atomic<bool>& stop) {
    out->clear();
    char buffer[kDataBlock];
    // Asks for no more than the missing bytes, so what the client sends next stays in the socket
    // for the next read.
    while (out->size() < n) {
        if (!WaitReadable(fd, stop)) return false;
        ssize_t r = ::recv(fd, buffer, std::min(sizeof buffer, n - out->size()), 0);
        if (r <= 0) return false;
        out->append(buffer, static_cast<std::size_t>(r));
    }
    return true;
}

bool WriteAll(int fd, const std::string& data) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        // Without MSG_NOSIGNAL a client that hung up would raise SIGPIPE and end the test process.
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The value fills the first two bytes, high byte first, and two zeros follow: 500 becomes 01 F4 00
// 00.
std::string Word(std::uint16_t value) {
    return std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xff), '\0', '\0'};
}

// Needs at least two bytes; the callers pass the four they have just read.
int WordValue(const std::string& bytes) {
    return static_cast<unsigned char>(bytes[0]) << 8 | static_cast<unsigned char>(bytes[1]);
}

}  // namespace

FakeUpdateServer::FakeUpdateServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    // The port was left 0, so the kernel picks a free one and getsockname reads it back.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(listener_, 8) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
        error_ = std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno);
        return;
    }
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

FakeUpdateServer::~FakeUpdateServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
}

::testing::AssertionResult FakeUpdateServer::Ready() const {
    if (error_.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << error_;
}

void FakeUpdateServer::SetReply(const std::string& text) {
    std::lock_guard<std::mutex> lock(mutex_);
    reply_ = text;
}

void FakeUpdateServer::Offer(const std::string& name, OfferedFile file) {
    std::lock_guard<std::mutex> lock(mutex_);
    files_[name] = std::move(file);
}

void FakeUpdateServer::SetNothingToDo(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    nothingToDo_ = on;
}

void FakeUpdateServer::SetSilent(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    silent_ = on;
}

std::vector<std::string> FakeUpdateServer::Requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeUpdateServer::NamesAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return names_;
}

int FakeUpdateServer::ConnectionsDone() {
    std::lock_guard<std::mutex> lock(mutex_);
    return done_;
}

void FakeUpdateServer::Serve() {
    while (WaitReadable(listener_, stop_)) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        Handle(fd);
        ::close(fd);
        std::lock_guard<std::mutex> lock(mutex_);
        // Raised after the exchange, so a test that sees the count rise finds that connection's
        // request or name already recorded.
        ++done_;
    }
}

void FakeUpdateServer::Handle(int fd) {
    bool silent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent = silent_;
    }
    if (silent) {
        // Holds the connection until the client closes it.
        char byte;
        while (WaitReadable(fd, stop_) && ::recv(fd, &byte, 1, 0) > 0) {
        }
        return;
    }
    std::string bytes;
    if (!ReadExactly(fd, &bytes, 4, stop_)) return;
    const int request = WordValue(bytes);
    if (request == 203) {
        std::string reply;
        bool nothing;
        {
            // Copied before the request block is read, so a later SetReply affects the next
            // connection, not this one.
            std::lock_guard<std::mutex> lock(mutex_);
            reply = reply_;
            nothing = nothingToDo_;
        }
        // With nothing to do, the word 7 ends the exchange and no request is recorded.
        if (!WriteAll(fd, Word(nothing ? 7 : 1)) || nothing) return;
        if (!ReadExactly(fd, &bytes, kBlock, stop_)) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Drops the zero padding. For a block of zeros the search gives npos, and npos + 1 is
            // 0, so an empty string is stored.
            requests_.push_back(bytes.substr(0, bytes.find_last_not_of('\0') + 1));
        }
        reply.resize(kBlock, '\0');
        WriteAll(fd, reply);
        return;
    }
    if (request != 111 || !WriteAll(fd, Word(1))) return;
    // The name comes without an end mark: read while it is the start of an offered name.
    std::string name;
    OfferedFile file;
    bool known = false;
    for (;;) {
        if (!WaitReadable(fd, stop_)) return;
        char buffer[256];
        ssize_t r = ::recv(fd, buffer, sizeof buffer, 0);
        if (r <= 0) return;
        name.append(buffer, static_cast<std::size_t>(r));
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = files_.find(name);
        if (it != files_.end()) {
            file = it->second;
            known = true;
            break;
        }
        // The first offered name not below the received text starts with it if any does. With
        // "main.dat" offered, "main" reads on, while "mx" stops as unknown.
        auto next = files_.lower_bound(name);
        if (next == files_.end() || next->first.compare(0, name.size(), name) != 0) break;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        names_.push_back(name);
    }
    if (!known || file.refuse) {
        WriteAll(fd, Word(200));
        return;
    }
    if (!WriteAll(fd, Word(1)) || !ReadExactly(fd, &bytes, 4, stop_) || WordValue(bytes) != 500) return;
    // A test can announce a size that differs from the content.
    const std::int32_t size = file.announcedSize.value_or(static_cast<std::int32_t>(file.content.size()));
    // Unsigned, so that a negative size also splits into four bytes, high byte first; 5000 goes
    // out as 00 00 13 88.
    const auto u = static_cast<std::uint32_t>(size);
    const std::string sizeBytes{static_cast<char>(u >> 24), static_cast<char>(u >> 16), static_cast<char>(u >> 8),
                                static_cast<char>(u)};
    if (!WriteAll(fd, sizeBytes) || !ReadExactly(fd, &bytes, 4, stop_) || WordValue(bytes) != 2) return;
    // Whole blocks, the last one zero-filled.
    std::string data = file.content;
    // 5000 bytes grow to 8192; 4096 bytes and empty content stay as they are.
    if (data.size() % kDataBlock) data.resize(data.size() + kDataBlock - data.size() % kDataBlock, '\0');
    // The cut counts bytes of the padded data, and the connection then closes without the final
    // words.
    if (file.closeAfter) {
        WriteAll(fd, data.substr(0, *file.closeAfter));
        return;
    }
    if (!WriteAll(fd, data) || !ReadExactly(fd, &bytes, 4, stop_) || WordValue(bytes) != 2) return;
    WriteAll(fd, Word(1));
}
