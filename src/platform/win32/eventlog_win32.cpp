// The Application event log. The message texts come from the message table
// of the program (messages.mc), registered as the source's message file.
#include "platform/eventlog.h"

#include <cstdlib>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

std::mutex g_pathMutex;
std::string g_socketPath;

WORD TypeOf(EventType type) {
    switch (type) {
        case EventType::Error:
            return EVENTLOG_ERROR_TYPE;
        case EventType::Warning:
            return EVENTLOG_WARNING_TYPE;
        case EventType::Information:
            break;
    }
    return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

// Kept so that tests written for the syslog socket still build; the event
// log itself has no socket.
void SetEventLogSocketPath(std::string_view path) {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    g_socketPath.assign(path);
}

std::string EventLogSocketPath() {
    std::lock_guard<std::mutex> lock(g_pathMutex);
    return g_socketPath;
}

EventSource::~EventSource() { Deregister(); }

bool EventSource::Register(std::string_view name) {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
    if (name.empty()) return false;
    HANDLE h = ::RegisterEventSourceW(nullptr, win32::Wide(name).c_str());
    if (!h) return false;
    // The handle is kept in the descriptor's place; -1 means none.
    fd_ = static_cast<int>(reinterpret_cast<std::intptr_t>(h));
    name_.assign(name);
    return true;
}

bool EventSource::Report(EventType type, std::uint16_t category, std::uint32_t eventId,
                         const std::vector<std::string>& strings) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd_ == -1) return false;
    std::vector<std::wstring> wide;
    for (const std::string& s : strings) wide.push_back(win32::Wide(s));
    std::vector<const wchar_t*> pointers;
    for (const std::wstring& w : wide) pointers.push_back(w.c_str());
    HANDLE h = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_));
    return ::ReportEventW(h, TypeOf(type), category, eventId, nullptr, static_cast<WORD>(pointers.size()), 0,
                          pointers.empty() ? nullptr : pointers.data(), nullptr) != 0;
}

bool EventSource::IsRegistered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fd_ != -1;
}

void EventSource::Deregister() {
    std::lock_guard<std::mutex> lock(mutex_);
    CloseLocked();
}

void EventSource::CloseLocked() {
    if (fd_ != -1) ::DeregisterEventSource(reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd_)));
    fd_ = -1;
    name_.clear();
}

}  // namespace platform
