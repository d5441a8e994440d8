/*
 * Translates between Windows' own forms and those used elsewhere in the platform layer: UTF-16 and
 * UTF-8 text, system error codes and errno values, FILETIME and Unix time. The functions keep no
 * state and can be called in any order. Text is converted in two calls, one to measure and one to
 * fill, and both time readings start from the same joined 64-bit count.
 */
#include "platform/win32/win32_util.h"

#include <cerrno>

namespace platform::win32 {

namespace {
// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr std::int64_t kEpochDifference = 116444736000000000LL;

// Joined from its halves rather than read through a cast, as a FILETIME need not be aligned for a
// 64-bit integer.
std::int64_t Raw(const FILETIME& ft) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
}  // namespace

std::wstring Wide(std::string_view text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered first.
    if (text.empty()) return {};
    int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) {
        // Not UTF-8: the bytes are taken as the system's code page.
        n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
        std::wstring out(static_cast<std::size_t>(n), L'\0');
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
        return out;
    }
    // As the length was given explicitly, n counts no closing zero and is exactly the string's
    // size.
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

// Empty text and a failed conversion both give an empty string.
std::string Narrow(std::wstring_view text) {
    if (text.empty()) return {};
    int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                  nullptr);
    std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                              nullptr);
    return out;
}

// Several codes share one errno value, so the original code cannot be told from the result.
int ErrnoFromWin32(DWORD code) {
    switch (code) {
        case ERROR_SUCCESS:
            return 0;
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE:
        case ERROR_BAD_NETPATH:
        case ERROR_BAD_PATHNAME:
        case ERROR_INVALID_NAME:
            return ENOENT;
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS:
            return EEXIST;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return EACCES;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return ENOSPC;
        case ERROR_DIRECTORY:
            return ENOTDIR;
        case ERROR_DIR_NOT_EMPTY:
            return ENOTEMPTY;
        case ERROR_NOT_SAME_DEVICE:
            return EXDEV;
        case ERROR_NOT_ENOUGH_MEMORY:
        case ERROR_OUTOFMEMORY:
            return ENOMEM;
        case ERROR_INVALID_PARAMETER:
            return EINVAL;
        case ERROR_TOO_MANY_OPEN_FILES:
            return EMFILE;
        case ERROR_BAD_EXE_FORMAT:
        case ERROR_EXE_MACHINE_TYPE_MISMATCH:
            return ENOEXEC;
        case ERROR_CANT_RESOLVE_FILENAME:
            return ELOOP;
        default:
            // Every code not listed above ends up here.
            return EIO;
    }
}

// In nanoseconds, 64 bits reach from 1677 to 2262; times outside that range do not fit.
std::int64_t UnixNanosFromFileTime(const FILETIME& ft) { return (Raw(ft) - kEpochDifference) * 100; }

std::int64_t UnixSecondsFromFileTime(const FILETIME& ft) {
    std::int64_t units = Raw(ft) - kEpochDifference;
    // Rounds down before 1970 as well: -1 unit gives -((1 + 9999999) / 10000000) = -1, where plain
    // division would give 0.
    return units >= 0 ? units / 10000000 : -((-units + 9999999) / 10000000);
}

// The earliest time it can hold is -11644473600, the start of 1601; below that the unsigned count
// would wrap.
FILETIME FileTimeFromUnixSeconds(std::int64_t seconds) {
    const auto units = static_cast<std::uint64_t>(seconds * 10000000 + kEpochDifference);
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(units & 0xFFFFFFFFu);
    ft.dwHighDateTime = static_cast<DWORD>(units >> 32);
    return ft;
}

}  // namespace platform::win32
