/*
 * Sounds a console tone by switching it on, sleeping for the duration and switching it off, so the
 * caller is blocked meanwhile.
 */
#include "platform/speaker.h"

#include <fcntl.h>
#include <linux/kd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace platform {

namespace {
// The timer clock that the console's tone divider counts.
constexpr long kTimerClock = 1193180;
}  // namespace

bool Beep(int frequencyHz, int durationMs) {
    if (frequencyHz < 37 || frequencyHz > 32767 || durationMs <= 0) return false;
    int fd = ::open("/dev/console", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    // KIOCSOUND takes a clock divider, not a frequency: 1000 Hz gives 1193180 / 1000 = 1193.
    if (::ioctl(fd, KIOCSOUND, static_cast<int>(kTimerClock / frequencyHz)) != 0) {
        ::close(fd);
        return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(durationMs));
    ::ioctl(fd, KIOCSOUND, 0);
    ::close(fd);
    return true;
}

}  // namespace platform
