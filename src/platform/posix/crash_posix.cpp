/*
 * Catches fatal signals, describes them in a FaultInfo for one registered handler and then lets
 * the signal's default action end the process. The rest gives such a handler its tools: memory is
 * probed through a pipe, the module of an address is looked up in /proc/self/maps, and files and
 * local time are reached without stdio or time-zone calls. InstallFaultHandler prepares the
 * calling thread; another thread needs its own PrepareThreadForFaults call to get an alternate
 * stack. RefreshSafeClock renews the UTC offset that SafeNowLocal adds.
 */
#include "platform/crash.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace platform {

namespace {

std::atomic<FaultHandler> g_handler{nullptr};
std::atomic<int> g_faulting{0};
std::atomic<long> g_utcOffsetSeconds{0};
// LLONG_MIN means that RefreshSafeClock has not run yet; the reading made by InstallFaultHandler
// does not change it.
std::atomic<long long> g_offsetNotedAt{LLONG_MIN};

constexpr int kFaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr std::size_t kAltStackSize = 128 * 1024;

// Owns one thread's alternate stack. The kernel is told to stop using it before it is unmapped, or
// a later signal in the ending thread would run on unmapped memory.
struct AltStack {
    void* memory = nullptr;
    std::size_t size = 0;
    ~AltStack() {
        if (!memory) return;
        stack_t ss{};
        ss.ss_flags = SS_DISABLE;
        ::sigaltstack(&ss, nullptr);
        ::munmap(memory, size);
    }
};
thread_local AltStack t_altStack;

std::uint32_t FaultCode(int sig, int siCode) {
    switch (sig) {
        case SIGSEGV:
            return kFaultAccessViolation;
        case SIGBUS:
            return kFaultInPageError;
        case SIGILL:
            return (siCode == ILL_PRVOPC || siCode == ILL_PRVREG) ? kFaultPrivilegedInstruction
                                                                  : kFaultIllegalInstruction;
        case SIGFPE:
            switch (siCode) {
                case FPE_INTDIV:
                    return kFaultIntDivideByZero;
                case FPE_INTOVF:
                    return kFaultIntOverflow;
                case FPE_FLTDIV:
                    return kFaultFloatDivideByZero;
                case FPE_FLTOVF:
                    return kFaultFloatOverflow;
                case FPE_FLTUND:
                    return kFaultFloatUnderflow;
                case FPE_FLTRES:
                    return kFaultFloatInexact;
                default:
                    return kFaultFloatInvalid;
            }
        default:
            return kFaultAccessViolation;
    }
}

// Takes the program counter and frame pointer of the interrupted code from the saved registers.
// The write flag in information[0] is set on x86 only; on aarch64 it keeps its initial value.
void FillFromContext(FaultInfo& info, const void* uc) {
    const auto* ctx = static_cast<const ucontext_t*>(uc);
    if (!ctx) return;
#if defined(__x86_64__)
    info.context.instruction = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RIP]);
    info.context.frame = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_RBP]);
    // Page-fault error code: bit 1 is set for a write.
    info.information[0] = (ctx->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#elif defined(__aarch64__)
    info.context.instruction = static_cast<std::uintptr_t>(ctx->uc_mcontext.pc);
    info.context.frame = static_cast<std::uintptr_t>(ctx->uc_mcontext.regs[29]);
#elif defined(__i386__)
    info.context.instruction = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_EIP]);
    info.context.frame = static_cast<std::uintptr_t>(ctx->uc_mcontext.gregs[REG_EBP]);
    info.information[0] = (ctx->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
#endif
}

void OnFaultSignal(int sig, siginfo_t* si, void* uc) {
    int savedErrno = errno;
    if (g_faulting.exchange(1) != 0) {
        // Another thread is writing its report; the process ends when it is done.
        for (;;) ::pause();
    }
    FaultInfo info;
    info.code = FaultCode(sig, si ? si->si_code : 0);
    FillFromContext(info, uc);
    // This is the faulting instruction; the memory address that was touched goes to
    // information[1], and only for the two memory signals.
    info.address = info.context.instruction;
    if (si && (sig == SIGSEGV || sig == SIGBUS)) info.information[1] = reinterpret_cast<std::uintptr_t>(si->si_addr);
    if (FaultHandler handler = g_handler.load()) handler(info);

    // End with the signal: the default action, delivered when this handler returns.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigemptyset(&dfl.sa_mask);
    ::sigaction(sig, &dfl, nullptr);
    ::raise(sig);
    errno = savedErrno;
}

// write() straight to the kernel: the memory may be any part of a stack,
// which a checking build's own write() would refuse to read.
ssize_t RawWrite(int fd, const void* data, std::size_t size) {
    return static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void CivilFromDays(long long z, int& y, int& m, int& d) {
    // Moves the origin to 1 March of year 0, so that a leap day comes last in its year. For z = 0
    // the sum 719468 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence day 1, month 1 and
    // year 1969 + 1 = 1970.
    z += 719468;
    // An era is 400 years, or 146097 days; the subtraction makes the division round down for
    // negative z.
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long yy = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yy + (m <= 2 ? 1 : 0));
}

// localtime_r may take locks and load zone data, which a signal handler must not do, so the offset
// is stored here ahead of time.
void NoteOffsetNow() {
    time_t now = ::time(nullptr);
    struct tm tm;
    if (::localtime_r(&now, &tm)) g_utcOffsetSeconds.store(tm.tm_gmtoff);
}

}  // namespace

bool PrepareThreadForFaults() {
    // The thread keeps a stack it already has, so repeated calls are harmless and leak no mapping.
    if (t_altStack.memory) return true;
    long page = ::sysconf(_SC_PAGESIZE);
    if (page <= 0) page = 4096;
    std::size_t total = kAltStackSize + static_cast<std::size_t>(page);
    void* mem = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return false;
    // A guard page below the stack turns an overflow of the handler into a plain end.
    ::mprotect(mem, static_cast<std::size_t>(page), PROT_NONE);
    stack_t ss{};
    // The stack grows down towards the guard page, so the usable part starts one page up: with
    // 4096-byte pages, 135168 bytes are mapped and 131072 are usable.
    ss.ss_sp = static_cast<char*>(mem) + page;
    ss.ss_size = kAltStackSize;
    if (::sigaltstack(&ss, nullptr) != 0) {
        ::munmap(mem, total);
        return false;
    }
    t_altStack.memory = mem;
    t_altStack.size = total;
    return true;
}

bool InstallFaultHandler(FaultHandler handler) {
    // The offset and the handler are stored before any signal is routed here, so a fault right
    // after installation finds both.
    NoteOffsetNow();
    g_handler.store(handler);
    PrepareThreadForFaults();
    struct sigaction sa {};
    sa.sa_sigaction = OnFaultSignal;
    // SA_ONSTACK lets the handler run even when the fault is an overflow of the normal stack; the
    // full mask holds back other signals meanwhile.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigfillset(&sa.sa_mask);
    bool ok = true;
    // The sigaction call stands left of the && so that the remaining signals are still installed
    // after one fails.
    for (int sig : kFaultSignals) ok = ::sigaction(sig, &sa, nullptr) == 0 && ok;
    return ok;
}

// Must stay out of line: the return address and saved frame pointer describe the caller only while
// this function has a frame of its own.
__attribute__((noinline)) FaultInfo CaughtExceptionInfo() {
    FaultInfo info;
    info.code = kFaultCppException;
    info.context.instruction = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    // Our own frame holds the caller's frame pointer.
    void* own = __builtin_frame_address(0);
    std::uintptr_t callerFrame = 0;
    if (own) std::memcpy(&callerFrame, own, sizeof callerFrame);
    info.context.frame = callerFrame;
    info.address = info.context.instruction;
    return info;
}

MemoryProbe::MemoryProbe() {
    // Non-blocking ends keep a probe from hanging on a full or empty pipe; -1 in both makes Read
    // return false.
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

MemoryProbe::~MemoryProbe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
}

// Copies memory by having the kernel write it into the pipe and reading it back from there. On
// false, out may already be partly filled.
bool MemoryProbe::Read(std::uintptr_t address, void* out, std::size_t size) {
    if (fds_[0] < 0) return false;
    auto* dest = static_cast<char*>(out);
    while (size > 0) {
        // Each chunk is drained before the next is written, so the pipe never has to hold more
        // than 4096 bytes: 5000 bytes go as 4096 and 904.
        std::size_t chunk = size < 4096 ? size : 4096;
        // The kernel reports unreadable memory as EFAULT instead of faulting.
        ssize_t n = RawWrite(fds_[1], reinterpret_cast<const void*>(address), chunk);
        if (n <= 0) return false;
        ssize_t got = ::read(fds_[0], dest, static_cast<std::size_t>(n));
        // A short write means the range ran into unreadable memory; the bytes that did pass were
        // read back first, which leaves the pipe empty for the next call.
        if (got != n || static_cast<std::size_t>(n) != chunk) return false;
        dest += n;
        address += static_cast<std::uintptr_t>(n);
        size -= chunk;
    }
    return true;
}

// Works with fixed stack buffers and plain system calls, without allocating. The name stays empty
// when no mapping holds the address or its mapping has no path starting with a slash; a long path
// is cut to fit size.
void FindModuleOfAddress(std::uintptr_t address, char* moduleName, std::size_t size) {
    if (!moduleName || size == 0) return;
    moduleName[0] = '\0';
    int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char chunk[2048];
    char line[512];
    std::size_t lineLen = 0;
    bool found = false;
    auto examine = [&]() {
        // "start-end perms offset dev inode   path"
        line[lineLen] = '\0';
        const char* p = line;
        std::uintptr_t start = 0, end = 0;
        auto hex = [&](std::uintptr_t& v) {
            int digits = 0;
            for (;; ++p, ++digits) {
                char c = *p;
                int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
                if (d < 0) break;
                v = v * 16 + static_cast<std::uintptr_t>(d);
            }
            return digits > 0;
        };
        // hex stops at the first character that is not a lower-case hex digit, leaving p on the
        // separator.
        if (!hex(start) || *p++ != '-' || !hex(end)) return;
        // The end address is exclusive: it belongs to the next mapping, if any.
        if (address < start || address >= end) return;
        found = true;
        for (int field = 0; field < 4; ++field) {
            while (*p == ' ') ++p;
            while (*p && *p != ' ') ++p;
        }
        while (*p == ' ') ++p;
        if (*p != '/') return;
        std::size_t n = 0;
        while (p[n] && n + 1 < size) {
            moduleName[n] = p[n];
            ++n;
        }
        moduleName[n] = '\0';
    };
    bool skipping = false;
    ssize_t n;
    while (!found && (n = ::read(fd, chunk, sizeof chunk)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Lines are put together byte by byte because one may straddle two reads.
        for (ssize_t i = 0; i < n && !found; ++i) {
            char c = chunk[i];
            if (c == '\n') {
                examine();
                lineLen = 0;
                skipping = false;
            } else if (!skipping) {
                // One place stays free for the zero that examine writes at line[lineLen].
                if (lineLen + 1 < sizeof line) {
                    line[lineLen++] = c;
                } else {
                    skipping = true;  // the rest of an over-long line is not needed
                }
            }
        }
    }
    if (!found && lineLen > 0) examine();
    ::close(fd);
}

int SafeOpenAppend(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644); }

int SafeCreate(const char* path) { return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644); }

// Goes on after a short write, so true means that write accepted every byte.
bool SafeWrite(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = RawWrite(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

void SafeClose(int fd) {
    if (fd >= 0) ::close(fd);
}

LocalTime SafeNowLocal() {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    long long local = static_cast<long long>(ts.tv_sec) + g_utcOffsetSeconds.load();
    // Rounds down before 1970 too, so secs stays within 0 to 86399: local -1 gives day -1 and
    // second 86399.
    long long days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    long long secs = local - days * 86400;
    LocalTime t;
    CivilFromDays(days, t.year, t.month, t.day);
    t.hour = static_cast<int>(secs / 3600);
    t.minute = static_cast<int>(secs / 60 % 60);
    t.second = static_cast<int>(secs % 60);
    t.millisecond = static_cast<int>(ts.tv_nsec / 1000000);
    t.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
    return t;
}

void RefreshSafeClock() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    long long now = ts.tv_sec;
    long long last = g_offsetNotedAt.load(std::memory_order_relaxed);
    // The offset is read again at most once in 60 seconds, which still picks up a daylight-saving
    // change while the process runs.
    if (last != LLONG_MIN && now - last < 60) return;
    // Of several threads arriving together, one wins the exchange and does the reading.
    if (!g_offsetNotedAt.compare_exchange_strong(last, now)) return;
    NoteOffsetNow();
}

}  // namespace platform
