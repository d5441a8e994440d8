// The reads of fs.h that are the same on every system: whole files through File.
#include "platform/fs.h"

#include <algorithm>
#include <cstdint>

namespace platform {

std::optional<std::string> ReadFileHead(std::string_view path, std::size_t maxBytes, Links links) {
    File f;
    if (!f.Open(path, links)) return std::nullopt;
    std::string out;
    // Sized once from the file: grown step by step, a large message would be
    // held nearly twice while the string moves to a bigger buffer.
    if (auto size = f.Size()) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*size, maxBytes)));
    char buf[65536];
    while (out.size() < maxBytes) {
        std::size_t want = std::min(sizeof buf, maxBytes - out.size());
        long n = f.Read(buf, want);
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

std::optional<std::string> ReadFile(std::string_view path, Links links) {
    return ReadFileHead(path, static_cast<std::size_t>(-1), links);
}

bool IsSpareName(std::string_view name) {
    constexpr std::string_view kSuffix = ".spare";
    return name.size() > kSuffix.size() && name.ends_with(kSuffix);
}

}  // namespace platform
