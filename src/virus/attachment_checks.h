#pragma once
// Checks of one file of the scan folder by its name, extension and content.
#include <string_view>

// 0 the file stays, 1 the file was removed, 2 banned, 4 to be bounced.
int CheckAttachment(std::string_view extension, std::string_view path, std::string_view name);
