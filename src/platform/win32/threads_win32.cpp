/*
 * Starts detached threads, reporting a thread that the system cannot create as false instead of an
 * exception, and gives the system's ids of the current thread and process.
 */
#include "platform/threads.h"

#include <system_error>
#include <thread>

#include "platform/win32/win32_util.h"

namespace platform {

bool StartDetachedThread(std::function<void()> body) {
    try {
        std::thread(std::move(body)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::uint64_t CurrentThreadId() { return ::GetCurrentThreadId(); }

std::uint32_t CurrentProcessId() { return ::GetCurrentProcessId(); }

}  // namespace platform
