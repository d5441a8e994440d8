/*
 * Turns the keyword lines of Mailvet.CFG into settings in two steps: parsing fills a
 * MailvetCfgValues, and storing copies that into the thread's ProcessSettings and the process-wide
 * MailvetSettings(). The row handlers set nothing outside the values object, so one parsed file
 * can be cached and stored again for message after message. LoadGlobalConfig joins the two steps,
 * reading the file directly until StartupConfigDone is set and going through the cache afterwards.
 * The same flag decides whether the home region and the banned character sets are taken, so it has
 * to stay 0 until the start-up load has returned.
 */
#include "message/mailvet_cfg.h"

#include "message/config_cache.h"
#include "message/config_file.h"
#include "message/context.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"

namespace {

constexpr int kMaxTcpPort = 65535;

// Pairs a region word of the HOMEREGION line with the number kept in HomeRegion.
struct Region {
    const char* name;
    int number;
};
// ARIN's 3 is also written out as the fallback in HomeRegion() below and as the initial value in
// MailvetProcessSettings, so renumbering it here means changing those too.
constexpr Region kRegions[] = {{"afrinic", 1}, {"apnic", 2}, {"ARIN", 3}, {"LACNIC", 4}, {"RIPE_NCC", 5}};

}  // namespace

// Returns a copy made under the lock, so the caller can walk the list without holding it. Only
// counted entries are copied: after 120 added names the table holds 100 and the copy 99.
std::vector<std::string> MailvetProcessSettings::BanCharsets() const {
    std::lock_guard<std::mutex> lock(banMutex_);
    return {banCharsetTable_.begin(), banCharsetTable_.begin() + static_cast<std::ptrdiff_t>(banCharsetCount_)};
}

void MailvetProcessSettings::AddBanCharset(std::string_view name) {
    std::lock_guard<std::mutex> lock(banMutex_);
    // Longer names are cut, not refused: of a 40-character name the first 31 are kept.
    std::string value(name.substr(0, kBanCharsetNameMax));
    // Count and size are equal until the table is full, so names are normally appended. The 100th
    // name makes the size 100 while the count is set back to 99; from then on 99 < 100 holds and
    // slot 99 is overwritten.
    if (banCharsetCount_ < banCharsetTable_.size())
        banCharsetTable_[banCharsetCount_] = value;
    else
        banCharsetTable_.push_back(value);
    // The hundredth entry is kept but never counted: later values only overwrite it.
    if (++banCharsetCount_ >= kMaxBanCharsets) banCharsetCount_ = kMaxBanCharsets - 1;
}

void MailvetProcessSettings::ClearBanCharsets() {
    std::lock_guard<std::mutex> lock(banMutex_);
    // Table and count are reset under one lock; a count left above the table's size would make
    // BanCharsets copy past the end.
    banCharsetTable_.clear();
    banCharsetCount_ = 0;
}

MailvetProcessSettings& MailvetSettings() {
    // Initialisation of a local static runs once even when several threads get here together. The
    // object is never deleted, so threads still running while the process exits can go on using
    // it.
    static MailvetProcessSettings* settings = new MailvetProcessSettings();
    return *settings;
}

namespace {

MailvetProcessSettings& G() { return MailvetSettings(); }
using V = MailvetCfgValues;
// Narrows the parsed number to int. The rows that use it state upper limits of 600000 or less;
// MAXDECODEDMB takes the number unnarrowed.
int Int(const ConfigLine& l) { return static_cast<int>(l.number); }

// Only the start-up read sets the home region, so only it reports a wrong one.
void HomeRegion(V& v, const ConfigLine& l) {
    // Returning here leaves the optional unset, so a later read neither changes the region nor
    // logs the warning again for each message.
    if (G().StartupConfigDone) return;
    for (const Region& r : kRegions) {
        // Case does not matter: "arin" and "ARIN" both give 3.
        if (EqualsNoCase(l.Word(1), r.name)) {
            v.process.HomeRegion = r.number;
            return;
        }
    }
    // Reached only when no table entry matched.
    ConfigWarning(ConfigLogWriter::kSpamLogIfNew, kLogSpam | kSortNotice, LOG_WARNING,
                  "Specify home region not found. Set to default ARIN");
    v.process.HomeRegion = 3;
}

// Checks the port itself so that a bad value is stored as 0 and not skipped. "587" is stored as
// 587; "70000" is above 65535 and "25x" is not all digits, so both are stored as 0 and reported.
void UpdatePort(V& v, const ConfigLine& l) {
    const std::string value = l.Word(1);
    // The empty test is needed on its own, because find_first_not_of returns npos for an empty
    // string too. A sign or a trailing letter makes the value count as port 0, which the range
    // check then refuses.
    const bool digits = !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
    const std::int64_t port = digits ? ReadDigits(value) : 0;
    const bool valid = port >= 1 && port <= kMaxTcpPort;
    // 0 makes each due update say that the port is no TCP port.
    v.process.AVGUPDATEPORT = valid ? static_cast<int>(port) : 0;
    // A missing value gets its own message, since the other one would print an empty word where
    // the port belongs.
    if (!valid && value.empty())
        ConfigMistake("AVGUPDATEPORT needs a TCP port (1 to %d); no update is made", kMaxTcpPort);
    else if (!valid)
        ConfigMistake("AVGUPDATEPORT %s is no TCP port (1 to %d); no update is made", value.c_str(), kMaxTcpPort);
}

using K = ConfigKind;
using W = ConfigWords;

// Checked in this order; the first row whose keyword matches decides. A
// switch of this file is only turned on by its line; AVGUPDATE alone is also
// turned off. The switches said to stay on are process-wide and only a
// restart without their line turns them off, so they take ON alone; OFF is
// taken where every read starts from off anyway.
constexpr ConfigRow<V> kMailvetCfgRows[] = {
    {"AVGUPDATEFREQHRS", K::kInteger,
     [](V& v, const ConfigLine& l) { v.process.updateIntervalSeconds = Int(l) * 3600; },
     "hours", "24", "the update interval (process-wide)", "Time between two virus-database updates.", W::kAny, 1, 24},
    {"AVGUPDATE", K::kSwitch, [](V& v, const ConfigLine& l) { v.process.AVGUPDATE = IsOn(l) ? 1 : 0; }, "ON OFF", "ON",
     "AVGUPDATE (process-wide)", "Periodic virus-database update."},
    {"AVGUPDATESERVER", K::kText, [](V& v, const ConfigLine& l) { v.process.AVGUPDATESERVER = l.Word(1); },
     "host name or address", "empty (no update is tried)", "the update server (process-wide)",
     "The server the virus-database update fetches from; a line without a value empties it."},
    {"AVGUPDATEPORT", K::kOwn, UpdatePort, "TCP port, 1 to 65535", "25", "the update port (process-wide)",
     "Port of the update server; any other value stops the update with a warning."},
    {"BLKLST", K::kSwitch, [](V& v, const ConfigLine& l) { v.BLKLST |= IsOn(l) ? 1 : 0; }, "ON OFF", "OFF",
     "BLKLST of the reading thread",
     "A line per message in the daily BLKLST file; whether the file is opened follows the start-up read."},
    {"INVITEFIX", K::kSwitch, [](V& v, const ConfigLine&) { v.process.INVITEFIX = true; }, "ON", "OFF",
     "INVITEFIX (process-wide, stays on)", "The virus section drops the FOOTERIN and FOOTEROUT texts."},
    {"POSTINIFIX", K::kSwitch, [](V& v, const ConfigLine&) { v.process.POSTINIFIX = true; }, "ON", "OFF",
     "POSTINIFIX (process-wide, stays on)",
     "A Received line of postini.com gives its hop's address from its first \"([\"."},
    {"AUTOREVIEW", K::kSwitch, [](V& v, const ConfigLine&) { v.process.AUTOREVIEW = true; }, "ON", "OFF",
     "AUTOREVIEW (process-wide, stays on; cleared before the start-up read)",
     "Every pass moves the pairs of proc/review back to proc."},
    {"WINSOCKCLEANUP", K::kSwitch, [](V& v, const ConfigLine&) { v.process.WINSOCKCLEANUP = true; }, "ON", "OFF",
     "WINSOCKCLEANUP (process-wide, stays on)",
     "Every pass waits for the workers and moves the pairs left in proc/work to proc/review."},
    // More workers than this only wait on the disk and the scanners; the
    // bound keeps a mistyped value from starting threads by the thousand.
    {"THREADS", K::kInteger, [](V& v, const ConfigLine& l) { v.THREADS = Int(l); }, "number of workers",
     "25 (15 at service start)", "THREADS of the reading thread; the start-up read counts",
     "How many messages are worked on at once; a change takes effect at the next start.", W::kAny, 1, kMaxThreads},
    // A pass at least every ten minutes; below 1 ms the loop would spin.
    {"WAITFORMAIL", K::kInteger, [](V& v, const ConfigLine& l) { v.process.WAITFORMAIL = Int(l); }, "milliseconds",
     "5000",
     "WAITFORMAIL (process-wide)", "Pause of the dispatch loop after each pass over proc.", W::kAny, 1, kMaxWaitMs},
    {"WAITFORTHREADS", K::kInteger, [](V& v, const ConfigLine& l) { v.process.WAITFORTHREADS = Int(l); },
     "milliseconds",
     "1500", "WAITFORTHREADS (process-wide)", "Read, without effect: the workers are a fixed set.", W::kAny, 1,
     kMaxWaitMs},
    {"WAITBETWEENTHREADS", K::kInteger, [](V& v, const ConfigLine& l) { v.process.WAITBETWEENTHREADS = Int(l); },
     "milliseconds", "1", "WAITBETWEENTHREADS (process-wide)", "Read, without effect: the workers are a fixed set.",
     W::kAny, 1, kMaxWaitMs},
    {"ENVELOPEWAIT", K::kInteger, [](V& v, const ConfigLine& l) { v.process.ENVELOPEWAIT = Int(l); }, "seconds", "60",
     "ENVELOPEWAIT (process-wide)", "How long a data file in proc waits for its envelope before it goes to proc/error.",
     W::kValue, 0, 86400},
    {"CONCATENATELOGS", K::kSwitch, [](V& v, const ConfigLine& l) { v.CONCATENATELOGS |= IsOn(l) ? 1 : 0; }, "ON OFF",
     "OFF", "CONCATENATELOGS of the reading thread",
     "The message's log lines go into temporary logs, appended to the daily logs in batches."},
    // Below 1 it would act as 1.
    {"CONCATENATELOGSTHRESHOLD", K::kInteger, [](V& v, const ConfigLine& l) { v.CONCATENATELOGSTHRESHOLD = Int(l); },
     "number", "10", "CONCATENATELOGSTHRESHOLD of the reading thread",
     "How many finished temporary logs of one kind are appended at a time.", W::kAny, 1, 100000},
    {"MAXDECODEDMB", K::kInteger, [](V& v, const ConfigLine& l) { v.MAXDECODEDMB = l.number; }, "megabytes",
     "0 (the larger of 50 MB and ten times the message)", "MAXDECODEDMB of the reading thread",
     "What the decoders of one message may write into its scan folder.", W::kAny, 0, kMaxDecodeBudgetMb},
    {"KEEPINDIVIDUALLOGS", K::kSwitch, [](V& v, const ConfigLine& l) { v.KEEPINDIVIDUALLOGS |= IsOn(l) ? 1 : 0; },
     "ON OFF", "OFF", "KEEPINDIVIDUALLOGS of the reading thread",
     "Appended temporary logs are kept as .SAVE instead of deleted."},
    {"BANCHARSET", K::kList,
     [](V& v, const ConfigLine& l) { v.process.banCharsets.push_back(l.Word(1)); },
     "character-set name, up to 31 characters", "none", "BanCharsetTable (start-up read only; first 99 count)",
     "A message with a part in this character set is held in the charset folder.", W::kValue},
    {"HOMEREGION", K::kOwn, HomeRegion, "afrinic, apnic, ARIN, LACNIC or RIPE_NCC", "ARIN",
     "HomeRegion (start-up read only)",
     "The home region of the country checks; any other word is reported and gives ARIN.", W::kValue},
};

// The one description of the file, shared by the table listing, the single-line parser and the
// file reader, so a row added above reaches all three.
constexpr ConfigFile<V> kMailvetCfg{.name = "Mailvet.CFG",
                                    .rows = kMailvetCfgRows,
                                    .maxWords = 6,
                                    .numbers = NumberForm::kDigits,
                                    .kind = kLogSpam | kSortLine};

}  // namespace

ConfigTable MailvetCfgTable() { return TableOf(kMailvetCfg); }

// Lines applied one after another to the same values object add up: the OR-ed switches stay on,
// BANCHARSET names collect in order, and a repeated number replaces the earlier one.
void ParseGlobalConfigLine(MailvetCfgValues& values, std::string_view line) {
    ApplyConfigLine(kMailvetCfg, values, line);
}

// Starts from fresh values each time, so a line since removed from the file leaves nothing behind
// in the result.
MailvetCfgValues ReadMailvetConfig(const std::string& path) {
    MailvetCfgValues values;
    values.read = ReadConfigFile(kMailvetCfg, values, path);
    return values;
}

namespace {

// An optional without a value leaves the process-wide value as it is. If WAITFORMAIL was stored as
// 2000 and its line is then deleted, 2000 stays in force until a restart.
void StoreProcessValues(const MailvetCfgProcess& p) {
    auto& g = G();
    if (p.updateIntervalSeconds) g.updateIntervalSeconds = *p.updateIntervalSeconds;
    if (p.AVGUPDATE) g.AVGUPDATE = *p.AVGUPDATE;
    if (p.AVGUPDATESERVER) g.AVGUPDATESERVER.Set(*p.AVGUPDATESERVER);
    if (p.AVGUPDATEPORT) g.AVGUPDATEPORT = *p.AVGUPDATEPORT;
    // These four are written only when on; storing the false of a file without the line would turn
    // them off.
    if (p.INVITEFIX) g.INVITEFIX = 1;
    if (p.POSTINIFIX) g.POSTINIFIX = 1;
    if (p.AUTOREVIEW) g.AUTOREVIEW = 1;
    if (p.WINSOCKCLEANUP) g.WINSOCKCLEANUP = 1;
    if (p.WAITFORMAIL) g.WAITFORMAIL = *p.WAITFORMAIL;
    if (p.WAITFORTHREADS) g.WAITFORTHREADS = *p.WAITFORTHREADS;
    if (p.WAITBETWEENTHREADS) g.WAITBETWEENTHREADS = *p.WAITBETWEENTHREADS;
    if (p.ENVELOPEWAIT) g.ENVELOPEWAIT = *p.ENVELOPEWAIT;
    // The BANCHARSET row collects names on every read, so without this return each message's store
    // would append the whole list again.
    if (g.StartupConfigDone) return;
    for (const std::string& name : p.banCharsets) g.AddBanCharset(name);
    if (p.HomeRegion) g.HomeRegion = *p.HomeRegion;
}

}  // namespace

// Applies the process-wide part first, then the thread's own settings. The result tells only
// whether the file could be opened; the stores run either way.
int StoreMailvetConfig(ProcessSettings& settings, const MailvetCfgValues& values) {
    StoreProcessValues(values.process);
    // OR keeps a switch that is already on in the thread's settings when the file has no line for
    // it.
    settings.KEEPINDIVIDUALLOGS |= values.KEEPINDIVIDUALLOGS;
    settings.CONCATENATELOGS |= values.CONCATENATELOGS;
    settings.BLKLST |= values.BLKLST;
    if (values.THREADS) settings.THREADS = *values.THREADS;
    if (values.CONCATENATELOGSTHRESHOLD) settings.CONCATENATELOGSTHRESHOLD = *values.CONCATENATELOGSTHRESHOLD;
    if (values.MAXDECODEDMB) settings.MAXDECODEDMB = *values.MAXDECODEDMB;
    return values.read ? 1 : 0;
}

int LoadGlobalConfig(MessageCore& core) {
    // Before start-up is done the read also takes the home region and the
    // banned character sets (and reports a wrong region); only the reads
    // after it are kept.
    static ConfigValuesCache<MailvetCfgValues>* cache = new ConfigValuesCache<MailvetCfgValues>();
    const std::string path = ProductPath("Mailvet.CFG");
    // The start-up result bypasses the cache, so values parsed under the start-up rules are not
    // handed to later messages.
    if (!G().StartupConfigDone) return StoreMailvetConfig(core.settings, ReadMailvetConfig(path));
    // The store is repeated even for cached values, because each core has its own settings to
    // fill.
    return StoreMailvetConfig(core.settings,
                              cache->Get(path, [](const std::string& p) { return ReadMailvetConfig(p); }));
}

