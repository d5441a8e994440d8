#pragma once
// Waiting on what a test started: a condition polled until it holds, and
// whether a process id is gone.
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "support/temp_dir.h"

// True as soon as done() holds, checked every 10 ms for up to `seconds`: the
// limit only ends a wait that failed, so it leaves room for a loaded machine.
inline bool PollFor(const std::function<bool()>& done, int seconds = 60) {
    for (int i = 0; i < seconds * 100; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
}

// Gone, or a zombie that nobody reaps (the container's first process may not).
inline bool ProcessGone(const std::string& pid) {
    const std::string stat = TempDir::Slurp("/proc/" + pid + "/stat");
    if (stat.empty()) return true;
    const std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}
