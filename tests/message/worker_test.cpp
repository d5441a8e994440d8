// The worker's order of work, its guards and its common end, with a
// pipeline of the test's own in place of the sections.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <thread>

#include "mailserver_fixture.h"
#include "message/state/action_codes.h"
#include "message/worker.h"
#include "platform/clock.h"

namespace {

// Records the steps the worker calls; each step can be given a body.
class RecordingPipeline : public MessagePipeline {
public:
    // Filled on the worker's thread and read by the test after the join, so it needs no lock.
    std::vector<std::string> calls;
    // The sections the worker is told are configured. A test clears bits here to see a section
    // left out.
    int installed = kSpamWard | kVirusScan | kHijack;
    int virusFirst = 1;  // Virus.CFG's AVAFTERSW clears it
    // Run inside the recorded step on the worker's thread, so Core() in such a body is the
    // worker's context and not the test's. An empty function means the step is just recorded.
    std::function<void()> virus, spam;
    std::string spamLog, virusLog;

    void LoadConfigurations(MessageCore& core) override {
        calls.push_back("config");
        // The worker has its own context, so the values chosen by a test are handed over in this
        // first step; setting them on the test's thread would not reach it.
        core.worker.installed = installed;
        core.worker.virusFirst = virusFirst;
        LogSettings().spamLogPath.Set(spamLog);
        core.log.spamLevel = LOG_DEBUG;
        core.log.virusLevel = LOG_DEBUG;
        core.log.virusLogPath = virusLog;
    }
    void ReadMessageHeaders(MessageCore&) override { calls.push_back("headers"); }
    bool CheckBannedIp(MessageCore&) override {
        calls.push_back("bannedip");
        return true;
    }
    void RunVirusSection(MessageCore&) override {
        calls.push_back("virus");
        if (virus) virus();
    }
    void RunSpamSection(MessageCore&) override {
        calls.push_back("spam");
        if (spam) spam();
    }
    int CheckHijack(MessageCore&) override {
        calls.push_back("hijack");
        return 1;
    }
    // The action number becomes part of the entry, so comparing the calls also checks the action:
    // HOLD shows as final 17, DELETE as final 20.
    void DoFinalActions(MessageCore&, int finalAction) override { calls.push_back("final " + std::to_string(finalAction)); }
    void PassMessageOn(MessageCore&) override { calls.push_back("passon"); }
    void FreeMessageTables(MessageCore&) override { calls.push_back("free"); }
};

class WorkerTest : public MailServerFixture {
protected:
    void SetUp() override {
        MailServerFixture::SetUp();
        // The mail server's data is loaded before any worker starts, and a failure ends the test
        // here.
        ASSERT_EQ(LoadMailServerInfo(), 0);
        platform::CreateDirs(dir / "install/Mailvet/logs");
        pipeline.spamLog = dir / "spam.log";
        pipeline.virusLog = dir / "virus.log";
        // Only a pointer is registered. The pipeline belongs to the fixture, so TearDown takes the
        // pointer back before the object goes away.
        SetMessagePipeline(&pipeline);
    }
    void TearDown() override {
        SetMessagePipeline(nullptr);
        MailServerFixture::TearDown();
    }
    // Runs one worker over the pair M1 in work, as the dispatch loop starts it.
    void Run(bool withEnvelope = true) {
        if (withEnvelope) {
            ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.hdr", "Written\r\na@sender.test\r\nalice@example.test\r\n"));
        }
        ASSERT_TRUE(platform::WriteFile(tree.work + "/M1.eml", "Subject: x\r\n\r\nbody\r\n"));
        WorkerArguments args;
        args.imagePath = dir / "install/mailvetproc";
        args.dataPath = tree.work + "/M1.eml";
        // Stands in for the count the dispatch loop raises before starting a worker. Ending at 0
        // proves one decrement; a second one would give -1.
        Dispatch().ActiveWorkerCount = 1;
        // A new thread gives the message a thread context of its own. The join is needed before
        // returning, because the worker gets a pointer to the local arguments.
        std::thread([&] { ProcessOneMessage(&args); }).join();
        EXPECT_EQ(Dispatch().ActiveWorkerCount, 0) << "lowered exactly once";
    }
    int Count(const std::string& step) const {
        return static_cast<int>(std::count(pipeline.calls.begin(), pipeline.calls.end(), step));
    }
    RecordingPipeline pipeline;
};

using Calls = std::vector<std::string>;

}  // namespace

TEST_F(WorkerTest, APlainMessageRunsEveryStepOnce) {
    Run();
    EXPECT_EQ(pipeline.calls,
              (Calls{"config", "headers", "bannedip", "virus", "spam", "hijack", "final 0", "passon", "free"}));
    // The worker also writes its mark into the envelope, here with 0.
    EXPECT_NE(platform::ReadFile(tree.work + "/M1.hdr").value_or("").find("mailvetWt: 0\r\n"), std::string::npos);
}

TEST_F(WorkerTest, SectionOrder) {
    struct Case {
        const char* what;
        int virusFirst;
        int verflag;     // set by the virus section
        int spamAction;  // set by the spam section
        Calls steps;     // between the banned-IP check and the hand-back
    };
    // A virus found first ends the checks, and so does a spam action of HOLD or DELETE when spam
    // runs first. WARN does not, so virus and hijack still follow and the action reaches the final
    // step as 6.
    const Case cases[] = {
        {"virus first, clean", 1, 0, IGNORE, {"virus", "spam", "hijack", "final 0"}},
        {"virus first: a virus skips spam and hijack", 1, 1, IGNORE, {"virus", "final 0"}},
        {"spam first: HOLD skips virus and hijack", 0, 0, HOLD, {"spam", "final 17"}},
        {"spam first: DELETE skips virus and hijack", 0, 0, DELETE, {"spam", "final 20"}},
        {"spam first: WARN", 0, 0, WARN, {"spam", "virus", "hijack", "final 6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pipeline.calls.clear();
        pipeline.virusFirst = c.virusFirst;
        pipeline.virus = [&] { Core().worker.verflag = c.verflag; };
        pipeline.spam = [&] { Core().worker.finalAction = c.spamAction; };
        Run();
        Calls steps;
        bool in = false;
        // The order of the three checks leaves out both borders: the loop stops before passon is
        // stored, and bannedip only switches storing on for the steps after it.
        for (const auto& step : pipeline.calls) {
            if (step == "passon") break;
            if (in) steps.push_back(step);
            if (step == "bannedip") in = true;
        }
        EXPECT_EQ(steps, c.steps);
    }
    // The log collects the lines of all five cases; the one looked for comes from the second, the
    // only one that sets verflag to 1.
    const std::string spamLog = SpamLog();
    EXPECT_NE(spamLog.find(" M1 verflag=1\r\n"), std::string::npos) << spamLog;
}

TEST_F(WorkerTest, MissingConfigurationFilesAreNamedInTheDailyLogs) {
    // With just the hijack bit set, neither the virus nor the spam section may run, and each
    // absence is reported in its own daily log.
    pipeline.installed = kHijack;
    Run();
    EXPECT_EQ(Count("virus") + Count("spam"), 0);
    platform::LocalTime now = platform::NowLocal();
    char day[8];
    // Month and day with two digits each form the file name, so 7 March gives vir0307.log and
    // mvt0307.log.
    std::snprintf(day, sizeof day, "%02d%02d", now.month, now.day);
    const std::string logs = dir / "install/Mailvet/logs/";
    EXPECT_NE(platform::ReadFile(logs + "vir" + day + ".log").value_or("").find("Virus Test is OFF. No virus.cfg file found."),
              std::string::npos);
    EXPECT_NE(platform::ReadFile(logs + "mvt" + day + ".log")
                  .value_or("")
                  .find("SpamWard Test is OFF. No global.CFG file found."),
              std::string::npos);
    // Sections that are not configured do not hold the message back; it is still passed on once.
    EXPECT_EQ(Count("passon"), 1);
}

TEST_F(WorkerTest, AnExceptionInTheSpamTestsGoesToTheCommonEndOnce) {
    // Thrown from within the spam step, this skips the hijack check and the final actions, while
    // passing on and freeing still happen exactly once.
    pipeline.spam = [] { throw std::runtime_error("broken test"); };
    Run();
    EXPECT_EQ(Count("free"), 1);
    EXPECT_EQ(Count("passon"), 1) << "the work still goes on, so the message is handed back";
    EXPECT_EQ(Count("hijack") + Count("final 0"), 0);
    const std::string log = SpamLog();
    EXPECT_NE(log.find("(Error 206d7363 at "), std::string::npos) << log;
}

TEST_F(WorkerTest, AMissingEnvelopeEndsTheWorkerOnce) {
    Run(false);
    // Without an envelope the worker stops after loading the configuration: no headers are read
    // and nothing is passed on, but the tables are still freed. The data file ends up in the error
    // folder.
    EXPECT_EQ(pipeline.calls, (Calls{"config", "free"}));
    EXPECT_TRUE(platform::Exists(tree.spool + "/proc/error/M1.eml"));
    const std::string log = SpamLog();
    EXPECT_NE(log.find("Ending the Thread"), std::string::npos) << log;
}
