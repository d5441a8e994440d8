#pragma once
// HKLM-style settings store. Key paths use backslashes as on Windows
// ("SYSTEM\CurrentControlSet\Services\Mailvetproc"); keys and value names
// compare without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::registry {

// The file that holds the store: $MAILVET_REGISTRY or /etc/mailvet/registry.conf.
std::string StorePath();
// The store as a start-up error names it: "settings file /etc/mailvet/registry.conf"
// (with the system's reason when the file cannot be read), or the registry.
std::string StoreDescription();

bool KeyExists(std::string_view key);
std::optional<std::string> GetString(std::string_view key, std::string_view name);
std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name);
// A multi-string value; the store keeps it as "multi:" and the strings separated by commas.
std::optional<std::vector<std::string>> GetMultiString(std::string_view key, std::string_view name);
// Names of the keys directly below key, in the order of the store, each once.
std::vector<std::string> ListSubkeys(std::string_view key);
bool SetString(std::string_view key, std::string_view name, std::string_view value);
// Refuses strings that hold a comma.
bool SetMultiString(std::string_view key, std::string_view name, const std::vector<std::string>& values);
bool SetDword(std::string_view key, std::string_view name, std::uint32_t value);
bool CreateKey(std::string_view key);
// Deletes a key with its values and subkeys.
bool DeleteKey(std::string_view key);
bool DeleteValue(std::string_view key, std::string_view name);

}  // namespace platform::registry
