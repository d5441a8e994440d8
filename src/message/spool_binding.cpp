#include "message/spool_binding.h"

#include <mutex>

#include "base/errors.h"
#include "message/mailserver.h"
#include "message/process_wide.h"
#include "message/worker.h"

bool WriteMoveNote(const platform::PairFiles& from, const platform::PairFiles& to, int* err) {
    return spool::WriteMoveNote(MailServer().SpoolDirectory.Get(), from, to, err);
}

platform::PairMoveResult MovePairOutOfWork(const platform::PairFiles& from, const platform::PairFiles& to,
                                           spool::RetryPolicy policy) {
    spool::HoldResult r = spool::Hold(MailServer().SpoolDirectory.Get(), from, to, policy);
    if (r.noteFailed && IsNoRoomError(r.noteErr)) ReturnForLackOfRoom("the move note " + r.note, r.noteErr);
    return r.moved;
}

bool EnsureHoldFolder(const std::string& folder) {
    return spool::EnsureHoldFolder(MailServer().SpoolDirectory.Get(), folder);
}

void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals) {
    spool::MoveWholePairs(from, to, restoreOriginals, [](const std::string& data) {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (Dispatch().activeDataPaths.count(data)) return spool::PairTurn::kSkip;
        if (!Dispatch().ServiceRunning.load()) return spool::PairTurn::kStop;
        return spool::PairTurn::kMove;
    });
}
