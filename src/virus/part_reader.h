#pragma once
// A decoded part as the checks and TNEF read it back: its file in the scan
// folder, or its bytes kept in memory under the same path. One code path
// reads both.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"
#include "virus/virus_state.h"

class PartReader {
public:
    // The part at `path`: its bytes when the scan keeps its parts in memory,
    // else its file (never through a link). False when there is none.
    bool Open(const ScanFindings& scan, std::string_view path);
    // Bytes read, 0 at the end, -1 on error.
    long Read(char* buffer, std::size_t size);
    bool Seek(std::uint64_t offset);
    std::uint64_t Tell() const;
    std::optional<std::uint64_t> Size() const;
    // Up to `size` bytes at `offset`; fewer at the end of the part.
    std::string ReadAt(std::uint64_t offset, std::size_t size);

private:
    platform::File file_;
    const std::string* bytes_ = nullptr;
    std::uint64_t at_ = 0;
};
