/*
 * Holds the one process-wide record behind an atomic pointer; creating it is a separate check and
 * store, so only the lock keeps two callers from each making one.
 */
#include "message/console_record.h"

#include <algorithm>
#include <atomic>

namespace {
std::atomic<ConsoleRecord*> g_record{nullptr};
}

ConsoleRecord* ExistingConsoleRecord() { return g_record.load(); }

ConsoleRecord& EnsureConsoleRecord() {
    ConsoleRecord* record = g_record.load();
    if (!record) {
        record = new ConsoleRecord();
        g_record.store(record);
    }
    return *record;
}

void ClearConsoleRecord() {
    // Assigned in place, so references handed out earlier stay valid.
    if (ConsoleRecord* record = g_record.load()) *record = ConsoleRecord();
}

void AddConsoleLogLine(ConsoleRecord& record, std::string_view line) {
    ++record.activity;
    // Moves entries 1 to 99 down one slot; the last is then overwritten.
    std::move(record.logRing.begin() + 1, record.logRing.end(), record.logRing.begin());
    record.logRing.back().assign(line.substr(0, kConsoleLogLineMax));
}
