#pragma once
// A ZIP archive with deflated entries: a few kilobytes that unpack to
// megabytes, for tests of what an unpacker may write. Needs zlib.
#include <zlib.h>

#include <string>
#include <utility>
#include <vector>

#include "support/zip_writer.h"

inline std::string RawDeflate(const std::string& data) {
    z_stream z{};
    deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

inline std::string DeflatedZip(const std::vector<std::pair<std::string, std::string>>& entries) {
    std::vector<ZipEntry> packed;
    for (const auto& [name, data] : entries)
        packed.push_back({name, RawDeflate(data), Crc32(data), static_cast<std::uint32_t>(data.size()), 8});
    return ZipOfEntries(packed);
}
