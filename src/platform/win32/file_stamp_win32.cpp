#include "platform/file_stamp.h"

#include <string>

#include "platform/fs.h"
#include "platform/win32/win32_util.h"

namespace platform {

std::optional<FileStamp> StampOf(std::string_view path) { return StampOfExact(Resolve(path)); }

// Windows names carry no case: the exact look-up is the same one. The stamp
// comes from the open handle: the volume serial number and file index stand
// for device and inode, the times have 100 ns steps (FAT keeps 2 s for the
// modification time and has no change time: there a same-size rewrite
// within one step is seen only through the trust margin of the caches).
std::optional<FileStamp> StampOfExact(std::string_view path) {
    HANDLE h = ::CreateFileW(win32::Wide(std::string(path)).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    FILE_BASIC_INFO basic{};
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0 &&
                    ::GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) != 0;
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    FileStamp stamp;
    FILETIME changed;
    changed.dwLowDateTime = static_cast<DWORD>(basic.ChangeTime.QuadPart);
    changed.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(basic.ChangeTime.QuadPart) >> 32);
    stamp.changedNs = win32::UnixNanosFromFileTime(changed);
    stamp.device = info.dwVolumeSerialNumber;
    stamp.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    stamp.modifiedNs = win32::UnixNanosFromFileTime(info.ftLastWriteTime);
    stamp.identity = (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return stamp;
}

std::optional<FileIdentity> RegularFileIdentity(std::string_view path) {
    HANDLE h = ::CreateFileW(win32::Wide(Resolve(path)).c_str(), FILE_READ_ATTRIBUTES,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    const bool ok = ::GetFileInformationByHandle(h, &info) != 0 && ::GetFileType(h) == FILE_TYPE_DISK;
    ::CloseHandle(h);
    if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
        return std::nullopt;
    return FileIdentity{info.dwVolumeSerialNumber,
                        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::optional<FileIdentity> OwnRegularFileIdentity(std::string_view) { return std::nullopt; }

}  // namespace platform
