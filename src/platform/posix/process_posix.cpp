/*
 * Runs a child program in its own process group, waits for it with a time-out, kills it and
 * reports its exit code and CPU times; it also counts running processes by name through /proc.
 * Start sets id_, and Reap is the one place that collects the child and records its end in ended_,
 * exitCode_ and times_. Wait and Kill both go through Reap, and ExitCode only reads what they left
 * behind.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock.h"
#include "platform/fs.h"

extern char** environ;

namespace platform {

namespace {

void SetErr(int* err, int value) {
    if (err) *err = value;
}

std::int64_t Milliseconds(const timeval& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_usec / 1000;
}

// Folds ASCII letters only, so the result does not depend on the locale; other bytes must match
// exactly.
bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// A program given with a folder is a configured path: backslashes are
// separators, case does not matter, and a relative one is taken from the
// current folder (the child changes folder before it starts the program).
std::string ProgramPath(const std::string& program) {
    std::string path = Resolve(program);
    if (!path.empty() && path[0] != '/') path = JoinPath(CurrentDir(), path);
    return path;
}

std::string ReadSmall(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The process state letter of /proc/<pid>/stat: the field after the command
// name, which may itself hold blanks and parentheses.
char ProcessState(const std::string& stat) {
    // Searching from the end skips parentheses inside the name: in "42 (my (x) app) S 1" the last
    // ')' follows "app", and two places on is 'S'.
    std::size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
}

}  // namespace

Process::~Process() {
    // A child still running is killed with its group and reaped here, so it neither outlives the
    // object nor stays behind as a zombie.
    if (id_ > 0 && !ended_) Kill(0);
    if (waitHandle_ >= 0) ::close(static_cast<int>(waitHandle_));
}

bool Process::Start(const std::vector<std::string>& argv, std::string_view workingDir, int* err) {
    if (argv.empty() || argv[0].empty()) {
        SetErr(err, ENOENT);
        return false;
    }
    // id_ is not cleared when the child ends, so this also refuses a second Start after the first
    // program has finished.
    if (id_ > 0) {
        SetErr(err, EBUSY);
        return false;
    }
    // A bare name is looked up in PATH by posix_spawnp; a slash or backslash makes it a path. The
    // child still gets argv[0] as it was given.
    const bool search = argv[0].find('/') == std::string::npos && argv[0].find('\\') == std::string::npos;
    const std::string program = search ? argv[0] : ProgramPath(argv[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // File actions run in the order added, so descriptor 1 must be open before it is copied to 2.
    // The child reads end of file at once and its output is dropped.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Keeps descriptors that were opened without close-on-exec from leaking into the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const std::string dir = workingDir.empty() ? std::string() : Resolve(workingDir);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The worker threads block the control signals and the service may
    // ignore some: the program starts with none blocked and all at default.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGXFSZ})
        sigaddset(&defaults, sig);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    // Group 0 makes the child leader of a new group whose id is its own pid, which is what lets
    // Kill signal -id_.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    int rc = search ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, args.data(), environ)
                    : ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The spawn calls return the error code itself and do not report through errno.
    if (rc != 0) {
        SetErr(err, rc);
        return false;
    }
    id_ = pid;
    ended_ = false;
    exitCode_ = 0;
    times_ = {};
    // Without a pidfd (an old kernel) Wait polls instead.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd >= 0) {
        ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        waitHandle_ = fd;
    }
    return true;
}

// False has two meanings: still running, with *err untouched, or failed, with *err set. Wait tells
// them apart by passing a zeroed local. Call it only while ended_ is false, since a collected
// child cannot be waited for again.
bool Process::Reap(bool block, int* err) {
    int status = 0;
    rusage usage{};
    pid_t r;
    do {
        r = ::wait4(static_cast<pid_t>(id_), &status, block ? 0 : WNOHANG, &usage);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        SetErr(err, errno);
        return false;
    }
    if (r == 0) return false;
    ended_ = true;
    // A signal death is coded as in shells: SIGKILL, number 9, gives 137.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 0;
    times_.kernelMs = Milliseconds(usage.ru_stime);
    times_.userMs = Milliseconds(usage.ru_utime);
    return true;
}

Process::Waited Process::Wait(std::int64_t timeoutMs, int* err) {
    if (id_ <= 0) {
        SetErr(err, ECHILD);
        return Waited::kFailed;
    }
    if (ended_) return Waited::kExited;
    // A negative time-out waits without limit. Zero checks once, because the loop tries Reap
    // before it looks at the deadline.
    const std::int64_t deadline = timeoutMs < 0 ? -1 : TickMs() + timeoutMs;
    for (;;) {
        int localErr = 0;
        if (Reap(false, &localErr)) return Waited::kExited;
        if (localErr) {
            SetErr(err, localErr);
            return Waited::kFailed;
        }
        std::int64_t left = deadline < 0 ? -1 : deadline - TickMs();
        if (deadline >= 0 && left <= 0) return Waited::kTimedOut;
        if (waitHandle_ >= 0) {
            pollfd p{static_cast<int>(waitHandle_), POLLIN, 0};
            // The cap keeps the value within poll's int; a wait of 90000 ms takes a slice of 60000
            // and then the rest.
            int slice = left < 0 || left > 60000 ? 60000 : static_cast<int>(left);
            if (::poll(&p, 1, slice) < 0 && errno != EINTR) {
                SetErr(err, errno);
                return Waited::kFailed;
            }
        } else {
            SleepMs(left < 0 || left > 10 ? 10 : left);
        }
    }
}

bool Process::Kill(int exitCode, int* err) {
    if (id_ <= 0) {
        SetErr(err, ESRCH);
        return false;
    }
    if (ended_) return true;
    // The group goes first, while the unreaped leader still holds its id.
    if (::kill(-static_cast<pid_t>(id_), SIGKILL) != 0 && errno != ESRCH) {
        SetErr(err, errno);
        return false;
    }
    if (!Reap(true, err)) return false;
    // Reap has just stored the real status, usually 137, and the caller's code replaces it. A
    // child that was already reaped returned earlier and keeps its own code.
    exitCode_ = exitCode;
    return true;
}

// Does not look at the process itself: a child that has exited but has not been collected by Wait
// or Kill still gives EBUSY.
bool Process::ExitCode(int* code, int* err) const {
    if (!ended_) {
        SetErr(err, id_ > 0 ? EBUSY : ECHILD);
        return false;
    }
    *code = exitCode_;
    return true;
}

int CountProcessesByName(std::string_view name, int* err) {
    DIR* d = ::opendir("/proc");
    if (!d) {
        SetErr(err, errno);
        return -1;
    }
    // The kernel keeps a command name of at most 15 characters.
    constexpr std::size_t kCommMax = 15;
    // Cut to the same length, since a longer name could never equal the kernel's shortened one.
    const std::string_view shortName = name.substr(0, kCommMax);
    int count = 0;
    while (dirent* e = ::readdir(d)) {
        const char* p = e->d_name;
        // Process folders have all-digit names; other entries, such as "meminfo", are passed over.
        if (!*p || std::strspn(p, "0123456789") != std::strlen(p)) continue;
        const std::string base = std::string("/proc/") + p;
        const std::string stat = ReadSmall(base + "/stat");
        // A process can end between the listing and this read, so an empty result is skipped and
        // is not an error.
        if (stat.empty()) continue;
        const char state = ProcessState(stat);
        // A zombie stays listed until its parent reaps it, but it no longer runs and is not
        // counted.
        if (state == 'Z' || state == 'X') continue;
        std::string comm = ReadSmall(base + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        bool match = EqualNoCase(comm, shortName);
        if (!match) {
            char link[4096];
            // The second try compares the full name with the executable's file name, which helps
            // when a process has changed its command name. readlink adds no terminator, so n sets
            // the length; if the link cannot be read, there is simply no match.
            ssize_t n = ::readlink((base + "/exe").c_str(), link, sizeof link - 1);
            if (n > 0) {
                std::string_view exe(link, static_cast<std::size_t>(n));
                std::size_t slash = exe.rfind('/');
                match = EqualNoCase(slash == std::string_view::npos ? exe : exe.substr(slash + 1), name);
            }
        }
        if (match) ++count;
    }
    ::closedir(d);
    return count;
}

}  // namespace platform
