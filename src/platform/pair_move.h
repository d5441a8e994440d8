#pragma once
// A message pair (envelope and data file) moves as a pair: of its two moves,
// the file that the next reader keys on moves last, each move's result is
// checked, and a failed second move undoes the first instead of leaving the
// pair split between two folders.
#include <string>

namespace platform {

struct PairFiles {
    std::string envelope;
    std::string data;
};

enum class PairOrder {
    kEnvelopeFirst,  // the next reader lists data files (proc, work, review)
    kDataFirst,      // the next reader lists envelopes (the mail server's spool root)
};

struct PairMoveResult {
    bool ok = false;
    // Which move failed: 0 none, 1 the first, 2 the second.
    int failedMove = 0;
    std::string failedFrom;
    std::string failedTo;
    int err = 0;
    // The second move failed and the first could not be undone either: the
    // pair is split, the first file at its target, the second at its source.
    bool split = false;
};

// Moves both files (each move never replaces a file; `retries` further
// attempts `delayMs` apart). A file that is not a regular file is never
// moved: the result then names it with EINVAL.
PairMoveResult MovePair(const PairFiles& from, const PairFiles& to, PairOrder order, int retries = 0,
                        int delayMs = 0);

}  // namespace platform
