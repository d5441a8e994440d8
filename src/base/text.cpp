/*
 * Byte-wise searching, comparing, cutting, splitting and number reading, with no locale in the
 * case folding. The NoCase routines rest on Fold, and the prefix and suffix tests reduce to
 * EqualsNoCase on a slice. Number readers share ReadDigits, which clamps as it goes, and the int
 * forms clamp its result once more. Routines that return string_view point into the caller's text,
 * which must outlive the result.
 */
#include "base/text.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>

namespace {

// Bytes from 0x80 up pass unchanged, so UTF-8 sequences are compared byte for byte.
inline unsigned char Fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

std::int64_t Saturate(__int128 v) {
    if (v > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
    if (v < std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

int ToInt(std::int64_t v) {
    if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
    if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
    return static_cast<int>(v);
}

}  // namespace

std::size_t FindNoCase(std::string_view text, std::string_view pattern, std::size_t from) {
    if (text.empty() || from > text.size()) return std::string_view::npos;
    // An empty pattern matches at from itself, but not at the very end of the text.
    if (pattern.empty()) return from < text.size() ? from : std::string_view::npos;
    // This must come before last is computed, as the unsigned subtraction would wrap around for a
    // longer pattern.
    if (pattern.size() > text.size()) return std::string_view::npos;
    // Candidates are found with memchr, for each spelling of the first byte
    // apart; each spelling's next place is looked for again only once passed,
    // so a frequent one and a rare one together still cost one pass.
    const unsigned char lower = Fold(static_cast<unsigned char>(pattern[0]));
    const unsigned char upper = (lower >= 'a' && lower <= 'z') ? static_cast<unsigned char>(lower - 32) : lower;
    // The last place where the whole pattern still fits: 10 bytes of text and 3 of pattern give 7.
    // No candidate beyond it is returned, which keeps text[i + j] in range.
    const std::size_t last = text.size() - pattern.size();
    const auto next = [&](unsigned char c, std::size_t at) -> std::size_t {
        if (at > last) return std::string_view::npos;
        const void* hit = std::memchr(text.data() + at, c, last + 1 - at);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) : std::string_view::npos;
    };
    std::size_t nextLower = next(lower, from);
    // A first byte that is no letter has a single spelling; the second search is then switched off
    // with npos.
    std::size_t nextUpper = upper == lower ? std::string_view::npos : next(upper, from);
    for (;;) {
        const std::size_t i = std::min(nextLower, nextUpper);
        if (i == std::string_view::npos) return std::string_view::npos;
        std::size_t j = 1;
        while (j < pattern.size() &&
               Fold(static_cast<unsigned char>(text[i + j])) == Fold(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j == pattern.size()) return i;
        // Only the spelling that gave the failed candidate moves on. The other one's place lies
        // further right and remains valid.
        if (i == nextLower)
            nextLower = next(lower, i + 1);
        else
            nextUpper = next(upper, i + 1);
    }
}

bool ContainsNoCase(std::string_view text, std::string_view pattern) {
    return FindNoCase(text, pattern) != std::string_view::npos;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (Fold(static_cast<unsigned char>(a[i])) != Fold(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && EqualsNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string ToLowerAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
    return out;
}

std::string ToUpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return out;
}

bool IsOn(std::string_view value) { return EqualsNoCase(value, "ON"); }

std::string Cut(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

void CutInPlace(std::string& text, std::size_t max) {
    if (text.size() > max) text.resize(max);
}

std::string_view SkipBlanks(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    return text.substr(i);
}

std::string& ChompLine(std::string& text) {
    // Two at most, enough for one CR LF pair: "a\r\n\n" keeps its CR.
    for (int i = 0; i < 2 && !text.empty() && (text.back() == '\r' || text.back() == '\n'); ++i) text.pop_back();
    return text;
}

std::string& CutAtLineEnd(std::string& text) {
    auto cr = text.find('\r');
    if (cr != std::string::npos) text.resize(cr);
    // The second search sees the already shortened text, so the earlier of the two line ends wins:
    // "a\nb\rc" becomes "a\nb" and then "a".
    auto lf = text.find('\n');
    if (lf != std::string::npos) text.resize(lf);
    return text;
}

std::vector<std::string> SplitWords(std::string_view line, std::size_t maxWords) {
    std::vector<std::string> words;
    std::size_t i = 0;
    // Once maxWords are collected the rest of the line is dropped, not joined to the last word.
    while (i < line.size() && words.size() < maxWords) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size()) break;
        std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
        words.emplace_back(line.substr(start, i - start));
    }
    return words;
}

// Only blanks separate here; a TAB counts as part of a word, unlike in SplitWords. With n = 1,
// "one  two three" gives "two three"; a line with too few words gives an empty view.
std::string_view RestAfterWords(std::string_view line, int n) {
    std::size_t i = 0;
    for (int w = 0; w < n; ++w) {
        while (i < line.size() && line[i] == ' ') ++i;
        while (i < line.size() && line[i] != ' ') ++i;
    }
    while (i < line.size() && line[i] == ' ') ++i;
    return line.substr(i);
}

std::string TakePrintable(std::string_view text, std::size_t max) {
    // Whether char is signed or not, bytes from 0x80 up fail one of the two range tests and end
    // the text.
    std::size_t n = 0;
    while (n < text.size() && n < max && text[n] >= 0x20 && text[n] <= 0x7e) ++n;
    return std::string(text.substr(0, n));
}

std::int64_t ReadDigits(std::string_view text) {
    __int128 v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        v = v * 10 + (c - '0');
        // Clamping at each digit keeps the next multiplication by ten far inside 128 bits, however
        // long the digit run is.
        if (v > std::numeric_limits<std::int64_t>::max()) v = std::numeric_limits<std::int64_t>::max();
    }
    return Saturate(v);
}

std::int64_t ReadSigned(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    // One sign at most is taken, so "+-5" reads as 0.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t magnitude = ReadDigits(text.substr(i));
    // The magnitude is never negative and at most the largest int64, so negating it cannot
    // overflow.
    return negative ? -magnitude : magnitude;
}

int ReadDigitsInt(std::string_view text) { return ToInt(ReadDigits(text)); }
int ReadSignedInt(std::string_view text) { return ToInt(ReadSigned(text)); }

std::string ReplaceText(std::string_view text, std::string_view search, std::string_view replacement,
                        bool firstOnly) {
    // An empty search text would be found again at the same place without end, so the text is
    // returned unchanged.
    if (search.empty()) return std::string(text);
    std::size_t pos = text.find(search);
    if (pos == std::string_view::npos) return std::string(text);
    std::string out;
    std::size_t rest = 0;
    while (pos != std::string_view::npos) {
        out.append(text.substr(rest, pos - rest));
        out.append(replacement);
        // The search goes on behind the match, so matches do not overlap: replacing "aa" by "b" in
        // "aaa" gives "ba".
        rest = pos + search.size();
        if (firstOnly) break;
        pos = text.find(search, rest);
    }
    out.append(text.substr(rest));
    return out;
}

// Without a separator both outputs keep their old values. "/x" gives an empty directory, and "a/"
// an empty file name. The path must not view the directory string itself, which is overwritten
// before the name is read.
bool ParsePathFile(std::string_view path, std::string& directory, std::string& fileName) {
    auto pos = path.find_last_of("\\/");
    if (pos == std::string_view::npos) return false;
    directory.assign(path.substr(0, pos));
    fileName.assign(path.substr(pos + 1));
    return true;
}

bool IsSafePathComponent(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    // Two dots in a row are refused anywhere in the name, so "a..b" fails too.
    if (name.find("..") != std::string_view::npos) return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
    }
    return true;
}

std::vector<std::string_view> SplitAt(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = text.find(separator, from);
        pieces.push_back(text.substr(from, at == std::string_view::npos ? text.npos : at - from));
        if (at == std::string_view::npos) return pieces;
        // After a trailing separator this equals the text size, where find gives npos and substr
        // an empty view: the last, empty piece.
        from = at + 1;
    }
}
