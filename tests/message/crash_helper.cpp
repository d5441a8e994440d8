// Faults on purpose, so a test can check the crash report that the fault
// handler writes before the process ends.
//   mailvet_crash_helper <install folder> <spam-test log> null|overflow
#include <cstdio>
#include <cstring>
#include <string>

#include "message/context.h"
#include "message/crash_report.h"
#include "message/log.h"
#include "message/process_wide.h"

namespace {

int* volatile g_null = nullptr;

__attribute__((noinline, no_sanitize("undefined"))) void WriteThroughNull(int value) { *g_null = value; }

__attribute__((noinline)) void CallsTheFault(int depth) {
    if (depth > 0) {
        CallsTheFault(depth - 1);
        return;
    }
    WriteThroughNull(1);
}

// Endless on purpose: it ends at the stack's guard page.
__attribute__((noinline)) int Recurse(int depth, volatile int* stop) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    if (*stop) return pad[0];
    return Recurse(depth + 1, stop) + pad[0];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <install folder> <spam-test log> null|overflow\n", argv[0]);
        return 2;
    }
    SetInstallDirectory(argv[1]);
    LogSettings().spamLogPath.Set(argv[2]);
    Core().paths.messageId = "crashmsg";
    LogMessage(kLogSpam | kSortLine, LOG_LOW, "about to fault");
    LogMessage(kLogSpam | kSortCrash, LOG_LOW, "(not the last line)");
    FlushSpamLogBuffer();
    if (!InstallCrashReport()) {
        std::fprintf(stderr, "could not install the fault handler\n");
        return 3;
    }
    volatile int never = 0;
    if (std::strcmp(argv[3], "overflow") == 0) return Recurse(0, &never);
    CallsTheFault(2);
    return 0;
}
