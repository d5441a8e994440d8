#pragma once
// DnsWaitTable: the eight wait times, in seconds, of all the program's DNS
// work. Process-wide; every worker sets them to their start values at the
// start of its message and nothing else in the program writes them.
#include <array>

enum DnsWait : int {
    kWaitIp4rBatch = 0,     // the ip4r batch; the dnsbl batch takes five times this
    kWaitListReason = 1,    // the TXT reason of a listed ip4r or dnsbl test
    kWaitRhsbl = 2,         // rhsbl A query
    kWaitRhsblReason = 3,   // rhsbl TXT reason query
    kWaitReverseFirst = 4,  // reverse look-up, first query
    kWaitReverseRetry = 5,  // reverse look-up, second query
    kWaitMx = 6,            // MX query of the domain look-ups
    kWaitMxA = 7,           // A query of the domain look-ups
};
inline constexpr int kDnsWaitEntries = 8;
inline constexpr std::array<int, kDnsWaitEntries> kDnsWaitStart{5, 3, 5, 3, 5, 3, 6, 3};

int DnsWaitSeconds(DnsWait entry);
void SetDnsWaitSeconds(DnsWait entry, int seconds);
// Back to kDnsWaitStart.
void ResetDnsWaitTable();
