#pragma once
// The service manager. On POSIX a service is a systemd unit: installing
// writes the unit file (and its multi-user link) into the unit folder;
// running is the foreground process, with status reported through
// sd_notify and controls delivered by signals (see signals.h).
#include <string>

namespace platform::service {

enum class State { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

// $MAILVET_UNIT_DIR, else /etc/systemd/system.
std::string UnitDirectory();
std::string UnitPath(const std::string& name);
bool IsInstalled(const std::string& name);
// Writes the unit with the quoted program path in ExecStart (Type=notify,
// Restart=on-failure) and links it into multi-user.target.wants. An errno in *err.
bool Install(const std::string& name, const std::string& description, const std::string& programPath,
             int* err);
bool Remove(const std::string& name, int* err);
// The running program's full path.
std::string ExecutablePath();
// Tells the service manager the state (nothing when not started by it).
void ReportState(State state);

}  // namespace platform::service
