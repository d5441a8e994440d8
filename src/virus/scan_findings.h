#pragma once
// What every step of the scan shares: the files of the decoded parts in the
// scan folder, the attachment-name list, and the findings (the result, the
// virus name, the scan note). The walk, the decoders, the checks and the
// scanners record through these; none of them calls back up into the scan.
#include <cstdint>
#include <string>
#include <string_view>

#include "message/state/envelope_state.h"
#include "platform/textfile.h"
#include "virus/virus_state.h"

// What the scan of one message works on below its entry point: the virus
// module's state, and the envelope whose header text and MAIL FROM the
// checks read and whose attachment-name list the walk and the scanners fill.
struct MessageScan {
    VirusState& virus;
    EnvelopeInfo& env;
};

// Opens the file of a decoded part in the scan folder. When no scanner will
// read the folder and no check will open the part (`checked` false), no file
// is made: the writer then counts the bytes and keeps none. The folder itself
// is made here when it is not there yet. False when the file cannot be made.
bool OpenPartFile(VirusScanState& scan, platform::TextWriter& out, const std::string& path, bool checked);
// The size of a decoded part once its writer is closed.
std::int64_t PartFileSize(const platform::TextWriter& out, const std::string& path);
// Closes a decoded part's file. A part cut short (a full disk) is never
// taken for the whole part: the message's result becomes a scanner error.
void ClosePartFile(VirusScanState& scan, platform::TextWriter& out, const std::string& path);
// True once the message's scan folder has been made.
bool ScanFolderMade(const VirusScanState& scan);

// Creates the scan folder (its path ends in a separator); a folder of the
// same name left behind by an earlier run is removed first. 0 or the error code.
int CreateScanFolder(const std::string& folder);
// Logs a failed creation of the scan folder; a full disk is remembered.
void LogFolderError(VirusScanState& scan, int err, const std::string& folder);

// Raises the message's result to code (never lowers it).
void RaiseVirusResult(VirusScanState& scan, int code);
// Records a finding: the infected attachment, the virus name, the result
// raised to 23.
void SetVulnerability(VirusScanState& scan, std::string_view attachment, std::string_view virusName);
// True when the ALLOWVULNERABILITY bit of the vulnerability is set.
bool IsVulnerabilityAllowed(const VirusSettings& settings, int bit);
// Appends to ScanNote within its size.
void AppendScanNote(VirusState& virus, std::string_view text);

// Row `row` of the attachment-name list: the name of the scan-folder file of
// that number, cut to the row's size. Rows past the list are not kept.
void SetAttachmentName(EnvelopeInfo& env, int row, std::string_view name);
