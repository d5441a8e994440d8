/*
 * Holds process-wide hooks that can make a write or a move count as failed, or observe a folder
 * flush. One mutex guards all three, while atomic flags let writes and flushes skip it when no
 * hook is set.
 */
#include "platform/write_fault.h"

#include <atomic>
#include <mutex>

#include "platform/fs.h"

namespace platform {

namespace {

std::mutex g_hookMutex;
MoveFailHook g_moveFailHook;
WriteFailHook g_writeFailHook;
FolderFlushHook g_folderFlushHook;
std::atomic<bool> g_folderFlushHookSet{false};
// Set while a write hook is in place, so that the writes of production never take the lock.
std::atomic<bool> g_writeHookSet{false};

}  // namespace

// An empty hook removes the current one and lowers the flag.
void SetWriteFailHook(WriteFailHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_writeHookSet = static_cast<bool>(hook);
    g_writeFailHook = std::move(hook);
}

bool WriteHookActive() { return g_writeHookSet.load(std::memory_order_relaxed); }

bool WriteHookSaysFail(std::string_view path) {
    if (!WriteHookActive()) return false;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    // Tested again under the lock, since the hook may have been removed after the flag was read.
    // It runs with the mutex held, so it must not set hooks or trigger another one: the mutex is
    // not recursive.
    return g_writeFailHook && g_writeFailHook(path);
}

void SetMoveFailHook(MoveFailHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_moveFailHook = std::move(hook);
}

bool MoveHookSaysFail(std::string_view from, std::string_view to) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_moveFailHook && g_moveFailHook(from, to);
}

void SetFolderFlushHook(FolderFlushHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_folderFlushHookSet = static_cast<bool>(hook);
    g_folderFlushHook = std::move(hook);
}

void NoteFolderFlush(std::string_view folder) {
    if (!g_folderFlushHookSet.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(g_hookMutex);
    if (g_folderFlushHook) g_folderFlushHook(folder);
}

}  // namespace platform
