/*
 * Writes to standard output and error and reads keys and words from standard input, straight
 * through the system handles. Nothing is buffered here, so calls that mix keys and words each go
 * on where the last one stopped. Output that cannot be written is dropped without notice, while
 * input that has ended or fails comes back as nullopt.
 */
#include "platform/console.h"

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

void WriteHandle(DWORD which, std::string_view text) {
    HANDLE h = ::GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    while (!text.empty()) {
        // One call may take only part of the text. Giving up at zero bytes keeps the loop from
        // spinning.
        DWORD written = 0;
        if (!::WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) || written == 0) return;
        text.remove_prefix(written);
    }
}

// One byte of standard input, unbuffered, so that key presses and words
// share one position in the input.
std::optional<char> ReadByte() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return std::nullopt;
    char c = 0;
    DWORD got = 0;
    if (!::ReadFile(h, &c, 1, &got, nullptr) || got != 1) return std::nullopt;
    return c;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

}  // namespace

void ConsoleWrite(std::string_view text) { WriteHandle(STD_OUTPUT_HANDLE, text); }

void ConsoleWriteErr(std::string_view text) { WriteHandle(STD_ERROR_HANDLE, text); }

std::optional<char> ConsoleReadKey() {
    HANDLE h = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD saved = 0;
    if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &saved)) {
        for (;;) {
            auto c = ReadByte();
            // Redirected input has line ends between the answers: "y\r\nn" yields y, then n.
            if (!c || (*c != '\r' && *c != '\n')) return c;
        }
    }
    // A console: one key, neither echoed nor waiting for the end of a line.
    ::SetConsoleMode(h, saved & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    char c = 0;
    DWORD got = 0;
    BOOL ok = ::ReadConsoleA(h, &c, 1, &got, nullptr);
    ::SetConsoleMode(h, saved);
    if (!ok || got != 1) return std::nullopt;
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
        // A longer word is cut but still read to its end, so its tail is not taken for the next
        // word. With maxLength 4, "abcdef" gives "abcd".
        if (word.size() < maxLength) word.push_back(*c);
        c = ReadByte();
    }
    return word;
}

}  // namespace platform
