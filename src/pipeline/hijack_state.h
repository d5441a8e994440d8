#pragma once
// Hijack.CFG as read for the message: the two relay thresholds, the
// switches and the exemption lists.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// At most this many ALLOWIP and ALLOWADDR entries are consulted; their texts
// are cut to the lengths below.
inline constexpr std::size_t kMaxAllowIp = 99;
inline constexpr std::size_t kAllowIpMax = 15;
inline constexpr std::size_t kMaxAllowAddr = 19;
inline constexpr std::size_t kAllowAddrMax = 127;

struct RelayThreshold {
    std::int64_t windowMs = 0;
    std::uint32_t count = 0;
};

struct HijackSettings {
    RelayThreshold threshold1;
    RelayThreshold threshold2;
    int HIJNOTIFY = 0;
    int HIJADDR = 0;
    std::vector<std::string> allowIp;
    std::vector<std::string> allowAddr;
};
