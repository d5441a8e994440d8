#pragma once
// A real authoritative DNS server for tests: nsd in the foreground on a leased
// 127.0.0.x address, port 53 (UDP and TCP), serving zones the test writes.
// Give each zone two labels or more ("example.test"): with one label the NS
// records look like a wildcard to domain checks. Names outside the zones are
// answered REFUSED, NXDOMAIN comes with the zone's SOA.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/loopback_lease.h"
#include "support/temp_dir.h"

struct DnsZone {
    std::string name;  // "example.test", without a final dot
    // Zone-file lines relative to the zone ("www A 192.0.2.1"). Without an SOA
    // line the zone gets a default SOA (serial 1, minimum 300) and an NS record
    // "ns1.<zone>.".
    std::string records;
    // Listed in nsd's configuration without a zone file: nsd answers every
    // question of the zone with SERVFAIL.
    bool withoutFile = false;
};

class NsdServer {
public:
    NsdServer() = default;
    ~NsdServer() { Stop(); }
    NsdServer(const NsdServer&) = delete;
    NsdServer& operator=(const NsdServer&) = delete;

    // Writes the zone files, starts nsd and waits (up to 15 s) until it
    // answers the SOA of every zone. Fails with nsd's own output when it does
    // not come up, and with a clear message when nsd is not installed.
    ::testing::AssertionResult Start(const std::vector<DnsZone>& zones);
    // Stops nsd by its process id (SIGTERM, then SIGKILL after 5 s).
    void Stop();

    const std::string& address() const { return lease_.address(); }
    bool running() const { return pid_ > 0; }

private:
    std::string NsdOutput() const;

    LoopbackLease lease_;
    TempDir dir_;
    int pid_ = -1;
};
