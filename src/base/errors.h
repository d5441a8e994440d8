#pragma once
// What an error number from the system means to a log line.
#include <string>

// The system's text for the error, or "error N" when it has none.
std::string Reason(int err);
// The error of a write that found no room: a full disk or a spent quota.
bool IsNoRoomError(int err);
