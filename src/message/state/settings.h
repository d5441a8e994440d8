#pragma once
#include <cstdint>

// The Mailvet.CFG values that each reading thread keeps for itself.
struct ProcessSettings {
    int THREADS = 25;
    int BLKLST = 0;
    int CONCATENATELOGS = 0;
    int CONCATENATELOGSTHRESHOLD = 10;
    int KEEPINDIVIDUALLOGS = 0;
    // Megabytes that the decoders of one message may write; 0: the default
    // (message/decode_budget.h).
    std::int64_t MAXDECODEDMB = 0;
};
