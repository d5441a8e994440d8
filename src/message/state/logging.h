#pragma once
#include <memory>
#include <string>

inline constexpr int kDefaultLogLevel = 30;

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
};
