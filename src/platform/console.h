#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

void ConsoleWrite(std::string_view text);
void ConsoleWriteErr(std::string_view text);

// One key press, without echo; nothing at the end of input. When the input
// is not a terminal (a pipe or a file), line ends are not key presses and
// are skipped.
std::optional<char> ConsoleReadKey();
// One word of input: blanks and line ends before it are skipped, the first
// one after it ends it. At most maxLength characters are kept. Nothing when
// the input ends before a word.
std::optional<std::string> ConsoleReadWord(std::size_t maxLength);

}  // namespace platform
