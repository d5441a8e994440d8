#pragma once
#include <string>

namespace platform {

// The system's message for an error number, cut at its first CR; empty when
// the system has none.
std::string ErrorText(int code);
int LastError();

}  // namespace platform
