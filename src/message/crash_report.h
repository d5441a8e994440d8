#pragma once
// The crash report. A fault in the work on a message is logged and written
// into two files in the product folder: MAILVET.GP1, where a dated record
// with a walk of the stack frames is added for every crash, and
// MAILVET.GP2, a raw copy of the stack of the last crash.
#include <cstddef>
#include <string_view>

#include "message/crash_notes.h"
#include "platform/crash.h"

inline constexpr const char* kCrashRecordFile = "MAILVET.GP1";
inline constexpr const char* kCrashStackFile = "MAILVET.GP2";
inline constexpr std::size_t kModuleNameSize = 260;

// 0 for a breakpoint or single step (the search goes on), 1 for every other
// exception (the guard's handler runs). With report 1 the exception is also
// logged and the crash report written; with 0 the call only classifies.
int ExceptionFilter(const platform::FaultInfo& info, int report);
// Walks the stack from the context and writes the two crash files.
void WriteCrashReport(const platform::FaultContext& context, std::string_view crashText);

// Installs the fatal-signal handler: a hardware fault anywhere in the process
// is logged and reported the same way, then the process ends. Call once the
// install folder is known.
bool InstallCrashReport();
