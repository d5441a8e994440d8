#pragma once
// Text routines with no state of their own, for every module and program.
// Text is bytes: these work on string_view/std::string, so a NUL in the text
// hides nothing. Only the ASCII letters A-Z and a-z fold in the "NoCase"
// routines.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Position of the first case-insensitive occurrence of pattern in text, or
// npos. An empty text gives npos; an empty pattern matches at 0.
std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from = 0);
bool ContainsNoCase(std::string_view text, std::string_view pattern);
bool EqualsNoCase(std::string_view a, std::string_view b);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
std::string ToLowerAscii(std::string_view text);
std::string ToUpperAscii(std::string_view text);

// A configuration value that switches something on: "ON" in any case.
bool IsOn(std::string_view value);

// The text's first max bytes (all of it when shorter).
std::string Cut(std::string_view text, std::size_t max);
// The same, in place.
void CutInPlace(std::string& text, std::size_t max);

// The text from the first character that is neither a blank nor a TAB.
std::string_view SkipBlanks(std::string_view text);
// Removes up to two trailing CR or LF characters.
std::string& ChompLine(std::string& text);
// Ends the text at its first CR, then at its first LF.
std::string& CutAtLineEnd(std::string& text);

// Blank-separated words of a normalised line, at most maxWords of them.
// Every piece of `text` between separators, empty pieces included ("" gives
// one empty piece, "a," two).
std::vector<std::string_view> SplitAt(std::string_view text, char separator);
std::vector<std::string> SplitWords(std::string_view line, std::size_t maxWords = 64);

// The line after its first n blank-separated words and the blanks behind them.
std::string_view RestAfterWords(std::string_view line, int n);
// The printable ASCII characters and blanks from the start of text, at most max.
std::string TakePrintable(std::string_view text, std::size_t max);

// Reading rules for numbers. ReadDigits: leading decimal digits only (no
// sign; no digits gives 0), as Mailvet.CFG reads them. ReadSigned: optional
// blanks and sign, then digits (atoi). Both saturate instead of overflowing.
std::int64_t ReadDigits(std::string_view text);
std::int64_t ReadSigned(std::string_view text);
int ReadDigitsInt(std::string_view text);
int ReadSignedInt(std::string_view text);

// Every (or the first) occurrence of search replaced; the replacement is not searched again.
std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement,
                        bool firstOnly);

// The value of a base64 digit, -1 for any other byte. A table: the decoders
// ask it for every byte of every encoded part.
inline constexpr std::array<signed char, 256> kBase64DigitValues = [] {
    std::array<signed char, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 26; ++i) {
        values[static_cast<std::size_t>('A' + i)] = static_cast<signed char>(i);
        values[static_cast<std::size_t>('a' + i)] = static_cast<signed char>(26 + i);
    }
    for (int i = 0; i < 10; ++i) values[static_cast<std::size_t>('0' + i)] = static_cast<signed char>(52 + i);
    values['+'] = 62;
    values['/'] = 63;
    return values;
}();
inline int Base64DigitValue(unsigned char c) { return kBase64DigitValues[c]; }

// Splits a path at its last separator ('\' or '/'); false when there is none.
bool ParsePathFile(std::string_view path, std::string& directory, std::string& fileName);

// A name that may become one component of a path: not empty, not "." or
// "..", no separator, no ':' and no control character. Text from a message
// (addresses, domains, attachment names) is checked with it before any path
// is built from it.
bool IsSafePathComponent(std::string_view name);
