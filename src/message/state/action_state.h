#pragma once
#include <string>

// The texts the actions of a message prepare for the rewrite of its data file.
struct ActionState {
    std::string headerBlock;  // header lines to add, each ending in CR LF
    std::string footer;
    std::string bodyTop;
    // The SUBJECT action's text; the final actions put the virus-scan tag in front of it.
    std::string subject;
};
