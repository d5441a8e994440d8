// The hijack control through the real binary, with relay windows of one
// "minute" made 1.5 seconds long, and spoolback over the tree it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"
#include "tool_run.h"

namespace {

constexpr const char* kMinuteMs = "1500";

class HijackE2e : public ::testing::Test {
protected:
    void SetUp() override { setenv("MAILVET_TEST_MINUTE_MS", kMinuteMs, 1); }
    void TearDown() override { unsetenv("MAILVET_TEST_MINUTE_MS"); }

    static std::string Recipients(int outside) {
        std::string list;
        for (int i = 0; i < outside; ++i) list += (i ? ",r" : "r") + std::to_string(i) + "@remote.test";
        return list;
    }
    static bool Matches(const std::vector<std::string>& names, const std::string& pattern) {
        const std::regex re(pattern);
        for (const std::string& n : names)
            if (!std::regex_match(n, re)) return false;
        return !names.empty();
    }
};

TEST_F(HijackE2e, HoldsAreNamedByIpAndTheTemporaryOneComesBack) {
    E2eInstall inst;
    inst.WriteProductFile("Hijack.CFG", "LOGFILE " + (inst.dir / "hijack.log") +
                                            "\r\nLOGLEVEL DEBUG\r\nRELAYTHRESHOLD1 1 2\r\nRELAYTHRESHOLD2 1 3\r\n");
    const std::string hold1 = inst.tree.spool + "/spam/hold1";
    const std::string hold2 = inst.tree.spool + "/spam/hold2";
    inst.Start();

    // Three outside recipients from one IP: over the first threshold.
    inst.DropPair("P1", Envelope("bob@example.test", Recipients(3)), Message("P1", "10.0.0.7"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return inst.Files(hold1).size() == 2; })) << inst.Output();
    const std::vector<std::string> held1 = inst.Files(hold1);
    EXPECT_TRUE(Matches(held1, R"(10\.0\.0\.7IP\.[0-9a-f]+\.P1\.(eml|hdr))")) << held1[0];
    const std::string heldData = platform::ReadFile(hold1 + "/" + held1[0]).value_or("");

    // Once the window has passed the statistics pass puts it back under its own name.
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return inst.Files(inst.tree.spool, "P1.*").size() == 2; }))
        << inst.Output();
    EXPECT_EQ(inst.Files(hold1), (std::vector<std::string>{}));
    EXPECT_EQ(platform::ReadFile(inst.tree.spool + "/P1.eml").value_or(""), heldData);

    // Four at once: over the second threshold, held for good.
    inst.DropPair("P2", Envelope("bob@example.test", Recipients(4)), Message("P2", "10.0.0.7"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return inst.Files(hold2).size() == 2; })) << inst.Output();
    EXPECT_TRUE(Matches(inst.Files(hold2), R"(10\.0\.0\.7IP\.[0-9a-f]+\.P2\.(eml|hdr))"));

    // Mail to local recipients passes as before.
    inst.DropPair("P3", Envelope("bob@sender.test", "alice@example.test"), Message("P3", "10.0.0.7"));
    ASSERT_TRUE(E2eInstall::WaitFor([&] { return inst.Files(inst.tree.spool, "xP3.*").size() == 2; }));

    const std::string console = inst.program + "/Mailvet/console.txt";
    ASSERT_TRUE(E2eInstall::WaitFor([&] {
        return platform::ReadFile(console).value_or("").find("3\t[Spam: 0\tVirus: 0]\tRelay High: 4 \r\n") == 0;
    })) << platform::ReadFile(console).value_or("(none)");
    EXPECT_NE(platform::ReadFile(console)->find("10.0.0.7          2 relayed     4 E-mails [time: "),
              std::string::npos);
    EXPECT_EQ(inst.Stop(), 0);
    const std::string log = platform::ReadFile(inst.dir / "hijack.log").value_or("");
    EXPECT_NE(log.find("Sent over 2 E-mails within 1 minutes; quarantining to hold1."), std::string::npos) << log;
    EXPECT_NE(log.find("threshold 2 reached; SPAM: HOLDING PERMANENTLY"), std::string::npos) << log;

    // spoolback puts the permanent hold back as well.
    const ToolRun run = RunTool(SPOOLBACK_BINARY, {"smail", "all"}, std::nullopt, inst.dir.path());
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "");
    EXPECT_EQ(inst.Files(hold2), (std::vector<std::string>{}));
    EXPECT_EQ(inst.Files(inst.tree.spool, "P2.*"), (std::vector<std::string>{"P2.eml", "P2.hdr"}));
}

}  // namespace
