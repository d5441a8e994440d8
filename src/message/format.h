#pragma once
// printf-style formatting into std::string. Text from outside (a message, a
// template, a configuration file) is always passed as an argument, never as
// the format.
#include <cstdarg>
#include <string>

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatV(const char* format, va_list args) __attribute__((format(printf, 1, 0)));
