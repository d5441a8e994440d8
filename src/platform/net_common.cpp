/*
 * Turns dotted IPv4 text into a number with the first octet in the top byte, and leaves the output
 * untouched unless the whole text fits the form.
 */
#include "platform/net.h"

namespace platform {

bool ParseIpv4(std::string_view text, std::uint32_t* address) {
    std::uint32_t value = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        unsigned part = 0;
        // Three digits at most, so part cannot overflow; a fourth digit then fails the check for a
        // dot or the end.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            part = part * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        if (i == start || part > 255) return false;
        value = (value << 8) | part;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    if (i != text.size()) return false;
    *address = value;
    return true;
}

}  // namespace platform
