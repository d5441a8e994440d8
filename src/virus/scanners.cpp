#include "virus/scanners.h"

#include <mutex>
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "platform/fs.h"

namespace {

std::mutex g_hookMutex;
ScannerRunHook g_hook;

ScannerRunHook CurrentHook() {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_hook;
}

void EmptyScanFolder() {
    const std::string& folder = Ctx().virus.scan.scanFolder;
    for (const auto& name : platform::ListFiles(folder, "*")) platform::DeleteFile(platform::JoinPath(folder, name));
}

}  // namespace

void SetScannerRunHook(ScannerRunHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

void RunVirusScanners() {
    if (ScannerRunHook hook = CurrentHook()) {
        hook();
    } else {
        LogVirusMessage(kLogVirus | kSortLine, LOG_LOW,
                        "No virus scanner is available; the %d files of this message were not scanned.",
                        Ctx().virus.scan.fileCount);
    }
    EmptyScanFolder();
}
