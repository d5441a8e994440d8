// Workers read global.CFG at the same time: each message keeps its own
// settings, and the process-wide values are published without races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "message/dns_wait.h"
#include "spam_fixture.h"
#include "spamtests/test_config.h"
#include "spamtests/test_run.h"
#include "support/spam_parts.h"

namespace {

using SpamWardCfgConcurrencyTest = SpamFixture;

}  // namespace

TEST_F(SpamWardCfgConcurrencyTest, ConcurrentReadsKeepTheirOwnSettings) {
    // The file is written once, before a worker starts, so the threads share it read-only. The
    // total weight is expected to be 0 although both dnsbl lines carry -3 as weight and as
    // antiweight, and table.count must be exactly 2.
    dir.Write("Mailvet/global.CFG",
              "LOGFILE logs\\mvt####.log\r\nDNS 127.0.0.53\r\nDAISYCHAIN relay.test\r\nLOOSENSPAMHEADERS ON\r\n"
              "MINWEIGHTZERO ON\r\nA dnsbl z 1 -3 -3\r\nB dnsbl z 1 -3 -3\r\nWHITELIST from friend\r\n");
    dir.Write("msg.eml", "From: a <a@b.test>\r\nTo: c@d.test\r\nSubject: s\r\n\r\nbody\r\n");
    // Nothing answers at 127.0.0.53: the dnsbl batch gives up at once.
    SetDnsWaitSeconds(kWaitIp4rBatch, 0);
    const std::string dataPath = dir / "msg.eml";
    const std::string installDir = dir.path();
    // Workers count mismatches here instead of asserting in their threads; the test thread checks
    // the sum after the joins.
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ResetContext();
                SpamParts own;  // this worker's message
                if (LoadSpamWardConfig(own.MessageRun()) != 1) ++failures;
                auto& core = Core();
                core.paths.dataPath = dataPath;
                // This sender does not contain "friend", so the WHITELIST line must leave the
                // message unlisted.
                core.env.mailFrom = "stranger@else.test";
                RunSpamTests(own.MessageRun());
                if (own.testRun.totalWeight != 0 || own.spam.MINWEIGHTZERO != 1 || own.spam.LOOSENSPAMHEADERS != 1 ||
                    own.testRun.table.count != 2 || MessageDnsServer(own.spam) != "127.0.0.53" ||
                    own.testRun.whitelisted)
                    ++failures;
                // The table is released before own goes out of scope at the end of the round.
                FreeTestTable(own.testRun.table);
            }
            ResetContext();
        });
    }
    // Meanwhile the service thread reads the published values.
    for (int i = 0; i < 200; ++i) {
        (void)DaisyChainValue();
        (void)LogSettings().spamLogPath.Get();
        (void)MailServer().DnsServer.Get();
    }
    // The workers hold references to this test's locals, so they must end before the totals are
    // read and before those locals go away. The last check expects #### to become 0307, from the
    // fixture's fixed clock.
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DaisyChainValue(), "relay.test");
    EXPECT_EQ(LogSettings().spamLogPath.Get(), installDir + "/logs/mvt0307.log");
}
