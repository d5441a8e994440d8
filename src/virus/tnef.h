#pragma once
// Attachments packed in a TNEF stream (winmail.dat).
#include <string_view>

void ReadTnef(std::string_view path);
