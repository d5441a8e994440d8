#include "platform/console.h"

#include <unistd.h>

namespace platform {

namespace {
void WriteFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}
}  // namespace

void ConsoleWrite(std::string_view text) { WriteFd(1, text); }
void ConsoleWriteErr(std::string_view text) { WriteFd(2, text); }

}  // namespace platform
