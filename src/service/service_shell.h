#pragma once
// The service: a general service object (name, status, controls, event
// log) and this program's service derived from it.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/eventlog.h"
#include "platform/service.h"

inline constexpr const char* kServiceName = "Mailvetproc";

// Event messages of the service.
enum ServiceEvent : std::uint32_t {
    kEventInstalled = 100,
    kEventRemoved = 101,
    kEventNotRemoved = 102,
    kEventNoControlHandler = 103,
    kEventInitFailed = 104,
    kEventStarted = 105,
    kEventBadRequest = 106,
    kEventDebug = 107,
    kEventStopped = 108,
};
// The message text of an event with its insertion string.
std::string ServiceEventText(std::uint32_t id, const std::string& insertion);

struct ServiceStatus {
    std::uint32_t serviceType = 0x10;  // own process
    platform::service::State currentState = platform::service::State::Stopped;
    std::uint32_t controlsAccepted = 1;  // stop only
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceSpecificExitCode = 0;
    std::uint32_t checkPoint = 0;
    std::uint32_t waitHint = 0;
};

class ServiceShell {
public:
    explicit ServiceShell(const std::string& name);
    virtual ~ServiceShell();
    ServiceShell(const ServiceShell&) = delete;
    ServiceShell& operator=(const ServiceShell&) = delete;

    virtual int RunService(int argc, char** argv);
    virtual int InitService() { return 1; }
    virtual void HandleStop() {}
    virtual void HandleInterrogate() {}
    virtual void HandlePause() {}
    virtual void HandleContinue() {}
    virtual void HandleShutdown() {}
    virtual int HandleUserControl(std::uint32_t /*code*/) { return 0; }

    const std::string& name() const { return name_; }
    ServiceStatus& status() { return status_; }
    // Cleared by the control thread on a stop while the service thread reads it.
    std::atomic<int>& running() { return running_; }
    platform::EventSource& eventSource() { return eventSource_; }

private:
    std::string name_;
    ServiceStatus status_;
    std::atomic<int> running_{0};
    platform::EventSource eventSource_;
};

class ProcService : public ServiceShell {
public:
    ProcService() : ServiceShell(kServiceName) {}
    int InitService() override;
    int HandleUserControl(std::uint32_t code) override;

    std::uint32_t Start = 0;
    std::uint32_t Inc = 1;
    std::uint32_t Current = 0;
};

// The one service object of the process (set by its constructor).
ServiceShell* TheService();

int IsServiceInstalled(ServiceShell& service);
int InstallService(ServiceShell& service);
int RemoveService(ServiceShell& service);
// The error number of the last failed install or remove.
int LastServiceError();
void ReportServiceEvent(platform::EventType type, std::uint32_t id, const std::string& text1 = "",
                        const std::string& text2 = "", const std::string& text3 = "");
int RunDispatcher(ServiceShell& service);
void ServiceEntry(int argc, char** argv);
int StartupService();
void ReportStatus(platform::service::State state);
void HandleControl(std::uint32_t code);
void SaveServiceState(ProcService& service);
void DebugTrace(const char* format, ...) __attribute__((format(printf, 1, 2)));
int InstallIntoMailServer(int argc);
