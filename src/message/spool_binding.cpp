/*
 * Binds the spool journal's moves to this process: it supplies the spool root, asks the dispatcher
 * which pairs are in work, and turns failures into log lines or the end of the worker. A message
 * that cannot be handled goes to the error folder. One that meets a full disk goes back to proc,
 * with the error folder as the fallback, and its worker ends there.
 */
#include "message/spool_binding.h"

#include <mutex>

#include "base/errors.h"
#include "message/context.h"
#include "message/dispatch_state.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/message_end.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "spool/spool_moves.h"

bool WriteMoveNote(const platform::PairFiles& from, const platform::PairFiles& to, int* err) {
    return spool::WriteMoveNote(MailServer().SpoolDirectory.Get(), from, to, err);
}

platform::PairMoveResult MovePairOutOfWork(MessageCore& core, const platform::PairFiles& from,
                                           const platform::PairFiles& to, spool::RetryPolicy policy) {
    spool::HoldResult r = spool::Hold(MailServer().SpoolDirectory.Get(), from, to, policy);
    // ReturnForLackOfRoom does not come back, so after a full disk the caller sees no move result.
    // Any other note error falls through, and r.moved alone tells how the move went.
    if (r.noteFailed && IsNoRoomError(r.noteErr)) ReturnForLackOfRoom(core, "the move note " + r.note, r.noteErr);
    return r.moved;
}

bool EnsureHoldFolder(const std::string& folder) {
    return spool::EnsureHoldFolder(MailServer().SpoolDirectory.Get(), folder);
}

void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals) {
    // The lock covers the look at activeDataPaths and is released when the callback returns. The
    // running worker's pair is tested first, so it is skipped even while the service stops; the
    // next free pair then ends the run.
    spool::MoveWholePairs(from, to, restoreOriginals, [](const std::string& data) {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        if (Dispatch().activeDataPaths.count(data)) return spool::PairTurn::kSkip;
        if (!Dispatch().ServiceRunning.load()) return spool::PairTurn::kStop;
        return spool::PairTurn::kMove;
    });
}

std::string PathUnderSpool(std::string spool::SpoolFolders::*folder, std::string_view name) {
    const std::string root = MailServer().SpoolDirectory.Get();
    // Without this check the folder names would be built on an empty root.
    if (root.empty()) return {};
    return platform::JoinPath(spool::SpoolFoldersOf(root).*folder, name);
}

void MoveToErrorFolder(const MessagePaths& p) {
    LogSpamDebug("Moving the envelop and Data to Error");
    constexpr LogKind kMoved = kLogSpam | kSortMoved;
    const std::string envelopeTarget = PathUnderSpool(&spool::SpoolFolders::error, platform::BaseName(p.envelopePath));
    const std::string dataTarget = PathUnderSpool(&spool::SpoolFolders::error, platform::BaseName(p.dataPath));
    // Happens when the spool root is unknown; both files then stay where they are.
    if (envelopeTarget.empty() || dataTarget.empty()) {
        LogMessage(kMoved, LOG_ERROR, "Cannot move Envelope to (%s) ", envelopeTarget.c_str());
        LogMessage(kMoved, LOG_ERROR, "Cannot move data to (%s)", dataTarget.c_str());
        return;
    }
    const platform::PairFiles from{p.envelopePath, p.dataPath};
    if (!EnsureOwnFolder(platform::DirName(envelopeTarget))) {
        LogMessage(kMoved, LOG_ERROR, "Cannot move Envelope to (%s) ", envelopeTarget.c_str());
        LogMessage(kMoved, LOG_ERROR, "Cannot move data to (%s)", dataTarget.c_str());
        return;
    }
    // Half a pair (an envelope that never came), or a link or FIFO in a
    // file's place: what there is goes, each name as it is. A whole pair
    // that cannot move stays in work together.
    const spool::ErrorMoveResult r = spool::ToError(from, {envelopeTarget, dataTarget});
    LogMessage(kMoved, LOG_ERROR, r.envelopeMoved ? "Envelope is moved to (%s) " : "Cannot move Envelope to (%s) ",
               envelopeTarget.c_str());
    LogMessage(kMoved, LOG_ERROR, r.dataMoved ? "Data is moved to (%s)" : "Cannot move data to (%s)",
               dataTarget.c_str());
    // Saved originals are dropped after a whole pair has moved, or when the files went singly.
    // When a whole pair fails to move, it stays in work and its originals stay with it.
    if (!r.asPair || r.pair.ok) {
        DropOriginals(from);
        return;
    }
    LogMessage(kMoved, LOG_ERROR, "Cannot move %s to %s: %s", r.pair.failedFrom.c_str(), r.pair.failedTo.c_str(),
               platform::ErrorText(r.pair.err).c_str());
}

void ReturnForLackOfRoom(MessageCore& c, const std::string& what, int err) {
    const platform::PairFiles pair{c.paths.envelopePath, c.paths.dataPath};
    // What a rewrite of the pair needs, twice over for its temp file.
    const std::uint64_t size = platform::FileSize(pair.data).value_or(0) + platform::FileSize(pair.envelope).value_or(0);
    // With a data file of 3,000,000 bytes and an envelope of 2,000 this asks for 6,004,000; a
    // missing file counts as 0. The sizes must be taken before the pair leaves these paths below.
    WaitForRoom(2 * size);
    c.worker.keepGoing = 0;
    LogMessage(kLogSpam | kSortMoved, LOG_ERROR,
               "No room to write %s: %s; the message goes back to proc as it arrived and is taken again once "
               "there is room",
               what.c_str(), platform::ErrorText(err).c_str());
    // The error folder takes the pair if proc cannot, so the message is not simply left in work.
    if (!PutPairBackInProc(pair)) MoveToErrorFolder(c.paths);
    // Must not return, as this function is declared [[noreturn]] and its callers have no path
    // after it.
    EndMessageEarly(c);
}
