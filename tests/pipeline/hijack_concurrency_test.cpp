#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hijack_fixture.h"
#include "message/state/action_codes.h"

namespace {

using HijackConcurrencyTest = HijackFixture;

// Workers check and count their messages while statistics passes sort the
// relay table and rewrite console.txt: every recipient is counted on its
// IP's row and every message in the counters.
TEST_F(HijackConcurrencyTest, ChecksAndStatisticsPassesShareTheRecord) {
    Config("RELAYTHRESHOLD1 10 15\r\nRELAYTHRESHOLD2 60 1000\r\n");
    Prepare("M0", "10.0.0.1", 0, 1);
    constexpr int kWorkers = 4;
    constexpr int kMessages = 10;
    std::vector<int> held(kWorkers, 0);
    std::atomic<bool> done{false};
    std::thread statistics([&] {
        while (!done) StatisticsThread();
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            for (int m = 0; m < kMessages; ++m) {
                auto c = std::make_unique<MessageContext>();
                PrepareIn(*c, "W" + std::to_string(w) + "_" + std::to_string(m), "10.0.1." + std::to_string(w), 2);
                c->worker.finalAction = ALERT;  // no final actions before the hold
                LogVirusMessage(kLogVirus | kSortLine, LOG_LOW, "worker %d message %d", w, m);
                if (CheckHijack(*c) == 0) ++held[w];
                UpdateStatistics(*c);
            }
        });
    }
    for (auto& t : workers) t.join();
    done = true;
    statistics.join();

    std::lock_guard<GlobalMutex> lock(GlobalLock());
    EXPECT_EQ(Record().messages, static_cast<std::uint32_t>(kWorkers * kMessages));
    ASSERT_EQ(Record().relay.size(), static_cast<std::size_t>(kWorkers));
    for (const RelayEntry& row : Record().relay) EXPECT_EQ(row.count, 2u * kMessages);
    // From the eighth message on each worker's IP is over 15.
    for (int w = 0; w < kWorkers; ++w) EXPECT_EQ(held[w], 3) << w;
    EXPECT_EQ(Files(hold1).size(), static_cast<std::size_t>(kWorkers * 3 * 2));
}

}  // namespace
