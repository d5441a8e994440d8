/*
 * Formatting goes two ways here. Format and FormatV hand the whole format to vsnprintf, while
 * FormatEscapedV walks the format itself, takes the arguments one by one and gives each number to
 * snprintf through a rebuilt conversion. Strings and characters skip snprintf: they are escaped
 * first and padded afterwards. Since va_arg cannot check types, the walk must take the arguments
 * in just the order and with the types the format names.
 */
#include "base/format.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>

std::string FormatV(const char* format, va_list args) {
    va_list copy;
    // vsnprintf uses up the list it is given, so the first try works on a copy and args stays
    // intact for a second pass.
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return {};
    // n is the full length without the closing NUL, even when the output was cut. 511 characters
    // still fit the buffer; 512 do not, as the NUL would need a 513th byte.
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    // One byte more than the text, because vsnprintf writes a NUL too; the resize drops it again.
    // For 600 characters the buffer is 601 bytes.
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(out.data(), out.size(), format, args);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = FormatV(format, args);
    va_end(args);
    return out;
}

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// One conversion of a format with one argument. The conversion text is taken
// from a format that the compiler has checked against its arguments.
template <typename T>
std::string FormatOne(const std::string& spec, T value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // A dry run without a buffer gives the length; an error or an empty result both end as an
    // empty string.
    int n = std::snprintf(nullptr, 0, spec.c_str(), value);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), spec.c_str(), value);
#pragma GCC diagnostic pop
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// Width and flags applied to an already escaped text.
std::string Pad(std::string text, bool left, int width) {
    // The width is a minimum: longer text is returned whole, and a width of 0 means none was
    // given.
    if (width <= 0 || text.size() >= static_cast<std::size_t>(width)) return text;
    std::string fill(static_cast<std::size_t>(width) - text.size(), ' ');
    return left ? text + fill : fill + text;
}

}  // namespace

bool HasControlCharacters(std::string_view text) {
    for (unsigned char c : text)
        if (IsControl(c)) return true;
    return false;
}

std::string EscapeLogText(std::string_view text, std::string_view extra) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that bytes from 0x80 up do not turn negative, which would make them pass
        // for control characters and break the table index below.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (IsControl(c) || extra.find(ch) != std::string_view::npos) {
            // High half first, then low half: byte 0x1b gives 1 and 11, written as \x1b.
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\x";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out;
}

std::string FormatEscapedV(const char* format, va_list args) {
    va_list ap;
    // Arguments are taken from a copy, so the caller's list stays where it was.
    va_copy(ap, args);
    std::string out;
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            // Plain text is copied in one run up to the next percent sign, unescaped.
            const char* next = std::strchr(p, '%');
            std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
            out.append(p, n);
            p += n;
            continue;
        }
        ++p;
        if (*p == '%') {
            out.push_back('%');
            ++p;
            continue;
        }
        // The conversion is rebuilt with each star replaced by its number, so that FormatOne needs
        // to pass one argument only: "%-*.*f" with 8 and 2 becomes "%-8.2f".
        std::string spec = "%";
        bool left = false;
        while (*p && std::strchr("-+ #0", *p)) {
            left = left || *p == '-';
            spec.push_back(*p++);
        }
        int width = 0;
        if (*p == '*') {
            width = va_arg(ap, int);
            // As in printf, a negative width from an argument means left-aligned: -8 becomes the
            // flag '-' and width 8.
            if (width < 0) {
                left = true;
                width = -width;
                spec.push_back('-');
            }
            spec += std::to_string(width);
            ++p;
        } else {
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                width = width * 10 + (*p - '0');
                spec.push_back(*p++);
            }
        }
        // -1 stands for no precision. A dot without digits means 0, and a negative value from an
        // argument counts as none, so %s then shows the whole text.
        int precision = -1;
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                precision = va_arg(ap, int);
                ++p;
            } else {
                precision = 0;
                while (std::isdigit(static_cast<unsigned char>(*p))) precision = precision * 10 + (*p++ - '0');
            }
            if (precision >= 0) spec += "." + std::to_string(precision);
        }
        // h and hh need no case of their own below: such arguments arrive promoted to int, and the
        // modifier kept in spec makes snprintf narrow them.
        std::string length;
        while (*p && std::strchr("hljztL", *p)) length.push_back(*p++);
        const char conversion = *p;
        // A format that ends inside a conversion stops the walk, and the unfinished piece is not
        // written.
        if (!conversion) break;
        ++p;
        spec += length;
        spec.push_back(conversion);
        // Each va_arg type must match what the caller passed; a wrong one is undefined behaviour
        // and can also misread the arguments that follow.
        switch (conversion) {
            case 'd':
            case 'i':
                if (length == "l") out += FormatOne(spec, va_arg(ap, long));
                else if (length == "ll") out += FormatOne(spec, va_arg(ap, long long));
                else if (length == "j") out += FormatOne(spec, va_arg(ap, std::intmax_t));
                else if (length == "z" || length == "t") out += FormatOne(spec, va_arg(ap, std::ptrdiff_t));
                else out += FormatOne(spec, va_arg(ap, int));
                break;
            case 'u':
            case 'o':
            case 'x':
            case 'X':
                if (length == "l") out += FormatOne(spec, va_arg(ap, unsigned long));
                else if (length == "ll") out += FormatOne(spec, va_arg(ap, unsigned long long));
                else if (length == "j") out += FormatOne(spec, va_arg(ap, std::uintmax_t));
                else if (length == "z" || length == "t") out += FormatOne(spec, va_arg(ap, std::size_t));
                else out += FormatOne(spec, va_arg(ap, unsigned));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (length == "L") out += FormatOne(spec, va_arg(ap, long double));
                else out += FormatOne(spec, va_arg(ap, double));
                break;
            case 'p':
                out += FormatOne(spec, va_arg(ap, void*));
                break;
            case 'c': {
                const unsigned char c = static_cast<unsigned char>(va_arg(ap, int));
                // Padding comes after escaping, so the width counts what is shown: a line feed
                // under %4c gives two blanks and then \n as two characters.
                out += Pad(EscapeLogText(std::string_view(reinterpret_cast<const char*>(&c), 1)), left, width);
                break;
            }
            case 's': {
                const char* s = va_arg(ap, const char*);
                // The text is measured up to its NUL before the precision cuts it, so it must be
                // terminated even when a precision is given.
                std::string_view text = s ? std::string_view(s) : std::string_view("(null)");
                // The precision chooses how much of the outside text is shown;
                // its escapes may make the shown text longer.
                if (precision >= 0) text = text.substr(0, static_cast<std::size_t>(precision));
                out += Pad(EscapeLogText(text), left, width);
                break;
            }
            // The pointer is taken only to keep later arguments in step; nothing is stored through
            // it.
            case 'n':
                (void)va_arg(ap, int*);
                break;
            // An unknown conversion is written out as text and takes no argument for itself.
            default:
                out += spec;
                break;
        }
    }
    va_end(ap);
    return out;
}
