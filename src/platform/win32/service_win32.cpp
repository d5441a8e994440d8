// The service control manager. The dispatcher runs on a thread of its own,
// so that the program's main thread runs the service as on POSIX; the
// service's main function only holds the dispatcher until the service
// reports that it has stopped.
#include "platform/service.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/signals.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// Guards g_statusHandle, g_state and g_checkPoint, which the control handler, ServiceMain and the
// callers of ReportState share.
std::mutex g_statusMutex;
SERVICE_STATUS_HANDLE g_statusHandle = nullptr;
DWORD g_state = SERVICE_STOPPED;
DWORD g_checkPoint = 0;
// Set when ServiceMain has run its registration or the dispatcher has failed; start-up waits for
// it.
HANDLE g_connected = nullptr;
// Set when the service reports Stopped; it lets ServiceMain return.
HANDLE g_stopped = nullptr;
// Set before the dispatcher thread and the console handler exist, which read it without the mutex.
void (*g_deliver)(int) = nullptr;
// Set when the program was not started by the manager.
std::atomic<bool> g_noManager{false};

// How long start-up waits for the service control manager to answer.
constexpr DWORD kConnectWaitMs = 30000;
constexpr DWORD kPendingWaitHintMs = 30000;

// The caller must hold g_statusMutex. Without a status handle, as in a program started from a
// console, nothing happens and g_state stays as it was.
void SetStatusLocked(DWORD state) {
    if (!g_statusHandle) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    // Stop and shutdown are accepted only while running, not while the service is still starting
    // or already stopping.
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = NO_ERROR;
    // The manager takes a rising check point as a sign of progress, so each repeated report of a
    // pending state needs a higher number. Settled states report 0.
    status.dwCheckPoint = pending ? ++g_checkPoint : 0;
    status.dwWaitHint = pending ? kPendingWaitHintMs : 0;
    g_state = state;
    ::SetServiceStatus(g_statusHandle, &status);
}

// Hands the manager's own control number to g_deliver. The mutex is not held during that call, so
// the receiver may call ReportState, which takes it.
DWORD WINAPI ControlHandler(DWORD control, DWORD, void*, void*) {
    if (control == SERVICE_CONTROL_INTERROGATE) {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        // Repeats the last reported state; if that is a pending one, its check point moves on too.
        SetStatusLocked(g_state);
        return NO_ERROR;
    }
    // The codes 128 to 255 are left to programs to define; anything else unlisted is refused.
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_SHUTDOWN && control != SERVICE_CONTROL_PAUSE &&
        control != SERVICE_CONTROL_CONTINUE && (control < 128 || control > 255))
        return ERROR_CALL_NOT_IMPLEMENTED;
    if (g_deliver) g_deliver(static_cast<int>(control));
    return NO_ERROR;
}

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
    SERVICE_STATUS_HANDLE handle =
        ::RegisterServiceCtrlHandlerExW(argc > 0 && argv ? argv[0] : L"", ControlHandler, nullptr);
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        // Stored before g_connected is set, because start-up looks at the handle as soon as it
        // wakes. A null handle wakes it too, and start-up then fails.
        g_statusHandle = handle;
    }
    ::SetEvent(g_connected);
    if (!handle) return;
    ::WaitForSingleObject(g_stopped, INFINITE);
}

// The system calls this on a thread of its own. Returning TRUE for Ctrl+C or Ctrl+Break keeps the
// default handler from ending the process at once, which leaves time for an orderly stop.
BOOL WINAPI ConsoleBreak(DWORD type) {
    switch (type) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            if (g_deliver) g_deliver(kControlStop);
            return TRUE;
        default:
            return FALSE;
    }
}

}  // namespace

// True when the manager has connected or when the program runs from a console and the break
// handler is in place. False when neither is known after kConnectWaitMs, or when an event or the
// thread cannot be made.
bool win32::StartControlDispatcher(void (*deliver)(int control)) {
    g_deliver = deliver;
    // Both events are reset by hand only: once set they stay set, so a signal given before the
    // other side waits is not lost.
    g_connected = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_stopped = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_connected || !g_stopped) return false;
    try {
        std::thread([] {
            // A service of its own process: the manager ignores the name.
            SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(L""), ServiceMain}, {nullptr, nullptr}};
            // Under the manager this call returns only when the service has stopped; otherwise it
            // fails early.
            if (!::StartServiceCtrlDispatcherW(table)) {
                // Stored before the event is set, so that the waiting thread sees it. Other errors
                // leave it false, and start-up then fails instead of going on as a console
                // program.
                g_noManager = ::GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT;
                ::SetEvent(g_connected);
            }
        }).detach();
    } catch (...) {
        return false;
    }
    ::WaitForSingleObject(g_connected, kConnectWaitMs);
    {
        std::lock_guard<std::mutex> lock(g_statusMutex);
        if (g_statusHandle) return true;
    }
    // Started from a console rather than by the manager.
    return g_noManager && ::SetConsoleCtrlHandler(ConsoleBreak, TRUE);
}

namespace service {

namespace {

// Closes a handle of the manager or of a service at the end of its scope. It may hold null, so
// users test get().
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE h) : h_(h) {}
    ~ScHandle() {
        if (h_) ::CloseServiceHandle(h_);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE get() const { return h_; }

private:
    SC_HANDLE h_;
};

// Must follow the failed call directly, before another call replaces the last error. The value is
// the system's own code, not an errno value.
void SetErr(int* err) {
    if (err) *err = static_cast<int>(::GetLastError());
}

// After a failure the manager starts the service again: twice a minute apart,
// then every minute; the count starts afresh after a day without failure.
bool SetRestartOnFailure(SC_HANDLE service) {
    // The delays are in milliseconds, but the reset period below is in seconds: 60000 is a minute,
    // 86400 a day.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}, {SC_ACTION_RESTART, 60000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    // Restart actions need the SERVICE_START right on the handle, which Install has through
    // SERVICE_ALL_ACCESS.
    return ::ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure) != 0;
}

}  // namespace

std::string UnitDirectory() { return {}; }

// A registry key below HKEY_LOCAL_MACHINE, not a file: Windows keeps the service's settings there.
std::string UnitPath(const std::string& name) { return "SYSTEM\\CurrentControlSet\\Services\\" + name; }

// False also when the manager or the service cannot be opened for other reasons, such as missing
// rights.
bool IsInstalled(const std::string& name) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return false;
    ScHandle service(::OpenServiceW(manager.get(), win32::Wide(name).c_str(), SERVICE_QUERY_STATUS));
    return service.get() != nullptr;
}

// Registers the program to start with the system, but does not start it now. If the restart
// settings cannot be made, the new service is deleted again, so a failure leaves none behind.
bool Install(const std::string& name, const std::string& description, const std::string& programPath, int* err) {
    // A quote inside the path would end the quoting done below too early.
    if (programPath.find('"') != std::string::npos) {
        if (err) *err = ERROR_INVALID_PARAMETER;
        return false;
    }
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.get()) {
        SetErr(err);
        return false;
    }
    // Quoted, so that a path with blanks cannot start another program.
    const std::wstring image = L"\"" + win32::Wide(programPath) + L"\"";
    const std::wstring wname = win32::Wide(name);
    ScHandle service(::CreateServiceW(manager.get(), wname.c_str(), wname.c_str(), SERVICE_ALL_ACCESS,
                                      SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                      image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service.get()) {
        SetErr(err);
        return false;
    }
    std::wstring text = win32::Wide(description);
    // A description that cannot be set is no reason to fail, so the result of the next call is not
    // looked at.
    SERVICE_DESCRIPTIONW about{text.data()};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &about);
    if (!SetRestartOnFailure(service.get())) {
        // Read before DeleteService can replace the error.
        SetErr(err);
        ::DeleteService(service.get());
        return false;
    }
    return true;
}

// Does not stop the service. DeleteService only marks it, and the manager removes it once it has
// stopped and its handles are closed.
bool Remove(const std::string& name, int* err) {
    ScHandle manager(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) {
        SetErr(err);
        return false;
    }
    ScHandle service(::OpenServiceW(manager.get(), win32::Wide(name).c_str(), DELETE));
    if (!service.get() || !::DeleteService(service.get())) {
        SetErr(err);
        return false;
    }
    return true;
}

std::string ExecutablePath() {
    std::wstring buf(MAX_PATH, L'\0');
    for (;;) {
        DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A path that was cut off fills the whole buffer, so only a smaller length is complete.
        // Otherwise the buffer doubles: 260, 520, 1040 characters.
        if (n < buf.size()) {
            buf.resize(n);
            return win32::Narrow(buf);
        }
        buf.resize(buf.size() * 2);
    }
}

void ReportState(State state) {
    std::lock_guard<std::mutex> lock(g_statusMutex);
    // The numbers of State are the manager's own.
    SetStatusLocked(static_cast<DWORD>(state));
    // Comes after the report to the manager: once ServiceMain returns, the dispatcher may finish.
    if (state == State::Stopped && g_stopped) ::SetEvent(g_stopped);
}

}  // namespace service

}  // namespace platform
