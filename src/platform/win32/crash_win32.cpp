// Hardware faults on Windows arrive as structured exceptions. The filter for
// unhandled ones calls the handler, then ends the process with the fault's
// code, so that the service control manager restarts it. The descriptors of
// the Safe* calls are system handles, which fit in an int.
#include "platform/crash.h"

#include <atomic>
#include <climits>
#include <cstring>

#include "platform/clock.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// These are atomics because a fault can strike any thread at any moment, and its report must not
// wait for a lock that the faulting thread may hold.
std::atomic<FaultHandler> g_handler{nullptr};
// Set by the first fault and never cleared, since the process does not outlive it.
std::atomic<int> g_faulting{0};
std::atomic<long> g_utcOffsetMinutes{0};
// Uptime in seconds at the last refresh of the offset; LLONG_MIN until the first one.
std::atomic<long long> g_offsetNotedAt{LLONG_MIN};

// Room kept on every thread's stack for the report of a stack overflow.
constexpr ULONG kOverflowReserve = 64 * 1024;

LONG WINAPI OnUnhandled(EXCEPTION_POINTERS* ep) {
    if (g_faulting.exchange(1) != 0) {
        // Another thread is writing its report; the process ends when it is done.
        for (;;) ::Sleep(INFINITE);
    }
    FaultInfo info;
    const EXCEPTION_RECORD* record = ep ? ep->ExceptionRecord : nullptr;
    if (record) {
        info.code = record->ExceptionCode;
        info.address = reinterpret_cast<std::uintptr_t>(record->ExceptionAddress);
        if ((record->ExceptionCode == EXCEPTION_ACCESS_VIOLATION ||
             record->ExceptionCode == EXCEPTION_IN_PAGE_ERROR) &&
            record->NumberParameters >= 2) {
            // The system gives 0 for a read, 1 for a write and 8 for execution, so everything but
            // a read is noted as 1. The second value is the address that was accessed.
            info.information[0] = record->ExceptionInformation[0] ? 1 : 0;
            info.information[1] = record->ExceptionInformation[1];
        }
    }
    if (ep && ep->ContextRecord) {
        info.context.instruction = ep->ContextRecord->Rip;
        info.context.frame = ep->ContextRecord->Rbp;
    }
    // The handler runs on the faulting thread. If it returns, the process ends at once with the
    // fault's code, or with 1 when none is known, so that the exit never looks like success.
    if (FaultHandler handler = g_handler.load()) handler(info);
    ::TerminateProcess(::GetCurrentProcess(), info.code ? info.code : 1);
    return EXCEPTION_EXECUTE_HANDLER;
}

void NoteOffsetNow() { g_utcOffsetMinutes.store(UtcOffsetMinutes()); }

}  // namespace

bool PrepareThreadForFaults() {
    // The call writes the former size back through the pointer, so it needs a variable of its own.
    // It affects the calling thread alone: each thread has to call this for itself.
    ULONG reserve = kOverflowReserve;
    return ::SetThreadStackGuarantee(&reserve) != 0;
}

// The offset and the handler are stored before the filter is set, so a fault right after that
// finds both. Only the calling thread gets its stack reserve here.
bool InstallFaultHandler(FaultHandler handler) {
    NoteOffsetNow();
    g_handler.store(handler);
    PrepareThreadForFaults();
    ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    ::SetUnhandledExceptionFilter(OnUnhandled);
    return true;
}

// Must stay a real call: inlined, the return address and frame would belong to some function
// further out instead of the one that caught the exception.
__attribute__((noinline)) FaultInfo CaughtExceptionInfo() {
    FaultInfo info;
    info.code = kFaultCppException;
    info.context.instruction = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    void* own = __builtin_frame_address(0);
    std::uintptr_t callerFrame = 0;
    // With frame pointers in use, the first word of this frame is the caller's saved frame
    // pointer, from which a stack walk can start.
    if (own) std::memcpy(&callerFrame, own, sizeof callerFrame);
    info.context.frame = callerFrame;
    info.address = info.context.instruction;
    return info;
}

MemoryProbe::MemoryProbe() = default;

MemoryProbe::~MemoryProbe() = default;

// The system reports unreadable memory as an error instead of faulting.
bool MemoryProbe::Read(std::uintptr_t address, void* out, std::size_t size) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size, &got) &&
           got == size;
}

void FindModuleOfAddress(std::uintptr_t address, char* moduleName, std::size_t size) {
    if (!moduleName || size == 0) return;
    moduleName[0] = '\0';
    // A null address would name the program itself.
    if (address == 0) return;
    HMODULE module = nullptr;
    if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              reinterpret_cast<const char*>(address), &module))
        return;
    DWORD n = ::GetModuleFileNameA(module, moduleName, static_cast<DWORD>(size));
    // A name that does not fit returns the full size, which is one past the last place for the
    // terminator: with size 8, n becomes 7.
    if (n >= size) n = static_cast<DWORD>(size - 1);
    moduleName[n] = '\0';
}

namespace {
int HandleToInt(HANDLE h) {
    return h == INVALID_HANDLE_VALUE ? -1 : static_cast<int>(reinterpret_cast<std::intptr_t>(h));
}
HANDLE IntToHandle(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd)); }
}  // namespace

int SafeOpenAppend(const char* path) {
    // Append access alone makes the system put each write at the current end of the file, even
    // when others are writing to it.
    return HandleToInt(::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

int SafeCreate(const char* path) {
    // Unlike SafeOpenAppend this empties an existing file, and others may read it but not open it
    // for writing.
    return HandleToInt(::CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                     CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
}

bool SafeWrite(int fd, const void* data, std::size_t size) {
    if (fd < 0) return false;
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        DWORD chunk = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        DWORD written = 0;
        // Unreadable memory makes the write fail, never fault.
        if (!::WriteFile(IntToHandle(fd), p, chunk, &written, nullptr) || written == 0) return false;
        p += written;
        size -= written;
    }
    return true;
}

void SafeClose(int fd) {
    if (fd >= 0) ::CloseHandle(IntToHandle(fd));
}

// Adds the offset noted earlier to the UTC time instead of asking for the time zone during a
// fault. It is as current as the last RefreshSafeClock or InstallFaultHandler.
LocalTime SafeNowLocal() {
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    ULARGE_INTEGER units;
    units.LowPart = ft.dwLowDateTime;
    units.HighPart = ft.dwHighDateTime;
    // In steps of 100 ns, 120 minutes are 72000000000. A negative offset wraps around in the
    // unsigned sum and so comes out as a subtraction.
    units.QuadPart += static_cast<ULONGLONG>(static_cast<long long>(g_utcOffsetMinutes.load()) * 60 * 10000000);
    ft.dwLowDateTime = units.LowPart;
    ft.dwHighDateTime = units.HighPart;
    SYSTEMTIME st;
    LocalTime t;
    if (!::FileTimeToSystemTime(&ft, &st)) return t;
    static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    const bool leap = (st.wYear % 4 == 0 && st.wYear % 100 != 0) || st.wYear % 400 == 0;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    t.weekday = st.wDayOfWeek;
    t.yearday = kBefore[st.wMonth - 1] + st.wDay - 1 + (leap && st.wMonth > 2 ? 1 : 0);
    return t;
}

// Meant to be called often in normal running: it asks for the offset at most about once a minute,
// so that a change to or from daylight time reaches SafeNowLocal.
void RefreshSafeClock() {
    const long long now = static_cast<long long>(::GetTickCount64() / 1000);
    long long noted = g_offsetNotedAt.load();
    // LLONG_MIN is tested first, because subtracting it would overflow.
    if (noted != LLONG_MIN && now - noted < 60) return;
    // Of several threads that find the offset stale, the one whose exchange succeeds refreshes it
    // and the rest go on.
    if (!g_offsetNotedAt.compare_exchange_strong(noted, now)) return;
    NoteOffsetNow();
}

}  // namespace platform
