#pragma once
// What keeps a message pair whole across a kill at any instant.
//
// - While a pair is in work, a second name of each file (".orig") keeps the
//   original content: every rewrite renames a new file over the old name, so
//   a pair that start-up finds in work is put back as it arrived and the
//   next run adds its headers, tags and weight line only once.
// - A pair that leaves work for a folder that start-up cannot guess (a hold
//   folder) or is deleted first writes down where it goes (".move"), so
//   start-up finishes the move. Work is open to other local accounts: a
//   note holds no path, only the kind of spool folder (spam, charset,
//   confirm, error), a folder below it and the held names, which start-up
//   resolves against the spool it knows. A note of any other content puts
//   the pair back in proc as it arrived. A hold to a folder outside the
//   spool notes that folder and which files were about to move, but
//   start-up never moves anything there on the note's word: it finishes such
//   a hold only when nothing of the pair is left in work, or when the folder
//   holds the moved half as this process's own file of the noted identity;
//   else the pair goes back in proc.
// - The hand-back moves the data file into the spool root first and the
//   envelope, which the mail server keys on, last; start-up finishes a
//   hand-back whose envelope is still in work.
#include <functional>
#include <string>

#include "platform/pair_move.h"
#include "spool/retry_policy.h"
#include "spool/spool_names.h"

namespace spool {

inline constexpr const char* kOriginalSuffix = ".orig";
inline constexpr const char* kMoveNoteSuffix = ".move";
// The dispatcher's test of whether there is room again: a file of this
// extension in work, removed at once (and by start-up).
inline constexpr const char* kRoomProbeSuffix = ".room";

// What the journal reports goes to the service's log (start-up, recovery)
// or the current message's log; the program names where by a sink.
enum NoteLog { kServiceNote, kMessageNote };
enum NoteLevel { kNoteError, kNoteWarning };
using NoteSink = void (*)(NoteLog log, NoteLevel level, const std::string& text);
void SetNoteSink(NoteSink sink);

// The envelope name of a data file name: its stem with ".hdr".
std::string EnvelopeNameOf(const std::string& dataName);

// The ".orig" names of a pair's files.
platform::PairFiles OriginalsOf(const platform::PairFiles& pair);
// Gives both files of a pair about to be claimed into work their ".orig"
// names there (a leftover of that name is replaced). False (after a log
// line, the reason in *err) when either could not be kept.
bool KeepOriginals(const platform::PairFiles& pair, const platform::PairFiles& originals, int* err = nullptr);
// Removes the ".orig" names once the pair has left work. At the end of a
// message in its worker's folder (kKeepAsSpares) an original is kept as a
// spare file there where it may be (platform::KeepAsSpare), to be written
// again as a later message's rewrite.
enum class Originals { kRemove, kKeepAsSpares };
void DropOriginals(const platform::PairFiles& pair, Originals what = Originals::kRemove);

// Writes down (flushed to disk) where the pair in work is about to go, for
// moves made step by step; ClearMoveNote once they are done or given up.
// False (logged, the reason in *err) also when the target is a folder of the
// spool (below `spoolRoot`) some part of which below the spool root is a
// link or no folder: nothing may move there.
bool WriteMoveNote(const std::string& spoolRoot, const platform::PairFiles& from, const platform::PairFiles& to,
                   int* err = nullptr);
void ClearMoveNote(const platform::PairFiles& from);
// The same for a deletion of both files.
bool WriteDeleteNote(const platform::PairFiles& pair);

// Holds the message's pair: moves it out of work to `to` (data file first),
// with the targets written down beforehand so that a kill in between is
// finished by start-up. The ".orig" names go once both files have moved.
// When the note cannot be written nothing moves: noteFailed, and in `moved`
// failedMove is 1 and err the note's reason.
struct HoldResult {
    platform::PairMoveResult moved;
    bool noteFailed = false;
    int noteErr = 0;
    std::string note;  // the note's path, when it failed
};
HoldResult Hold(const std::string& spoolRoot, const platform::PairFiles& from, const platform::PairFiles& to,
                RetryPolicy policy = kOnce);

// Start-up, before the first pass: finishes or undoes what a kill left
// half-done in work, in each worker's folder in it, in review and in the
// spool root, puts originals back, sweeps leftover temp files, scan folders
// and temporary logs, and moves halves whose partner is gone to proc/error.
// Every step is logged.
void RecoverSpool(const SpoolFolders& f);

// Puts the pair of work (or of a worker's folder in it) back into proc as
// it arrived (from its originals), for the dispatcher to take again; true
// also when nothing of it is left there. False (logged) when it stays.
bool PutPairBackInProc(const platform::PairFiles& pair);

// The filter's own folders of the spool (proc/work, proc/error,
// proc/review, TempLogs): made when missing. Anything else in a folder's
// place (a symbolic link, a file) is logged and removed, the name only, and
// a folder made instead, so that nothing is ever moved or written through
// it. False (logged) when there is no folder afterwards.
bool EnsureOwnFolder(const std::string& folder);
// A hold folder: below the spool root, missing parts are made and none may
// be a link or a file (else logged, and false); a folder outside the spool
// is the admin's choice and made as configured.
bool EnsureHoldFolder(const std::string& spoolRoot, const std::string& folder);

// Moves the whole pairs of `from` to `to` (envelope first); `turn` says for
// each pair's data file whether it moves, is skipped (a running worker's)
// or whether the moves stop. A pair from work first gets its originals back.
enum class PairTurn { kMove, kSkip, kStop };
void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals,
                    const std::function<PairTurn(const std::string& data)>& turn);

}  // namespace spool
