#pragma once
// An in-process DNS "server" for replies no real server would send
// (truncated, malformed, looping compression, wrong id or source). The test
// drives it step by step: take the client's query, then send whatever bytes
// it likes back to the client's port.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/net.h"
#include "support/loopback_lease.h"

class FakeDnsServer {
public:
    FakeDnsServer();
    FakeDnsServer(const FakeDnsServer&) = delete;
    FakeDnsServer& operator=(const FakeDnsServer&) = delete;

    // Success once the server listens on port 53 of its address.
    ::testing::AssertionResult Ready() const;
    const std::string& address() const { return lease_.address(); }

    // Waits up to timeoutMs for one query datagram and remembers its sender.
    bool ReceiveQuery(std::string* query, int timeoutMs = 30000);
    // Sends to the sender of the last query, from port 53 of this address.
    bool Send(std::string_view datagram);
    // The same from another port of this address.
    bool SendFromOtherPort(std::string_view datagram);
    // The same from port 53 of another loopback address.
    bool SendFromOtherAddress(std::string_view datagram);

private:
    LoopbackLease lease_;
    platform::UdpSocket socket_;
    std::string error_;
    std::uint32_t clientAddress_ = 0;
    std::uint16_t clientPort_ = 0;
    std::unique_ptr<LoopbackLease> otherLease_;
};
