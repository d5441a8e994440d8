#include "message/dns_wait.h"

#include <atomic>

namespace {

std::array<std::atomic<int>, kDnsWaitEntries> g_table{kDnsWaitStart[0], kDnsWaitStart[1], kDnsWaitStart[2],
                                                      kDnsWaitStart[3], kDnsWaitStart[4], kDnsWaitStart[5],
                                                      kDnsWaitStart[6], kDnsWaitStart[7]};

}  // namespace

int DnsWaitSeconds(DnsWait entry) { return g_table[entry].load(std::memory_order_relaxed); }

void SetDnsWaitSeconds(DnsWait entry, int seconds) { g_table[entry].store(seconds, std::memory_order_relaxed); }

void ResetDnsWaitTable() {
    for (int i = 0; i < kDnsWaitEntries; ++i) g_table[i].store(kDnsWaitStart[i], std::memory_order_relaxed);
}
