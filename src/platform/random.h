#pragma once
// The operating system's source of unpredictable bytes, for names and codes
// that outsiders must not guess.
#include <cstddef>

namespace platform {

// Fills `size` bytes at `buffer`; false when the source cannot deliver them.
bool RandomBytes(void* buffer, std::size_t size);

}  // namespace platform
