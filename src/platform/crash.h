#pragma once
// Hardware faults. On POSIX a fault cannot be survived: the fault handler
// runs on the faulting thread (on its alternate stack when it has one),
// writes what it can, and the process then ends with the signal so that the
// service manager restarts it. A fault handler may call only
// async-signal-safe code: no lock (the faulting thread may hold it), no
// allocation. The helpers below are safe in that sense.
#include <cstddef>
#include <cstdint>

#include "platform/clock.h"

namespace platform {

// Fault codes as the system numbers them on Windows, so reports read alike.
inline constexpr std::uint32_t kFaultBreakpoint = 0x80000003u;
inline constexpr std::uint32_t kFaultSingleStep = 0x80000004u;
inline constexpr std::uint32_t kFaultAccessViolation = 0xC0000005u;
inline constexpr std::uint32_t kFaultInPageError = 0xC0000006u;
inline constexpr std::uint32_t kFaultIllegalInstruction = 0xC000001Du;
inline constexpr std::uint32_t kFaultFloatDivideByZero = 0xC000008Eu;
inline constexpr std::uint32_t kFaultFloatInexact = 0xC000008Fu;
inline constexpr std::uint32_t kFaultFloatInvalid = 0xC0000090u;
inline constexpr std::uint32_t kFaultFloatOverflow = 0xC0000091u;
inline constexpr std::uint32_t kFaultFloatUnderflow = 0xC0000093u;
inline constexpr std::uint32_t kFaultIntDivideByZero = 0xC0000094u;
inline constexpr std::uint32_t kFaultIntOverflow = 0xC0000095u;
inline constexpr std::uint32_t kFaultPrivilegedInstruction = 0xC0000096u;
// A C++ exception caught by a guard.
inline constexpr std::uint32_t kFaultCppException = 0xE06D7363u;

// Where the faulting code was: its instruction and its frame pointer.
struct FaultContext {
    std::uintptr_t instruction = 0;
    std::uintptr_t frame = 0;
};

struct FaultInfo {
    std::uint32_t code = 0;
    std::uintptr_t address = 0;  // the faulting instruction
    // Access violations: [0] non-zero for a write, [1] the address accessed.
    std::uintptr_t information[2] = {0, 0};
    FaultContext context;
};

using FaultHandler = void (*)(const FaultInfo& info);

// Calls handler for SIGSEGV, SIGBUS, SIGILL and SIGFPE; the process ends
// after it returns. Also gives the calling thread an alternate stack. When
// two threads fault at once, the second waits for the end of the process.
bool InstallFaultHandler(FaultHandler handler);
// Gives the calling thread its own alternate signal stack, so that even a
// stack overflow gets its report; freed when the thread ends.
bool PrepareThreadForFaults();
// For a caught C++ exception: code kFaultCppException and the caller's place.
FaultInfo CaughtExceptionInfo();

// Copies memory that may not be readable; false (never a fault) when it is not.
class MemoryProbe {
public:
    MemoryProbe();
    ~MemoryProbe();
    MemoryProbe(const MemoryProbe&) = delete;
    MemoryProbe& operator=(const MemoryProbe&) = delete;
    bool Read(std::uintptr_t address, void* out, std::size_t size);

private:
    int fds_[2] = {-1, -1};
};

// The path of the loaded file (program or library) whose mapping holds
// address, cut to size - 1 characters; empty when the address belongs to
// none. Reads the process's memory map.
void FindModuleOfAddress(std::uintptr_t address, char* moduleName, std::size_t size);

// Plain file calls for fault handlers. -1 on failure.
int SafeOpenAppend(const char* path);
int SafeCreate(const char* path);  // created or emptied
// False when not everything was written (also for unreadable memory).
bool SafeWrite(int fd, const void* data, std::size_t size);
void SafeClose(int fd);

// Local time without the system's time-zone lock: the real clock plus the
// UTC offset noted last by RefreshSafeClock (never the fake clock).
LocalTime SafeNowLocal();
// Notes the current UTC offset; cheap, it looks again at most once a minute.
void RefreshSafeClock();

}  // namespace platform
