#pragma once
// The MIME walk: takes the message apart into numbered files of the scan folder.
#include <string>

// Walks one MIME layer of the open data file; the scan starts it at depth 0.
void DOMIME(const std::string& scanFolder, int depth);
