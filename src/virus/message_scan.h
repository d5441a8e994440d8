#pragma once
// The virus scan of one message: skip rules, vulnerability exemptions, the
// scan folder, the MIME walk, the postamble check, the scanners and the
// message-level vulnerability checks.
#include <cstdint>
#include <string_view>

#include "message/state/envelope_state.h"
#include "virus/virus_state.h"

struct CommtouchState;

struct MessageCore;

// Scans the message whose data file is given and returns its VirusResultCode.
// Expects Virus.CFG to have been read into the virus state and the envelope
// and header text of the message to be in the core.
int DoAv(MessageCore& core, VirusState& virus, CommtouchState& commtouch, std::string_view dataFilePath);

// 1 when the message is not to be scanned (direction switches, the
// per-domain and per-user switch files, list and error messages).
int ShouldSkipVirusScan(const EnvelopeInfo& env, const VirusState& virus, std::string_view dataFilePath);
// 1 when virus_domains.txt and virus_users.txt exclude the message.
int CheckVirusScanSwitches(const EnvelopeInfo& env);

// Sets the non-standard-header flag when a message without body ends in
// five header lines none of which is a usual one. The header read calls it
// once it has found the end of the header block.
void CheckHeaderEnd(const MessageCore& core, VirusState& virus, std::string_view dataFilePath);

// Pause between attempts to remove the scan folder (one second); tests set less.
void SetScanFolderRetryPause(std::int64_t ms);
// Attempts that the calling thread's last scan-folder removal took.
int ScanFolderRemovalAttempts();
