// The external, externalplus and bitmask tests through the final stage, with
// shell scripts written by the test as the programs.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "message/worker.h"
#include "pipeline/pipeline.h"
#include "spam_fixture.h"
#include "spamtests/external_tests.h"
#include "spamtests/final_tests.h"
#include "support/process_watch.h"

namespace {

// Appends the parts from left to right with a fold over the comma operator, so literals, paths and
// strings can be mixed. Numbers have to go through std::to_string first: += on a std::string takes
// an int as a single character, so 3 would become a control character instead of a digit.
template <typename... Parts>
std::string Concat(const Parts&... parts) {
    std::string s;
    ((s += parts), ...);
    return s;
}

// The tests share the fixture's state: dir holds the scripts and what they write, Core() and
// testRun hold the message, and Test(i) is the definition at position i of the loaded
// configuration, counted from 0.
class ExternalTest : public SpamFixture {
protected:
    void SetUp() override {
        SpamFixture::SetUp();
        InstallPipeline();
        // Exits with its first argument and notes every run.
        prog = Script("prog.sh", "printf '%s\\n' \"$*\" >> '" + (dir / "runs.txt") + "'\nexit \"$1\"\n");
    }
    // The wait time is set through a free function and so outlives the fixture. It is put back
    // here because one test shortens or lengthens it, and a failed assertion there would skip any
    // reset in its own body.
    void TearDown() override {
        SetExternalProgramWaitMs(kExternalProgramWaitMs);
        SetMessagePipeline(nullptr);
        SpamFixture::TearDown();
    }
    // The body is given without the #! line, which is added here. The execute bit matters as much
    // as the text: the program is started by its path, and without the bit the start would fail.
    std::string Script(const std::string& rel, const std::string& body) {
        const std::string path = dir.Write(rel, "#!/bin/sh\n" + body);
        chmod(path.c_str(), 0755);
        return path;
    }
    // Reads global.CFG for a fresh message and runs the final stage; the log.
    std::string Run(const std::string& cfg) {
        Load(cfg);
        // prog.sh appends with >>, so without this a second Run in the same test would still show
        // the starts of the first.
        platform::DeleteFile(dir / "runs.txt");
        // Set after Load, which begins a fresh message. The stage passes this path to the program
        // as its last argument.
        Core().paths.dataPath = dir.Write("spool/msg.eml", "Subject: x\r\n\r\nbody\r\n");
        RunFinalTests(MessageRun());
        return FlushedLog();
    }
    // One line per start with all arguments joined by blanks, so the number of starts, their order
    // and their arguments can be compared as one string.
    std::string Runs() { return dir.Read("runs.txt"); }

    std::string prog;
};

// The word after the type decides which exit codes fire the test: nonzero, an equal number, a
// number after > or <, or weight. With weight the exit code is also added to the test's weight, so
// 5 and exit 7 give 12, while exit 0 neither fires nor adds. The unknown word other does not fire.
TEST_F(ExternalTest, ExitCodeJudgedByCode) {
    struct Case {
        const char* code;
        int exit;
        int fired;
        int weight;  // after the run; the definition gives 5
        // nullptr means that no particular trigger line is checked for this case.
        const char* line;
    } cases[] = {
        {"nonzero", 3, 1, 5, "External program triggered spam (1)."},
        {"NONZERO", 0, 0, 5, nullptr},
        {"3", 3, 1, 5, "External program triggered spam (2) [3*0*3]."},
        {"13", 13, 1, 5, "External program triggered spam (2) [13*3*13]."},
        {"3", 4, 0, 5, nullptr},
        {">3", 3, 0, 5, nullptr},
        {">3", 4, 1, 5, nullptr},
        {"<4", 3, 1, 5, nullptr},
        {"<4", 4, 0, 5, nullptr},
        {"weight", 7, 1, 12, nullptr},
        {"Weight", 0, 0, 5, nullptr},
        {"0", 0, 1, 5, nullptr},
        {"other", 3, 0, 5, nullptr},
        // An exit code is a byte: -1 reads 255.
        {"255", 255, 1, 5, nullptr},
        {"<0", 255, 0, 5, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.code) + " exit " + std::to_string(k.exit));
        // The first case gives the definition EXT with type external, word nonzero, the command
        // prog.sh 3 and weight 5. Loading it again in each round restores that 5, so the 12 from
        // the weight case cannot reach the next one.
        const std::string log =
            Run(Concat("EXT external ", k.code, " \"", prog, " ", std::to_string(k.exit), "\" 5 2\n"));
        EXPECT_EQ(Test(0).triggered, k.fired) << log;
        EXPECT_EQ(Test(0).resultText, k.fired ? "Message failed EXT: " + std::to_string(k.exit) + "." : "");
        EXPECT_EQ(Test(0).weight, k.weight);
        // The code is kept even when the test did not fire, because later tests with the same
        // command take it from here.
        EXPECT_EQ(Test(0).cachedExitCode, k.exit);
        // Shows a single start and the argument order: the configured 3 first, then a blank and
        // the path of the data file.
        EXPECT_EQ(Runs(), std::to_string(k.exit) + " " + Core().paths.dataPath + "\n");
        EXPECT_TRUE(Has(log, "EXT: External program started: " + prog + " " + std::to_string(k.exit) + " " +
                                 Core().paths.dataPath))
            << log;
        EXPECT_TRUE(Has(log, "EXT: External program reports exit code of " + std::to_string(k.exit))) << log;
        if (k.line) {
            EXPECT_TRUE(Has(log, k.line)) << log;
        }
        EXPECT_EQ(testRun.whitelisted, 0);
    }
}

// Four definitions use two different commands, so two starts are expected. Sharing goes by the
// command with its arguments, not by the test's word or type: SECOND judges the stored 3 by
// equality, and THIRD, an externalplus test, judges it by 3 > 2.
TEST_F(ExternalTest, OneRunPerCommand) {
    const std::string log = Run(Concat("FIRST external nonzero \"", prog, " 3\" 1 0\n",
                                       // Another command: runs on its own.
                                       "OTHER external nonzero \"", prog, " 4\" 1 0\n",
                                       // The same command in other case: takes the first one's code.
                                       "SECOND external 3 \"", prog, " 3\" 1 0\n",
                                       "THIRD externalplus >2 \"", prog, " 3\" 1 0\n"));
    EXPECT_EQ(Runs(), "3 " + Core().paths.dataPath + "\n4 " + Core().paths.dataPath + "\n");
    for (int i : {0, 1, 2, 3}) EXPECT_EQ(Test(i).triggered, 1) << i << "\n" << log;
    EXPECT_EQ(Test(2).resultText, "Message failed SECOND: 3.");
    // The log names the test that ran the program. THIRD also names FIRST, not SECOND, since
    // SECOND merely borrowed the code.
    EXPECT_TRUE(Has(log, "SECOND: External test using cached exit code of 3 [from FIRST].")) << log;
    EXPECT_TRUE(Has(log, "THIRD: External test using cached exit code of 3 [from FIRST].")) << log;
    // A test that took the code keeps its own cachedExitCode untouched.
    EXPECT_EQ(Test(2).cachedExitCode, 0);
}

// Exit code 0 is remembered as well: the program is not run again.
TEST_F(ExternalTest, ExitCodeZeroIsReusedToo) {
    const std::string log =
        Run(Concat("A external nonzero \"", prog, " 0\" 1 0\nB external 0 \"", prog, " 0\" 1 0\n"));
    // A cachedExitCode of 0 is also what a test that never ran holds, so the number alone cannot
    // tell whether a code is available. A second line here would mean that 0 was taken for no
    // result.
    EXPECT_EQ(Runs(), "0 " + Core().paths.dataPath + "\n");
    EXPECT_EQ(Test(0).triggered, 0);
    EXPECT_EQ(Test(1).triggered, 1);
    EXPECT_TRUE(Has(log, "B: External test using cached exit code of 0 [from A].")) << log;
}

// Exit code 1 from an externalplus program whitelists the message; 2 and 0 do not. PLAIN exits
// with 1 in all three rounds, so in the last two it also shows that a plain external test has no
// such effect. Its word 7 keeps it from firing.
TEST_F(ExternalTest, ExternalplusWhitelistsOnExitCodeOne) {
    struct Case {
        int exit;
        int whitelisted;
    } cases[] = {{1, 1}, {2, 0}, {0, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.exit);
        const std::string log = Run(Concat("PLUS externalplus 5 \"", prog, " ", std::to_string(k.exit), "\" 1 0\n",
                                           "PLAIN external 7 \"", prog, " 1\" 1 0\n"));
        EXPECT_EQ(testRun.whitelisted, k.whitelisted) << log;
        EXPECT_EQ(testRun.whitelistReason,
                  k.whitelisted ? "Whitelisting E-mail per externalplus program" : "");
        EXPECT_EQ(Has(log, "Whitelisting E-mail per externalplus program"), k.whitelisted == 1) << log;
        // CODE 5 never fires here: the whitelisting does not depend on it.
        EXPECT_EQ(Test(0).triggered, 0);
    }
}

// A plain external test exiting 1 whitelists nothing.
TEST_F(ExternalTest, ExternalExitingOneDoesNotWhitelist) {
    Run(Concat("E external 1 \"", prog, " 1\" 1 0\n"));
    EXPECT_EQ(Test(0).triggered, 1);
    EXPECT_EQ(testRun.whitelisted, 0);
}

// A master runs the program and the tests behind it each check one bit. Exit code 6 is 4 + 2, so 6
// & 2 fires B2 and 6 & 4 fires B4, while 6 & 8 is 0 for B8. The master's name is matched without
// regard to case. LATE names MASTER and its bit is set, yet it stays quiet because UNRELATED
// stands in between.
TEST_F(ExternalTest, BitmaskMasterFiresItsChain) {
    const std::string log = Run(Concat("MASTER bitmask 0 \"", prog, " 6\"\n",
                                       "B2 bitmask 2 \"master\" 3 1\n",
                                       "B4 bitmask 4 \"MASTER\" 5 1\n",
                                       "B8 bitmask 8 \"MASTER\" 7 1\n",
                                       "UNRELATED external nonzero \"", prog, " 0\" 1 0\n",
                                       "LATE bitmask 2 \"MASTER\" 9 1\n",
                                       // The same command again: the code is taken, its own chain fired.
                                       "MASTER2 bitmask 0 \"", prog, " 6\"\n",
                                       "C4 bitmask 4 \"MASTER2\" 11 1\n",
                                       "C1 bitmask 1 \"MASTER2\" 13 1\n"));
    // MASTER2 adds no third start: it takes the 6 from MASTER and applies it to its own members,
    // where 6 & 4 fires C4 and 6 & 1 leaves C1 alone.
    EXPECT_EQ(Runs(), "6 " + Core().paths.dataPath + "\n0 " + Core().paths.dataPath + "\n");
    // The masters, at 0 and 6, do not fire themselves. A member's text gives its own bit, not the
    // whole code 6, and ends without a full stop, unlike that of an external test.
    struct Expect {
        int index;
        int fired;
        const char* text;
    } expected[] = {{0, 0, ""},
                    {1, 1, "Message failed B2: 2"},
                    {2, 1, "Message failed B4: 4"},
                    {3, 0, ""},
                    {4, 0, ""},
                    {5, 0, ""},
                    {6, 0, ""},
                    {7, 1, "Message failed C4: 4"},
                    {8, 0, ""}};
    for (const Expect& e : expected) {
        EXPECT_EQ(Test(e.index).triggered, e.fired) << Test(e.index).name << "\n" << log;
        EXPECT_EQ(Test(e.index).resultText, e.text);
    }
    for (const char* line : {"MASTER: Bitmask master program started: ",
                             "MASTER: Bitmask master program reports exit code of 6",
                             "Bitmask test MASTER triggered B2 weight 3", "Bitmask test MASTER triggered B4 weight 5",
                             "MASTER2: Bitmask master test using cached exit code of 6 [from MASTER].",
                             "Bitmask test MASTER2 triggered C4 weight 11"})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    EXPECT_FALSE(Has(log, "triggered B8")) << log;
    EXPECT_FALSE(Has(log, "triggered LATE")) << log;
    EXPECT_EQ(Test(0).cachedExitCode, 6);
}

// An external test with the master's command takes the master's code, and
// the other way round.
TEST_F(ExternalTest, ExternalAndBitmaskShareACommand) {
    // The stored 5 serves both types: EXT compares it with 5, and MASTER hands it to B1, where 5 &
    // 1 is 1.
    const std::string log = Run(Concat("EXT external 5 \"", prog, " 5\" 1 0\n",
                                       "MASTER bitmask 0 \"", prog, " 5\"\n",
                                       "B1 bitmask 1 \"MASTER\" 1 0\n"));
    EXPECT_EQ(Runs(), "5 " + Core().paths.dataPath + "\n");
    EXPECT_EQ(Test(0).triggered, 1);
    EXPECT_EQ(Test(2).triggered, 1);
    EXPECT_TRUE(Has(log, "MASTER: Bitmask master test using cached exit code of 5 [from EXT].")) << log;
}

TEST_F(ExternalTest, SlowProgramIsEndedWithWhatItStarted) {
    const std::string pids = dir / "pids.txt";
    // The shell starts a child, then writes its own process id and the child's, and waits. Writing
    // to a .tmp file and renaming it keeps a half-written pair from being read. Exit 9 would be
    // reached if the script were left to finish, and SLOW would then not fire.
    const std::string slow =
        Script("slow.sh", "sleep 120 &\necho $$ $! > '" + pids + ".tmp'\nmv '" + pids + ".tmp' '" + pids +
                              "'\nwait\nexit 9\n");
    // Long enough for the script to start its child on a loaded machine.
    SetExternalProgramWaitMs(3000);
    // A program that has to be ended counts as exit code 0, which fires SLOW. That 0 is stored
    // too, so SLOW2 neither starts the program again nor waits a second time.
    const std::string log = Run(Concat("SLOW external 0 \"", slow, "\" 1 0\n",
                                       "SLOW2 external nonzero \"", slow, "\" 1 0\n"));
    for (const char* line : {"ERROR: External program SLOW didn't finish quick enough; terminating.",
                             "Couldn't get external program exit code",
                             "SLOW: External program reports exit code of 0",
                             "SLOW2: External test using cached exit code of 0 [from SLOW]."})
        EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
    EXPECT_EQ(Test(0).triggered, 1);
    EXPECT_EQ(Test(0).resultText, "Message failed SLOW: 0.");
    EXPECT_EQ(Test(1).triggered, 0);
    std::istringstream in(TempDir::Slurp(pids));
    std::string shell, child;
    in >> shell >> child;
    // Without a child id the second poll below would prove nothing, so the test stops here.
    ASSERT_FALSE(child.empty()) << "the script did not start its child";
    // Polled, because a process that has been ended can take a moment to disappear.
    EXPECT_TRUE(PollFor([&] { return ProcessGone(shell); })) << "script " << shell << " still runs";
    // Ending just the shell would leave sleep running for up to 120 seconds.
    EXPECT_TRUE(PollFor([&] { return ProcessGone(child); })) << "child " << child << " still runs";
}

TEST_F(ExternalTest, ProgramThatCannotStart) {
    // The data file is a script too: a command without a program must not run it.
    const std::string marker = dir / "data-file-ran";
    // With an empty or blank command the appended path would be the first word left on the line
    // and could be taken for the program. The missing program covers the ordinary failure.
    for (const std::string& command : {dir / "missing-program arg", std::string(), std::string("   ")}) {
        SCOPED_TRACE(command);
        Load("GONE external 0 \"" + command + "\" 1 0\nGONE2 external nonzero \"" + command + "\" 1 0\n");
        // Script makes the data file executable, so starting it by mistake would succeed and leave
        // the marker.
        Core().paths.dataPath = Script("spool/run-me.eml", "touch '" + marker + "'\n");
        RunFinalTests(MessageRun());
        const std::string log = FlushedLog();
        // The expected text uses the argument as the definition holds it, so it does not depend on
        // how the configuration reader treats blanks.
        EXPECT_TRUE(Has(log, "Error 2 starting external program [" + Test(0).argument + " " + Core().paths.dataPath +
                                 "]."))
            << log;
        EXPECT_TRUE(Has(log, "GONE: External program reports exit code of 0")) << log;
        EXPECT_TRUE(Has(log, "GONE2: External test using cached exit code of 0 [from GONE].")) << log;
        // A failed start counts as exit code 0, so a test with the word 0 fires although nothing
        // ran.
        EXPECT_EQ(Test(0).triggered, 1);
        EXPECT_EQ(Test(1).triggered, 0);
        EXPECT_FALSE(platform::Exists(marker));
    }
}

TEST_F(ExternalTest, BitmaskMasterThatCannotStart) {
    const std::string log = Run(Concat("MASTER bitmask 0 \"", dir / "missing", "\"\nB1 bitmask 1 \"MASTER\" 1 0\n"));
    // The blank after missing is the separator between the command and the appended path. The
    // failure yields code 0, in which no bit is set, so B1 cannot fire.
    EXPECT_TRUE(Has(log, "Error 2 starting bitmask master program [" + (dir / "missing ") + Core().paths.dataPath +
                             "]."))
        << log;
    EXPECT_TRUE(Has(log, "MASTER: Bitmask master program reports exit code of 0")) << log;
    EXPECT_EQ(Test(1).triggered, 0);
}

// Values of template variables stay inside their argument, whatever quotes
// and blanks they hold; the data file's path is an argument of its own.
TEST_F(ExternalTest, TemplateValuesStayOneArgument) {
    // Prints each argument in brackets on its own line, which makes the boundaries visible; $*
    // would hide them.
    const std::string args = Script("args.sh", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > '" +
                                                   (dir / "args.txt") + "'\nexit 0\n");
    // Load and the stage are called separately here, because the envelope has to be filled in
    // between.
    Load(Concat("ARGS external nonzero \"", args,
                " --subject=%SUBJECT% \"from %MAILFROM% x\" %SENDERHOST% plain\" 1 0\n"));
    auto& env = Core().env;
    env.subject = "a \"b\" c; rm -rf / \" x";
    env.mailFrom = "\"odd one\"@example.test";
    env.senderHost = "";
    Core().paths.dataPath = dir.Write("spool/with blank.eml", "x");
    RunFinalTests(MessageRun());
    // Quotes inside a value are dropped and blanks are kept, hence the two blanks where the last
    // quote of the subject stood. The shell characters arrive as plain text, the empty sender host
    // is still passed as an empty argument, and the path with a blank stays whole.
    EXPECT_EQ(dir.Read("args.txt"), "[--subject=a b c; rm -rf /  x]\n"
                                    "[from odd one@example.test x]\n"
                                    "[]\n"
                                    "[plain]\n"
                                    "[" + Core().paths.dataPath + "]\n")
        << FlushedLog();
}

TEST_F(ExternalTest, OverlongCommandLineIsNotRun) {
    Load(Concat("LONG external 0 \"", prog, " 3 %SUBJECT%\" 1 0\n"));
    // The subject alone is as long as the limit, so the program's path in front of it takes the
    // line past it.
    Core().env.subject = std::string(kExternalCommandLineMax, 's');
    Core().paths.dataPath = dir.Write("spool/msg.eml", "x");
    RunFinalTests(MessageRun());
    const std::string log = FlushedLog();
    EXPECT_TRUE(Has(log, "Error 7 starting external program [" + prog + " 3 \"sss")) << log;
    EXPECT_FALSE(platform::Exists(dir / "runs.txt"));
    // Tells a refused start from a run: prog.sh would have exited with 3, which the word 0 does
    // not match, while a command that was not started counts as 0.
    EXPECT_EQ(Test(0).triggered, 1);
}

}  // namespace
