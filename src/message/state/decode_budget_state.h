#pragma once
#include <cstdint>

// The decoded bytes of one message: its budget (-1 until first asked for)
// and what its decoders have written so far.
struct DecodeBudgetState {
    std::int64_t limit = -1;
    std::int64_t used = 0;
    bool cut = false;          // a decoder was refused bytes
    bool cutReported = false;  // the one log line about it was written
};
