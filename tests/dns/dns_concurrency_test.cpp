// Many workers asking at once, each with its own client objects.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dns/dns_client.h"
#include "platform/clock.h"
#include "support/nsd_server.h"

TEST(DnsClientConcurrency, ManyThreadsAskAtOnce) {
    std::string records;
    for (int i = 1; i <= 16; ++i) records += "h" + std::to_string(i) + " A 192.0.2." + std::to_string(i) + "\n";
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"many.test", records}}));

    // Each thread keeps a batch of queries in flight and polls them all, as
    // the blocklist tests do, then asks a few more one at a time with the
    // plain wait.
    constexpr int kThreads = 8, kRounds = 3, kBatch = 20, kSingle = 3;
    std::atomic<int> right{0};
    // One slot for each thread, sized before the threads start, so each appends to its own string
    // without a lock. The main thread reads them only after the joins.
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            // Spreads the threads over the 16 hosts, so that an answer reaching the wrong client
            // shows up as a wrong address. For thread 1 and query 10 it is 1 + 17 % 16 = 2, which
            // is h2.
            auto hostOf = [t](int n) { return 1 + (t * 7 + n) % 16; };
            auto check = [&](DnsClient& client, int host) {
                if (client.answered && client.recordCount >= 1 &&
                    client.records[0].text2 == "192.0.2." + std::to_string(host))
                    ++right;
                else
                    failures[t] += "h" + std::to_string(host) + ": " + client.errorText + "\n";
            };
            auto start = [&](DnsClient& client, int host) {
                client.requestFlags = kDnsRecursionDesired;
                if (!client.StartQuery(nsd.address(), "h" + std::to_string(host) + ".many.test", "A"))
                    failures[t] += client.errorText + "\n";
            };
            for (int round = 0; round < kRounds; ++round) {
                std::vector<std::unique_ptr<DnsClient>> batch;
                for (int q = 0; q < kBatch; ++q) {
                    batch.push_back(std::make_unique<DnsClient>());
                    start(*batch.back(), hostOf(round * kBatch + q));
                }
                std::int64_t end = platform::TickMs() + 30000;
                for (;;) {
                    int open = 0;
                    // Clients that already have their answer are polled again, which is harmless
                    // because they keep returning 1. The loop ends when none is open or after 30
                    // seconds; check then reports those without an answer.
                    for (auto& client : batch) open += client->PollAnswer() == 1 ? 0 : 1;
                    if (open == 0 || platform::TickMs() > end) break;
                    platform::SleepMs(5);
                }
                for (int q = 0; q < kBatch; ++q) check(*batch[q], hostOf(round * kBatch + q));
            }
            for (int q = 0; q < kSingle; ++q) {
                DnsClient client;
                start(client, hostOf(q));
                client.WaitForAnswer(30);
                check(client, hostOf(q));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (const auto& f : failures) EXPECT_EQ(f, "");
    // 8 threads with 3 rounds of 20 and 3 single queries each make 504 right answers.
    EXPECT_EQ(right.load(), kThreads * (kRounds * kBatch + kSingle));
}
