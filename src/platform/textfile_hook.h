#pragma once
// The system side of the text writers' test hook: true when the write hook
// fails this write to the stream's file (half of the bytes are then stored
// and errno is ENOSPC).
#include <cstdio>
#include <string_view>

namespace platform {

bool HookFailsWrite(std::FILE* f, std::string_view bytes);

}  // namespace platform
