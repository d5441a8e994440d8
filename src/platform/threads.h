#pragma once
#include <cstdint>
#include <functional>

namespace platform {

// Starts a detached thread; false when the system refused it.
bool StartDetachedThread(std::function<void()> body);
std::uint64_t CurrentThreadId();
std::uint32_t CurrentProcessId();

}  // namespace platform
