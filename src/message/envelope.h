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
#include <vector>

#include "message/state/envelope_state.h"
#include "message/state/paths.h"

struct MessageCore;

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

// What an envelope's status line (line 1) asks for.
enum class EnvelopeStatus { kToProcess, kFailed, kUnexpected };

// An envelope text taken apart without looking anything up or touching a
// file; which sender and recipients are local, and the hosts that follow,
// ReadEnvelope decides from the mail server's lists.
struct ParsedEnvelope {
    EnvelopeStatus status = EnvelopeStatus::kUnexpected;
    // With kToProcess: mailFrom, senderHost (and localHost for a sender
    // without a domain), the recipients and their counts, auth, cmdspace and
    // helo.
    EnvelopeInfo envelope;
    // The debug lines of each part (MAIL FROM, recipients, the other lines)
    // in the order they arose; the reader logs them under the part's heading.
    std::vector<std::string> fromNotes;
    std::vector<std::string> recipientNotes;
    std::vector<std::string> otherNotes;
};
ParsedEnvelope ParseEnvelopeText(std::string_view text);

// Reads the message's envelope file into its EnvelopeInfo. An envelope that
// cannot be opened sends the pair to proc/error; a "Failed" one is deleted.
EnvelopeResult ReadEnvelope(MessageCore& core);
// Marks the local sender and recipients of core.env from the mail server's domain lists.
void CheckLocality(MessageCore& core);
// Deletes the data file, the envelope file and the origfile path.
void DeleteMessageFiles(const MessagePaths& paths);
// Appends "mailvetWt: <total weight>" to the envelope file.
void AddWeightLine(MessageCore& core, int totalWeight);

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
int AlterRecip(MessageCore& core, int operation, std::string& recipient, std::string_view argument);

// An address that may be written into an envelope line: one "@" with text on
// both sides, no blank, comma or control character.
bool IsEnvelopeAddress(std::string_view address);
// A comma-separated list of such addresses.
bool IsEnvelopeAddressList(std::string_view list);

// The outside anti-spam engine's adapter takes each envelope once it is read.
using EnvelopeHandoff = void (*)(const EnvelopeInfo& envelope);
void SetEnvelopeHandoff(EnvelopeHandoff handoff);
