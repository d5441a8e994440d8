#pragma once
// How the final stage runs the programs of the external, externalplus and
// bitmask tests (RunExternalTest and RunBitmaskMaster are declared in
// stages.h).
#include <cstddef>
#include <cstdint>

// A test program still running after this long is ended with everything it
// started, and its test sees exit code 0.
inline constexpr std::int64_t kExternalProgramWaitMs = 300000;
// The longest command line a test program gets (its arguments, the blanks
// between them and the data file's path).
inline constexpr std::size_t kExternalCommandLineMax = 8191;

// The wait is process-wide; only tests change it.
std::int64_t ExternalProgramWaitMs();
void SetExternalProgramWaitMs(std::int64_t ms);
