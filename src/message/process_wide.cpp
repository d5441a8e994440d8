#include "message/process_wide.h"

#include <vector>

#include "message/shared_text.h"
#include "platform/file_cache.h"
#include "platform/fs.h"

namespace {
SharedText& InstallText() {
    static SharedText* text = new SharedText();
    return *text;
}
}  // namespace

std::string InstallDirectory() { return InstallText().Get(); }
void SetInstallDirectory(const std::string& path) { InstallText().Set(platform::ToNativePath(path)); }

// The install tree's paths are asked for many times per message; a resolved
// path is kept while the stamps it was found by stay (one stat per look-up).
// The whole path is resolved at once, as resolving the product folder first
// and the name in it would find the same.
std::string ProductDirectory() { return platform::ResolveCached(platform::JoinPath(InstallDirectory(), "Mailvet")); }
std::string ProductPath(const std::string& a) {
    return platform::ResolveCached(platform::JoinPath(InstallDirectory(), "Mailvet", a));
}
std::string ProductPath(const std::string& a, const std::string& b) {
    return platform::ResolveCached(platform::JoinPath(InstallDirectory(), "Mailvet", a, b));
}
std::string ProductPathAsSpelt(const std::string& a) { return platform::JoinPath(InstallDirectory(), "Mailvet", a); }
std::string ProductPathAsSpelt(const std::string& a, const std::string& b) {
    return platform::JoinPath(InstallDirectory(), "Mailvet", a, b);
}

namespace {

thread_local int t_globalDepth = 0;
thread_local std::vector<std::function<void()>> t_waitingWrites;

void RunWaitingWrites() {
    while (!t_waitingWrites.empty()) {
        std::vector<std::function<void()>> writes;
        writes.swap(t_waitingWrites);
        for (auto& write : writes) {
            // Also run while an exception unwinds through the lock's guard: nothing may escape.
            try {
                write();
            } catch (...) {
            }
        }
    }
}

}  // namespace

void GlobalMutex::lock() {
    mutex_.lock();
    ++t_globalDepth;
}

bool GlobalMutex::try_lock() {
    if (!mutex_.try_lock()) return false;
    ++t_globalDepth;
    return true;
}

void GlobalMutex::unlock() {
    --t_globalDepth;
    mutex_.unlock();
    if (t_globalDepth == 0) RunWaitingWrites();
}

GlobalMutex& GlobalLock() {
    static GlobalMutex* lock = new GlobalMutex();
    return *lock;
}

bool HoldsGlobalLock() { return t_globalDepth > 0; }

void WriteOutsideGlobalLock(std::function<void()> write) {
    if (t_globalDepth == 0) {
        write();
        return;
    }
    t_waitingWrites.push_back(std::move(write));
}

std::mutex& CommtouchLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
