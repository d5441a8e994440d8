#pragma once
// The scanner runs over the files of the message's scan folder.
#include <functional>

// Runs the scanners and leaves the scan folder empty; the outcome goes to
// the scan state (result, virus name, infected attachment).
void RunVirusScanners();

// Tests put a routine of their own in place of the scanners; an empty one
// restores the default.
using ScannerRunHook = std::function<void()>;
void SetScannerRunHook(ScannerRunHook hook);
