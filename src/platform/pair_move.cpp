/*
 * Moves two files as one step that can be undone: the order picks which goes first, both sources
 * are checked, then each move runs with its retries, and a failed second move sends the first file
 * back.
 */
#include "platform/pair_move.h"

#include <cerrno>

#include "platform/fs.h"

namespace platform {

PairMoveResult MovePair(const PairFiles& from, const PairFiles& to, PairOrder order, int retries, int delayMs) {
    const bool envelopeFirst = order == PairOrder::kEnvelopeFirst;
    const std::string& firstFrom = envelopeFirst ? from.envelope : from.data;
    const std::string& firstTo = envelopeFirst ? to.envelope : to.data;
    const std::string& secondFrom = envelopeFirst ? from.data : from.envelope;
    const std::string& secondTo = envelopeFirst ? to.data : to.envelope;

    PairMoveResult r;
    auto fail = [&r](int which, const std::string& a, const std::string& b, int err) {
        r.failedMove = which;
        r.failedFrom = a;
        r.failedTo = b;
        r.err = err;
        return r;
    };
    // Both are checked before anything moves: a link or a FIFO in a message
    // file's place must not be handed on as a message.
    if (!IsRegularFile(firstFrom)) return fail(1, firstFrom, firstTo, Exists(firstFrom) ? EINVAL : ENOENT);
    if (!IsRegularFile(secondFrom)) return fail(2, secondFrom, secondTo, Exists(secondFrom) ? EINVAL : ENOENT);

    int err = 0;
    if (!MoveFileRetry(firstFrom, firstTo, retries, delayMs, &err)) return fail(1, firstFrom, firstTo, err);
    if (!MoveFileRetry(secondFrom, secondTo, retries, delayMs, &err)) {
        // Fills r through the captured reference; the returned copy is dropped because split may
        // still be set below.
        fail(2, secondFrom, secondTo, err);
        int undoErr = 0;
        // The undo gets the same retries, and its own error goes to undoErr so that r.err keeps
        // the cause of the second move's failure.
        if (!MoveFileRetry(firstTo, firstFrom, retries, delayMs, &undoErr)) r.split = true;
        return r;
    }
    r.ok = true;
    return r;
}

}  // namespace platform
