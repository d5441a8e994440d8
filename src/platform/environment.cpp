/*
 * Wraps getenv, copying the name to get a terminating NUL and the value for the caller.
 */
#include "platform/environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> EnvironmentValue(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

}  // namespace platform
