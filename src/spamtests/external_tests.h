#pragma once
// How the final stage runs the programs of the external, externalplus and
// bitmask tests.
#include <cstddef>
#include <cstdint>
#include <string>

#include "spamtests/test_run_state.h"

struct MessageCore;

// A test program still running after this long is ended with everything it
// started, and its test sees exit code 0.
inline constexpr std::int64_t kExternalProgramWaitMs = 300000;
// The longest command line a test program gets (its arguments, the blanks
// between them and the data file's path).
inline constexpr std::size_t kExternalCommandLineMax = 8191;

// The wait is process-wide; only tests change it.
std::int64_t ExternalProgramWaitMs();
void SetExternalProgramWaitMs(std::int64_t ms);

// The rule of the external or externalplus test at the index, its program
// run over the data file at dataPath.
void RunExternalTest(MessageCore& core, TestRunState& run, const std::string& dataPath, int index);
// The rule of the bitmask master at the index: runs its program, fires its members.
void RunBitmaskMaster(MessageCore& core, TestTable& table, const std::string& dataPath, int index);
