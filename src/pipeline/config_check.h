#pragma once
// The start-up check of the configuration: every file the workers read is
// read once, as a worker would read it but writing nothing to the logs, and
// what is wrong in it is collected for the start-up report.
#include <string>
#include <vector>

// The warnings of global.CFG (and the filter, list and action files it
// names), Virus.CFG, Hijack.CFG, Confirm.CFG and the mail server's
// configuration file; a missing global.CFG or Virus.CFG is one of them. The
// process-wide values the readers write are as before afterwards.
std::vector<std::string> CheckConfigurationFiles();
