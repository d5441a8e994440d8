/*
 * Starts the program with posix_spawn, its standard input and output tied to files, then polls for
 * its end and kills it when the time is up. With files instead of pipes, the child cannot block on
 * a full pipe while the caller is just waiting. The file names in scratch are fixed, so runs that
 * share a scratch folder must not overlap.
 */
#pragma once
// Runs a console program to its end with the given standard input (a file;
// none means empty input) and returns its exit code and standard output.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

extern char** environ;

struct ToolRun {
    // It also stays -1 when the program could not be started or was ended by a signal.
    int exitCode = -1;  // -1 when it had to be killed
    std::string output;
};

inline ToolRun RunTool(const std::string& program, const std::vector<std::string>& arguments,
                       const std::optional<std::string>& input, const std::string& scratch, int waitSeconds = 30) {
    const std::string in = input ? scratch + "/tool-input.txt" : std::string("/dev/null");
    if (input) TempDir::WriteFile(in, *input);
    const std::string out = scratch + "/tool-output.txt";
    // Created beforehand because the open action below has no O_CREAT.
    TempDir::WriteFile(out, "");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_TRUNC, 0644);
    std::vector<std::string> words{program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // The pointers lead into words, which must not change until the spawn.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ToolRun run;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid < 0) return run;
    int status = 0;
    bool ended = false;
    for (int i = 0; i < waitSeconds * 100 && !ended; ++i) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            ended = true;
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        kill(pid, SIGKILL);
        // Reaps the killed child, so no zombie is left.
        waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
        run.exitCode = WEXITSTATUS(status);
    }
    run.output = TempDir::Slurp(out);
    return run;
}
