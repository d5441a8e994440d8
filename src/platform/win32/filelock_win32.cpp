#include "platform/filelock.h"

#include <fcntl.h>
#include <io.h>

#include "platform/fs.h"
#include "platform/win32/win32_util.h"

namespace platform {

FileLock::~FileLock() { UnlockAndDelete(); }

bool FileLock::TryLock(std::string_view path, std::string_view content) {
    UnlockAndDelete();
    std::string p = Resolve(path);
    // Never through a link, never anything but a file: the lock file lies in
    // a folder that others may write to.
    HANDLE h = ::CreateFileW(win32::Wide(p).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(h, &info) || ::GetFileType(h) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(h);
        return false;
    }
    OVERLAPPED whole{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, MAXDWORD, MAXDWORD, &whole)) {
        ::CloseHandle(h);
        return false;
    }
    // The lock covers the whole file, so the content goes through this handle.
    ::SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ::SetEndOfFile(h);
    std::string_view rest = content;
    while (!rest.empty()) {
        DWORD written = 0;
        if (!::WriteFile(h, rest.data(), static_cast<DWORD>(rest.size()), &written, nullptr) || written == 0) break;
        rest.remove_prefix(written);
    }
    fd_ = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_RDWR | _O_BINARY);
    if (fd_ < 0) {
        ::CloseHandle(h);
        return false;
    }
    path_ = p;
    return true;
}

// The name goes first: while the handle is open nobody else can open the
// file, and once it is closed the name is gone.
void FileLock::UnlockAndDelete() {
    if (fd_ < 0) return;
    ::DeleteFileW(win32::Wide(path_).c_str());
    ::_close(fd_);
    fd_ = -1;
    path_.clear();
}

}  // namespace platform
