#pragma once
// The process-wide statistics record of the hijack control. Created once and
// never freed; every use happens inside GlobalLock. The virus-log writer
// feeds its ring of recent lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr std::size_t kConsoleLogLines = 100;
inline constexpr std::size_t kConsoleLogLineMax = 127;

struct ConsoleRecord {
    // Raised by every change the console shows.
    std::uint32_t activity = 0;
    // The latest virus-log lines, the oldest first and the newest last.
    std::array<std::string, kConsoleLogLines> logRing;
};

// The record, or null while it has not been created. Call inside GlobalLock.
ConsoleRecord* ExistingConsoleRecord();
// The record, created empty on the first call. Call inside GlobalLock.
ConsoleRecord& EnsureConsoleRecord();
// Adds a line to the ring (cut at 127 characters), dropping the oldest, and
// raises the activity counter. Call inside GlobalLock.
void AddConsoleLogLine(ConsoleRecord& record, std::string_view line);
