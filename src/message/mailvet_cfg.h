#pragma once
// Mailvet.CFG: process settings in the product folder, read once at service
// start and again by every worker at the start of its message.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "message/shared_text.h"

struct MessageCore;
struct ProcessSettings;

inline constexpr std::size_t kMaxBanCharsets = 100;
inline constexpr std::size_t kBanCharsetNameMax = 31;

// Process-wide values of Mailvet.CFG. Every store writes them again with the
// file's values; the switches below AVGUPDATE are only ever turned on.
struct MailvetProcessSettings {
    std::atomic<int> WAITFORMAIL{5000};
    std::atomic<int> WAITFORTHREADS{1500};
    std::atomic<int> WAITBETWEENTHREADS{1};
    std::atomic<int> updateIntervalSeconds{86400};
    std::atomic<int> AVGUPDATE{1};
    std::atomic<int> INVITEFIX{0};
    std::atomic<int> POSTINIFIX{0};
    std::atomic<int> AUTOREVIEW{0};
    std::atomic<int> WINSOCKCLEANUP{0};
    std::atomic<int> HomeRegion{3};
    // Seconds a data file in proc waits for its envelope before it goes to proc/error.
    std::atomic<int> ENVELOPEWAIT{60};
    std::atomic<int> StartupConfigDone{0};
    // The virus-database update server; empty: no update is tried.
    SharedText AVGUPDATESERVER;
    // 0 when the configured value is no TCP port.
    std::atomic<int> AVGUPDATEPORT{25};

    // Banned character sets: written only by the start-up read.
    std::vector<std::string> BanCharsets() const;
    void AddBanCharset(std::string_view name);
    void ClearBanCharsets();

private:
    mutable std::mutex banMutex_;
    std::vector<std::string> banCharsetTable_;  // up to 100 entries
    std::size_t banCharsetCount_ = 0;           // counted entries, at most 99
};

MailvetProcessSettings& MailvetSettings();

// Most workers THREADS may ask for, and the longest pause of the dispatch
// loop's waits (milliseconds).
inline constexpr int kMaxThreads = 256;
inline constexpr int kMaxWaitMs = 600000;

// What Mailvet.CFG sets of the process-wide values, applied by the store:
// the numbers and texts a line set, and the switches a line turned on (those
// said to stay on are only ever turned on).
struct MailvetCfgProcess {
    std::optional<int> updateIntervalSeconds;  // AVGUPDATEFREQHRS
    std::optional<int> AVGUPDATE;
    std::optional<std::string> AVGUPDATESERVER;
    std::optional<int> AVGUPDATEPORT;
    bool INVITEFIX = false;
    bool POSTINIFIX = false;
    bool AUTOREVIEW = false;
    bool WINSOCKCLEANUP = false;
    std::optional<int> WAITFORMAIL;
    std::optional<int> WAITFORTHREADS;
    std::optional<int> WAITBETWEENTHREADS;
    std::optional<int> ENVELOPEWAIT;
    // Kept by the store only until the start-up read is done.
    std::vector<std::string> banCharsets;  // BANCHARSET, in file order
    std::optional<int> HomeRegion;
};

// What Mailvet.CFG sets in the reading thread's ProcessSettings: the
// switches a line turned on (they are only ever turned on) and the numbers
// a line set; and the process-wide values.
struct MailvetCfgValues {
    bool read = false;  // the file could be opened
    int KEEPINDIVIDUALLOGS = 0;
    int CONCATENATELOGS = 0;
    int BLKLST = 0;
    std::optional<int> THREADS;
    std::optional<int> CONCATENATELOGSTHRESHOLD;
    std::optional<std::int64_t> MAXDECODEDMB;
    MailvetCfgProcess process;
};

struct ConfigTable;
// The keyword table of Mailvet.CFG, as the reference lists it.
ConfigTable MailvetCfgTable();

// Reads the Mailvet.CFG at `path`, changing nothing but the logs it writes to.
MailvetCfgValues ReadMailvetConfig(const std::string& path);
// Puts what was read into the thread's settings and the process-wide
// values; 1 when the file was read.
int StoreMailvetConfig(ProcessSettings& settings, const MailvetCfgValues& values);
// Reads <install>/Mailvet/Mailvet.CFG into the core's ProcessSettings and
// the process-wide values. 1 when the file was read. The names are the
// routines' own of old: they read Mailvet.CFG, the process settings;
// global.CFG is read by LoadSpamWardConfig.
int LoadGlobalConfig(MessageCore& core);
// One normalised line of Mailvet.CFG into `values`.
void ParseGlobalConfigLine(MailvetCfgValues& values, std::string_view line);
