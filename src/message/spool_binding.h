#pragma once
// The message core's side of the spool journal: the spool root it knows
// since start-up, the dispatcher's running workers, and the worker's end on
// a full disk. The journal's notes reach the logs through the sink that
// log.cpp installs.
#include <string>
#include <string_view>

#include "spool/pair_journal.h"

struct MessageCore;
struct MessagePaths;

using spool::ClearMoveNote;
using spool::DropOriginals;
using spool::EnsureOwnFolder;
using spool::EnvelopeNameOf;
using spool::kEngineTempFolderName;
using spool::KeepOriginals;
using spool::kMoveNoteSuffix;
using spool::kOriginalSuffix;
using spool::kRoomProbeSuffix;
using spool::OriginalsOf;
using spool::PutPairBackInProc;
using spool::RecoverSpool;
using spool::SpoolFolders;
using spool::SpoolFoldersOf;
using spool::WriteDeleteNote;

// spool::WriteMoveNote for the spool known since start-up.
bool WriteMoveNote(const platform::PairFiles& from, const platform::PairFiles& to, int* err = nullptr);
// spool::Hold for the spool known since start-up; when its note cannot be
// written for a full disk, the pair goes back to proc instead and the
// worker ends (ReturnForLackOfRoom).
platform::PairMoveResult MovePairOutOfWork(MessageCore& core, const platform::PairFiles& from,
                                           const platform::PairFiles& to, spool::RetryPolicy policy = spool::kOnce);
// spool::EnsureHoldFolder for the spool known since start-up.
bool EnsureHoldFolder(const std::string& folder);
// spool::MoveWholePairs, skipping the pairs of running workers and stopping
// with the service.
void MoveWholePairs(const std::string& from, const std::string& to, bool restoreOriginals);
// A path in one of the filter's folders of the spool known since start-up
// (`folder` picks it); empty when the spool is not known.
std::string PathUnderSpool(std::string spool::SpoolFolders::*folder, std::string_view name);
// Moves the envelope and the data file to SPOOL/proc/error, one attempt each.
void MoveToErrorFolder(const MessagePaths& paths);
// A write of the message's own changes (`what`: its rewrite, a move note,
// the scan) found no room. A full disk passes: the pair goes back to proc
// as it arrived, the dispatcher waits for room, and the worker ends. No
// message is handed on without the changes its verdict asks for.
[[noreturn]] void ReturnForLackOfRoom(MessageCore& core, const std::string& what, int err);
