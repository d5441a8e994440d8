#pragma once
// A lock held through an advisory lock on a file. The lock ends with the
// process that holds it, so a file left behind by a crash blocks no one.
#include <string>
#include <string_view>

namespace platform {

class FileLock {
public:
    FileLock() = default;
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Creates or opens the file, takes the lock without waiting and writes
    // content into the file. False when another holder (in this or another
    // process) has it.
    bool TryLock(std::string_view path, std::string_view content = {});
    // Deletes the file, then releases the lock.
    void UnlockAndDelete();
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace platform
