#pragma once
// The names of held mail: "<IP>IP.<counter>.<own name>", where the counter
// (hexadecimal) is shared by the files of one message. spoolback and the
// hijack control's release read the same names back.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spool {

// The held name of a file of the message from the dotted address `ipText`.
std::string HeldFileName(std::string_view ipText, std::uint32_t counter, std::string_view ownName);

struct HeldName {
    std::string prefix;  // up to and including the dot after the counter
    std::string ipText;  // the text before "IP."
    std::string ownName;
};
// Nothing for a name that is not a held name.
std::optional<HeldName> ParseHeldName(std::string_view name);

// A held message: the files of one folder that share a held prefix, the
// data file first.
struct HeldGroup {
    std::string prefix;
    std::string ipText;
    std::vector<std::string> names;     // held names
    std::vector<std::string> ownNames;  // the same files' own names
};
// The held messages of `folder` in the order of its listing; folders of such
// names are no held files.
std::vector<HeldGroup> ListHeldGroups(const std::string& folder);

}  // namespace spool
