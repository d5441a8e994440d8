/*
 * Reads a decoded part back from its file or from the bytes the scan holds in memory. Open decides
 * which: while bytes_ is set the calls work on memory and at_, otherwise on file_. The bytes are
 * borrowed from memoryParts, so the entry must outlive the reading.
 */
#include "virus/part_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

bool PartReader::Open(const ScanFindings& scan, std::string_view path) {
    file_.Close();
    bytes_ = nullptr;
    at_ = 0;
    if (!scan.partsInMemory) return file_.Open(path, platform::Links::kNoFollow);
    auto it = scan.memoryParts.find(std::string(path));
    if (it == scan.memoryParts.end()) return false;
    bytes_ = &it->second;
    return true;
}

long PartReader::Read(char* buffer, std::size_t size) {
    if (!bytes_) return file_.Read(buffer, size);
    // Seek may leave at_ past the end; returning here keeps the subtraction below from wrapping
    // round.
    if (at_ >= bytes_->size()) return 0;
    const std::size_t n = std::min<std::uint64_t>(size, bytes_->size() - at_);
    std::memcpy(buffer, bytes_->data() + at_, n);
    at_ += n;
    return static_cast<long>(n);
}

bool PartReader::Seek(std::uint64_t offset) {
    if (!bytes_) return file_.Seek(offset);
    // As a file's offset: past the end is allowed, past what it can hold is not.
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    at_ = offset;
    return true;
}

std::uint64_t PartReader::Tell() const { return bytes_ ? at_ : file_.Tell(); }

std::optional<std::uint64_t> PartReader::Size() const {
    if (!bytes_) return file_.Size();
    return bytes_->size();
}

std::string PartReader::ReadAt(std::uint64_t offset, std::size_t size) {
    std::string out(size, '\0');
    if (!Seek(offset)) return {};
    std::size_t got = 0;
    // One Read may return fewer bytes than asked for, so it repeats until the end or an error.
    while (got < size) {
        long r = Read(out.data() + got, size - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    out.resize(got);
    return out;
}
