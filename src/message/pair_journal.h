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
//   resolves against the spool it knows. A hold elsewhere, or a note of any
//   other content, puts the pair back in proc as it arrived.
// - The hand-back moves the data file into the spool root first and the
//   envelope, which the mail server keys on, last; start-up finishes a
//   hand-back whose envelope is still in work.
#include <string>

#include "platform/pair_move.h"
#include "spool/retry_policy.h"
#include "spool/spool_names.h"

inline constexpr const char* kOriginalSuffix = ".orig";
inline constexpr const char* kMoveNoteSuffix = ".move";
// The dispatcher's test of whether there is room again: a file of this
// extension in work, removed at once (and by start-up).
inline constexpr const char* kRoomProbeSuffix = ".room";

using spool::kEngineTempFolderName;
using spool::SpoolFolders;
using spool::SpoolFoldersOf;

// The envelope name of a data file name: its stem with ".hdr".
std::string EnvelopeNameOf(const std::string& dataName);

// The ".orig" names of a pair's files.
platform::PairFiles OriginalsOf(const platform::PairFiles& pair);
// Gives both files of a pair about to be claimed into work their ".orig"
// names there (a leftover of that name is replaced). False (after a log
// line, the reason in *err) when either could not be kept.
bool KeepOriginals(const platform::PairFiles& pair, const platform::PairFiles& originals, int* err = nullptr);
// Removes the ".orig" names once the pair has left work.
void DropOriginals(const platform::PairFiles& pair);

// Writes down (flushed to disk) where the pair in work is about to go, for
// moves made step by step; ClearMoveNote once they are done or given up.
// False (logged, the reason in *err) also when the target is a folder of the
// spool some part of which below the spool root is a link or no folder:
// nothing may move there.
bool WriteMoveNote(const platform::PairFiles& from, const platform::PairFiles& to, int* err = nullptr);
void ClearMoveNote(const platform::PairFiles& from);
// The same for a deletion of both files.
bool WriteDeleteNote(const platform::PairFiles& pair);

// Moves the message's pair out of work to `to` (data file first), with the
// targets written down beforehand so that a kill in between is finished by
// start-up. The ".orig" names go once both files have moved. When the note
// cannot be written nothing moves: failedMove is 1 and err the note's
// reason; on a full disk the pair goes back to proc instead and the worker
// ends (ReturnForLackOfRoom).
platform::PairMoveResult MovePairOutOfWork(const platform::PairFiles& from, const platform::PairFiles& to,
                                           spool::RetryPolicy policy = spool::kOnce);

// Start-up, before the first pass: finishes or undoes what a kill left
// half-done in work, review and the spool root, puts originals back, sweeps
// leftover temp files, scan folders and temporary logs, and moves halves
// whose partner is gone to proc/error. Every step is logged.
void RecoverSpool(const SpoolFolders& f);

// Puts the pair of work back into proc as it arrived (from its originals),
// for the dispatcher to take again; true also when nothing of it is left in
// work. False (logged) when it stays in work.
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
bool EnsureHoldFolder(const std::string& folder);

// Moves the whole pairs of `from` to `to` (envelope first), skipping the
// pairs of running workers; a pair from work first gets its originals back.
void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals);
