#pragma once
#include <string>
// The service's run routine: start-up, the dispatch loop over the spool's
// proc folder, and the stop sequence.

inline constexpr const char* kServiceKey = "SYSTEM\\CurrentControlSet\\Services\\Mailvetproc";

// 1 when start-up stopped after writing a fatal note into diags.txt,
// otherwise 0. Returns when start-up fails or ServiceRunning is cleared.
int RunMessageProcessor();

// Moves every complete pair (data file first) from one folder to another,
// skipping pairs of running workers.
void RecoveryMove(const std::string& from, const std::string& to);
