#pragma once
// The scanner runs over the files of the message's scan folder: the
// Commtouch virus verdict and the built-in engine, then the external
// command-line scanners of Virus.CFG. The scan state lives in
// virus/virus_state.h.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "virus/scan_findings.h"

struct CommtouchState;

// Runs the scanners, the post-scan file checks and the on-access rule, and
// leaves the scan folder empty; the outcome goes to the scan state (result,
// virus name, infected attachment) and may change MAIL FROM. The Commtouch
// verdict, shared with the spam tests, is asked of commtouch about the data
// file at dataPath.
void RunVirusScanners(const MessageScan& m, CommtouchState& commtouch, const std::string& dataPath);

// Reads report.txt of the current scanner for the infected attachment and
// the virus name.
void ParseScannerReport(const MessageScan& m);

// Counts the message's Received lines once a virus was found, and lets the
// sender-directed notifications go out.
void CheckForgingVirus(const MessageScan& m);

// Returns once fewer than maxAtOnce processes of the command's program run
// (at once when maxAtOnce is 0 or less).
void WaitForScannerSlot(std::string_view command, int maxAtOnce);

// Running processes of the program `name`; -3 when they cannot be counted.
int CountProcessesByName(std::string_view name);

// Pause before another attempt of a scanner (2 seconds); tests set less.
void SetScannerRetryPause(std::int64_t ms);

// Tests of the message scan put a routine of their own in place of the
// scanners; an empty one restores them. The scan folder is emptied after it.
using ScannerRunHook = std::function<void()>;
void SetScannerRunHook(ScannerRunHook hook);
bool ScannerRunHookSet();
