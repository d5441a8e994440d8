/*
 * Reads dotted address text and places it by its leading numbers, in the private ranges or in one
 * of five regions. The region tests share one path: IsHomeRegionAddress picks a test by number,
 * and that test hands its table to FirstOctetIn. The five tables have no octet in common, so an
 * address is in at most one region, and one starting with 10 or 127 is in none. IpToInt goes
 * through ScanNumbers instead, which also takes signs and white space.
 */
#include "spamtests/addresses.h"

#include <initializer_list>
#include <utility>

#include "message/strings.h"

namespace {

// Inclusive ranges of first octets.
using Blocks = std::initializer_list<std::pair<int, int>>;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

bool FirstOctetIn(std::string_view text, Blocks blocks) {
    // Leading white space or a sign fails here, though ScanNumbers would take both.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    const std::int64_t first = ReadDigits(text);
    for (const auto& [low, high] : blocks)
        if (first >= low && first <= high) return true;
    return false;
}

}  // namespace

int ScanNumbers(std::string_view s, std::string_view separators, std::int64_t* out) {
    std::size_t i = 0;
    int n = 0;
    for (std::size_t k = 0; k <= separators.size(); ++k) {
        if (k > 0) {
            // White space may stand before a number but not before a separator, so "1 .2" stops
            // after the 1.
            if (i >= s.size() || s[i] != separators[k - 1]) return n;
            ++i;
        }
        while (i < s.size() && IsSpace(s[i])) ++i;
        bool negative = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
        const std::size_t digits = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == digits) return n;
        const std::int64_t v = ReadDigits(s.substr(digits, i - digits));
        out[n++] = negative ? -v : v;
    }
    return n;
}

std::uint32_t MaskFor(int prefix) {
    if (prefix <= 0) return 0;
    // Shifting a 32-bit value by 32 is undefined, so 32 and above are answered apart. For 24 the
    // shift leaves 0xff and the inversion gives 0xffffff00.
    return prefix >= 32 ? 0xffffffffu : ~(0xffffffffu >> prefix);
}

std::uint32_t IpToInt(std::string_view text) {
    std::int64_t v[4];
    if (ScanNumbers(text, "...", v) != 4) return 0;
    std::uint32_t n = 0;
    for (std::int64_t x : v) n = (n << 8) + static_cast<std::uint32_t>(x);
    return n;
}

int IsPrivateAddress(std::string_view text) {
    for (std::string_view prefix : {"0.0.0.0", "127.", "10.", "192.168."})
        if (StartsWithNoCase(text, prefix)) return 1;
    if (!StartsWithNoCase(text, "172.")) return 0;
    std::string_view rest = text.substr(4);
    if (rest.empty() || rest[0] < '0' || rest[0] > '9') return 0;
    const std::int64_t second = ReadDigits(rest);
    return second >= 16 && second <= 31 ? 1 : 0;
}

int IsAfrinicAddress(std::string_view text) {
    return FirstOctetIn(text, {{41, 41}, {154, 154}, {196, 197}}) ? 1 : 0;
}

int IsApnicAddress(std::string_view text) {
    return FirstOctetIn(text, {{1, 1},     {14, 14},   {27, 27},   {43, 43},   {58, 61},   {110, 126},
                               {133, 133}, {150, 150}, {153, 153}, {163, 163}, {171, 171}, {175, 175},
                               {180, 180}, {182, 183}, {202, 203}, {210, 211}, {218, 223}})
               ? 1
               : 0;
}

int IsArinAddress(std::string_view text) {
    return FirstOctetIn(text, {{3, 4},     {6, 9},     {11, 13},   {15, 22},   {24, 24},   {26, 26},
                               {28, 30},   {32, 35},   {38, 38},   {40, 40},   {44, 45},   {47, 48},
                               {50, 50},   {52, 56},   {63, 76},   {96, 99},   {107, 108}, {128, 132},
                               {134, 140}, {142, 144}, {146, 149}, {152, 152}, {155, 162}, {164, 170},
                               {172, 174}, {184, 184}, {192, 192}, {198, 199}, {204, 209}, {214, 216}})
               ? 1
               : 0;
}

int IsLacnicAddress(std::string_view text) {
    return FirstOctetIn(text, {{177, 177}, {181, 181}, {186, 187}, {189, 191}, {200, 201}}) ? 1 : 0;
}

int IsRipeNccAddress(std::string_view text) {
    return FirstOctetIn(text, {{2, 2},     {25, 25},   {31, 31},   {46, 46},   {51, 51},   {57, 57},
                               {62, 62},   {77, 95},   {109, 109}, {141, 141}, {145, 145}, {151, 151},
                               {176, 176}, {178, 178}, {188, 188}, {193, 195}, {212, 213}, {217, 217}})
               ? 1
               : 0;
}

int IsHomeRegionAddress(int region, std::string_view text) {
    switch (region) {
        case 1: return IsAfrinicAddress(text);
        case 2: return IsApnicAddress(text);
        case 3: return IsArinAddress(text);
        case 4: return IsLacnicAddress(text);
        case 5: return IsRipeNccAddress(text);
        // This is nonzero, so a plain truth test would take an unknown region for a hit.
        default: return -1;
    }
}
