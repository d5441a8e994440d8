/*
 * Builds archives in memory as byte strings. For every entry a local header, the name and the data
 * go into the output while a matching central record is gathered in a second string; that
 * directory and the end record follow at the end. StoredZip works out CRC and sizes from the
 * content and hands on to ZipOfEntries, which writes the CRC, size and method it is given
 * unchecked.
 */
#pragma once
// A small ZIP archive with stored (uncompressed) entries, for tests that need
// an archive around a file.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// The bit-by-bit CRC-32 that ZIP uses, low bit first. Empty data gives 0, the complement of the
// starting value.
inline std::uint32_t Crc32(const std::string& data) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        // 0u - (crc & 1u) is all ones when the low bit is set and 0 otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// One entry as it goes into the archive: its bytes as stored (method 0) or
// deflated (method 8), with the CRC and size of what they unpack to.
struct ZipEntry {
    std::string name;
    std::string bytes;
    std::uint32_t crc = 0;
    std::uint32_t size = 0;
    unsigned method = 0;
};

inline std::string ZipOfEntries(const std::vector<ZipEntry>& entries) {
    auto u16 = [](std::string& s, unsigned v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    };
    auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, v & 0xFFFF);
        u16(s, v >> 16);
    };
    std::string out, central;
    for (const ZipEntry& e : entries) {
        // Taken before the header is appended, as the central record must point at its start:
        // after a stored a.txt of one byte the next offset is 30 + 5 + 1 = 36.
        const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
        const auto packed = static_cast<std::uint32_t>(e.bytes.size());
        const unsigned version = e.method == 0 ? 10 : 20;
        u32(out, 0x04034b50);
        u16(out, version);  // version needed
        u16(out, 0);        // flags
        u16(out, e.method);
        u16(out, 0);     // time
        u16(out, 0x21);  // date
        u32(out, e.crc);
        u32(out, packed);
        u32(out, e.size);
        u16(out, static_cast<unsigned>(e.name.size()));
        u16(out, 0);
        out += e.name + e.bytes;
        u32(central, 0x02014b50);
        u16(central, 20);
        u16(central, version);
        u16(central, 0);
        u16(central, e.method);
        u16(central, 0);
        u16(central, 0x21);
        u32(central, e.crc);
        u32(central, packed);
        u32(central, e.size);
        u16(central, static_cast<unsigned>(e.name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, 0);
        u32(central, offset);
        central += e.name;
    }
    const std::uint32_t centralOffset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0);
    u16(out, 0);
    // Only the low 16 bits of the count are kept, as with name lengths; there is no ZIP64 form.
    u16(out, static_cast<unsigned>(entries.size()));
    u16(out, static_cast<unsigned>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size()));
    u32(out, centralOffset);
    u16(out, 0);
    return out;
}

inline std::string StoredZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ZipEntry> stored;
    for (const auto& [name, data] : entries)
        stored.push_back({name, data, Crc32(data), static_cast<std::uint32_t>(data.size()), 0});
    return ZipOfEntries(stored);
}
