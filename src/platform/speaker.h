#pragma once

namespace platform {

// Sounds the console speaker at frequencyHz for durationMs and returns once
// it has ended. Best effort: false (and no wait) where no speaker can be
// driven, e.g. without access to the console.
bool Beep(int frequencyHz, int durationMs);

}  // namespace platform
