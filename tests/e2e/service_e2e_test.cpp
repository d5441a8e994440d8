/*
 * Runs the real binary in two ways: to its end with a command line option, and as a running
 * service steered by signals. The option tests share a fixture that points the registry, the unit
 * folder and the syslog socket into a temp folder through environment variables, which the child
 * process inherits. The variables therefore have to be set before the binary starts. The test
 * process reads the registry through the platform functions and compares it with what the child
 * wrote. The signal test uses the full install harness instead and waits for each effect, because
 * signals are handled at a time the test cannot know.
 */
#include <gtest/gtest.h>

#include "e2e/harness.h"
#include "platform/registry.h"
#include "support/syslog_socket.h"

namespace {

struct CommandResult {
    // Stays -1 if the binary could not be started, and is also -1 if a signal ended it, so neither
    // can pass for a real exit code.
    int exitCode = -1;
    std::string output;
};

// Runs mailvetproc with the given arguments to its end.
CommandResult RunProc(const std::vector<std::string>& args, const std::string& outputPath) {
    std::vector<std::string> all{MAILVET_PROC_BINARY};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of all, which must not change or go away until the spawn
    // is done. The null pointer at the end is how posix_spawn finds the end of the list.
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The actions run in this order in the child: standard output goes to the file first, then
    // standard error is made a copy of it. The other way round, errors would go to the test's own
    // output. O_TRUNC matters because the fixture uses one file for all its runs.
    posix_spawn_file_actions_addopen(&actions, 1, outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    CommandResult r;
    if (posix_spawn(&pid, all[0].c_str(), &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    // Read after waitpid, when the child has ended and its output is complete.
    r.output = TempDir::Slurp(outputPath);
    return r;
}

class ServiceE2e : public ::testing::Test {
protected:
    // Each test gets a new fixture and so a new folder, which means nothing installed by one test
    // is there for the next.
    void SetUp() override {
        setenv("MAILVET_REGISTRY", (dir / "registry.conf").c_str(), 1);
        setenv("MAILVET_UNIT_DIR", (dir / "units").c_str(), 1);
        setenv("MAILVET_SYSLOG_SOCKET", (dir / "log.sock").c_str(), 1);
    }
    void TearDown() override {
        unsetenv("MAILVET_UNIT_DIR");
        unsetenv("MAILVET_SYSLOG_SOCKET");
    }
    CommandResult Run(const std::vector<std::string>& args) { return RunProc(args, dir / "out.txt"); }
    TempDir dir;
};

}  // namespace

TEST_F(ServiceE2e, CommandLineOptions) {
    const std::string version = "\nMailvet Version 4.10.72 for SmarterMail\n";
    const std::string help =
        "\nUsage: mailvetproc [option]\nWithout an option it runs the service in the foreground.\n\n"
        "-i     Install Mailvetproc service\n-u     Uninstall Mailvetproc service\n"
        "-v     Print Mailvetproc version information\n\n";
    const std::string usage =
        "\nInvalid command line parameter:\n\n-i     Install Mailvetproc service\n"
        "-u     Uninstall Mailvetproc service\n-v     Print Mailvetproc version information\n\n";
    // All cases run against the same folder, and none may install anything: "-install" prints a
    // success text but must leave no unit folder, unlike "-i". That is also why "-u" finds nothing
    // to remove and exits with 1. Unknown words such as "-x" print nothing and still exit with 0.
    struct Case {
        std::vector<std::string> args;
        std::string output;
        int exitCode;
    } cases[] = {
        {{"-v"}, version, 0},
        {{"-V"}, version, 0},
        {{"-v", "-i"}, version, 0},  // only the first argument counts
        {{"-diag"}, usage, 0},
        {{"-DIAG"}, usage, 0},
        {{"-install"}, "\nInstallation complete.\n\n", 0},
        {{"-INSTALL"}, "\nInstallation complete.\n\n", 0},
        {{"-h"}, help, 0},
        {{"--help"}, help, 0},
        {{"-x"}, "", 0},
        {{"help"}, "", 0},
        {{"-u"}, "Mailvetproc is not installed\n", 1},
    };
    for (const auto& c : cases) {
        CommandResult r = Run(c.args);
        EXPECT_EQ(r.output, c.output) << c.args[0];
        EXPECT_EQ(r.exitCode, c.exitCode) << c.args[0];
    }
    EXPECT_FALSE(platform::Exists(dir / "units"));
}

TEST_F(ServiceE2e, InstallWritesAQuotedUnitAndRemoveTakesItAway) {
    // The socket has to exist before the first run, or the message about the install would have no
    // receiver.
    SyslogSocket syslog(dir / "log.sock");
    CommandResult r = Run({"-I"});
    EXPECT_EQ(r.output, "Mailvetproc installed\n");
    EXPECT_EQ(r.exitCode, 0);
    std::string unit = dir.Read("units/Mailvetproc.service");
    // The quotes keep a program path with blanks in one piece when systemd splits the command
    // line.
    EXPECT_NE(unit.find("\nExecStart=\"" + std::string(MAILVET_PROC_BINARY) + "\"\n"), std::string::npos) << unit;
    for (const char* line : {"\nType=notify\n", "\nRestart=on-failure\n", "\nWantedBy=multi-user.target\n"})
        EXPECT_NE(unit.find(line), std::string::npos) << line;
    // An entry in this folder is what makes systemd start the unit along with multi-user.target.
    EXPECT_TRUE(platform::Exists(dir / "units/multi-user.target.wants/Mailvetproc.service"));
    EXPECT_EQ(*platform::registry::GetString("SYSTEM\\CurrentControlSet\\Services\\Mailvetproc", "ImagePath"),
              "\"" + std::string(MAILVET_PROC_BINARY) + "\"");
    EXPECT_EQ(*platform::registry::GetDword(
                  "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Mailvetproc", "TypesSupported"),
              7u);
    EXPECT_TRUE(WaitForSyslog(syslog, "Mailvetproc: The Mailvetproc service was installed.\r\n"));

    // A second install is refused with exit code 1, and the unit from the first is what the
    // removal below works on.
    r = Run({"-i"});
    EXPECT_EQ(r.output, "Mailvetproc is already installed\n");
    EXPECT_EQ(r.exitCode, 1);

    r = Run({"-U"});
    EXPECT_EQ(r.output, "Mailvetproc removed. (You must delete the file (" + std::string(MAILVET_PROC_BINARY) +
                            ") yourself.)\n");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_FALSE(platform::Exists(dir / "units/Mailvetproc.service"));
    EXPECT_FALSE(platform::Exists(dir / "units/multi-user.target.wants/Mailvetproc.service"));
    EXPECT_FALSE(platform::registry::KeyExists("SYSTEM\\CurrentControlSet\\Services\\Mailvetproc"));
    EXPECT_TRUE(WaitForSyslog(syslog, "The Mailvetproc service was removed.\r\n"));
}

TEST_F(ServiceE2e, FailedInstallSaysWhy) {
    // A regular file under this name keeps the unit folder from being created. The check stops
    // before the error number, so it does not depend on which error the system gives.
    TempDir::WriteFile(dir / "units", "a file where the unit folder should be");
    CommandResult r = Run({"-i"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Mailvetproc failed to install. Error ", 0), 0u) << r.output;
}

TEST(ServiceRunE2e, ControlsBySignal) {
    E2eInstall install;
    // This test has no fixture to set the variable, and the service gets it just by inheriting it,
    // so it must be set before Start.
    setenv("MAILVET_SYSLOG_SOCKET", (install.dir / "log.sock").c_str(), 1);
    SyslogSocket syslog(install.dir / "log.sock");
    const std::string key = "SYSTEM\\CurrentControlSet\\Services\\Mailvetproc";
    // The same 7 is awaited under Status after SIGUSR1 below.
    platform::registry::SetDword(key + "\\Parameters", "Start", 7);
    install.Start();
    // Wait for the start message before sending signals: by default SIGUSR1, SIGUSR2 and SIGHUP
    // end a process that has not yet set up its handlers.
    ASSERT_TRUE(WaitForSyslog(syslog, "The service was started.\r\n")) << install.Output();

    install.Signal(SIGUSR1);
    EXPECT_TRUE(E2eInstall::WaitFor([&] { return platform::registry::GetDword(key + "\\Status", "Current") == 7u; }));
    install.Signal(SIGUSR2);
    EXPECT_TRUE(WaitForSyslog(syslog, "The service received an unsupported request.\r\n"));
    // A hang-up asks for nothing the next message does not do anyway: noted, and the service runs on.
    install.Signal(SIGHUP);
    EXPECT_TRUE(E2eInstall::WaitFor([&] { return install.Logs().find("Configuration change signalled") != std::string::npos; }))
        << install.Logs();
    // A message handed back after the hang-up proves that the service is still working, not merely
    // alive.
    install.DropPair("m1", Envelope("sender@sender.test", "alice@example.test"), Message("m1"));
    EXPECT_TRUE(E2eInstall::WaitFor([&] { return platform::Exists(install.tree.spool + "/xm1.eml"); }));
    EXPECT_EQ(install.Stop(), 0);
    EXPECT_TRUE(WaitForSyslog(syslog, "The service was stopped.\r\n"));
    unsetenv("MAILVET_SYSLOG_SOCKET");
}
