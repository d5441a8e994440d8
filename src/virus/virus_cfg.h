#pragma once
// Virus.CFG: the virus-scanning settings in the product folder, read again by
// every worker for its message.
#include <atomic>
#include <string_view>

#include "message/shared_text.h"

// Values of Virus.CFG that hold for the whole process: the last read of any
// worker sets them.
struct VirusProcessSettings {
    std::atomic<int> BUILTINSCANNER{1};
    // Shown in the diagnostics report; global.CFG has a DAISYCHAIN of its own.
    SharedText DAISYCHAIN;
};
VirusProcessSettings& VirusProcess();

// Reads <install>/Mailvet/Virus.CFG into the calling thread's context. 1
// when the file was read; 0 when it could not be opened, and virus scanning
// is then off for the message.
int LoadVirusConfig();
// Applies one normalised, non-empty line.
void ParseVirusConfigLine(std::string_view line);

struct ConfigFile;
// The keyword table of Virus.CFG.
const ConfigFile& VirusCfgFile();

// Names of the ALLOWVULNERABILITY values, by bit number.
const char* VulnerabilityName(int bit);
