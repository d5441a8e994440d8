#pragma once
// Process-wide values shared by the service thread and every worker.
#include <functional>
#include <mutex>
#include <string>

inline constexpr const char* kMailvetVersion = "4.10.72";
inline constexpr const char* kMailServerName = "SmarterMail";

// The folder of the installed program; the product folder "Mailvet" lies in it.
std::string InstallDirectory();
void SetInstallDirectory(const std::string& path);
// <install>/Mailvet, found without regard to case.
std::string ProductDirectory();
// A file or folder under the product folder, e.g. ProductPath("logs", "x.log").
std::string ProductPath(const std::string& a);
std::string ProductPath(const std::string& a, const std::string& b);
// The same path as spelt, not yet resolved: for a look-up that resolves it
// itself (platform::CachedFileText).
std::string ProductPathAsSpelt(const std::string& a);
std::string ProductPathAsSpelt(const std::string& a, const std::string& b);

// The lock behind GlobalLock: recursive, and it knows whether the calling
// thread holds it, so that file writes asked for meanwhile (log lines) wait
// until the thread lets go. A file that stalls its writer then never holds
// up the workers waiting for the lock.
class GlobalMutex {
public:
    void lock();
    bool try_lock();
    void unlock();

private:
    std::recursive_mutex mutex_;
};

// Guards what the workers share besides their own message: the data files
// in work (with the worker count lowered beside them, so recovery never
// takes a file a worker still holds), the console record and the hijack
// check that reads it, the statistics counters, the diagnostics stage, the
// test table's growth, the crash report and the first line of a new log.
// Its holder may enter it again. Never destroyed, so workers outliving the
// stop never touch a freed lock.
GlobalMutex& GlobalLock();
// Whether the calling thread holds GlobalLock.
bool HoldsGlobalLock();
// Runs `write` now, or, while the calling thread holds GlobalLock, once it
// has let go of it (in the order asked).
void WriteOutsideGlobalLock(std::function<void()> write);
// Guards only the one-time creation of the shared anti-spam engine object.
std::mutex& CommtouchLock();
