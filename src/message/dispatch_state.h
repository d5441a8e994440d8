#pragma once
// What the service thread and the workers share about the running work.
#include <atomic>
#include <cstdint>
#include <set>
#include <string>

// Process-wide state that ties the service thread to the workers.
struct DispatchState {
    std::atomic<int> ActiveWorkerCount{0};
    std::atomic<int> ServiceRunning{0};
    std::atomic<int> StatisticsThreadRequest{0};
    std::atomic<int> NewDatabaseFiles{0};
    std::atomic<int> DiagsStage{0};
    std::atomic<int> StatisticsOn{0};
    std::atomic<int> ConsoleCreated{0};
    // Statistics threads started and not yet ended; the stop waits for them.
    std::atomic<int> StatisticsRunning{0};
    // The SNF engine is running (set by the dispatch loop).
    std::atomic<int> SnfStarted{0};
    // Messages started since the statistics thread was last started (under GlobalLock).
    int startedSinceStatistics = 0;
    // Data paths of the running workers (under GlobalLock): recovery moves
    // leave these pairs alone.
    std::set<std::string> activeDataPaths;
    // A worker found no room to write its message's changes: no pair is
    // claimed until a write of about roomWanted bytes succeeds again.
    std::atomic<int> waitingForRoom{0};
    std::atomic<std::uint64_t> roomWanted{0};
};
DispatchState& Dispatch();
// Asks the dispatcher to claim nothing until a write of `bytes` succeeds.
void WaitForRoom(std::uint64_t bytes);
