#pragma once
#include <string>

#include "platform/textfile.h"
// The virus scan of one message: skip rules, vulnerability exemptions, the
// scan folder, the MIME walk, the postamble check, the scanners and the
// message-level vulnerability checks.
#include <cstdint>
#include <string_view>

// Scans the message whose data file is given and returns its VirusResultCode.
// Expects Virus.CFG to have been read and the envelope and header text of
// the message to be in the context.
int DoAv(std::string_view dataFilePath);

// 1 when the message is not to be scanned (direction switches, the
// per-domain and per-user switch files, list and error messages).
int ShouldSkipVirusScan(std::string_view dataFilePath);
// 1 when virus_domains.txt and virus_users.txt exclude the message.
int CheckVirusScanSwitches();

// Sets the non-standard-header flag when a message without body ends in
// five header lines none of which is a usual one. The header read calls it
// once it has found the end of the header block.
void CheckHeaderEnd(std::string_view dataFilePath);

// Opens the file of a decoded part in the scan folder. When no scanner will
// read the folder and no check will open the part (`checked` false), no file
// is made: the writer then counts the bytes and keeps none. The folder itself
// is made here when it is not there yet. False when the file cannot be made.
bool OpenPartFile(platform::TextWriter& out, const std::string& path, bool checked);
// The size of a decoded part once its writer is closed.
std::int64_t PartFileSize(const platform::TextWriter& out, const std::string& path);
// True once the message's scan folder has been made.
bool ScanFolderMade();

// Raises the message's result to code (never lowers it).
void RaiseVirusResult(int code);
// Closes a decoded part's file. A part cut short (a full disk) is never
// taken for the whole part: the message's result becomes a scanner error.
void ClosePartFile(platform::TextWriter& out, const std::string& path);
// Records a finding: the infected attachment, the virus name, the result
// raised to 23.
void SetVulnerability(std::string_view attachment, std::string_view virusName);
// True when the ALLOWVULNERABILITY bit of the vulnerability is set.
bool IsVulnerabilityAllowed(int bit);
// Appends to ScanNote within its size.
void AppendScanNote(std::string_view text);

// Pause between attempts to remove the scan folder (one second); tests set less.
void SetScanFolderRetryPause(std::int64_t ms);
// Attempts that the calling thread's last scan-folder removal took.
int ScanFolderRemovalAttempts();
