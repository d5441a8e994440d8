#pragma once
// The process-wide statistics record of the hijack control: the service's
// counters, the latest messages and virus-log lines, the relay table and the
// local domains. Created once and never freed; every use happens inside
// GlobalLock. The virus-log writer feeds its ring of recent lines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kConsoleLogLines = 100;
inline constexpr std::size_t kConsoleLogLineMax = 127;
inline constexpr std::size_t kConsoleSummaries = 100;
// Sender, recipient and subject of a summary are cut to this.
inline constexpr std::size_t kSummaryTextMax = 127;
// A relay table that would reach this many rows is emptied instead.
inline constexpr std::size_t kRelayRowLimit = 5000;
inline constexpr std::size_t kRelaySenderMax = 131;
// At most this many local domains are counted; a further new one takes a
// last row that is not counted.
inline constexpr std::size_t kMaxLocalDomains = 9999;
inline constexpr std::size_t kLocalDomainMax = 63;

// RelayEntry::flags.
enum RelayFlag : std::uint32_t {
    kRelayHold1 = 1,
    kRelayHold2 = 2,
    kRelayHold1Moved = 4,  // the row's hold1 files went to hold2
    kRelayNotified = 8,
};

// One sending IP address or, with HIJADDR, one sender address, and what it
// has relayed in its current window.
struct RelayEntry {
    bool bySender = false;  // a HIJADDR row: counted by sender, not by IP
    std::uint32_t ip = 0;   // first octet most significant; 0 for a sender row
    std::string sender;     // the whole MAIL FROM of a sender row (cut)
    std::int64_t firstTick = 0;  // when the current window began (TickMs)
    std::uint32_t count = 0;     // non-local recipients in the window
    std::uint32_t flags = 0;
};

// One handled message as the console shows it.
struct MessageSummary {
    std::string sender;
    std::string recipient;
    std::string subject;
    int flags = 0;  // statistics flags, 8 added for an incoming message
    int hour = 0, minute = 0, second = 0;
};

struct ConsoleRecord {
    // Raised by every change the console shows.
    std::uint32_t activity = 0;
    std::uint32_t messages = 0;
    std::uint32_t virusMessages = 0;
    std::uint32_t spamMessages = 0;
    // The first relay window and the age after which a temporary hold is
    // released, in milliseconds.
    std::int64_t relayWindow1 = 0;
    std::int64_t releaseAge = 0;
    std::string installFolder;
    std::string holdBase;
    std::string spoolFolder;
    // The latest messages, the oldest first and the newest last.
    std::array<MessageSummary, kConsoleSummaries> summaries;
    // The latest virus-log lines, the oldest first and the newest last.
    std::array<std::string, kConsoleLogLines> logRing;
    // The relay rows in use (at most kRelayRowLimit - 1).
    std::vector<RelayEntry> relay;
    std::vector<std::string> localDomains;
    std::size_t localDomainCount = 0;
};

// The record, or null while it has not been created. Call inside GlobalLock.
ConsoleRecord* ExistingConsoleRecord();
// The record, created empty on the first call. Call inside GlobalLock.
ConsoleRecord& EnsureConsoleRecord();
// Tests start again from an empty record (the record itself stays).
void ClearConsoleRecord();
// Adds a line to the ring (cut at 127 characters), dropping the oldest, and
// raises the activity counter. Call inside GlobalLock.
void AddConsoleLogLine(ConsoleRecord& record, std::string_view line);
