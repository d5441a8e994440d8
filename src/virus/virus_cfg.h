#pragma once
// Virus.CFG: the virus-scanning settings in the product folder, read again by
// every worker for its message.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "message/shared_text.h"
#include "virus/virus_state.h"

struct LoggingState;
struct MessageCore;
struct SpamTestSettings;

// Values of Virus.CFG that hold for the whole process: the last store of any
// worker sets them.
struct VirusProcessSettings {
    std::atomic<int> BUILTINSCANNER{1};
    // Shown in the diagnostics report; global.CFG has a DAISYCHAIN of its own.
    SharedText DAISYCHAIN;
};
VirusProcessSettings& VirusProcess();

// What Virus.CFG sets beyond the message: the process-wide values and the
// virus log's settings, applied by the store (the log's settings hold for
// the file's later lines while it is read).
struct VirusCfgProcess {
    std::optional<int> BUILTINSCANNER;
    std::optional<std::string> DAISYCHAIN;
    std::optional<int> StatisticsOn;  // CONSOLE
    std::optional<std::string> virusLogPath;
    std::optional<int> virusLevel;
    bool virusLogOkOff = false;  // LOG_OK NONE
};

// What Virus.CFG sets for a message.
struct VirusCfgValues {
    // The file could be opened; when not, virus scanning is off for the message.
    bool read = false;
    VirusSettings settings;
    std::optional<std::string> scanFolder;  // TEMPDIR: the base of the scan folder
    // INCOMING and OUTGOING: the scan-switch bits a line named, and which
    // of them the last such line left set.
    int scanSwitchesNamed = 0;
    int scanSwitchesOff = 0;
    // The folders of the VIRDIR lines as written, each made by the store;
    // the last one, resolved, is the message's virus folder.
    std::vector<std::string> virusFolders;
    int addedHeaders = 0;               // XSENDER, XSPOOLNAME: bits added to the spam tests' switches
    bool virusAfterSpam = false;        // AVAFTERSW ON
    bool senderNotForged = false;       // AUTOFORGE OFF
    VirusCfgProcess process;
};

// Reads the Virus.CFG at `path`, changing nothing but the logs it writes
// to. `log` is the settings the virus log is written with (the thread's
// own): the file's LOGFILE, LOGLEVEL and LOG_OK hold there for its later
// lines and are put back when the read ends.
VirusCfgValues ReadVirusConfig(const std::string& path, LoggingState& log);
// Puts what was read into the message's state and the process-wide values,
// and makes the VIRDIR folders; 1 when the file was read, 0 when it could
// not be opened (the virus component is then off).
int StoreVirusConfig(VirusCfgValues&& values, MessageCore& core, VirusState& virus, SpamTestSettings& spam);
// Reads <install>/Mailvet/Virus.CFG and stores it.
int LoadVirusConfig(MessageCore& core, VirusState& virus, SpamTestSettings& spam);

struct ConfigTable;
// The keyword table of Virus.CFG, as the reference lists it.
ConfigTable VirusCfgTable();

// Names of the ALLOWVULNERABILITY values, by bit number.
const char* VulnerabilityName(int bit);
