// Error numbers of the file and process layer are errno values; socket
// errors and the service manager's are the system's own codes, which start
// far above the errno range.
#include "platform/syserr.h"

#include <cerrno>
#include <cstring>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {
constexpr int kLastErrnoValue = 200;
}

std::string ErrorText(int code) {
    std::string out;
    if (code >= 0 && code < kLastErrnoValue) {
        const char* text = std::strerror(code);
        out = text ? text : "";
        if (out.rfind("Unknown error", 0) == 0) return {};
    } else {
        wchar_t* buffer = nullptr;
        DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0,
                                   nullptr);
        if (n == 0 || !buffer) return {};
        out = win32::Narrow(std::wstring_view(buffer, n));
        ::LocalFree(buffer);
    }
    auto cr = out.find('\r');
    if (cr != std::string::npos) out.resize(cr);
    return out;
}

int LastError() { return errno; }

}  // namespace platform
