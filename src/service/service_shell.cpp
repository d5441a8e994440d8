/*
 * Runs the message processor as a service, and installs, removes and reports on that service.
 * RunDispatcher calls ServiceEntry, which registers the control callback, starts up, stays in
 * RunService until it returns and then reports Stopped. The free functions mostly reach the object
 * through g_service, which the ServiceShell constructor fills, so an object must exist before
 * ServiceEntry or StartupService is called. Controls come in through HandleControl, possibly on
 * another thread; a stop only clears two flags, and the final state is reported by ServiceEntry.
 */
#include "service/service_shell.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <mutex>

#include "base/format.h"
#include "message/log.h"
#include "message/worker.h"
#include "platform/console.h"
#include "platform/registry.h"
#include "platform/signals.h"
#include "platform/threads.h"
#include "service/dispatch.h"

namespace {

// Null while no service object exists. Atomic because a control callback may load it on another
// thread.
std::atomic<ServiceShell*> g_service{nullptr};
// Written only when an install or remove fails; a later success leaves the old number in place.
std::atomic<int> g_lastError{0};
std::mutex g_statusMutex;

std::string ServiceKey(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }
std::string EventSourceKey(const std::string& name) {
    return "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name;
}

}  // namespace

// Only the installed, removed, not-removed and debug texts use the insertion. An id outside the
// enum gives an empty string.
std::string ServiceEventText(std::uint32_t id, const std::string& insertion) {
    switch (id) {
        case kEventInstalled:
            return "The " + insertion + " service was installed.\r\n";
        case kEventRemoved:
            return "The " + insertion + " service was removed.\r\n";
        case kEventNotRemoved:
            return "The " + insertion + " service could not be removed.\r\n";
        case kEventNoControlHandler:
            return "The control handler could not be installed.\r\n";
        case kEventInitFailed:
            return "The initialization process failed.\r\n";
        case kEventStarted:
            return "The service was started.\r\n";
        case kEventBadRequest:
            return "The service received an unsupported request.\r\n";
        case kEventDebug:
            return "Debug: " + insertion + "\r\n";
        case kEventStopped:
            return "The service was stopped.\r\n";
    }
    return {};
}

// Keeps at most 63 characters of the name. The object is published before any derived part is
// built, so a virtual call through TheService() at this point would still reach the ServiceShell
// versions.
ServiceShell::ServiceShell(const std::string& name) : name_(name.substr(0, 63)) { g_service = this; }

ServiceShell::~ServiceShell() {
    eventSource_.Deregister();
    ServiceShell* self = this;
    // Clears the pointer only if it still names this object, so destroying an older object leaves
    // a newer one registered. A failed exchange writes into its first argument, hence the local
    // copy of this.
    g_service.compare_exchange_strong(self, nullptr);
}

// Returns 0 at once unless running_ was set beforehand, which ServiceEntry does. Otherwise the
// processor's result is passed on, and ServiceEntry turns a 1 into a failing exit code.
int ServiceShell::RunService(int, char**) {
    if (!running_) return 0;
    Dispatch().ServiceRunning = 1;
    int result = RunMessageProcessor();
    running_ = 0;
    return result;
}

// A missing key or value leaves the member's default, so without parameters Start is 0 and Inc is
// 1. With a stored Start of 100, Current begins at 100.
int ProcService::InitService() {
    std::string key = ServiceKey(name()) + "\\Parameters";
    if (platform::registry::KeyExists(key)) {
        if (auto v = platform::registry::GetDword(key, "Start")) Start = *v;
        if (auto v = platform::registry::GetDword(key, "Inc")) Inc = *v;
    }
    Current = Start;
    return 1;
}

// Reached from HandleControl for codes of 128 and above. Returning 0 makes the caller log a bad
// request.
int ProcService::HandleUserControl(std::uint32_t code) {
    if (code != platform::kControlUser1) return 0;
    SaveServiceState(*this);
    return 1;
}

ServiceShell* TheService() { return g_service.load(); }

int IsServiceInstalled(ServiceShell& service) { return platform::service::IsInstalled(service.name()) ? 1 : 0; }

// The steps build on each other: the service is created, its ImagePath replaced, then its event
// source described, so that the closing event has a source. A failure returns 0 and keeps what
// earlier steps wrote.
int InstallService(ServiceShell& service) {
    std::string program = platform::service::ExecutablePath();
    int err = 0;
    if (program.empty() || !platform::service::Install(service.name(), "Mailvet mail filter", program, &err)) {
        // An empty program path leaves err at 0, so ENOENT stands in and a failure never records
        // 0.
        g_lastError = err ? err : ENOENT;
        return 0;
    }
    // Registered quoted: a path with blanks must not let another program run in its place.
    if (!platform::registry::SetString(ServiceKey(service.name()), "ImagePath", "\"" + program + "\"")) {
        g_lastError = EIO;
        return 0;
    }
    std::string source = EventSourceKey(service.name());
    if (!platform::registry::SetString(source, "EventMessageFile", program) ||
        !platform::registry::SetDword(source, "TypesSupported", 7)) {
        g_lastError = EIO;
        return 0;
    }
    ReportServiceEvent(platform::EventType::Information, kEventInstalled, service.name());
    return 1;
}

int RemoveService(ServiceShell& service) {
    int err = 0;
    if (!platform::service::Remove(service.name(), &err)) {
        g_lastError = err;
        ReportServiceEvent(platform::EventType::Error, kEventNotRemoved, service.name());
        return 0;
    }
    // The key goes only after the removal succeeded; after a failed one the settings stay.
    platform::registry::DeleteKey(ServiceKey(service.name()));
    ReportServiceEvent(platform::EventType::Information, kEventRemoved, service.name());
    return 1;
}

int LastServiceError() { return g_lastError.load(); }

// Registers the event source on first use and drops the event silently if that fails or no service
// exists. Only text1 reaches the message.
void ReportServiceEvent(platform::EventType type, std::uint32_t id, const std::string& text1, const std::string&,
                        const std::string&) {
    ServiceShell* service = TheService();
    if (!service) return;
    auto& source = service->eventSource();
    if (!source.IsRegistered() && !source.Register(service->name())) return;
    source.Report(type, 0, id, {ServiceEventText(id, text1)});
}

void ReportStatus(platform::service::State state) {
    ServiceShell* service = TheService();
    if (!service) return;
    // Holds the stored state and the reported one together; without the lock, two threads could
    // store one state last and report the other last.
    std::lock_guard<std::mutex> lock(g_statusMutex);
    service->status().currentState = state;
    platform::service::ReportState(state);
}

int StartupService() {
    ServiceShell* service = TheService();
    ReportStatus(platform::service::State::StartPending);
    int ok = service->InitService();
    service->status().win32ExitCode = 0;
    service->status().checkPoint = 0;
    service->status().waitHint = 0;
    if (ok) {
        ReportServiceEvent(platform::EventType::Information, kEventStarted);
        ReportStatus(platform::service::State::Running);
        return 1;
    }
    ReportServiceEvent(platform::EventType::Error, kEventInitFailed);
    ReportStatus(platform::service::State::Stopped);
    return 0;
}

void HandleControl(std::uint32_t code) {
    ServiceShell* service = TheService();
    if (!service) return;
    switch (code) {
        case platform::kControlStop:
            ReportStatus(platform::service::State::StopPending);
            service->HandleStop();
            service->running() = 0;
            Dispatch().ServiceRunning = 0;
            ReportServiceEvent(platform::EventType::Information, kEventStopped);
            break;
        case 2:
            service->HandlePause();
            break;
        case 3:
            service->HandleContinue();
            break;
        case 4:
            service->HandleInterrogate();
            break;
        case 5:
            service->HandleShutdown();
            break;
        case platform::kControlParamChange:
            // Nothing to reload: every configuration file is read again for each message.
            LogServiceNote(LOG_LOW, "Configuration change signalled; every configuration file is read again for "
                                    "each message, so nothing needs reloading.");
            break;
        default:
            // A code below 128 without its own case is never offered to HandleUserControl and goes
            // straight to the bad request event.
            if (code < 128 || !service->HandleUserControl(code))
                ReportServiceEvent(platform::EventType::Error, kEventBadRequest);
    }
}

void ServiceEntry(int argc, char** argv) {
    ServiceShell* service = TheService();
    service->status().currentState = platform::service::State::StartPending;
    // The callback captures nothing, so HandleControl finds the object through g_service. It is
    // registered before start-up so that controls are already heard during InitService.
    if (!platform::WatchControlSignals([](int control) { HandleControl(static_cast<std::uint32_t>(control)); })) {
        ReportServiceEvent(platform::EventType::Error, kEventNoControlHandler);
        return;
    }
    if (StartupService()) {
        // Must precede RunService, which returns at once while this is 0.
        service->running() = 1;
        service->status().win32ExitCode = 0;
        service->status().checkPoint = 0;
        service->status().waitHint = 0;
        // A start-up that ended with its fatal note is a failed run for the service manager.
        if (service->RunService(argc, argv) == 1) service->status().win32ExitCode = 1;
    }
    ReportStatus(platform::service::State::Stopped);
}

// Returns after the service has ended, and with 1 whatever the outcome; a failed run shows only in
// win32ExitCode.
int RunDispatcher(ServiceShell& service) {
    // On POSIX the service manager starts the program itself: the service
    // runs on this thread, and controls come as signals.
    ServiceEntry(0, nullptr);
    (void)service;
    DebugTrace("Returned from StartServiceCtrlDispatcher()");
    return 1;
}

void SaveServiceState(ProcService& service) {
    platform::registry::SetDword(ServiceKey(service.name()) + "\\Status", "Current", service.Current);
}

void DebugTrace(const char* format, ...) {
    ServiceShell* service = TheService();
    va_list args;
    va_start(args, format);
    std::string text = Format("[%s](%lu): ", service ? service->name().c_str() : "",
                              static_cast<unsigned long>(platform::CurrentThreadId())) +
                       FormatV(format, args) + "\n";
    va_end(args);
    // The limit covers prefix, text and newline together, so a longer trace loses its end, newline
    // included.
    if (text.size() > 1024) text.resize(1024);
    platform::ConsoleWriteErr(text);
}

int InstallIntoMailServer(int) { return 0; }
