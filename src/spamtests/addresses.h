#pragma once
// Address classes of the Received-hop analysis: private addresses and the
// five home regions, each judged by the first number of the address text.
#include <string_view>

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
