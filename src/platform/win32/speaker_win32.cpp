/*
 * Sounds a tone and waits until it ends, refusing frequencies outside 37 to 32767 Hz and durations
 * below 1 ms.
 */
#include "platform/speaker.h"

#include "platform/win32/win32_util.h"

namespace platform {

bool Beep(int frequencyHz, int durationMs) {
    if (frequencyHz < 37 || frequencyHz > 32767 || durationMs <= 0) return false;
    return ::Beep(static_cast<DWORD>(frequencyHz), static_cast<DWORD>(durationMs)) != 0;
}

}  // namespace platform
