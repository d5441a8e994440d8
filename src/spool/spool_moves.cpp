/*
 * Moves message files between spool folders and reports each outcome in a result struct, so that
 * callers do the logging. The destination decides which half of a pair goes first. HandBack,
 * ToError and HoldStepwise flush the pair's folder before their first move; the plain movers and
 * MoveHeld do not, so a caller taking a rewritten pair out of a worker's folder with those must
 * flush first. No state is kept between calls.
 */
#include "spool/spool_moves.h"

#include <cerrno>

#include "platform/clock.h"
#include "platform/fs.h"
#include "spool/spool_names.h"

namespace spool {

namespace {

PairMoveResult Failed(int which, const std::string& from, const std::string& to, int err) {
    PairMoveResult r;
    r.failedMove = which;
    r.failedFrom = from;
    r.failedTo = to;
    r.err = err;
    return r;
}

}  // namespace

PairMoveResult MoveWithinFilter(const PairFiles& from, const PairFiles& to, RetryPolicy policy) {
    // Only retries and pauseMs reach MovePair. A policy that ends by timeoutMs, such as kHoldRetry
    // with its 1 << 30 retries, belongs with MoveFileRetrying, which watches the clock.
    return platform::MovePair(from, to, platform::PairOrder::kEnvelopeFirst, policy.retries, policy.pauseMs);
}

PairMoveResult MoveForMailServer(const PairFiles& from, const PairFiles& to, RetryPolicy policy) {
    return platform::MovePair(from, to, platform::PairOrder::kDataFirst, policy.retries, policy.pauseMs);
}

bool FlushPairFolder(const PairFiles& pair) {
    const std::string folder = platform::DirName(pair.data);
    bool ok = platform::SyncDir(folder);
    const std::string envelopeFolder = platform::DirName(pair.envelope);
    // SyncDir stands before ok, so the envelope's folder is flushed even when the first flush
    // failed.
    if (envelopeFolder != folder) ok = platform::SyncDir(envelopeFolder) && ok;
    return ok;
}

HandBackResult HandBack(const PairFiles& pair, const std::string& spoolRoot) {
    HandBackResult r;
    FlushPairFolder(pair);
    r.to = {platform::JoinPath(spoolRoot, HandBackName(platform::BaseName(pair.envelope))),
            platform::JoinPath(spoolRoot, HandBackName(platform::BaseName(pair.data)))};
    r.moved = MoveForMailServer(pair, r.to);
    if (r.moved.split) r.followed = platform::MoveFile(pair.envelope, r.to.envelope, &r.followErr);
    return r;
}

ErrorMoveResult ToError(const PairFiles& pair, const PairFiles& to) {
    ErrorMoveResult r;
    FlushPairFolder(pair);
    if (platform::IsRegularFile(pair.envelope) && platform::IsRegularFile(pair.data)) {
        r.asPair = true;
        r.pair = MoveWithinFilter(pair, to);
        r.envelopeMoved = r.dataMoved = r.pair.ok;
        r.err = r.pair.err;
        return r;
    }
    // Each half is tried whatever became of the other. A half that is absent leaves its flag false
    // and err 0, so a false flag alone does not mean a failed move.
    int err = 0;
    if (platform::Exists(pair.envelope)) {
        r.envelopeMoved = platform::MoveFile(pair.envelope, to.envelope, &err);
        if (!r.envelopeMoved) r.err = err;
    }
    if (platform::Exists(pair.data)) {
        r.dataMoved = platform::MoveFile(pair.data, to.data, &err);
        if (!r.dataMoved && r.err == 0) r.err = err;
    }
    return r;
}

FileMoveResult FileToError(const std::string& path, const std::string& errorFolder, RetryPolicy policy) {
    FileMoveResult r;
    r.to = NumberedNameIn(errorFolder, platform::BaseName(path));
    r.ok = MoveFileRetrying(path, r.to, policy, {}, &r.err);
    return r;
}

bool MoveFileRetrying(const std::string& from, const std::string& to, RetryPolicy policy,
                      const std::function<void(int err)>& onFailure, int* err) {
    const std::int64_t start = platform::TickMs();
    for (int attempt = 0;; ++attempt) {
        int code = 0;
        if (platform::MoveFile(from, to, &code)) return true;
        // A later success does not reset the code, so *err has meaning only when the result is
        // false.
        if (err) *err = code;
        if (onFailure) onFailure(code);
        if (attempt >= policy.retries) return false;
        platform::SleepMs(policy.pauseMs);
        // The clock is read after the pause and before the next attempt. Under kHoldRetry,
        // attempts start at about 0, 2, ... 58 seconds, and the pause that reaches 60 seconds ends
        // them: some 30 attempts.
        if (policy.timeoutMs != 0 && platform::TickMs() - start >= policy.timeoutMs) return false;
    }
}

PairMoveResult HoldStepwise(const PairFiles& from, const PairFiles& to, RetryPolicy dataPolicy,
                            const std::function<void(int err)>& onDataFailure) {
    FlushPairFolder(from);
    int err = 0;
    if (!MoveFileRetrying(from.data, to.data, dataPolicy, onDataFailure, &err))
        return Failed(1, from.data, to.data, err);
    if (!platform::MoveFile(from.envelope, to.envelope, &err)) {
        PairMoveResult r = Failed(2, from.envelope, to.envelope, err);
        // The way back is tried once and its reason is dropped; err stays that of the envelope.
        // With split false, both files are in the source folder again.
        if (!platform::MoveFile(to.data, from.data)) r.split = true;
        return r;
    }
    PairMoveResult r;
    r.ok = true;
    return r;
}

PairMoveResult MoveHeld(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        RetryPolicy policy, bool everyFile) {
    // PairFiles lists the envelope first while the held lists start with the data file, hence the
    // swapped indexes.
    if (from.size() == 2 && IsDataFileName(from[0]) && !IsDataFileName(from[1]))
        return MoveForMailServer({from[1], from[0]}, {to[1], to[0]}, policy);
    PairMoveResult r;
    for (std::size_t i = 0; i < from.size() && i < to.size(); ++i) {
        int err = 0;
        if (platform::MoveFileRetry(from[i], to[i], policy.retries, policy.pauseMs, &err)) continue;
        // failedMove is the position counted from 1, as 0 stands for no failure: if the second and
        // third files fail under everyFile, it stays 2.
        if (r.failedMove == 0) r = Failed(static_cast<int>(i) + 1, from[i], to[i], err);
        if (!everyFile) return r;
    }
    r.ok = r.failedMove == 0;
    return r;
}

}  // namespace spool
