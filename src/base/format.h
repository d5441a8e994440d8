#pragma once
// printf-style formatting into std::string. Text from outside (a message, a
// template, a configuration file) is always passed as an argument, never as
// the format.
#include <cstdarg>
#include <string>
#include <string_view>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Outside text made safe for a line-oriented file: CR, LF and TAB become
// \r, \n and \t, every other control character (below 0x20, and DEL) \xHH,
// so that a message can neither end a log line nor start a forged one. The
// characters of `extra` (a field separator) are written as \xHH as well.
std::string EscapeLogText(std::string_view text, std::string_view extra = {});
// True when EscapeLogText would change the text (extra not counted).
bool HasControlCharacters(std::string_view text);

// FormatV with every string (%s) and character (%c) argument passed through
// EscapeLogText; the characters of the format itself are kept as they are,
// so a line break that the format writes on purpose stays one.
std::string FormatEscapedV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
