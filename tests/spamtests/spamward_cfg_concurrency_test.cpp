// Workers read global.CFG at the same time: each message keeps its own
// settings, and the process-wide values are published without races.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/thread_spam_run.h"
#include "message/dns_wait.h"
#include "spam_fixture.h"
#include "spamtests/test_config.h"
#include "spamtests/test_run.h"

namespace {

using SpamWardCfgConcurrencyTest = SpamFixture;

}  // namespace

TEST_F(SpamWardCfgConcurrencyTest, ConcurrentReadsKeepTheirOwnSettings) {
    dir.Write("Mailvet/global.CFG",
              "LOGFILE logs\\mvt####.log\r\nDNS 127.0.0.53\r\nDAISYCHAIN relay.test\r\nLOOSENSPAMHEADERS ON\r\n"
              "MINWEIGHTZERO ON\r\nA dnsbl z 1 -3 -3\r\nB dnsbl z 1 -3 -3\r\nWHITELIST from friend\r\n");
    dir.Write("msg.eml", "From: a <a@b.test>\r\nTo: c@d.test\r\nSubject: s\r\n\r\nbody\r\n");
    // Nothing answers at 127.0.0.53: the dnsbl batch gives up at once.
    SetDnsWaitSeconds(kWaitIp4rBatch, 0);
    const std::string dataPath = dir / "msg.eml";
    const std::string installDir = dir.path();
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                ResetContext();
                if (LoadSpamWardConfig(ThreadSpamRun()) != 1) ++failures;
                auto& c = Ctx();
                c.paths.dataPath = dataPath;
                c.env.mailFrom = "stranger@else.test";
                RunSpamTests(ThreadSpamRun());
                if (c.testRun.totalWeight != 0 || c.spam.MINWEIGHTZERO != 1 || c.spam.LOOSENSPAMHEADERS != 1 ||
                    c.testRun.table.count != 2 || MessageDnsServer(c.spam) != "127.0.0.53" || c.testRun.whitelisted)
                    ++failures;
                FreeTestTable(Ctx().testRun.table);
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
    for (auto& w : workers) w.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(DaisyChainValue(), "relay.test");
    EXPECT_EQ(LogSettings().spamLogPath.Get(), installDir + "/logs/mvt0307.log");
}
