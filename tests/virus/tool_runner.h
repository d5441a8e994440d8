#pragma once
// Runs the reference tools the decoder tests compare against.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

extern char** environ;

// True when the program exists; otherwise the test fails with its name.
inline bool RequireTool(const std::string& path) {
    if (::access(path.c_str(), X_OK) == 0) return true;
    ADD_FAILURE() << "reference tool missing: " << path << " (scripts/test installs it)";
    return false;
}

// Runs argv[0] with its arguments in cwd, standard input from stdinPath and
// standard output into stdoutPath (both /dev/null when empty). The exit
// code, or -1 when the program could not be started.
inline int RunTool(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& stdoutPath = "", const std::string& stdinPath = "") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    std::string in = stdinPath.empty() ? "/dev/null" : stdinPath;
    std::string out = stdoutPath.empty() ? "/dev/null" : stdoutPath;
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
