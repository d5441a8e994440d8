#pragma once
// The one Commtouch classification of the message, shared by the COMMTOUCH
// spam test and the virus scan: whichever asks first makes it. The SNF
// engine's header text for the message lies beside it.
#include <cstdint>
#include <string>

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
    // The SDK's reference id of the message (at most 1027 characters),
    // emptied at the start of every classification.
    std::string refId;
    // The header text the SNF engine handed back (at most 1023 characters).
    std::string snfHeader;
};
