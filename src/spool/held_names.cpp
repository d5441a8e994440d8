/*
 * Builds and parses the names of held files, and gathers a folder's held files into groups that
 * share a prefix.
 */
#include "spool/held_names.h"

#include <algorithm>
#include <charconv>

#include "base/text.h"
#include "platform/fs.h"
#include "spool/spool_names.h"

namespace spool {

namespace {

std::size_t FindIpMark(std::string_view name) { return FindNoCase(name, "IP."); }

}  // namespace

std::string HeldFileName(std::string_view ipText, std::uint32_t counter, std::string_view ownName) {
    char hex[16];
    // to_chars writes no terminating zero, so the end pointer bounds the append.
    const auto end = std::to_chars(hex, hex + sizeof hex, counter, 16).ptr;
    std::string name(ipText);
    name += "IP.";
    name.append(hex, end);
    name += '.';
    name += ownName;
    return name;
}

std::optional<HeldName> ParseHeldName(std::string_view name) {
    const std::size_t ip = FindIpMark(name);
    if (ip == std::string_view::npos) return std::nullopt;
    const std::size_t dot = name.find('.', ip + 3);
    if (dot == std::string_view::npos || dot + 1 >= name.size()) return std::nullopt;
    const std::string_view own = name.substr(dot + 1);
    // These would name a folder, not a file.
    if (own == "." || own == "..") return std::nullopt;
    return HeldName{std::string(name.substr(0, dot + 1)), std::string(name.substr(0, ip)), std::string(own)};
}

std::vector<HeldGroup> ListHeldGroups(const std::string& folder) {
    std::vector<HeldGroup> groups;
    for (const std::string& name : platform::ListFiles(folder, "*IP.*")) {
        const std::optional<HeldName> held = ParseHeldName(name);
        if (!held) continue;
        if (platform::IsDir(platform::JoinPath(folder, name))) continue;
        auto it = std::find_if(groups.begin(), groups.end(),
                               [&](const HeldGroup& g) { return g.prefix == held->prefix; });
        if (it == groups.end()) {
            groups.push_back({held->prefix, held->ipText, {}, {}});
            // push_back may move the elements, so the iterator is taken anew.
            it = std::prev(groups.end());
        }
        it->names.push_back(name);
        it->ownNames.push_back(held->ownName);
    }
    for (HeldGroup& g : groups) {
        for (std::size_t i = 1; i < g.names.size(); ++i) {
            if (!IsDataFileName(g.ownNames[i])) continue;
            std::swap(g.names[i], g.names.front());
            // Both lists are swapped alike, so an index keeps meaning the same file in each.
            std::swap(g.ownNames[i], g.ownNames.front());
            break;
        }
    }
    return groups;
}

}  // namespace spool
