#pragma once
// With EVENTLOG on, every line a message writes to any log is also collected
// into one event text, reported as one system event at the end of the message.
#include <cstddef>
#include <string_view>

inline constexpr std::size_t kEventTextMax = 32000;
inline constexpr std::size_t kEventMessageIdMax = 50;
inline constexpr const char* kEventSourceName = "MailvetSpamWard";
inline constexpr const char* kEventSourceKey = "SYSTEM\\CurrentControlSet\\EventLog\\Application\\MailvetSpamWard";

// Creates (or opens) the event source's registry key. 0 on success, 1 on failure.
int EnsureEventSource();
// Gives the thread an empty event text: 0, 1 when there is no memory, 2 when it exists already.
int AllocEventText();
// 0 when the line was added, 1 when it did not fit, -1 when there is no event text.
int AppendEventText(std::string_view line);
// Reports the event text as one information event and frees it. 0 when reported, 1 otherwise.
int ReportEventText();
