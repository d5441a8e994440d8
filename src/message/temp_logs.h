#pragma once
// Temporary per-message logs (CONCATENATELOGS on): a message writes its
// spam-test, virus and hijack lines into files of its own in the TempLogs
// folder beside its data file (SW_X.LOG, VIR_X.LOG, HI_X.LOG). At its end
// they become .DONE, and once CONCATENATELOGSTHRESHOLD of a kind are waiting,
// they are appended to the daily log and deleted, or kept as .SAVE with
// KEEPINDIVIDUALLOGS on.
#include <string_view>

#include "spool/spool_names.h"

struct MessageCore;
struct ProcessSettings;

using spool::kTempLogFolderName;
inline constexpr const char* kLogLockFileName = "LockLogging.dat";

// Prepares the message's temporary logs; does nothing unless CONCATENATELOGS
// is on. When the TempLogs folder or one of the message's names in it is
// anything but a folder or a regular file, that is logged and the message
// writes to the daily logs instead.
void SetupTempLogs(MessageCore& core, std::string_view dataPath);
// Closes the message's temporary logs and appends waiting ones to the daily logs.
void ConcatenateLogs(MessageCore& core);
// Appends the waiting logs matching pattern in folder to dailyLog, at most
// CONCATENATELOGSTHRESHOLD of them, under the lock file of the folder. A
// worker that finds the lock held by another leaves the files for later.
void AppendDoneLogs(ProcessSettings& settings, std::string_view dailyLog, std::string_view folder,
                    std::string_view pattern);
// 1 when destination does not exist and source does, else 0.
int CanMoveFile(std::string_view source, std::string_view destination);
