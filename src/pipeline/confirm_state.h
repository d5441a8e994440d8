#pragma once
// The confirmation feature's values for one message (Confirm.CFG's CONFIRM
// switch and what CheckConfirmation finds). The log path and level are
// process-wide and live with the other log settings.
#include <cstddef>
#include <string>

// Longest confirmation request text (%CONFIRMREQUEST%).
inline constexpr std::size_t kConfirmRequestMax = 2045;
inline constexpr const char* kDefaultConfirmWebAddress = "https://mailvet.example";

struct ConfirmState {
    int CONFIRM = 0;
    // The recipient (0 or 1) that is the list server, -1 when neither is.
    int listServerIndex = -1;
    // The subscribe message's body lines, each followed by CR LF.
    std::string request;
    std::string folder;  // SPOOL/confirm
    // Shown in the X-Confirmation line of every confirmation request.
    std::string webAddress = kDefaultConfirmWebAddress;
};
