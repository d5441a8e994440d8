#pragma once
// What every step of the scan shares: the files of the decoded parts in the
// scan folder, the attachment-name list, and the findings (the result, the
// virus name, the scan note). The walk, the decoders and the checks record
// into the MimeWalkResult they are given, the scanners into the virus state;
// none of them calls back up into the scan.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "message/state/decode_budget_state.h"
#include "message/state/envelope_state.h"
#include "platform/textfile.h"
#include "virus/virus_state.h"

// What the scan of one message works on below its entry point: the virus
// module's state, and the envelope whose header text and MAIL FROM the
// checks read and whose attachment-name list the scanners fill.
struct MessageScan {
    VirusState& virus;
    EnvelopeInfo& env;
};

// Where the walk's part files go: the message's scan folder (ending in a
// separator), whether every part gets a file there (a scanner reads the
// folder) or only those a check opens, and whether the folder is there.
// Without files on disk (a walk over text alone) no part gets a file and the
// folder is never made. Parts kept in memory (ScanFindings::partsInMemory)
// count as files on disk: they are read back as files are.
struct PartFolder {
    std::string path;
    bool everyPartToFolder = true;
    ScanFolderState state = ScanFolderState::kMade;
    bool filesOnDisk = true;
};

// The walk's place in the data file and in the MIME tree, and what the
// decoders carry from one line to the next. The walk's own: nothing of it
// outlives the walk.
struct MimeWalkCursor {
    StreamLineReader reader;
    int layer = 0;
    std::int64_t lineCounter = 0;
    std::string currentBoundary = kScanStartBoundary;
    // The entry whose body the part writer is decoding (-1 outside it); a
    // block found inside the part takes the next entry meanwhile.
    int writingEntry = -1;
    // Base64 decoder: the quantum being filled and the bytes not yet written.
    std::array<int, 4> quantum{};
    int quantumCount = 0;
    std::string base64Out;
    // BinHex decoder: data characters carried to the next line.
    std::string binHexCarry;
};

using AttachmentNameRows = std::array<std::string, kMaxAttachmentNames>;

// What the MIME walk (with its decoders, TNEF and attachment checks) hands
// back: the findings and part table, the attachment-name rows, the part
// folder as it left it, and the scan note (the banned charset that stopped
// the walk, the HTML prescan's mark). The scan merges it into the virus
// state and the envelope.
struct MimeWalkResult {
    ScanFindings found;
    AttachmentNameRows attachmentNames;
    PartFolder folder;
    std::string scanNote;
};

// What every function of the walk takes: the Virus.CFG values it reads, its
// cursor, the result it fills, and the message's decode budget its decoders
// draw on.
struct MimeWalk {
    const VirusSettings& settings;
    MimeWalkCursor& at;
    MimeWalkResult& out;
    DecodeBudgetState& budget;
};

// The walk's starting point for a scan: the findings and scan note so far,
// the envelope's attachment-name rows and the scan's part folder.
MimeWalkResult StartMimeWalk(const VirusState& virus, const EnvelopeInfo& env);
// Takes what the walk found into the virus state and the envelope.
void MergeMimeWalk(VirusState& virus, EnvelopeInfo& env, MimeWalkResult&& walk);

// Opens the file of a decoded part in the scan folder. When no scanner will
// read the folder and no check will open the part (`checked` false), no file
// is made: the writer then counts the bytes and keeps none. When the parts
// are kept in memory, the writer fills the part's bytes under its path, a
// path taken already failing as a taken file name does. The folder itself
// is made here when it is not there yet. False when the file cannot be made.
bool OpenPartFile(MimeWalkResult& walk, platform::TextWriter& out, const std::string& path, bool checked);
// The size of a decoded part once its writer is closed.
std::int64_t PartFileSize(const ScanFindings& found, const platform::TextWriter& out, const std::string& path);
// Closes a decoded part's file. A part cut short (a full disk) is never
// taken for the whole part: the message's result becomes a scanner error.
void ClosePartFile(ScanFindings& found, platform::TextWriter& out, const std::string& path);
// Removes a decoded part: its file, or its bytes kept in memory. False with
// the reason in *err when the file stays.
bool DeletePart(ScanFindings& found, const std::string& path, int* err = nullptr);
// True once the message's scan folder has been made.
bool ScanFolderMade(const VirusScanState& scan);

// Creates the scan folder (its path ends in a separator); a folder of the
// same name left behind by an earlier run is removed first. 0 or the error code.
int CreateScanFolder(const std::string& folder);
// Logs a failed creation of the scan folder; a full disk is remembered.
void LogFolderError(ScanFindings& found, int err, const std::string& folder);

// Raises the message's result to code (never lowers it).
void RaiseVirusResult(ScanFindings& found, int code);
// Records a finding: the infected attachment, the virus name, the result
// raised to 23.
void SetVulnerability(ScanFindings& found, std::string_view attachment, std::string_view virusName);
// True when the ALLOWVULNERABILITY bit of the vulnerability is set.
bool IsVulnerabilityAllowed(const VirusSettings& settings, int bit);
// Appends to the scan note within its size.
void AppendScanNote(std::string& note, std::string_view text);

// Row `row` of the attachment-name list: the name of the scan-folder file of
// that number, cut to the row's size. Rows past the list are not kept.
void SetAttachmentName(AttachmentNameRows& rows, int row, std::string_view name);
