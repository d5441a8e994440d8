/*
 * Checks how a command line is split into arguments and how child processes are started, waited
 * for, ended and counted, using real shells and sleeps and Linux's /proc. Children and tests
 * signal each other through files in a temp folder, and PollFor bridges the time a child needs to
 * reach a state. Each Process is declared after its TempDir and so is destroyed first, which ends
 * a child still running before its folder goes. An exit code can be read only once the child has
 * exited or been killed.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "support/process_watch.h"
#include "support/temp_dir.h"

using namespace platform;

namespace {

using Args = std::vector<std::string>;

// The first line names the interpreter and the mode sets the execute bit; both are needed because
// the tests start the script by its own path, not through sh.
std::string Script(const TempDir& dir, const std::string& rel, const std::string& body) {
    std::string path = dir.Write(rel, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0755);
    return path;
}

}  // namespace

TEST(SplitCommandLine, BlanksSeparateQuotesGroupBackslashesStay) {
    struct Case {
        const char* line;
        Args args;
    } cases[] = {
        {"scan.exe /all  /quiet", {"scan.exe", "/all", "/quiet"}},
        {"  \tscan\t-v ", {"scan", "-v"}},
        {"\"C:\\Program Files\\Scan\\scan.exe\" /report=x", {"C:\\Program Files\\Scan\\scan.exe", "/report=x"}},
        {"a\"b c\"d e", {"ab cd", "e"}},
        {"x \"\" y", {"x", "", "y"}},
        {"tail \"open quote runs on", {"tail", "open quote runs on"}},
        {"C:\\dir\\ \"a\\\" b\"", {"C:\\dir\\", "a\\", "b"}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// A death by signal is reported as 128 plus its number, as shells do: SEGV (11) gives 139 and TERM
// (15) gives 143. $$ is the shell's own id, so the started process itself dies, not a child of it.
TEST(Process, ExitCodesAndSignals) {
    TempDir dir;
    struct Case {
        const char* script;
        int code;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"kill -SEGV $$", 128 + 11},
        {"kill -TERM $$", 128 + 15},
    };
    for (const auto& c : cases) {
        Process p;
        int err = 0;
        ASSERT_TRUE(p.Start({"/bin/sh", "-c", c.script}, dir.path(), &err)) << err;
        EXPECT_EQ(p.Wait(-1), Process::Waited::kExited) << c.script;
        int code = -1;
        ASSERT_TRUE(p.ExitCode(&code));
        EXPECT_EQ(code, c.code) << c.script;
    }
}

TEST(Process, RunsInItsFolderWithNullStreamsAndNoOtherDescriptor) {
    TempDir dir;
    platform::CreateDirs(dir / "Work Dir");
    // A descriptor of ours without close-on-exec, which a plain spawn would hand on.
    int leak = ::open(dir.path().c_str(), O_RDONLY);
    // On 0, 1 or 2 the descriptor would share a number with a standard stream, and a leak could
    // not be told from it.
    ASSERT_GE(leak, 3);
    Process p;
    ASSERT_TRUE(p.Start({"sleep", "30"}, dir / "work dir"));
    const std::string proc = "/proc/" + std::to_string(p.Id());
    // readlink writes no closing zero, so the string is built from the count it returns.
    auto link = [](const std::string& path) {
        char buf[4096];
        ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    // Until the new program is loaded, /proc still describes the copy of this test, so nothing
    // else is looked at before. Closing our descriptor afterwards cannot hide a leak, since the
    // child would hold its own copy.
    ASSERT_TRUE(PollFor([&] { return link(proc + "/exe").find("sleep") != std::string::npos; }));
    ::close(leak);
    EXPECT_EQ(link(proc + "/cwd"), dir / "Work Dir");
    auto fds = [&] {
        std::vector<std::string> open;
        for (const auto& name : platform::ListFiles(proc + "/fd", "*"))
            open.push_back(name + " " + link(proc + "/fd/" + name));
        return open;
    };
    // The loader and sleep's own start-up (locale files) open descriptors for
    // a moment; once it blocks in its sleep call, what is left is what it got.
    auto sleeping = [&] {
        std::string call = TempDir::Slurp(proc + "/syscall");
        // The file starts with the call's number while the process is blocked in one; other text,
        // such as "running", counts as -1 and is polled again.
        long nr = call.empty() || !std::isdigit(static_cast<unsigned char>(call[0])) ? -1 : std::stol(call);
        return nr == SYS_clock_nanosleep || nr == SYS_nanosleep;
    };
    ASSERT_TRUE(PollFor(sleeping));
    const std::vector<std::string> expected{"0 /dev/null", "1 /dev/null", "2 /dev/null"};
    // The comparison is of the whole list in name order, so an inherited descriptor would show as
    // a further entry.
    EXPECT_EQ(fds(), expected);
    EXPECT_TRUE(p.Kill(0));
}

TEST(Process, MissingProgramsAndConfiguredPaths) {
    TempDir dir;
    // The script writes to the file its first argument names, so "out" proves both that it ran and
    // that the argument arrived.
    Script(dir, "Bin/Scan.sh", "echo ran > \"$1\"\n");
    struct Case {
        Args argv;
        bool started;
    } cases[] = {
        {{dir / "nowhere/scan"}, false},
        {{"mailvet-no-such-program"}, false},
        {{dir / "Bin/Scan.sh/x"}, false},
        {{""}, false},
        {{}, false},
        // Backslashes are separators and case does not matter in a program path.
        {{dir.path() + "\\BIN\\scan.SH", dir / "out"}, true},
    };
    for (const auto& c : cases) {
        Process p;
        int err = 0;
        EXPECT_EQ(p.Start(c.argv, {}, &err), c.started) << (c.argv.empty() ? "(none)" : c.argv[0]);
        if (!c.started) {
            // Both are accepted because a name that is not there and a path leading through a
            // regular file, as in Scan.sh/x, are different errors in POSIX.
            EXPECT_TRUE(err == ENOENT || err == ENOTDIR) << err;
            continue;
        }
        EXPECT_EQ(p.Wait(60000), Process::Waited::kExited);
        EXPECT_EQ(dir.Read("out"), "ran\n");
    }
}

TEST(Process, TimeOutKillsTheWholeGroup) {
    TempDir dir;
    Process p;
    // The id is written under another name and then renamed, so once "child" exists it holds the
    // whole number.
    ASSERT_TRUE(p.Start({"/bin/sh", "-c", "sleep 60 & echo $! > child.tmp; mv child.tmp child; wait"}, dir.path()));
    ASSERT_TRUE(PollFor([&] { return platform::Exists(dir / "child"); }));
    std::string child = dir.Read("child");
    // Drops the line feed that echo adds, leaving the bare process id.
    child.pop_back();
    EXPECT_EQ(p.Wait(50), Process::Waited::kTimedOut);
    int code = -1;
    EXPECT_FALSE(p.ExitCode(&code));
    EXPECT_TRUE(p.Kill(0));
    ASSERT_TRUE(p.ExitCode(&code));
    // The code is 0, the number passed to Kill, and not a sum of 128 and a signal.
    EXPECT_EQ(code, 0);
    // The sleep is the shell's child, not the test's, so the test cannot wait for it and polls
    // instead.
    EXPECT_TRUE(PollFor([&] { return ProcessGone(child); })) << "grandchild " << child << " still runs";
}

TEST(Process, OwnerEndingFirstLeavesNothingRunning) {
    TempDir dir;
    std::string pid;
    {
        Process p;
        // The trailing true keeps the shell from replacing itself with sleep, so there is a shell
        // with a child below it.
        ASSERT_TRUE(p.Start({"/bin/sh", "-c", "sleep 60; true"}, dir.path()));
        pid = std::to_string(p.Id());
    }
    // Checked once, without polling: the process must be gone by the time the destructor returns.
    EXPECT_TRUE(ProcessGone(pid));
}

TEST(Process, CountsRunningProcessesByName) {
    TempDir dir;
    // Unique names, so that tests running at the same time do not count here.
    const std::string tag = std::to_string(::getpid());
    const std::string shortName = "cnt" + tag + ".sh";
    // Linux cuts a process's short name to 15 characters. The 21 before the tag already exceed
    // that, while the other name, with a tag of 7 digits, has 13, so both sides of the limit are
    // counted.
    const std::string longName = "count-by-a-long-name-" + tag + ".sh";
    Script(dir, shortName, "while [ ! -e stop ]; do sleep 0.05; done\n");
    Script(dir, longName, "while [ ! -e stop ]; do sleep 0.05; done\n");
    EXPECT_EQ(CountProcessesByName(shortName), 0);
    {
        Process a, b, c;
        ASSERT_TRUE(a.Start({dir / shortName}, dir.path()));
        ASSERT_TRUE(b.Start({dir / shortName}, dir.path()));
        ASSERT_TRUE(c.Start({dir / longName}, dir.path()));
        std::string upper = shortName;
        for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // Polled because a child carries the script's name only once it has been loaded, which may
        // be after Start returns.
        EXPECT_TRUE(PollFor([&] { return CountProcessesByName(upper) == 2; }));
        EXPECT_TRUE(PollFor([&] { return CountProcessesByName(longName) == 1; }));
        // All three scripts run in this folder and loop until the file appears, so one write ends
        // them all.
        dir.Write("stop", "");
        EXPECT_EQ(a.Wait(60000), Process::Waited::kExited);
        EXPECT_EQ(b.Wait(60000), Process::Waited::kExited);
        EXPECT_EQ(c.Wait(60000), Process::Waited::kExited);
    }
    EXPECT_EQ(CountProcessesByName(shortName), 0);
}
