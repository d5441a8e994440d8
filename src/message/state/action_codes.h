#pragma once
// The actions a spam test can ask for, in order of strength: the final
// action of a message is the highest code of all triggered tests.
#include <array>
#include <string_view>

#include "message/strings.h"

enum ActionCode : int {
    IGNORE = 0,
    LOG = 1,
    WHITELIST = 2,
    BEEP = 3,
    POPUP = 4,
    COPYTO = 5,
    WARN = 6,
    FOOTER = 7,
    HEADER = 8,
    SUBJECT = 9,
    COPYFILE = 10,
    ATTACH = 11,
    MAILBOX = 12,
    DIGEST = 13,
    ALERT = 14,
    CONFIRM = 15,
    ROUTETO = 16,
    HOLD = 17,
    BOUNCEONLYIFYOUMUST = 18,
    DELETE_RECIPIENT = 19,
    DELETE = 20,
};

inline constexpr int kActionCodeCount = 21;

// The upper-case name of each code, indexed by the code.
inline constexpr std::array<std::string_view, kActionCodeCount> kActionNames = {
    "IGNORE",  "LOG",   "WHITELIST", "BEEP",    "POPUP",   "COPYTO",  "WARN",
    "FOOTER",  "HEADER", "SUBJECT",  "COPYFILE", "ATTACH", "MAILBOX", "DIGEST",
    "ALERT",   "CONFIRM", "ROUTETO", "HOLD",    "BOUNCEONLYIFYOUMUST", "DELETE_RECIPIENT", "DELETE",
};

// The code whose name equals word (without regard to case), or -1.
inline int FindActionCode(std::string_view word) {
    for (int code = 0; code < kActionCodeCount; ++code)
        if (EqualsNoCase(word, kActionNames[code])) return code;
    return -1;
}
