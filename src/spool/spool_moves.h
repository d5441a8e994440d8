#pragma once
// The moves of message files in the spool. A pair moves as a pair (see
// platform/pair_move.h); each verb returns what happened, and the caller
// writes its own log lines from it.
#include <functional>
#include <string>
#include <vector>

#include "platform/pair_move.h"
#include "spool/retry_policy.h"

namespace spool {

using platform::PairFiles;
using platform::PairMoveResult;

// A pair moved between the filter's own folders (proc, work, review, error),
// whose readers list data files: the envelope moves first.
PairMoveResult MoveWithinFilter(const PairFiles& from, const PairFiles& to, RetryPolicy policy = kOnce);
// A pair moved where the mail server or a release keys on the envelope (the
// spool root, the hold folders): the data file moves first.
PairMoveResult MoveForMailServer(const PairFiles& from, const PairFiles& to, RetryPolicy policy = kOnce);

// The rewrites of a pair in a worker's folder rename their new files over
// the pair's names without flushing the folder each time; a move of the
// pair out of that folder flushes it first, once, so that the pair never
// reaches another folder on disk while its rewrites have not. (Left in the
// folder by a crash, the pair is put back from its originals either way.)
bool FlushPairFolder(const PairFiles& pair);

// A pair handed back to the mail server: into the spool root under its
// hand-back names, the envelope last, after FlushPairFolder. When the data file could not come
// back after a failed envelope move (split), the envelope follows it rather
// than leave the mail server a data file without one.
struct HandBackResult {
    PairFiles to;
    PairMoveResult moved;
    bool followed = false;  // split, and the envelope then reached the spool root
    int followErr = 0;
};
HandBackResult HandBack(const PairFiles& pair, const std::string& spoolRoot);

// A pair put into the error folder under the names of `to` (after
// FlushPairFolder). Two regular
// files move as a pair (envelope first; a failure leaves both where they
// were); half a pair, or a link or FIFO in a file's place, moves file by
// file, whatever there is of it (a move never follows a link).
struct ErrorMoveResult {
    bool envelopeMoved = false;
    bool dataMoved = false;
    bool asPair = false;
    PairMoveResult pair;  // when asPair
    int err = 0;          // the reason of the first failed move
};
ErrorMoveResult ToError(const PairFiles& pair, const PairFiles& to);

// A single file put into `errorFolder` under its own name, numbered when
// that name is taken.
struct FileMoveResult {
    std::string to;
    bool ok = false;
    int err = 0;
};
FileMoveResult FileToError(const std::string& path, const std::string& errorFolder, RetryPolicy policy);

// A file moved under `policy`; `onFailure` hears of each failed attempt.
bool MoveFileRetrying(const std::string& from, const std::string& to, RetryPolicy policy,
                      const std::function<void(int err)>& onFailure = {}, int* err = nullptr);

// A hold of a pair whose data file may be held open for a while: after
// FlushPairFolder, the data file is moved under `dataPolicy` (each failed attempt reported to
// `onDataFailure`), then the envelope once; a failed envelope move takes the
// data file back (split when that fails too).
PairMoveResult HoldStepwise(const PairFiles& from, const PairFiles& to, RetryPolicy dataPolicy,
                            const std::function<void(int err)>& onDataFailure);

// The files of a held message (`from[i]` to `to[i]`, the data file first):
// a data file with its envelope as a pair, the envelope last, as the mail
// server keys on it; anything else file by file, up to the first failure or,
// with `everyFile`, through all of them (the first failure is reported).
PairMoveResult MoveHeld(const std::vector<std::string>& from, const std::vector<std::string>& to,
                        RetryPolicy policy, bool everyFile = false);

}  // namespace spool
