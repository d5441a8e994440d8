#pragma once
// Records of the country database all_list.dat, written by tests.
#include <cstdint>
#include <string>

// One record: the network (first octet most significant), its prefix length
// and the two-letter country code.
inline std::string CountryRecord(std::uint32_t network, int prefix, const char* code) {
    std::string r;
    for (int shift : {0, 8, 16, 24}) r += static_cast<char>((network >> shift) & 0xff);
    r += static_cast<char>(prefix);
    r += '\0';
    r += code;
    return r;
}
