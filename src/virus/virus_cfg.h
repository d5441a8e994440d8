#pragma once
// Virus.CFG: the virus-scanning settings in the product folder, read again by
// every worker for its message.
#include <atomic>
#include <optional>
#include <string>

#include "message/shared_text.h"
#include "virus/virus_state.h"

struct LoggingState;
struct MessageCore;
struct SpamTestSettings;

// Values of Virus.CFG that hold for the whole process: the last read of any
// worker sets them.
struct VirusProcessSettings {
    std::atomic<int> BUILTINSCANNER{1};
    // Shown in the diagnostics report; global.CFG has a DAISYCHAIN of its own.
    SharedText DAISYCHAIN;
};
VirusProcessSettings& VirusProcess();

// What Virus.CFG sets for a message. The virus log's path, level and LOG_OK
// are not here: they change the virus log for the file's later lines, so
// the reader sets them in the log settings it is given as it reads them.
struct VirusCfgValues {
    // The file could be opened; when not, virus scanning is off for the message.
    bool read = false;
    VirusSettings settings;
    std::optional<std::string> scanFolder;  // TEMPDIR: the base of the scan folder
    // INCOMING and OUTGOING: the scan-switch bits a line named, and which
    // of them the last such line left set.
    int scanSwitchesNamed = 0;
    int scanSwitchesOff = 0;
    std::optional<std::string> VIRDIR;  // resolved; the folder is made as the line is read
    int addedHeaders = 0;               // XSENDER, XSPOOLNAME: bits added to the spam tests' switches
    bool virusAfterSpam = false;        // AVAFTERSW ON
    bool senderNotForged = false;       // AUTOFORGE OFF
};

// Reads the Virus.CFG at `path`. `log` is the settings the virus log is
// written with (the thread's own): its LOGFILE, LOGLEVEL and LOG_OK land
// there as they are read. The process-wide values (BUILTINSCANNER,
// DAISYCHAIN, CONSOLE) are set as they are read too.
VirusCfgValues ReadVirusConfig(const std::string& path, LoggingState& log);
// Puts what was read into the message's state; 1 when the file was read, 0
// when it could not be opened (the virus component is then off).
int StoreVirusConfig(VirusCfgValues&& values, MessageCore& core, VirusState& virus, SpamTestSettings& spam);
// Reads <install>/Mailvet/Virus.CFG and stores it.
int LoadVirusConfig(MessageCore& core, VirusState& virus, SpamTestSettings& spam);

struct ConfigTable;
// The keyword table of Virus.CFG, as the reference lists it.
ConfigTable VirusCfgTable();

// Names of the ALLOWVULNERABILITY values, by bit number.
const char* VulnerabilityName(int bit);
