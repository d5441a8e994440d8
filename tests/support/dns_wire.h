#pragma once
// Builds DNS datagrams byte by byte, for fake servers and parser tests.
#include <cstdint>
#include <string>
#include <string_view>

namespace dnswire {

inline std::string U16(unsigned v) {
    return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}
inline std::string U32(std::uint32_t v) { return U16(v >> 16) + U16(v & 0xFFFF); }

// "www.example.test" as labels and a zero byte; "" is the root.
inline std::string Name(std::string_view dotted) {
    std::string out;
    while (!dotted.empty()) {
        std::size_t dot = dotted.find('.');
        std::string_view label = dotted.substr(0, dot);
        out += static_cast<char>(label.size());
        out.append(label);
        if (dot == std::string_view::npos) break;
        dotted.remove_prefix(dot + 1);
    }
    return out + '\0';
}
// A compression pointer to `offset`.
inline std::string Pointer(unsigned offset) { return U16(0xC000 | offset); }

inline std::string Header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
    return U16(id) + U16(flags) + U16(qd) + U16(an) + U16(ns) + U16(ar);
}
inline std::string Question(std::string_view name, unsigned type, unsigned cls = 1) {
    return Name(name) + U16(type) + U16(cls);
}
// One resource record; `owner` is already in wire form (Name or Pointer).
inline std::string Record(const std::string& owner, unsigned type, std::uint32_t ttl, const std::string& rdata,
                          unsigned cls = 1) {
    return owner + U16(type) + U16(cls) + U32(ttl) + U16(static_cast<unsigned>(rdata.size())) + rdata;
}

inline unsigned QueryId(const std::string& query) {
    return query.size() < 2 ? 0
                            : (static_cast<unsigned>(static_cast<unsigned char>(query[0])) << 8) |
                                  static_cast<unsigned char>(query[1]);
}
// Header of a reply to `query` (its id, the given flags and counts, one
// question) followed by the query's own question section.
inline std::string ReplyTo(const std::string& query, unsigned flags, unsigned an, unsigned ns = 0, unsigned ar = 0) {
    return Header(QueryId(query), flags, 1, an, ns, ar) + (query.size() > 12 ? query.substr(12) : std::string());
}

// Flags of an authoritative answer to a recursive query, with an rcode.
inline constexpr unsigned kAnswerFlags = 0x8500;

}  // namespace dnswire
