#pragma once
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

// Pause between attempts to remove the scan folder (one second); tests set less.
void SetScanFolderRetryPause(std::int64_t ms);
// Attempts that the calling thread's last scan-folder removal took.
int ScanFolderRemovalAttempts();
