#pragma once
#include <memory>
#include <optional>
#include <string>

inline constexpr int kDefaultLogLevel = 30;

// The process-wide log settings a .CFG file's lines have set while it is
// read. The thread's writers take them in place of the process-wide ones,
// so that the file's later lines land where they always have, while the
// read itself leaves the process-wide settings to the store.
struct ReadingLogSettings {
    std::optional<std::string> spamLogPath;
    std::optional<std::string> hijackLogPath;
    std::optional<int> hijackLevel;
    std::optional<std::string> confirmLogPath;
    std::optional<int> confirmLevel;
    bool eventLog = false;  // EVENTLOG turned on by the file
};

// Per-thread logging state; reset at the start of every message.
struct LoggingState {
    int spamLevel = kDefaultLogLevel;
    int virusLevel = kDefaultLogLevel;
    int spamLogOk = 1;
    int virusLogOk = 1;
    int hijackLogOk = 1;
    std::string virusLogPath;
    std::string LastLogLine;
    std::string SpamWardBuffer;
    std::string tempLogFolder;
    std::string tempSpamLog;
    std::string tempVirusLog;
    std::string tempHijackLog;
    // The message's collected event text; null when none is allocated.
    std::unique_ptr<std::string> eventText;
    // Nothing of this thread is written to the logs (the start-up check of
    // the configuration files reads them as a worker would, in silence).
    bool quiet = false;
    ReadingLogSettings reading;
};
