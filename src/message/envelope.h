#pragma once
// The envelope file (NAME.hdr): reading it into EnvelopeInfo, deciding which
// sender and recipients are local, and every later change of the file.
//
// Format, lines ending in CR LF: 1 status ("Written"/"Finished" to process,
// "Failed"), 2 MAIL FROM, 3 recipients separated by commas (a recipient may
// carry "<fwd>"), then "auth: ", "cmdspace: true"/"cmdspc: true", "helo: ",
// "smarthost:" and other lines in any order; "mailvetWt: N" is added last.
#include <cstddef>
#include <string>
#include <string_view>

#include "message/state/envelope_state.h"

// Envelope files above this size are not edited.
inline constexpr std::size_t kMaxQueueFileSize = 62000;
// An edited envelope never grows beyond this size.
inline constexpr std::size_t kQueueBufferSize = 65000;

enum EnvelopeResult : int {
    kEnvelopeRead = 0,
    // The status line held neither "Written", "Finished" nor "Failed": the
    // work goes on without envelope data.
    kEnvelopeUnexpected = 1,
    // The envelope could not be opened (the pair was moved to proc/error) or
    // its status is "Failed" (the message's files were deleted): the worker
    // ends the message without handing it back.
    kEndWorker = 2,
};

EnvelopeResult ReadEnvelope();
void CheckLocality();
// Moves the envelope and the data file to SPOOL/proc/error, one attempt each.
void MoveToErrorFolder();
// Deletes the data file, the envelope file and the origfile path.
void DeleteMessageFiles();
// Appends "mailvetWt: <total weight>" to the envelope file.
void AddWeightLine();

enum AlterRecipOperation : int {
    kAlterMailbox = 1,
    kAlterRouteTo = 2,
    kAlterCopyTo = 3,
    kAlterDeleteRecipient = 4,
    kAlterSave = 5,
};
// One change of the envelope in the message's queue buffer; kAlterSave writes
// the buffer back. ROUTETO may replace recipient by the address actually found.
// 1 when the change was made (or the buffer saved), else 0.
int AlterRecip(int operation, std::string& recipient, std::string_view argument);

// An address that may be written into an envelope line: one "@" with text on
// both sides, no blank, comma or control character.
bool IsEnvelopeAddress(std::string_view address);
// A comma-separated list of such addresses.
bool IsEnvelopeAddressList(std::string_view list);

// The outside anti-spam engine's adapter takes each envelope once it is read.
using EnvelopeHandoff = void (*)(const EnvelopeInfo& envelope);
void SetEnvelopeHandoff(EnvelopeHandoff handoff);
