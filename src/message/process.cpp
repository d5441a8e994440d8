/*
 * Holds the install folder behind a locked text and builds product paths from it, resolved anew on
 * each call, so a changed install folder takes effect at the next call. Two process-wide locks are
 * handed out by reference.
 */
#include "message/process.h"

#include "message/shared_text.h"
#include "platform/fs.h"

namespace {
SharedText& InstallText() {
    // Never deleted, so a thread still running at process exit can read it.
    static SharedText* text = new SharedText();
    return *text;
}
}  // namespace

std::string InstallDirectory() { return InstallText().Get(); }
void SetInstallDirectory(const std::string& path) { InstallText().Set(platform::ToNativePath(path)); }

std::string ProductDirectory() { return platform::Resolve(platform::JoinPath(InstallDirectory(), "Mailvet")); }
std::string ProductPath(const std::string& a) { return platform::Resolve(platform::JoinPath(ProductDirectory(), a)); }
std::string ProductPath(const std::string& a, const std::string& b) {
    return platform::Resolve(platform::JoinPath(ProductDirectory(), a, b));
}

std::recursive_mutex& GlobalLock() {
    static std::recursive_mutex* lock = new std::recursive_mutex();
    return *lock;
}

std::mutex& CommtouchLock() {
    static std::mutex* lock = new std::mutex();
    return *lock;
}
