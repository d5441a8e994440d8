#pragma once
#include <cstdint>
#include <string>

// The worker's copy of its start arguments.
struct StartArguments {
    int argumentCount = 0;
    std::string imagePath;
    std::string dataFilePath;
    // The envelope as claimed, when the dispatcher knows it (empty otherwise).
    std::string envelopeFilePath;
    // The arguments after the first joined by single blanks: the data file path.
    std::string passOnArguments;
};

// Components installed for this message (bits of WorkerState::installed).
enum ComponentBit : int { kSpamWard = 1, kVirusScan = 2, kHijack = 4 };

// Statistics result flags (WorkerState::statisticsFlags).
// kStatIncoming is added only in the console's message summaries.
enum StatisticsFlag : int {
    kStatVirus = 1,
    kStatScannerError = 2,
    kStatSpam = 4,
    kStatIncoming = 8,
    kStatSkipped = 16,
};

// WorkerState::verflag: a virus or vulnerability was found.
inline constexpr int kVerflagFound = 1;

struct WorkerState {
    int installed = kSpamWard | kVirusScan | kHijack;
    int virusFirst = 1;
    int keepGoing = 1;
    int finalAction = 0;
    int currentTest = 0;
    int verflag = 0;  // kVerflagFound
    int statisticsFlags = 0;
    std::int64_t workClockMark = 0;
    std::int64_t workTime = 0;
    // The message's way out of the worker; each clean-up runs once.
    bool finished = false;
    bool countLowered = false;
};
