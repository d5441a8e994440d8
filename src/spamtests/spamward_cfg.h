#pragma once
// global.CFG: the spam-test settings, the tests with their weights and global
// actions, the WHITELIST and IPBYPASS entries. Read again for every message
// into that message's context.
#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/shared_text.h"
#include "spamtests/test_run_state.h"
#include "spamtests/test_config.h"

struct LoggingState;
struct SpamRun;

inline constexpr std::size_t kSpamLogPathMax = 1035;
inline constexpr std::size_t kDnsServerMax = 120;
inline constexpr std::size_t kDaisyChainMax = 259;

// The effects of global.CFG that outlive a message. The switches here are
// only ever turned on.
struct SpamWardProcessSettings {
    std::atomic<int> LOOSENSPAMHEADERS{0};
    SharedText DAISYCHAIN;
};
SpamWardProcessSettings& SpamWardProcess();

// What global.CFG sets beyond the message: the process-wide values and the
// spam-test log's settings, applied by the store (the log's settings hold
// for the file's later lines while it is read). The switches that stay on
// are only ever turned on.
struct GlobalCfgProcess {
    std::optional<std::string> spamLogPath;  // LOGFILE
    std::optional<int> spamLevel;            // LOGLEVEL
    bool spamLogOkOff = false;               // LOG_OK NONE
    std::optional<std::string> DnsServer;    // DNS
    std::optional<std::string> DAISYCHAIN;
    bool LOOSENSPAMHEADERS = false;
    bool EVENTLOG = false;
    // The event text an EVENTLOG line began while the message had none: the
    // lines logged after it, for the store to begin the message's text with.
    std::optional<std::string> eventText;
};

// What global.CFG sets for a message.
struct GlobalCfgValues {
    bool read = false;         // the file could be opened
    bool tableFailed = false;  // the test table could not be allocated or grown
    SpamTestSettings spam;
    TestTable table;
    std::vector<WhitelistEntry> whitelist;
    std::vector<std::string> IPBYPASS;
    std::optional<int> HOP;      // hop + 1
    std::optional<int> HOPHIGH;  // hop + 1
    bool SMDOMAINFWD = false;
    bool AUTOWHITELIST = false;
    GlobalCfgProcess process;
};

// Reads the global.CFG at `path`, changing nothing but the logs it writes
// to. `log` is the settings the spam-test log is written with (the
// thread's own): the file's LOGFILE, LOGLEVEL, LOG_OK and EVENTLOG hold
// there for its later lines and are put back when the read ends. When the
// test table cannot be allocated or grown an ERROR line is written and
// tableFailed set; the rest of the file is not read.
GlobalCfgValues ReadSpamWardConfig(const std::string& path, LoggingState& log);
// Puts what was read into the message's state and the process-wide values:
// 1 when read; 0 when the file is missing or the table failed (the
// SpamWard component bit is then cleared; testRun.tableFailed is set for a
// failed table, and the message goes on untested).
int StoreSpamWardConfig(GlobalCfgValues&& values, const SpamRun& run);
// Reads <install>/Mailvet/global.CFG and stores it.
int LoadSpamWardConfig(const SpamRun& run);

// Allocates the test table (first call of a message) or grows it by 500
// records; false when the memory cannot be had.
bool GrowTestTable(TestTable& table);
// Frees the message's test table; the worker calls it when the message is done.
void FreeTestTable(TestTable& table);

// Applies one normalised, non-empty line to `values` as a read does; nothing
// once the table failed.
void ParseSpamWardConfigLine(GlobalCfgValues& values, LoggingState& log, std::string_view line);

struct ConfigTable;
// The keyword table of global.CFG, as the reference lists it.
ConfigTable GlobalCfgTable();
// Opens every file the message's tests name (filter, ipfile, fromfile and
// spamdomains tests) and reports those that cannot be read; a filter file
// is read through (CheckFilterFile). The start-up check calls it.
void CheckTestFiles(const TestTable& table);

// 1 to 11 for the WHITELIST type words (without regard to case), else 0.
int WhitelistTypeCode(std::string_view word);
// 1 to 17 for the action words that end a misplaced action line, else 0.
int ActionWordIndex(std::string_view word);
// The ActionCode of an action word; any other word gives LOG with a warning.
int ParseActionWord(std::string_view word);

// The DAISYCHAIN text for the diagnostics report.
std::string DaisyChainValue();

// Tests make the table's allocation fail with this; null restores it.
using TableAllocationHook = bool (*)(int newCapacity);
void SetTableAllocationFailHook(TableAllocationHook hook);
