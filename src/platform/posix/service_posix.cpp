/*
 * Registers the program with systemd and reports its state to it. Install writes the unit file
 * first and then the link that starts it at boot, taking the file back if linking fails; Remove
 * drops the link before the file. Both build their paths from UnitDirectory, so they must run with
 * the same MAILVET_UNIT_DIR.
 */
#include "platform/service.h"

#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/fs.h"

namespace platform::service {

namespace {

// A unit file value: quoted, with the characters systemd treats specially escaped.
std::string QuotedForUnit(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out.push_back('\\');
        // systemd expands "%" specifiers, so in ExecStart "/opt/a%b" has to be written as
        // "/opt/a%%b".
        if (c == '%') out.push_back('%');
        if (c == '$') out.push_back('$');
        out.push_back(c);
    }
    return out + "\"";
}

std::string WantsLink(const std::string& name) {
    return JoinPath(UnitDirectory(), "multi-user.target.wants", name + ".service");
}

}  // namespace

std::string UnitDirectory() {
    const char* env = std::getenv("MAILVET_UNIT_DIR");
    return env && *env ? std::string(env) : std::string("/etc/systemd/system");
}

std::string UnitPath(const std::string& name) { return JoinPath(UnitDirectory(), name + ".service"); }

bool IsInstalled(const std::string& name) { return Exists(UnitPath(name)); }

bool Install(const std::string& name, const std::string& description, const std::string& programPath, int* err) {
    // A line break would end the ExecStart line and turn the rest of the path into a directive of
    // its own.
    for (char c : programPath) {
        if (c == '\n' || c == '\r' || c == '\0') {
            if (err) *err = EINVAL;
            return false;
        }
    }
    std::string unit = "[Unit]\nDescription=" + description + "\nAfter=network.target\n\n[Service]\nType=notify\n";
    // Passes the installer's store path on, since the service does not inherit the installer's
    // environment.
    if (const char* registry = std::getenv("MAILVET_REGISTRY"); registry && *registry)
        unit += "Environment=" + QuotedForUnit(std::string("MAILVET_REGISTRY=") + registry) + "\n";
    unit += "ExecStart=" + QuotedForUnit(programPath) + "\nRestart=on-failure\nRestartSec=1\nTimeoutStopSec=90\n";
    unit += "\n[Install]\nWantedBy=multi-user.target\n";
    if (!CreateDirs(UnitDirectory()) || !CreateExclusive(UnitPath(name), unit, err)) return false;
    std::string wants = DirName(WantsLink(name));
    CreateDirs(wants);
    // The target is relative to the wants folder, so ".." leads back to the unit folder. A link
    // already there is accepted.
    if (::symlink(("../" + name + ".service").c_str(), WantsLink(name).c_str()) != 0 && errno != EEXIST) {
        if (err) *err = errno;
        DeleteFile(UnitPath(name));
        return false;
    }
    return true;
}

bool Remove(const std::string& name, int* err) {
    ::unlink(WantsLink(name).c_str());
    return DeleteFile(UnitPath(name), err);
}

std::string ExecutablePath() {
    char buf[4096];
    // readlink writes no terminating zero, so the string is built from the returned length.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    return std::string(buf, static_cast<std::size_t>(n));
}

void ReportState(State state) {
    switch (state) {
        case State::StartPending:
            sd_notify(0, "STATUS=Starting");
            break;
        case State::Running:
            // With Type=notify systemd holds the start as unfinished until READY=1 arrives.
            sd_notify(0, "READY=1\nSTATUS=Running");
            break;
        case State::StopPending:
            sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
            break;
        case State::Stopped:
            sd_notify(0, "STATUS=Stopped");
            break;
    }
}

}  // namespace platform::service
