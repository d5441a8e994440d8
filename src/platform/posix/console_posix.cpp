/*
 * Reads and writes the standard descriptors directly, with no stdio buffer in between. Both
 * readers take single bytes through ReadByte, so what one leaves unread is there for the other.
 */
#include "platform/console.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {
void WriteFd(int fd, std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(fd, text.data(), text.size());
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

// One byte of standard input, read without buffering so that key presses
// and words share one position in the input.
std::optional<char> ReadByte() {
    char c = 0;
    for (;;) {
        ssize_t n = ::read(0, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return std::nullopt;
    }
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }
}  // namespace

void ConsoleWrite(std::string_view text) { WriteFd(1, text); }
void ConsoleWriteErr(std::string_view text) { WriteFd(2, text); }

std::optional<char> ConsoleReadKey() {
    struct termios saved;
    // Fails when input is not a terminal, such as a pipe; line ends are then skipped, so a newline
    // followed by y gives y.
    if (::tcgetattr(0, &saved) != 0) {
        for (;;) {
            auto c = ReadByte();
            if (!c || (*c != '\r' && *c != '\n')) return c;
        }
    }
    struct termios raw = saved;
    // Without ICANON a key arrives before Enter is pressed, and without ECHO it is not shown.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    ::tcsetattr(0, TCSANOW, &raw);
    auto c = ReadByte();
    ::tcsetattr(0, TCSANOW, &saved);
    return c;
}

std::optional<std::string> ConsoleReadWord(std::size_t maxLength) {
    std::optional<char> c;
    do {
        c = ReadByte();
        if (!c) return std::nullopt;
    } while (IsSpace(*c));
    std::string word;
    while (c && !IsSpace(*c)) {
        // Characters past maxLength are read and dropped, so the next read does not begin inside
        // this word; the space that ends it is consumed too.
        if (word.size() < maxLength) word.push_back(*c);
        c = ReadByte();
    }
    return word;
}

}  // namespace platform
