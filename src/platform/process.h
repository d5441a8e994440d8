#pragma once
// Programs the filter starts: external virus scanners, test programs, the
// queue runner. A program is started from an argument vector, never through
// a shell, so no text of a message or a setting can add a command.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Splits a command line written by an admin into arguments: blanks (space
// and tab) separate, double quotes group and are dropped, a backslash is an
// ordinary character (Windows paths stay whole). "" is an empty argument; a
// quote left open runs to the end of the line.
std::vector<std::string> SplitCommandLine(std::string_view line);

// CPU time a program used, in milliseconds.
struct ProcessTimes {
    std::int64_t kernelMs = 0;
    std::int64_t userMs = 0;
};

class Process {
public:
    enum class Waited { kExited, kTimedOut, kFailed };

    Process() = default;
    // A program still running is killed, with everything it started, so that
    // nothing outlives its owner.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] with the arguments in workingDir (empty: the current
    // folder). A program named without a folder is looked up on PATH; a path
    // (backslashes read as separators) is found without regard to case. The
    // program runs in a process group of its own, with standard input, output
    // and error on the null device and no other open descriptor. False with
    // an errno-style code in *err (ENOENT or ENOTDIR: no such program).
    bool Start(const std::vector<std::string>& argv, std::string_view workingDir, int* err = nullptr);
    // Waits up to timeoutMs (negative: without limit) for the program to end.
    Waited Wait(std::int64_t timeoutMs, int* err = nullptr);
    // Ends the program and every process of its group; its exit code becomes
    // exitCode.
    bool Kill(int exitCode, int* err = nullptr);
    // The code of an ended program: its exit status, or 128 plus the number
    // of the signal that ended it. False while it runs.
    bool ExitCode(int* code, int* err = nullptr) const;
    // CPU times of the ended program (and of what it waited for).
    ProcessTimes Times() const { return times_; }
    bool Started() const { return id_ > 0; }
    std::int64_t Id() const { return id_; }

private:
    bool Reap(bool block, int* err);

    std::int64_t id_ = -1;
    std::intptr_t waitHandle_ = -1;
    bool ended_ = false;
    int exitCode_ = 0;
    ProcessTimes times_;
};

// Starts a program that nobody waits for (IMail's queue runner): it runs in
// a group of its own with null streams, and its end leaves nothing behind.
// False with an errno-style code in *err when it could not be started.
bool StartDetachedProgram(const std::vector<std::string>& argv, int* err = nullptr);

// Running processes whose executable has the base name `name`, without
// regard to case (a script counts under its own name); -1 with *err when the
// process table cannot be read.
int CountProcessesByName(std::string_view name, int* err = nullptr);

}  // namespace platform
