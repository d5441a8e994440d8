// Sixteen workers classify and examine their messages at once: one shared
// SDK object made by exactly one of them, each worker's verdict its own, and
// nothing left open in either engine.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engines/antispam_sdk.h"
#include "engines/snf_engine.h"
#include "message/context.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "spamtests/commtouch.h"
#include "spamtests/snf.h"
#include "support/temp_dir.h"

namespace {

// Atomic because any worker may be the one that creates the SDK object.
std::atomic<int> g_creates{0};

TEST(CommtouchConcurrency, SixteenWorkersClassifyAndExamineAtOnce) {
    TempDir dir;
    // The environment is changed before the threads start and restored after they are joined, as
    // setenv must not run while another thread reads the environment.
    setenv("MAILVET_REGISTRY", (dir / "registry.conf").c_str(), 1);
    platform::CreateDirs(dir / "Mailvet/scanners/CommTouch");
    // KIND-0 has no rule and so yields 0; KIND-4 appears under both class and virus, which gives
    // the combined mask in expected.
    dir.Write("Mailvet/scanners/CommTouch/127.0.0.1.rules",
              "class 1 KIND-1\nclass 2 KIND-2\nclass 3 KIND-3\nclass 4 KIND-4\nvirus 2 KIND-4\n");
    dir.Write("Mailvet/scanners/SNF/snf_engine.xml",
              "<snf><rule match=\"KIND-3\" result=\"33\"/><header line=\"X-Scan: {name} {result}\"/></snf>");
    ASSERT_TRUE(StartSnfEngine(dir.path()));

    CommtouchSdkCalls calls;
    // Counts the call and passes it on, so the object is still really created.
    calls.CSDKMain_Create = [](const char* connection) {
        ++g_creates;
        return CSDKMain_Create(connection);
    };
    SetCommtouchSdkCalls(calls);

    constexpr int kWorkers = 16;
    constexpr int kRounds = 8;
    const CommtouchResultMask expected[] = {0, kCommtouchUnknown, kCommtouchSuspect, kCommtouchBulk,
                                            kCommtouchSpam | kCommtouchVirus};
    // Workers add their failed checks here, and the test asserts on the sum after the join.
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        // The worker number is copied because the loop changes it. The references stay valid,
        // since the threads are joined before the locals go.
        workers.emplace_back([&, w] {
            while (!go) std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round) {
                ResetContext();
                // Workers next to each other use different kinds in the same round, so a mixed-up
                // verdict shows: in round 4 worker 3 has 7 % 5 = 2 and worker 4 has 3.
                const int kind = (w + round) % 5;
                const std::string id = "w" + std::to_string(w) + "r" + std::to_string(round);
                const std::string text = "Subject: " + id + "\r\n\r\nKIND-" + std::to_string(kind) + "\r\n";
                const std::string path = dir.Write("spool/" + id + ".eml", text);
                // One state per message, gone at the end of the round, before the counts of open
                // objects and scans are taken.
                CommtouchState commtouch;
                if (ClassifyWithCommtouch(commtouch, path, "192.0.2.1", "a@b.test", "", dir.path()) != expected[kind])
                    ++wrong;
                if (commtouch.refId.rfind("mv1-", 0) != 0) ++wrong;
                std::int32_t scan = 0, ip = 0;
                double reputation = 0;
                if (!SNIFERTEST(commtouch, id, text, text.size(), "192.0.2.1", scan, ip, reputation)) ++wrong;
                if (scan != (kind == 3 ? 33 : 0)) ++wrong;
                if (SnfHeaderText(commtouch) != "X-Scan: " + id + " " + std::to_string(scan) + "\r\n") ++wrong;
            }
            ResetContext();
        });
    }
    // Releases the waiting workers together, so that their first calls compete to create the
    // object.
    go = true;
    for (auto& t : workers) t.join();

    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(g_creates.load(), 1);
    EXPECT_EQ(CsdkLiveObjectCount(), 0);
    EXPECT_EQ(SnfOpenScans(), 0);
    StopSnfEngine();
    SetCommtouchSdkCalls(CommtouchSdkCalls{});
    unsetenv("MAILVET_REGISTRY");
}

}  // namespace
