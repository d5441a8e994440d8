#pragma once
// HKLM-style settings store. Key paths use backslashes as on Windows
// ("SYSTEM\CurrentControlSet\Services\Mailvetproc"); keys and value names
// compare without regard to case.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform::registry {

// The file that holds the store: $MAILVET_REGISTRY or /etc/mailvet/registry.conf.
std::string StorePath();

bool KeyExists(std::string_view key);
std::optional<std::string> GetString(std::string_view key, std::string_view name);
std::optional<std::uint32_t> GetDword(std::string_view key, std::string_view name);
bool SetString(std::string_view key, std::string_view name, std::string_view value);
bool SetDword(std::string_view key, std::string_view name, std::uint32_t value);
bool CreateKey(std::string_view key);
// Deletes a key with its values and subkeys.
bool DeleteKey(std::string_view key);
bool DeleteValue(std::string_view key, std::string_view name);

}  // namespace platform::registry
