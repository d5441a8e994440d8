/*
 * Runs eight workers that each reset a context, write and read their own envelope, check the
 * whitelist and add a weight line, while one more thread keeps changing the DNS server value they
 * all read. A worker stores what it saw as one string, and the strings are compared after the
 * threads have ended. A value from another worker's message, or a DNS value that is neither of the
 * two written, fails the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"
#include "mailserver_fixture.h"
#include "message/envelope.h"
#include "message/message_paths.h"
#include "pipeline/message_context.h"
#include "spamtests/user_whitelists.h"

namespace {

using MailServerConcurrencyTest = MailServerFixture;

// Workers read their envelopes and the shared mail-server values while
// another thread keeps rewriting the DNS server, as global.CFG reads do.
TEST_F(MailServerConcurrencyTest, WorkersReadTheirOwnEnvelopes) {
    ASSERT_EQ(LoadMailServerInfo(), 0);
    constexpr int kWorkers = 8;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; !stop; ++i) MailServer().DnsServer.Set(i % 2 ? "127.0.0.1" : "127.0.0.2");
    });
    // Sized before the threads start, so a worker fills its own element and the vector does not
    // move meanwhile.
    std::vector<std::string> results(kWorkers);
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            ResetContext();
            UseLogs();
            std::string name = Format("W%d", w);
            platform::WriteFile(tree.work + "/" + name + ".eml", "Subject: x\r\n\r\n");
            platform::WriteFile(tree.work + "/" + name + ".hdr",
                                Format("Written\r\nfriend@partner.test\r\nalice@alias.test,u%d@remote.test\r\n", w));
            SetMessagePaths(Core().paths, tree.work + "/" + name + ".eml");
            ReadEnvelope(Core());
            Ctx().mailServer.AUTOWHITELIST = 1;
            CheckUserWhitelists(Core(), Ctx().testRun, "alice", "alias.test");
            Ctx().testRun.totalWeight = w;
            AddWeightLine(Core(), Ctx().testRun.totalWeight);
            const auto& e = Ctx().env;
            results[w] = Format("%s|%d|%s|%s|%d|%s", Ctx().paths.messageId.c_str(), e.recipCount,
                                e.recipients.empty() ? "" : e.recipients[0].localAddress.c_str(),
                                e.recipHost.c_str(), Ctx().testRun.whitelisted, MailServer().DnsServer.Get().c_str());
            // Spam lines wait in the context of this worker, so it has to flush them itself before
            // it ends.
            FlushSpamLogBuffer();
        });
    }
    // The workers are joined before stop is set, which keeps the writer going through all their
    // reads.
    for (auto& t : workers) t.join();
    stop = true;
    writer.join();
    for (int w = 0; w < kWorkers; ++w) {
        // The DNS value is the last field and may be either address, so it is split off and the
        // rest compared exactly.
        std::string dns = results[w].substr(results[w].rfind('|') + 1);
        EXPECT_TRUE(dns == "127.0.0.1" || dns == "127.0.0.2") << dns;
        EXPECT_EQ(results[w].substr(0, results[w].rfind('|')),
                  Format("W%d|2|alice@example.test|remote.test|1", w));
        EXPECT_NE(platform::ReadFile(tree.work + Format("/W%d.hdr", w)).value_or("").find(Format("mailvetWt: %d\r\n", w)),
                  std::string::npos);
    }
}

}  // namespace
