// The external, externalplus and bitmask tests: a program named in
// global.CFG is run over the message's data file and its exit code judged.
// A command runs at most once per message; later tests with the same command
// take the exit code of the first.

#include "spamtests/external_tests.h"

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "message/log.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/process.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr const char* kWhitelistText = "Whitelisting E-mail per externalplus program";

std::atomic<std::int64_t> g_waitMs{kExternalProgramWaitMs};

// Runs the command of the test at the index, or takes the exit code of an
// earlier test with the same command. A program that cannot be started, that
// is ended for running too long or whose exit code cannot be read gives 0.
int ProgramExitCode(MessageCore& core, std::vector<TestDefinition>& tests, const std::string& dataPath, int index, bool bitmask) {
    TestDefinition& t = tests[static_cast<std::size_t>(index)];
    for (int j = 0; j < index; ++j) {
        const TestDefinition& earlier = tests[static_cast<std::size_t>(j)];
        if (!earlier.programRun || !EqualsNoCase(earlier.argument, t.argument)) continue;
        LogMessage(kLine, LOG_DEBUG,
                   bitmask ? "%s: Bitmask master test using cached exit code of %d [from %s]."
                           : "%s: External test using cached exit code of %d [from %s].",
                   t.name.c_str(), earlier.cachedExitCode, earlier.name.c_str());
        t.programRun = true;
        return earlier.cachedExitCode;
    }

    // The command is split into its arguments before anything is run, and
    // the values of template variables come back quoted from the expansion,
    // so text from the message stays inside the argument it stands in.
    std::string expanded = t.argument;
    Pipeline().ExpandVariables(core, expanded, bitmask ? "SW-Bitmask2" : "SW-External2");
    const std::string commandLine = Format("%s %s", expanded.c_str(), dataPath.c_str());
    std::vector<std::string> argv = platform::SplitCommandLine(expanded);

    int exitCode = 0;
    int err = 0;
    platform::Process program;
    bool started = false;
    if (argv.empty()) {
        // Without a program name the data file itself would be run.
        err = ENOENT;
    } else if (commandLine.size() > kExternalCommandLineMax) {
        err = E2BIG;
    } else {
        argv.push_back(dataPath);
        started = program.Start(argv, "", &err);
    }
    if (!started) {
        LogMessage(kLine, LOG_ERROR,
                   bitmask ? "Error %d starting bitmask master program [%.500s]."
                           : "Error %d starting external program [%.500s].",
                   err, commandLine.c_str());
    } else {
        LogMessage(kLine, LOG_DEBUG,
                   bitmask ? "%s: Bitmask master program started: %.500s" : "%s: External program started: %.500s",
                   t.name.c_str(), commandLine.c_str());
        bool haveCode = false;
        switch (program.Wait(ExternalProgramWaitMs(), &err)) {
            case platform::Process::Waited::kTimedOut:
                LogMessage(kLine, LOG_ERROR,
                           bitmask ? "ERROR: Bitmask master program %s didn't finish quick enough; terminating."
                                   : "ERROR: External program %s didn't finish quick enough; terminating.",
                           t.name.c_str());
                program.Kill(0);
                break;
            case platform::Process::Waited::kExited:
                haveCode = program.ExitCode(&exitCode, &err);
                break;
            case platform::Process::Waited::kFailed:
                break;
        }
        if (!haveCode) {
            exitCode = 0;
            LogMessage(kLine, LOG_ERROR,
                       bitmask ? "Couldn't get bitmask master program exit code"
                               : "Couldn't get external program exit code");
        }
    }
    t.cachedExitCode = exitCode;
    t.programRun = true;
    LogMessage(kLine, LOG_DEBUG,
               bitmask ? "%s: Bitmask master program reports exit code of %d"
                       : "%s: External program reports exit code of %d",
               t.name.c_str(), exitCode);
    return exitCode;
}

// Whether CODE fires for the exit code; a "weight" CODE also adds the exit
// code to the test's weight.
bool CodeFires(TestDefinition& t, int exitCode) {
    const std::string& code = t.code;
    if (StartsWithNoCase(code, "nonzero")) {
        if (exitCode == 0) return false;
        LogMessage(kLine, LOG_DEBUG, "External program triggered spam (1).");
        return true;
    }
    if (StartsWithNoCase(code, "weight")) {
        t.weight += exitCode;
        return exitCode != 0;
    }
    if (code.empty()) return false;
    if (code[0] == '>') return exitCode > ReadSignedInt(std::string_view(code).substr(1));
    if (code[0] == '<') return exitCode < ReadSignedInt(std::string_view(code).substr(1));
    if (code[0] >= '0' && code[0] <= '9') {
        if (exitCode != ReadSignedInt(code)) return false;
        LogMessage(kLine, LOG_DEBUG, "External program triggered spam (2) [%s*%d*%d].", code.c_str(),
                   ReadSignedInt(std::string_view(code).substr(1)), exitCode);
        return true;
    }
    return false;
}

}  // namespace

std::int64_t ExternalProgramWaitMs() { return g_waitMs.load(); }

void SetExternalProgramWaitMs(std::int64_t ms) { g_waitMs.store(ms); }

void RunExternalTest(MessageCore& core, TestRunState& run, const std::string& dataPath, int index) {
    const int exitCode = ProgramExitCode(core, run.table.tests, dataPath, index, false);
    TestDefinition& t = run.table.tests[static_cast<std::size_t>(index)];
    if (CodeFires(t, exitCode)) {
        t.triggered = 1;
        t.resultText = Cut(Format("Message failed %s: %d.", t.name.c_str(), exitCode), kResultTextMax);
    }
    if (EqualsNoCase(t.type, "externalplus") && exitCode == 1) {
        LogMessage(kLine, LOG_DEBUG, "%s", kWhitelistText);
        run.whitelisted = 1;
        run.whitelistReason = kWhitelistText;
    }
}

void RunBitmaskMaster(MessageCore& core, TestTable& table, const std::string& dataPath, int index) {
    auto& tests = table.tests;
    const int exitCode = ProgramExitCode(core, tests, dataPath, index, true);
    const TestDefinition& master = tests[static_cast<std::size_t>(index)];
    for (std::size_t j = static_cast<std::size_t>(index) + 1;
         j < tests.size() && EqualsNoCase(tests[j].argument, master.name); ++j) {
        TestDefinition& member = tests[j];
        const int bits = ReadSignedInt(member.code) & exitCode;
        if (bits == 0) continue;
        member.triggered = 1;
        member.resultText = Cut(Format("Message failed %s: %d", member.name.c_str(), bits), kResultTextMax);
        LogMessage(kLine, LOG_DEBUG, "Bitmask test %s triggered %s weight %d", master.name.c_str(),
                   member.name.c_str(), member.weight);
    }
}
