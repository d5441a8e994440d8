#pragma once
// The one Commtouch classification of the message, shared by the COMMTOUCH
// spam test and the virus scan: whichever asks first makes it.
#include <cstdint>

using CommtouchResultMask = std::uint32_t;
inline constexpr CommtouchResultMask kCommtouchSpam = 0x1;
inline constexpr CommtouchResultMask kCommtouchBulk = 0x10;
inline constexpr CommtouchResultMask kCommtouchSuspect = 0x100;
inline constexpr CommtouchResultMask kCommtouchUnknown = 0x1000;
inline constexpr CommtouchResultMask kCommtouchVirus = 0x10000;

struct CommtouchState {
    bool classified = false;
    // 0: no classification, also after any failure.
    CommtouchResultMask mask = 0;
};
