/*
 * Builds one summary line per message and appends it to a file shared by all threads. The file,
 * its name and the opened flag live in one process-wide holder whose mutex is taken by each
 * function that touches them. Lines are written only after OpenBlklstFile has succeeded; until
 * then WriteBlklstLine returns without effect.
 */
#include "message/blklst.h"

#include <mutex>

#include "base/format.h"
#include "message/process_wide.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/textfile.h"

namespace {

struct BlklstFileHolder {
    std::mutex mutex;
    platform::TextWriter file;
    std::string keptName;
    bool everOpened = false;
};

// The holder is not deleted, so a worker still writing at process exit finds its mutex alive.
BlklstFileHolder& Holder() {
    static BlklstFileHolder* holder = new BlklstFileHolder();
    return *holder;
}

// A later, shorter entry may still get in: at 8185 characters an entry of 10 is dropped, but one
// of 6 fits and fills the list to 8191.
void AddEntry(std::string& list, const std::string& entry) {
    if (list.size() + entry.size() <= kBlklstListMax) list += entry;
}

// A field cannot end the line or close the field early: control characters
// and "|" are escaped, and within a list also the list's ",".
constexpr std::string_view kFieldSeparators = "|";
constexpr std::string_view kListSeparators = "|,";

std::string Field(std::string_view text) { return EscapeLogText(text, kFieldSeparators); }

}  // namespace

std::string BlklstFileName(int month, int day) {
    return platform::Resolve(platform::JoinPath(InstallDirectory(), "spool", Format("blklst%02d%02d.txt", month, day)));
}

bool OpenBlklstFile(const std::string& path) {
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.file.Close();
    // Flag and name are set before the open, so they record the attempt even when it fails.
    h.everOpened = true;
    h.keptName = path;
    return h.file.Open(path, "a");
}

void CloseBlklstFile() {
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    h.file.Close();
}

bool BlklstFileIsOpen() {
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.file.IsOpen();
}

bool BlklstFileEverOpened() {
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.everOpened;
}

std::string BlklstFileKeptName() {
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    return h.keptName;
}

void WriteBlklstLine(std::string_view messageId, std::string_view remoteIp, int weight, const BlklstMessage& message) {
    // Saves the formatting work when no file is open. The lock is released again here, so this
    // answer may be out of date by the time of the write.
    if (!BlklstFileIsOpen()) return;
    std::string tests;
    for (const BlklstTest& test : message.tests) {
        if (test.triggered)
            AddEntry(tests, EscapeLogText(test.name, kListSeparators) + Format("=%d,", test.weight));
    }
    std::string recipients;
    for (const std::string& recipient : message.recipients)
        AddEntry(recipients, EscapeLogText(recipient, kListSeparators) + ",");
    platform::LocalTime t = platform::NowLocal();
    // The precision pads with zeros: 7 March 2024 gives "03/07/2024".
    std::string line = Format("%-2.2d/%-2.2d/%-4.4d|%-2.2d:%-2.2d:%-2.2d.%-3.3d|", t.month, t.day, t.year, t.hour,
                              t.minute, t.second, t.millisecond);
    line += Field(messageId);
    line += '|';
    line += Field(remoteIp);
    line += Format("|%d|", weight);
    // The two lists were escaped entry by entry above and go in as they are, each entry with its
    // closing comma.
    for (const std::string& field :
         {Field(message.actionName), recipients, Field(message.mailFrom), Field(message.subject), tests}) {
        line += field;
        line += '|';
    }
    line += " \n";
    BlklstFileHolder& h = Holder();
    std::lock_guard<std::mutex> lock(h.mutex);
    // The file may have been closed since the first check, so it is tested again under the lock
    // that also covers the write.
    if (!h.file.IsOpen()) return;
    h.file.Write(line);
    h.file.Flush();
}
