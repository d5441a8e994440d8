#include "message/crash_notes.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/fs.h"

namespace {

constexpr std::size_t kMessageIdNote = 256;
constexpr std::size_t kLastLineNote = 2048;  // 2047 characters

// Per-thread copies for the fault handler: plain bytes in thread storage.
struct CrashNotes {
    char messageId[kMessageIdNote];
    std::size_t messageIdLength;
    char lastLine[kLastLineNote];
    std::size_t lastLineLength;
    int spamLevel;
    int spamLevelKnown;
};
thread_local CrashNotes t_notes;

std::atomic<const char*> g_spamLogPath{nullptr};
std::mutex g_spamLogNoteMutex;
std::string g_spamLogNoted;  // the configured path behind g_spamLogPath

void CopyNote(char* dest, std::size_t capacity, std::size_t& length, std::string_view text) {
    length = std::min(text.size(), capacity - 1);
    std::memcpy(dest, text.data(), length);
    dest[length] = '\0';
}

std::string_view NoteView(const char* text, std::size_t length, std::size_t capacity) {
    return std::string_view(text, std::min(length, capacity - 1));
}

}  // namespace

void NoteCrashMessageId(std::string_view messageId) {
    CrashNotes& notes = t_notes;
    if (NoteView(notes.messageId, notes.messageIdLength, kMessageIdNote) == messageId) return;
    CopyNote(notes.messageId, kMessageIdNote, notes.messageIdLength, messageId);
}

void NoteCrashLastLine(std::string_view text) {
    CrashNotes& notes = t_notes;
    CopyNote(notes.lastLine, kLastLineNote, notes.lastLineLength, text);
}

void NoteCrashSpamLog(const std::string& path, int level) {
    CrashNotes& notes = t_notes;
    notes.spamLevel = level;
    notes.spamLevelKnown = 1;
    std::lock_guard<std::mutex> lock(g_spamLogNoteMutex);
    if (path == g_spamLogNoted) return;
    g_spamLogNoted = path;
    std::string resolved = platform::Resolve(path);
    char* copy = new char[resolved.size() + 1];
    std::memcpy(copy, resolved.c_str(), resolved.size() + 1);
    // Earlier copies stay: a fault handler may be reading one. The path
    // changes seldom (once a day with a dated name); the list keeps them
    // reachable.
    static std::vector<const char*>* kept = new std::vector<const char*>();
    kept->push_back(copy);
    g_spamLogPath.store(copy);
}

CrashNotesView ThreadCrashNotes() {
    const CrashNotes& notes = t_notes;
    CrashNotesView view;
    view.messageId = NoteView(notes.messageId, notes.messageIdLength, kMessageIdNote);
    view.lastLine = NoteView(notes.lastLine, notes.lastLineLength, kLastLineNote);
    view.spamLevel = notes.spamLevel;
    view.spamLevelKnown = notes.spamLevelKnown != 0;
    return view;
}

const char* NotedSpamLogPath() { return g_spamLogPath.load(); }
