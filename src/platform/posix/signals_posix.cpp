/*
 * Turns signals into control codes: they are blocked first, then one detached thread collects them
 * with sigwait and calls the handler.
 */
#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace platform {

bool WatchControlSignals(std::function<void(int control)> handler) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    sigaddset(&set, SIGUSR1);
    sigaddset(&set, SIGUSR2);
    // Must precede the thread, which inherits the mask; an unblocked SIGTERM would by default end
    // the process.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    try {
        std::thread([set, handler = std::move(handler)] {
            for (;;) {
                int sig = 0;
                if (sigwait(&set, &sig) != 0) continue;
                // This is ordinary thread context, so the handler may lock and allocate.
                if (sig == SIGHUP)
                    handler(kControlParamChange);
                else if (sig == SIGUSR1)
                    handler(kControlUser1);
                else if (sig == SIGUSR2)
                    handler(kControlUser2);
                else
                    handler(kControlStop);
            }
        }).detach();
    } catch (...) {
        return false;
    }
    return true;
}

}  // namespace platform
