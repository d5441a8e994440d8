#pragma once
// Bodies of hostile messages for the tests: decoding bombs that turn a small
// message into a large amount of decoded data.
#include <string>

namespace hostile {

// BinHex 4.0 text of the given bytes: 64-character lines between ":" marks.
inline std::string BinHexLines(const std::string& bytes) {
    static const char kAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";
    std::string chars = ":";
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 3; ++k)
            v = (v << 8) | (i + k < bytes.size() ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (int shift = 18; shift >= 0; shift -= 6) chars.push_back(kAlphabet[(v >> shift) & 63]);
    }
    chars += ":";
    std::string lines;
    for (std::size_t i = 0; i < chars.size(); i += 64) lines += chars.substr(i, 64) + "\r\n";
    return lines;
}

// A BinHex block whose data fork claims 2 GB, made of `runs` run-length
// runs of 255 bytes each: about 1 KB of text per 85 KB expanded.
inline std::string BinHexBomb(int runs) {
    std::string stage = std::string(1, '\x05') + "a.exe" + std::string(1, '\0') + "APPLaapl" + std::string(2, '\0') +
                        "\x7f\xff\xff\xff" + std::string(6, '\0');
    for (int i = 0; i < runs; ++i) stage += std::string("A\x90\xff", 3);
    return "(This file must be converted with BinHex 4.0)\r\n\r\n" + BinHexLines(stage) + "\r\n";
}

// A uuencoded block of `lines` full lines (45 bytes each).
inline std::string UuBomb(int lines) {
    std::string text = "begin 644 big.bin\r\n";
    for (int i = 0; i < lines; ++i) text += "M" + std::string(60, 'A') + "\r\n";
    return text + "`\r\nend\r\n";
}

// `lines` base64 lines of 76 characters (57 bytes each).
inline std::string Base64Lines(int lines) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        for (int k = 0; k < 19; ++k) text += "QUJD";
        text += "\r\n";
    }
    return text;
}

}  // namespace hostile
