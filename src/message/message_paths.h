#pragma once
// The paths and names of one message, derived from its data file's path
// (SPOOL/proc/work/NAME.eml).
#include <string_view>

struct MessagePaths;

// 1, or 0 for a path without a folder ("Bogus file name") or while the spool
// folder is not known. Fills paths from the data file's path.
int SetMessagePaths(MessagePaths& paths, std::string_view dataPath);
// Called before a message is held after a failure; nothing needs doing yet.
int BeforeHoldMove();
