// Workers walk their hops and ask the blocklist at once, each in its own
// context, while other workers set the process-wide DNS wait times back to
// their start values, as every worker does at the start of its message.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "message/context.h"
#include "message/dns_wait.h"
#include "spamtests/hops.h"
#include "spamtests/spamward_cfg.h"
#include "support/nsd_server.h"
#include "support/spam_parts.h"

TEST(HopsConcurrency, WorkersWalkTheirHopsWhileTheWaitTableIsReset) {
    NsdServer nsd;
    ASSERT_TRUE(nsd.Start({{"2.0.192.in-addr.arpa", "10 PTR mx.sender.test.\n11 PTR relay.sender.test.\n"},
                           {"bl.example.test", "10.2.0.192 A 127.0.0.2\n"}}));
    constexpr int kWorkers = 4, kMessages = 5;
    std::atomic<bool> done{false};
    std::atomic<int> right{0};
    std::thread resetter([&] {
        while (!done) ResetDnsWaitTable();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int m = 0; m < kMessages; ++m) {
                ResetContext();
                SpamParts own;  // this worker's message
                own.spam.DnsServer = nsd.address();
                TestDefinition t;
                t.name = "LISTED";
                t.type = "ip4r";
                t.argument = "bl.example.test";
                t.code = "127.0.0.2";
                own.testRun.table.tests.push_back(t);
                const bool listed = (w + m) % 2 == 0;
                ReceivedLineCheck(own.MessageRun(), std::string("Received: from mx.sender.test [192.0.2.") +
                                                        (listed ? "10" : "11") + "] by mail.example.test");
                if (Core().env.remotedns == (listed ? "mx.sender.test" : "relay.sender.test") &&
                    own.testRun.table.tests[0].triggered == (listed ? 1 : 0))
                    ++right;
            }
            ResetContext();
        });
    }
    for (auto& t : workers) t.join();
    done = true;
    resetter.join();
    EXPECT_EQ(right.load(), kWorkers * kMessages);
}
