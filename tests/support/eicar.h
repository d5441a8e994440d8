#pragma once
// The anti-virus test string, put together at run time so that no file of
// the tree holds it (it is kept here back to front).
#include <string>

inline std::string MakeEicar() {
    const std::string backwards = R"x(*H+H$!ELIF-TSET-SURIVITNA-DRADNATS-RACIE$}7)CC7)^P(45XZP\4[PA@%P!O5X)x";
    return std::string(backwards.rbegin(), backwards.rend());
}

// Lower-case hex of the bytes, as signature files write patterns.
inline std::string HexOf(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}
