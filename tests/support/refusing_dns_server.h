#pragma once
// A DNS server that holds no zones: on a thread of the test process it
// answers every query at once with REFUSED, as a real server does for names
// it has no data for. Tests that run the spam tests without caring about DNS
// point the filter at it, so that no look-up waits for a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "support/fake_dns_server.h"

class RefusingDnsServer {
public:
    RefusingDnsServer();
    ~RefusingDnsServer();
    RefusingDnsServer(const RefusingDnsServer&) = delete;
    RefusingDnsServer& operator=(const RefusingDnsServer&) = delete;

    ::testing::AssertionResult Ready() const { return server_.Ready(); }
    const std::string& address() const { return server_.address(); }

private:
    FakeDnsServer server_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};
