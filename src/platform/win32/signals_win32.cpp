// Controls come from the service control manager (stop, shutdown, the user
// controls 128 to 255), or, for a program started from a console, from a
// console break, which stops it.
#include "platform/signals.h"

#include <mutex>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

std::mutex g_handlerMutex;
std::function<void(int)> g_handler;

void Deliver(int control) {
    std::function<void(int)> handler;
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        handler = g_handler;
    }
    if (handler) handler(control);
}

}  // namespace

bool WatchControlSignals(std::function<void(int control)> handler) {
    {
        std::lock_guard<std::mutex> lock(g_handlerMutex);
        g_handler = std::move(handler);
    }
    return win32::StartControlDispatcher(&Deliver);
}

}  // namespace platform
