#pragma once
// AlterMessage: rewrites the data file of the current message with the
// subject tag, the added header lines, the body-top text and the footer,
// walking its MIME structure and copying everything else unchanged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include "platform/file_stamp.h"
#include "platform/textfile.h"
#include "spool/retry_policy.h"

struct MessageCore;

// Expands the template variables of a text; the label names the caller.
// An empty function leaves the text as it is.
using ExpandFunction = std::function<std::string(std::string_view text, std::string_view label)>;

// Parts nested deeper than this are copied without being entered.
inline constexpr int kMaxMimeDepth = 50;
// A header with its folded lines is joined while it stays under this size...
inline constexpr std::size_t kMaxJoinedHeader = 4096;
// ...and cut to this many characters before its content headers are read.
inline constexpr std::size_t kMaxParsedHeader = 1023;
inline constexpr std::size_t kMaxContentType = 256;

// Kinds of InsertBodyText.
inline constexpr int kInsertBodyTop = 1;
inline constexpr int kInsertFooter = 2;

// The data file may be held by the mail server or a scanner for a while.
struct AlterTiming {
    int retries = spool::kAlterRetry.retries;  // further attempts after a failed one
    int delayMs = spool::kAlterRetry.pauseMs;
    int deleteAttempts = 60;
};

struct AlterTexts {
    std::string headerBlock;  // complete header lines, each ending in CR LF
    std::string subjectTag;
    std::string bodyTop;
    std::string footer;
};

// Rewrites the message's data file (core.paths.dataPath). The subject
// tag is expanded once, when it is inserted; the other texts go in as given.
// A data file that is no longer the one claimed sends the pair to the error
// folder and ends the worker.
void AlterMessage(MessageCore& core, const std::string& headerBlock, const std::string& subjectTag,
                  const std::string& bodyTop, const std::string& footer, const ExpandFunction& expand = {});

// What became of a rewrite.
enum class AlterResult {
    kDone,           // the data file holds the rewrite
    kGone,           // there is no data file to rewrite
    kNotTheMessage,  // the name leads to a link, FIFO, folder or another file
    kNoSpace,        // no room for the rewrite; the data file is as it was
    kFailed,         // any other failure (logged); the data file is as it was
};

// The same for a named data file, with the retry timing given. With
// `identity` (the file as claimed) another file under the name ends the
// reads at once; after the rewrite it holds the new file's identity.
AlterResult AlterDataFile(const std::string& dataPath, const AlterTexts& texts, const AlterTiming& timing,
                          const ExpandFunction& expand = {},
                          std::optional<platform::FileIdentity>* identity = nullptr);

// The data file as lines; a line ends after its LF (the last may have none).
class MimeInput {
public:
    explicit MimeInput(std::string_view data) : data_(data) {}
    std::optional<std::string_view> ReadLine();
    std::size_t Tell() const { return pos_; }
    void Seek(std::size_t pos) { pos_ = pos < data_.size() ? pos : data_.size(); }
    std::size_t Size() const { return data_.size(); }
    std::string_view Slice(std::size_t from, std::size_t to) const { return data_.substr(from, to - from); }

private:
    std::string_view data_;
    std::size_t pos_ = 0;
};

// What one rewrite carries from layer to layer.
struct AlterWalk {
    AlterTexts texts;
    ExpandFunction expand;
    bool subjectDone = false;
    bool headerBlockDone = false;
    std::string currentBoundary;  // empty: no line ends the part being copied
    std::string alternativeBoundary;
    bool insideAlternative = false;
    int partsEntered = 0;
    int layer = 0;
    // When set, the bodies copied go on to this file as the walk goes
    // (`out` then holds only what is not yet written), so a rewrite never
    // holds a second copy of a large message; a failed write is remembered.
    platform::TextWriter* file = nullptr;
    bool fileFailed = false;
    int fileError = 0;
};

// Handles one MIME layer from its header section on; calls itself for every
// part of a multipart layer with depth + 1.
void AlterMimeLayer(MimeInput& in, std::string& out, int depth, AlterWalk& walk);

// Reads a complete (joined) header line. Returns 1 for a Content-Type whose
// value starts with "multipart", else 0. A boundary parameter is stored as
// "--" followed by its value; a name or filename parameter sets partName
// while it is empty.
int ParseContentHeaders(std::string_view header, std::string& contentType, std::string& boundary,
                        std::string& partName);

// The form in which the body-top text (kind 1) or the footer (kind 2) goes
// into a part of the content type given; nothing for an empty text, an empty
// content type or a type other than text/plain and text/html.
void InsertBodyText(std::string_view text, int kind, std::string_view contentType, std::string& out);
