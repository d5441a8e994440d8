#include "platform/syserr.h"

#include <cerrno>
#include <cstring>

namespace platform {

std::string ErrorText(int code) {
    char buf[1024];
    // GNU strerror_r returns the text, which may or may not be buf.
    const char* text = ::strerror_r(code, buf, sizeof buf);
    std::string out = text ? text : "";
    if (out.rfind("Unknown error", 0) == 0) return {};
    auto cr = out.find('\r');
    if (cr != std::string::npos) out.resize(cr);
    return out;
}

int LastError() { return errno; }

}  // namespace platform
