#pragma once
// The steps of the message pipeline between the envelope read and the final
// actions, and the hand-back at its end.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

struct MessageContext;
struct MessageCore;
struct MessagePaths;

// True when the message is not banned; a banned message has been held.
bool CheckBannedIp(MessageCore& core);
// Hands the pair back to the spool root; what cannot go there goes to error.
void PassMessageOn(const MessagePaths& paths);
// Direction switches, IP bypass, pre-test whitelist, the spam tests, then the
// actions of every recipient and of the sender.
void RunSpamSection(MessageContext& c);
// The WHITELIST entries of types from, ip and auth, tried before the tests
// (PREWHITELIST); true when one whitelisted the message.
bool DoPreWhitelist(MessageContext& c);
// Longest list of the recipients left out after a DELETE.
inline constexpr std::size_t kRemainingRecipientsMax = 2999;

// A bannedip.lst entry "a.b.c.d/n": nothing when fewer than four numbers.
struct IpRange {
    std::uint32_t address = 0;
    int prefix = 32;
    int numbers[5] = {0, 0, 0, 0, 0};
    int numbersRead = 0;
};
IpRange ParseIpRange(std::string_view text);
bool InRange(std::uint32_t ip, std::uint32_t rangeAddress, int prefix);
