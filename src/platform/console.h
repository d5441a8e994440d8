#pragma once
#include <string_view>

namespace platform {

void ConsoleWrite(std::string_view text);
void ConsoleWriteErr(std::string_view text);

}  // namespace platform
