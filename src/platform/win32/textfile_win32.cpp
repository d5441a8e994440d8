/*
 * Opens text files for reading or writing and forces written data to the disk. Both Open methods
 * first close what was open, then get a descriptor and wrap it in a C stream kept in f_. The
 * streams are binary, so line ends pass unchanged. A stream owns the descriptor and the handle
 * beneath it, so until the wrapping succeeds, each failed step has to close what it got.
 */
#include "platform/textfile.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/textfile_hook.h"
#include "platform/win32/win32_util.h"
#include "platform/write_fault.h"

namespace platform {

namespace {

HANDLE HandleOf(std::FILE* f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); }

}  // namespace

// The write hook of tests, by the file's path: true when the write failed as
// on a full disk (half of it stored).
bool HookFailsWrite(std::FILE* f, std::string_view bytes) {
    // False means that nothing was written and the caller goes on as usual; true means that errno
    // is set and half the bytes are already in the stream, 3 of 7 for example.
    if (!WriteHookActive()) return false;
    wchar_t buf[4096];
    DWORD n = ::GetFinalPathNameByHandleW(HandleOf(f), buf, 4096, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 4096) return false;
    std::string path = win32::Narrow(std::wstring_view(buf, n));
    // The system returns the path with the prefix \\?\, which the hook is not given.
    if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
    if (!WriteHookSaysFail(path)) return false;
    std::fwrite(bytes.data(), 1, bytes.size() / 2, f);
    errno = ENOSPC;
    return true;
}

bool TextReader::Open(std::string_view path, Links links) {
    Close();
    File file;
    if (!file.Open(path, links)) return false;
    int fd = file.ReleaseFd();
    f_ = ::_fdopen(fd, "rb");
    if (!f_) ::_close(fd);
    return f_ != nullptr;
}

bool TextWriter::Open(std::string_view path, const char* mode) {
    Close();
    lastWasCr_ = false;
    failed_ = false;
    error_ = 0;
    discarding_ = false;
    memory_ = nullptr;
    const std::string p = Resolve(path);
    const std::wstring w = win32::Wide(p);
    DWORD disposition = CREATE_ALWAYS;
    DWORD access = GENERIC_WRITE;
    const char* fmode = "wb";
    // An a in the mode wins over an x; with neither, an existing file is emptied.
    if (std::strchr(mode, 'a')) {
        disposition = OPEN_ALWAYS;
        // With this right alone, each write goes to the end of the file, even when others append
        // to it too.
        access = FILE_APPEND_DATA;
        fmode = "ab";
    } else if (std::strchr(mode, 'x')) {
        disposition = CREATE_NEW;
    }
    // CREATE_NEW fails by itself on any existing name, so it needs no look beforehand.
    if (disposition != CREATE_NEW) {
        // Never through a symbolic link, never onto a folder.
        DWORD a = ::GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return false;
    }
    // Others may read, write, rename or delete the file while it is open.
    HANDLE h = ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h),
                               _O_BINARY | (access == FILE_APPEND_DATA ? _O_APPEND : 0));
    if (fd < 0) {
        ::CloseHandle(h);
        return false;
    }
    f_ = ::_fdopen(fd, fmode);
    if (!f_) ::_close(fd);
    return f_ != nullptr;
}

bool TextWriter::Sync() {
    // Bytes still held in the stream must reach the system first, as FlushFileBuffers knows
    // nothing of them.
    if (!Flush()) return false;
    if (::FlushFileBuffers(HandleOf(f_))) return true;
    errno = win32::ErrnoFromWin32(::GetLastError());
    Fail();
    return false;
}

}  // namespace platform
