#pragma once
// The system event log. On POSIX every event is one syslog datagram sent to
// the local syslog socket, with the event source as its tag.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

enum class EventType { Error, Warning, Information };

// The socket events are sent to: the path set here when not empty, else
// $MAILVET_SYSLOG_SOCKET, else /dev/log. Tests point it at a socket of their own.
void SetEventLogSocketPath(std::string_view path);
std::string EventLogSocketPath();

class EventSource {
public:
    EventSource() = default;
    ~EventSource();
    EventSource(const EventSource&) = delete;
    EventSource& operator=(const EventSource&) = delete;

    // Opens the source; false when the log cannot be reached.
    bool Register(std::string_view name);
    // One event whose text is the strings, one per line.
    bool Report(EventType type, std::uint16_t category, std::uint32_t eventId,
                const std::vector<std::string>& strings);
    void Deregister();
    bool IsRegistered() const;

private:
    void CloseLocked();

    // The service thread and the control thread both report events.
    mutable std::mutex mutex_;
    int fd_ = -1;
    std::string name_;
};

}  // namespace platform
