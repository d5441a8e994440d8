#pragma once
// What the country database says about one address. The envelope keeps the
// connecting host's; the spam tests keep one per hop of the country chain.
#include <cstdint>
#include <string>

// The country of an address, as the country database gives it.
struct CountryResult {
    std::string code;  // two characters
    std::string name;
    std::string rangeStartText;
    std::string rangeEndText;
    std::uint32_t network = 0;
    std::uint32_t rangeEnd = 0;
    int prefix = 0;
    int tableIndex = 0;
};
