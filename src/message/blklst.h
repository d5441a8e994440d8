#pragma once
// The BLKLST line: with BLKLST on, every message adds one pipe-separated
// summary line to the daily file <install>/spool/blklstMMDD.txt, which the
// dispatch loop opens and switches at the change of day. Writes and the
// switch share one lock, so no line ever reaches a closed file and lines of
// different workers never mix. Text from the message is escaped in every
// field (EscapeLogText, with "|" and in the lists "," written as \x7c and
// \x2c), so a field can never spill into the next one or onto a new line.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// The recipients and tests fields hold at most this many characters;
// entries that do not fit whole are left out.
inline constexpr std::size_t kBlklstListMax = 8191;

struct BlklstTest {
    std::string name;
    int weight = 0;
    bool triggered = false;
};

// What the line needs from the message's later records, filled by the caller.
struct BlklstMessage {
    std::vector<BlklstTest> tests;        // the test table, in definition order
    std::vector<std::string> recipients;  // as they stand in the envelope, in envelope order
    std::string actionName;               // name of the final action
    std::string mailFrom;
    std::string subject;
};

// Appends the line of message messageId when the daily file is open.
void WriteBlklstLine(std::string_view messageId, std::string_view remoteIp, int weight, const BlklstMessage& message);

// The daily file's name for a date: <install>/spool/blklstMMDD.txt.
std::string BlklstFileName(int month, int day);
// Closes the file that is open, keeps the name, marks the file as opened once
// and opens the new one for appending. False when it cannot be opened: no
// lines are then written until a later open succeeds.
bool OpenBlklstFile(const std::string& path);
void CloseBlklstFile();
bool BlklstFileIsOpen();
// Whether OpenBlklstFile was ever called, and the name it kept.
bool BlklstFileEverOpened();
std::string BlklstFileKeptName();
