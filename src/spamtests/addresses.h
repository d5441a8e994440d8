#pragma once
// Address classes of the Received-hop analysis: private addresses and the
// five home regions, each judged by the first number of the address text;
// and the reading of dotted addresses.
#include <cstdint>
#include <string_view>

// Reads numbers as sscanf's "%d" does, separated by the given characters
// ("..." for a.b.c.d, ".../" for a.b.c.d/n); the count read.
int ScanNumbers(std::string_view s, std::string_view separators, std::int64_t* out);
// The netmask of a prefix length from 0 to 32.
std::uint32_t MaskFor(int prefix);
// The dotted address as a number, first octet most significant; 0 unless the
// text starts with four numbers separated by dots. The numbers are neither
// checked nor masked: one above 255 spills into the next octet.
std::uint32_t IpToInt(std::string_view text);

// 1 when the text starts with "0.0.0.0", "127.", "10.", "192.168." or
// "172." followed by 16 to 31; else 0.
int IsPrivateAddress(std::string_view text);

int IsAfrinicAddress(std::string_view text);
int IsApnicAddress(std::string_view text);
int IsArinAddress(std::string_view text);
int IsLacnicAddress(std::string_view text);
int IsRipeNccAddress(std::string_view text);

// The home-region test of HOMEREGION 1 to 5: 1 inside, 0 outside, -1 for
// any other region value.
int IsHomeRegionAddress(int region, std::string_view text);
