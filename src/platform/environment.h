#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of an environment variable; nothing when it is unset or empty.
std::optional<std::string> EnvironmentValue(std::string_view name);

}  // namespace platform
