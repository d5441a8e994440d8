#pragma once
// global.CFG: the spam-test settings, the tests with their weights and global
// actions, the WHITELIST and IPBYPASS entries. Read again for every message
// into that message's context.
#include <atomic>
#include <cstddef>
#include <string>
#include <string_view>

#include "message/shared_text.h"
#include "spamtests/test_run_state.h"
#include "spamtests/test_config.h"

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

// Reads <install>/Mailvet/global.CFG for the calling thread's message: 1 when
// read, 0 when the file is missing (the SpamWard component bit is then
// cleared). When the test table cannot be allocated or grown, an ERROR line
// is written, the component bit is cleared, testRun.tableFailed is set and 0
// is returned: the message goes on untested.
int LoadSpamWardConfig();

// Allocates the test table (first call of a message) or grows it by 500
// records; false when the memory cannot be had.
bool GrowTestTable(TestTable& table);
// Frees the message's test table; the worker calls it when the message is done.
void FreeTestTable(TestTable& table);

// Applies one normalised, non-empty line.
void ParseSpamWardConfigLine(std::string_view line);

struct ConfigTable;
// The keyword table of global.CFG, as the reference lists it.
ConfigTable GlobalCfgTable();
// Opens every file the message's tests name (filter, ipfile, fromfile and
// spamdomains tests) and reports those that cannot be read; a filter file
// is read through (CheckFilterFile). The start-up check calls it.
void CheckTestFiles();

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
