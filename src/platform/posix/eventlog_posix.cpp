/*
 * Sends event reports as syslog datagrams over a Unix socket. Register looks up the socket path,
 * connects and keeps the descriptor and source name, which Report then uses for each message. The
 * path override is shared by the whole process under its own mutex, so changing it affects later
 * Register calls, not sources already connected.
 */
#include "platform/eventlog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace platform {

namespace {

std::mutex g_pathMutex;
std::string g_socketPath;

// The facility sits above the three severity bits, so OR-ing them gives the priority: 24 | 3 makes
// an error start with "<27>".
constexpr int kFacilityDaemon = 3 << 3;

int Severity(EventType type) {
    switch (type) {
        case EventType::Error:
            return 3;
        case EventType::Warning:
            return 4;
        case EventType::Information:
            break;
    }
    return 6;
}

// "Mmm dd hh:mm:ss", the classic syslog time stamp.
std::string Timestamp() {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime t = NowLocal();
    int month = (t.month >= 1 && t.month <= 12) ? t.month : 1;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %2d %02d:%02d:%02d", kMonths[month - 1], t.day, t.hour, t.minute, t.second);
    return buf;
}

}  // namespace

void SetEventLogSocketPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_socketPath.assign(path);
}

std::string EventLogSocketPath() {
    {
        std::lock_guard<std::mutex> lock(g_pathMutex);
        if (!g_socketPath.empty()) return g_socketPath;
    }
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("MAILVET_SYSLOG_SOCKET"); env && *env) return env;
    return "/dev/log";
}

EventSource::~EventSource() { Deregister(); }

bool EventSource::Register(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The old connection goes first, so a failed Register leaves the source unregistered, not on
    // its earlier socket.
    CloseLocked();
    if (name.empty()) return false;
    std::string path = EventLogSocketPath();
    sockaddr_un addr{};
    // A path that exactly fills sun_path is refused too: the zeroed addr must keep one byte as
    // terminator.
    if (path.size() >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    name_.assign(name);
    return true;
}

bool EventSource::Report(EventType type, std::uint16_t /*category*/, std::uint32_t /*eventId*/,
                         const std::vector<std::string>& strings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ < 0) return false;
    std::string message = "<" + std::to_string(kFacilityDaemon | Severity(type)) + ">" + Timestamp() + " " + name_ + ": ";
    for (std::size_t i = 0; i < strings.size(); ++i) {
        if (i) message.push_back('\n');
        message += strings[i];
    }
    for (;;) {
        ssize_t n = ::send(fd_, message.data(), message.size(), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<std::size_t>(n) == message.size();
        // Only an interrupted send is repeated; after other errors the socket stays open and a
        // later Report uses it again.
        if (errno != EINTR) return false;
    }
}

bool EventSource::IsRegistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ >= 0;
}

void EventSource::Deregister() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
}

// The caller must hold mutex_; locking here would deadlock Register and Deregister, which already
// do.
void EventSource::CloseLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    name_.clear();
}

}  // namespace platform
