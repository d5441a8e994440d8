#pragma once
// Helpers shared by the Windows side of the platform layer. Paths and texts
// are UTF-8 in the interfaces and UTF-16 towards the system.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The platform layer has functions of these names; the system's macros would rename them.
#undef MoveFile
#undef DeleteFile
#undef ReplaceFile

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::win32 {

std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);
// The errno value that callers of the file and process layer expect for a
// system error code.
int ErrnoFromWin32(DWORD code);
// Seconds (or 100-nanosecond units) since 1970 from a FILETIME.
std::int64_t UnixSecondsFromFileTime(const FILETIME& ft);
std::int64_t UnixNanosFromFileTime(const FILETIME& ft);
FILETIME FileTimeFromUnixSeconds(std::int64_t seconds);

// Called by WatchControlSignals: connects to the service control manager on
// a thread of its own, or, when the program was not started as a service,
// turns console breaks into the stop control.
bool StartControlDispatcher(void (*deliver)(int control));

}  // namespace platform::win32
