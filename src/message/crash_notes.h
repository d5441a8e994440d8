#pragma once
// What the fault handler may read without a lock: the log writers keep these
// copies of the thread's message id and last log text, and of the spam-test
// log's path and the thread's level of it. The writers sit below the crash
// report, so the copies live apart from it.
#include <string>
#include <string_view>

void NoteCrashMessageId(std::string_view messageId);
void NoteCrashLastLine(std::string_view text);
void NoteCrashSpamLog(const std::string& path, int level);

// The calling thread's copies, read in place: no lock, no allocation.
struct CrashNotesView {
    std::string_view messageId;
    std::string_view lastLine;
    int spamLevel = 0;
    bool spamLevelKnown = false;
};
CrashNotesView ThreadCrashNotes();
// The resolved path of the last spam-test log noted, or null.
const char* NotedSpamLogPath();
