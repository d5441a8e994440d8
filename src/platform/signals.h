#pragma once
#include <functional>

namespace platform {

// Service controls delivered by signals: SIGTERM and SIGINT stop the
// service, SIGHUP is the parameter-change control, SIGUSR1 and SIGUSR2 are
// the user controls 128 and 129.
inline constexpr int kControlStop = 1;
inline constexpr int kControlParamChange = 6;
inline constexpr int kControlUser1 = 128;
inline constexpr int kControlUser2 = 129;

// Blocks those signals in the calling thread (call it before any other
// thread starts, so every thread inherits the mask) and hands each one, as
// its control code, to `handler` on a thread of its own.
bool WatchControlSignals(std::function<void(int control)> handler);

}  // namespace platform
