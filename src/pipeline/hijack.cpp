/*
 * Counts the outside recipients that a connecting IP or a sender address mails to, and holds the
 * mail in hold1 or hold2 once a count passes a threshold. Hijack.CFG is read into plain values,
 * which are then stored in the message context and the process-wide log settings. CheckHijack
 * counts in the relay rows of the console record, so CreateConsoleRecord must have run before it.
 * StatisticsThread drops rows whose time has passed, moves their hold1 mail back into the spool
 * and writes the console text. The record is shared by all of them under GlobalLock, and the IP in
 * the held names links files to rows.
 */
#include "pipeline/hijack.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "base/format.h"
#include "message/config_cache.h"
#include "message/config_file.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/message_paths.h"
#include "message/spool_binding.h"
#include "message/process_wide.h"
#include "message/state/action_codes.h"
#include "message/strings.h"
#include "message/temp_logs.h"
#include "message/worker.h"
#include "pipeline/final_actions.h"
#include "pipeline/header_fields.h"
#include "pipeline/templates.h"
#include "platform/clock.h"
#include "platform/environment.h"
#include "platform/file_cache.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/textfile.h"
#include "spool/held_names.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kHijackLine = kLogHijack | kSortLine;
constexpr LogKind kHijackNotice = kLogHijack | kSortNotice;
constexpr std::int64_t kMinuteMs = 60000;
// A release into the spool root is tried this many times in a row.
constexpr int kReleaseAttempts = 100;
constexpr std::size_t kRegistryNameMax = 509;
constexpr std::size_t kAliasBytesMax = 1024;
constexpr const char* kIMailDomainsKey = "software\\Ipswitch\\IMail\\Domains";

// Atomic, so that SetHijackMoveTiming can change the values while other threads are moving files.
std::atomic<int> g_moveRetries{kDefaultHijackMoveTiming.retries};
std::atomic<int> g_moveDelayMs{kDefaultHijackMoveTiming.pauseMs};

spool::RetryPolicy MovePolicy() { return {g_moveRetries.load(), g_moveDelayMs.load()}; }

// The length of a minute in the relay windows. End-to-end tests shorten it
// through MAILVET_TEST_MINUTE_MS so that a window passes in seconds.
std::int64_t MinuteMs() {
    // The environment is read on the first call and the result kept for the life of the process. A
    // missing, zero or non-numeric value gives the normal 60000.
    static const std::int64_t minute = [] {
        auto text = platform::EnvironmentValue("MAILVET_TEST_MINUTE_MS");
        std::int64_t value = text ? ReadDigits(*text) : 0;
        return value > 0 ? value : kMinuteMs;
    }();
    return minute;
}

// ---- moving held files -------------------------------------------------

// The file's own name with its base name changed `raise` times: the
// character before the last one of the base (the only one of a one-letter
// base) goes up by one each time.
std::string RaisedName(const std::string& own, int raise) {
    if (raise == 0) return own;
    // Only the part before the last dot changes: "D12ab.SMD" raised by 1 becomes "D12bb.SMD". A
    // name without a dot, or with its only dot in front, is treated as all base.
    std::size_t dot = own.rfind('.');
    if (dot == std::string::npos || dot == 0) dot = own.size();
    std::string base = own.substr(0, dot);
    const std::size_t at = base.size() >= 2 ? base.size() - 2 : 0;
    base[at] = static_cast<char>(static_cast<unsigned char>(base[at]) + raise);
    return base + own.substr(dot);
}

// Moves a held message from `folder` into the spool root under its own
// names. A name that is taken changes the base name of all its files alike;
// other failures are tried again under the same names.
bool ReleaseGroup(const spool::HeldGroup& group, const std::string& folder, const std::string& spoolRoot) {
    std::vector<std::string> from;
    for (const std::string& name : group.names) from.push_back(platform::JoinPath(folder, name));
    int raise = 0;
    platform::PairMoveResult r;
    // A name that is taken and a failed move each use up one attempt. MoveHeld is told to try just
    // once because this loop does the repeating.
    for (int attempt = 0; attempt < kReleaseAttempts; ++attempt) {
        std::vector<std::string> to;
        bool usable = true;
        // The names of the group are all tested under the same raise before a file is moved, so
        // the files of one message keep matching base names.
        for (const std::string& ownName : group.ownNames) {
            const std::string own = RaisedName(ownName, raise);
            to.push_back(platform::JoinPath(spoolRoot, own));
            // Raising a character can lead out of the characters a file name may hold, so the new
            // name is tested as well as its presence in the spool.
            if (!IsSafePathComponent(own) || platform::Exists(to.back())) usable = false;
        }
        if (!usable) {
            ++raise;
            continue;
        }
        r = spool::MoveHeld(from, to, spool::kOnce);
        if (r.ok) return true;
        // After a split, part of the group has left the folder, and another attempt from the same
        // source names could not succeed.
        if (r.split) break;
        // Another program may have taken the name since the Exists test, so this error moves on to
        // the next name. Other errors keep the raise.
        if (r.err == EEXIST) ++raise;
    }
    LogMessage(kHijackLine, LOG_ERROR, "Cannot release %s from %s into %s: %s%s", group.prefix.c_str(),
               folder.c_str(), spoolRoot.c_str(), SystemErrorText(r.err).c_str(), r.split ? " (pair split)" : "");
    return false;
}

// Moves the held files of `ipText` from hold1 to hold2, message by message.
// False when there were none.
bool MoveHold1ToHold2(const std::string& holdBase, const std::string& ipText) {
    const std::string hold1 = spool::HijackHoldFolderIn(holdBase, 1);
    const std::string hold2 = spool::HijackHoldFolderIn(holdBase, 2);
    bool found = false;
    for (const spool::HeldGroup& g : spool::ListHeldGroups(hold1)) {
        if (g.ipText != ipText) continue;
        // Set before the move is tried: true means that held files were found, not that they
        // arrived in hold2.
        found = true;
        std::vector<std::string> from, to;
        bool free = true;
        for (const std::string& name : g.names) {
            from.push_back(platform::JoinPath(hold1, name));
            to.push_back(platform::JoinPath(hold2, name));
            // After the first refusal no further name is tested, and the message stays whole in
            // hold1. The loop then goes on with the next message.
            free = free && CanMoveFile(from.back(), to.back());
        }
        if (!free || !spool::MoveHeld(from, to, MovePolicy()).ok)
            LogMessage(kHijackLine, LOG_ERROR, "Hijack File Move Error # 3");
    }
    return found;
}

// Empty when the mail server's ProcDirectory isn't set; HoldMessage tests for that before it
// creates or uses the folder.
std::string ErrorFolder() {
    const std::string proc = MailServer().ProcDirectory.Get();
    return proc.empty() ? std::string() : spool::ErrorFolderIn(proc);
}

// Moves the message's pair out of work to the held names in hold<which>
// (the data file first). When that fails the pair goes to the same names in
// the folder hold<which> of the error folder, or stays in work. The held
// files get the time of the hold, which the age release counts from.
void HoldMessage(MessageCore& c, int which, const std::string& heldData, const std::string& heldEnvelope) {
    const MessagePaths& p = c.paths;
    BeforeHoldMove();
    // The order in these pairs is envelope, then data, while the parameters of HoldMessage come
    // the other way round.
    const platform::PairFiles from{p.envelopePath, p.dataPath};
    platform::PairFiles to{heldEnvelope, heldData};
    platform::PairMoveResult r;
    if (CanMoveFile(p.dataPath, heldData) && CanMoveFile(p.envelopePath, heldEnvelope)) {
        r = MovePairOutOfWork(c, from, to, MovePolicy());
        if (!r.ok) {
            if (which == 2)
                LogMessage(kHijackLine, LOG_ERROR, "Couldn't move file from %s to %s.", r.failedFrom.c_str(),
                           r.failedTo.c_str());
            else if (r.failedMove == 1)
                LogMessage(kHijackLine, LOG_ERROR, "Hijack File Move Error # 4");
            else
                LogMessage(kHijackLine, LOG_ERROR, "Hijack File Move Error # 5 orig: %s, data: %s",
                           p.envelopePath.c_str(), p.dataPath.c_str());
        }
    } else {
        LogMessage(kHijackLine, LOG_ERROR, which == 2 ? "Hijack File Move Error # 2" : "Hijack File Move Error # 6");
    }
    // A split pair is for start-up to finish, from its move note.
    if (!r.ok && !r.split) {
        const std::string folder = spool::HijackHoldFolderIn(ErrorFolder(), which);
        // The target is replaced before the second move, so the time stamps set at the end go to
        // the files where they really are.
        to = {platform::JoinPath(folder, platform::BaseName(heldEnvelope)),
              platform::JoinPath(folder, platform::BaseName(heldData))};
        // The error folder has to exist before its hold folder can be made in it, hence the order
        // of the tests.
        if (!ErrorFolder().empty() && EnsureOwnFolder(ErrorFolder()) && EnsureHoldFolder(folder))
            r = MovePairOutOfWork(c, from, to);
        if (!r.ok)
            LogMessage(kHijackLine, LOG_ERROR, "Cannot move %s and %s to %s: %s; the pair stays in %s",
                       p.dataPath.c_str(), p.envelopePath.c_str(), folder.c_str(), SystemErrorText(r.err).c_str(),
                       platform::DirName(p.dataPath).c_str());
    }
    if (r.ok) {
        const std::int64_t now = platform::UnixSeconds();
        platform::SetFileMTime(to.data, now);
        platform::SetFileMTime(to.envelope, now);
    }
}

// A window of a week and a count of a million hold back more than any relay
// check means to; the bound also keeps the window in milliseconds from
// overflowing.
constexpr std::int64_t kMaxRelayMinutes = 10080;
constexpr std::int64_t kMaxRelayCount = 1000000;

// "minutes count": both numbers of leading digits, 0 when not a number. A 0
// turns the check off for the message (it says so then); a value above its
// bound is brought to it.
void ReadThreshold(const ConfigLine& l, RelayThreshold& threshold, int number) {
    const std::string minutes = l.Word(1), count = l.Word(2);
    std::int64_t m = ReadDigits(minutes), n = ReadDigits(count);
    if (!IsWholeNumber(minutes, NumberForm::kDigits) || !IsWholeNumber(count, NumberForm::kDigits) || m == 0 || n == 0)
        ConfigMistake("RELAYTHRESHOLD%d takes minutes and a count, both from 1; a 0 turns the hijack control off",
                      number);
    else if (m > kMaxRelayMinutes || n > kMaxRelayCount)
        ConfigMistake("RELAYTHRESHOLD%d takes at most %lld minutes and a count of %lld; the bound is used", number,
                      static_cast<long long>(kMaxRelayMinutes), static_cast<long long>(kMaxRelayCount));
    // The bound is applied before the multiplication: at most 10080 minutes of 60000 ms, which is
    // 604800000 ms.
    m = std::min(m, kMaxRelayMinutes);
    n = std::min(n, kMaxRelayCount);
    // "60 100" gives a window of 3600000 ms and a count of 100. A 0 is stored as 0, and
    // CheckHijack then lets the message pass unchecked.
    threshold.windowMs = m * MinuteMs();
    threshold.count = static_cast<std::uint32_t>(n);
    LogMessage(kHijackLine, LOG_DEBUG, "CFG: Setting relay threshold%d to %u E-mails in %lldms", number,
               threshold.count, static_cast<long long>(threshold.windowMs));
}

// ON sets, OFF clears.
void ReadSwitch(int& value, const char* keyword, const std::string& word) {
    // Any word other than ON clears the switch, not just OFF.
    value = EqualsNoCase(word, "ON") ? 1 : 0;
    LogMessage(kHijackLine, LOG_DEBUG, "CFG: Setting %s = %s", keyword, value ? "ON" : "OFF");
}

void AddAllowEntry(std::vector<std::string>& list, std::size_t maxEntries, std::size_t maxLength,
                   const std::string& value, const char* noun, const char* keyword) {
    if (list.size() >= maxEntries) {
        ConfigWarning(ConfigLogWriter::kLog, kHijackLine, LOG_WARNING, "CFG: %s list full (%d entries); %s ignored.",
                      keyword, static_cast<int>(maxEntries), value.c_str());
        return;
    }
    // A value that is too long is shortened rather than refused, and the log line shows the form
    // that was kept.
    list.push_back(value.substr(0, maxLength));
    LogMessage(kHijackLine, LOG_DEBUG, "CFG: Allowing %s %s.", noun, list.back().c_str());
}

// What the rows fill: the values read so far, and the thread's log
// settings, in which the file's log path and level hold for its later lines.
struct HijackCfgRead {
    // Filled without touching process-wide settings, so the result can be cached and applied to
    // later messages by StoreHijackConfig.
    HijackCfgValues values;
    LoggingState& log;
};
using R = HijackCfgRead;

void SetLogLevel(R& r, const ConfigLine& l) {
    const LogLevelWord* level = FindLogLevel(kHijackLogLevelWords, l.Word(1));
    // An unknown word sets the debug level before the warning is written. The level goes both into
    // the values to store and into the running read, where it governs the lines that follow.
    r.values.hijackLevel = r.log.reading.hijackLevel = level ? level->level : LOG_DEBUG;
    if (level) return;
    ConfigWarning(ConfigLogWriter::kLog, kHijackNotice, LOG_WARNING,
                  "Warning: Log Level in CFG file invalid; setting to debug level.");
}

using K = ConfigKind;
using W = ConfigWords;

// Each handler gets nothing but the read state and the line, which lets the same table serve a
// whole file in ReadHijackConfig and a single line in ParseHijackConfigLine. To add a keyword, add
// a row here.
constexpr ConfigRow<HijackCfgRead> kHijackCfgRows[] = {
    {"LOGFILE", K::kPath,
     [](R& r, const ConfigLine& l) {
         const std::string path = ConfiguredLogPath(l.Word(1), false);
         r.values.hijackLogPath = r.log.reading.hijackLogPath = path;
         ConsolePrint("           Log File: %s - Path is %s.\n\n", path.c_str(),
                      IsLogPathValid(path) ? "Valid" : "** Invalid **");
     },
     "path; #### gives month and day, further # stay", "none (no hijack log)", "the hijack log path (process-wide)",
     "The hijack log.", W::kValue},
    {"LOGLEVEL", K::kOwn, SetLogLevel, "NONE, ERROR, WARNING, LOW, MID, HIGH or DEBUG", "LOW",
     "the hijack log level (process-wide)",
     "How much the hijack log is told; any other word, MEDIUM too, gives DEBUG."},
    {"LOG_OK", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         // ON says what every read starts from.
         if (!EqualsNoCase(l.Word(1), "NONE")) return;
         // Nothing in the table sets this back, so a NONE holds even when a later LOG_OK line says
         // ON.
         r.values.logOkOff = true;
         LogMessage(kHijackLine, LOG_DEBUG, "CFG: Setting LOG_OK level to %s", l.Word(1).c_str());
     },
     "NONE ON", "ON", "the message's hijack Message OK lines", "No \"Message OK\" lines in the hijack log."},
    {"RELAYTHRESHOLD1", K::kOwn, [](R& r, const ConfigLine& l) { ReadThreshold(l, r.values.settings.threshold1, 1); },
     "minutes and a count, 1 to 10080 and 1 to 1000000", "none (the check is off)", "relay threshold 1",
     "More recipients than the count within the minutes hold the message in hold1."},
    {"RELAYTHRESHOLD2", K::kOwn, [](R& r, const ConfigLine& l) { ReadThreshold(l, r.values.settings.threshold2, 2); },
     "minutes and a count, 1 to 10080 and 1 to 1000000", "none (the check is off)", "relay threshold 2",
     "More recipients than the count within the minutes hold the message in hold2."},
    // An entry without a value would be a prefix of every address.
    {"ALLOWIP", K::kList,
     [](R& r, const ConfigLine& l) {
         AddAllowEntry(r.values.settings.allowIp, kMaxAllowIp, kAllowIpMax, l.Word(1), "IP", "ALLOWIP");
     },
     "address prefix, up to 15 characters", "none", "the ALLOWIP list (99)",
     "Mail from a connecting address that begins so is not checked.", W::kValue},
    {"IPALLOW", K::kList,
     [](R& r, const ConfigLine& l) {
         // Fills the same list as ALLOWIP, so both keywords together share its limit.
         AddAllowEntry(r.values.settings.allowIp, kMaxAllowIp, kAllowIpMax, l.Word(1), "IP", "ALLOWIP");
     },
     "address prefix, up to 15 characters", "none", "the ALLOWIP list (99)", "The same as ALLOWIP.", W::kValue},
    {"ALLOWADDR", K::kList,
     [](R& r, const ConfigLine& l) {
         AddAllowEntry(r.values.settings.allowAddr, kMaxAllowAddr, kAllowAddrMax, l.Word(1), "addr", "ALLOWADDR");
     },
     "sender address prefix, up to 127 characters", "none", "the ALLOWADDR list (19)",
     "Mail from a sender that begins so is not checked.", W::kValue},
    {"HIJNOTIFY", K::kSwitch,
     [](R& r, const ConfigLine& l) { ReadSwitch(r.values.settings.HIJNOTIFY, "HIJNOTIFY", l.Word(1)); }, "ON OFF",
     "OFF",
     "HIJNOTIFY of the message", "The first hold2 of a sender sends HijackNotify.eml."},
    {"HIJADDR", K::kSwitch,
     [](R& r, const ConfigLine& l) { ReadSwitch(r.values.settings.HIJADDR, "HIJADDR", l.Word(1)); },
     "ON OFF", "OFF", "HIJADDR of the message", "Mail is counted by sender address instead of connecting IP."},
};

constexpr ConfigFile<HijackCfgRead> kHijackCfg{.name = "Hijack.CFG",
                                                 .rows = kHijackCfgRows,
                                                 .maxWords = 4,
                                                 .numbers = NumberForm::kDigits,
                                                 .kind = kHijackLine};

// Rows counted by IP and rows counted by sender never match each other, so switching HIJADDR
// starts new rows. The stored sender may have been cut, hence the prefix compare. An empty sender
// needs its own test because an empty prefix would match every address.
bool RowMatches(const RelayEntry& row, bool byAddress, std::uint32_t ip, const std::string& mailFrom) {
    if (!byAddress) return !row.bySender && row.ip == ip;
    if (!row.bySender) return false;
    return row.sender.empty() ? mailFrom.empty() : StartsWithNoCase(mailFrom, row.sender);
}

std::string RowLabel(const RelayEntry& row) { return DottedIp(row.ip); }

// Divides by the same minute that ReadThreshold multiplied with, so the log shows the configured
// number even when tests shorten the minute.
int MinutesOf(std::int64_t windowMs) { return static_cast<int>(windowMs / MinuteMs()); }

}  // namespace

// ---- held names ---------------------------------------------------------

std::string DottedIp(std::uint32_t ip) {
    return Format("%u.%u.%u.%u", (ip >> 24) & 0xffu, (ip >> 16) & 0xffu, (ip >> 8) & 0xffu, ip & 0xffu);
}

std::optional<std::uint32_t> ParseDottedIp(std::string_view text) {
    std::uint32_t ip = 0;
    int parts = 0;
    std::size_t i = 0;
    while (parts < 4) {
        std::size_t start = i;
        std::uint32_t value = 0;
        // The limit of three digits keeps the value at 999 or less, so it can't overflow. A fourth
        // digit ends the loop and then fails the test for the dot or for the end of the text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3)
            value = value * 10 + static_cast<std::uint32_t>(text[i++] - '0');
        if (i == start || value > 255) return std::nullopt;
        ip = (ip << 8) | value;
        ++parts;
        if (parts < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return ip;
}

std::string HeldFileName(std::uint32_t ip, std::uint32_t counter, std::string_view ownName) {
    return spool::HeldFileName(DottedIp(ip), counter, ownName);
}

void SetHijackMoveTiming(HijackMoveTiming timing) {
    g_moveRetries = timing.retries;
    g_moveDelayMs = timing.pauseMs;
}

HijackCfgValues ReadHijackConfig(const std::string& path, LoggingState& log) {
    const ConfigReadLog readLog(log);
    HijackCfgRead r{{}, log};
    platform::TextReader reader;
    // Without the file the values go back with read still unset, which makes StoreHijackConfig
    // clear the kHijack bit for this message.
    if (!reader.OpenCached(path)) {
        ConsolePrint("Hijack:    Not installed (no %s file).\n\n", path.c_str());
        return std::move(r.values);
    }
    ConsolePrint("Hijack:    Config file found (%s).\n", path.c_str());
    ReadConfigLines(kHijackCfg, r, reader, path);
    r.values.read = true;
    return std::move(r.values);
}

// Returns 1 when a configuration is in force and 0 when there was no file. The log path and level
// are optional: if the file didn't give them, the process-wide settings stay as they are.
int StoreHijackConfig(MessageContext& c, HijackCfgValues&& values) {
    if (!values.read) {
        c.worker.installed &= ~kHijack;
        return 0;
    }
    if (values.hijackLogPath) LogSettings().hijackLogPath.Set(*values.hijackLogPath);
    if (values.hijackLevel) LogSettings().hijackLevel = *values.hijackLevel;
    // The settings are moved out here, so the code below has to take the threshold from c.hijack
    // and no longer from values.
    c.hijack = std::move(values.settings);
    if (values.logOkOff) c.log.hijackLogOk = 0;
    // The release age follows the settings in force, not only those of the
    // message that created the record.
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    if (ConsoleRecord* record = ExistingConsoleRecord())
        record->relayWindow1 = record->releaseAge = c.hijack.threshold1.windowMs;
    return 1;
}

int LoadHijackConfig(MessageContext& c) {
    // Allocated once and never deleted, so it can still be used by threads that run while the
    // process ends.
    static ConfigValuesCache<HijackCfgValues>* cache = new ConfigValuesCache<HijackCfgValues>();
    LoggingState& log = c.log;
    return StoreHijackConfig(
        c, cache->Get(ProductPath("Hijack.CFG"), [&log](const std::string& p) { return ReadHijackConfig(p, log); }));
}

ConfigTable HijackCfgTable() { return TableOf(kHijackCfg); }

void ParseHijackConfigLine(HijackCfgValues& values, const std::string& line) {
    const ConfigReadLog readLog(Core().log);
    // The values are moved into the read state and back again, so repeated calls build on one
    // another and list entries add up.
    HijackCfgRead r{std::move(values), Core().log};
    ApplyConfigLine(kHijackCfg, r, line);
    values = std::move(r.values);
}

// Returns 1 when the message may go on and 0 when it is held. The lock is kept to the end, also
// over the file moves, because `row` refers into the shared table and a change by another thread
// could leave it dangling.
int CheckHijack(MessageContext& c) {
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    auto& env = c.env;
    const HijackSettings& h = c.hijack;
    // Relies on the header text, so ReadMessageHeaders must have run when the envelope has no IP
    // yet.
    if (env.remoteip.empty()) GetRemoteIpFromHeaders(env);
    const std::string label = env.remoteip + ":";

    // Both thresholds have to be set. A configuration with just one of them turns off the whole
    // check, not one half of it.
    if (h.threshold1.windowMs <= 0 || h.threshold1.count == 0 || h.threshold2.windowMs <= 0 ||
        h.threshold2.count == 0) {
        LogMessage(kHijackLine, LOG_ERROR,
                   "ERROR: One of thresholds is invalid (less than 1); disabling Mailvet Hijack.");
        return 1;
    }
    ConsoleRecord* record = ExistingConsoleRecord();
    if (!record) {
        LogMessage(kHijackLine, LOG_ERROR, "ERROR: Mailvet Console not found; disabling Mailvet Hijack.");
        return 1;
    }
    // The allow lists come before the counting, so allowed mail adds nothing to a row and can't
    // push a sender over a threshold.
    for (std::size_t i = 0; i < h.allowIp.size() && i < kMaxAllowIp; ++i) {
        if (StartsWithNoCase(env.remoteip, h.allowIp[i])) {
            LogMessage(kHijackLine, LOG_LOW, "Allowing IP address %s.", env.remoteip.c_str());
            return 1;
        }
    }
    for (std::size_t i = 0; i < h.allowAddr.size() && i < kMaxAllowAddr; ++i) {
        if (StartsWithNoCase(env.mailFrom, h.allowAddr[i])) {
            LogMessage(kHijackLine, LOG_LOW, "Allowing outgoing E-mail with return address of %s.",
                       env.mailFrom.c_str());
            return 1;
        }
    }

    // Recipients are counted, not messages: one message to three local and five outside addresses
    // adds 5. Without outside recipients no row is created or changed.
    std::uint32_t nonLocal = 0;
    for (const RecipientEntry& r : env.recipients) {
        if (r.flags & kRecipLocal) continue;
        LogMessage(kHijackLine, LOG_LOW, "%s is not local.", r.address.c_str());
        ++nonLocal;
    }
    if (nonLocal == 0) {
        LogMessage(kHijackLine, LOG_LOW, "Incoming from %-16.16s OK.", label.c_str());
        return 1;
    }

    LogMessage(kHijackLine, LOG_LOW, "IP %s is relaying.  Checking for spammer.", env.remoteip.c_str());
    // One counter value serves both files of the message, so their held names belong together.
    const auto counter = static_cast<std::uint32_t>(platform::PerformanceCounter());
    // The held names and the relay rows use the address number, never the
    // header text: whatever was held can be found again by it.
    const std::uint32_t ip = ParseDottedIp(env.remoteip).value_or(0);
    // An address that ParseDottedIp refuses becomes 0.0.0.0. Messages with such addresses share
    // held names under it and, when counting by IP, one row.
    const std::string ipText = DottedIp(ip);
    const bool byAddress = h.HIJADDR != 0;

    auto& rows = record->relay;
    auto found = std::find_if(rows.begin(), rows.end(),
                              [&](const RelayEntry& r) { return RowMatches(r, byAddress, ip, env.mailFrom); });
    if (found == rows.end()) {
        // The table grows to kRelayRowLimit - 1 rows at most. The next new sender empties it, so
        // all counts start again, and the message that caused this goes on uncounted.
        if (rows.size() + 1 >= kRelayRowLimit) {
            LogMessage(kHijackLine, LOG_WARNING, "Hit maximum of %d IPs in list...", static_cast<int>(kRelayRowLimit));
            rows.clear();
            return 1;
        }
        RelayEntry row;
        row.bySender = byAddress;
        if (byAddress)
            row.sender = env.mailFrom.substr(0, kRelaySenderMax);
        else
            row.ip = ip;
        row.firstTick = platform::TickMs();
        rows.push_back(row);
        // Looked up again because push_back may move the rows and leave the old iterator invalid.
        found = std::prev(rows.end());
    }
    RelayEntry& row = *found;

    row.count += nonLocal;
    const std::int64_t now = platform::TickMs();
    // The count already includes this message. With 60 minutes and 100, a row at 40 that gets 5
    // more after 61 minutes has 45, so it restarts at 5 with a new window. A row at 98 would reach
    // 103, keep its old start and be held below.
    if (now - row.firstTick > h.threshold1.windowMs && row.count < h.threshold1.count) {
        LogMessage(kHijackLine, LOG_LOW, "%s hit 1st timer without sending maximum (%u) E-mails; resetting.",
                   label.c_str(), h.threshold1.count);
        row.count = nonLocal;
        row.firstTick = now;
    }
    // If the first reset has just run, the elapsed time is 0 and this one can't apply. It serves
    // rows that had reached threshold 1 but stay under threshold 2 for the longer window. Neither
    // reset clears the row's flags.
    if (now - row.firstTick > h.threshold2.windowMs && row.count < h.threshold2.count) {
        LogMessage(kHijackLine, LOG_LOW, "%s hit 2nd timer hit without sending maximum (%u) E-mails; resetting.",
                   label.c_str(), h.threshold2.count);
        row.count = nonLocal;
        row.firstTick = now;
    }

    const auto& p = c.paths;
    const std::string holdBase = p.holdBase.empty() ? record->holdBase : p.holdBase;
    // The higher stage is tested first, since a count above threshold 2 is normally above
    // threshold 1 too. Reaching the number exactly isn't enough: with 500 it takes the 501st
    // recipient.
    if (row.count > h.threshold2.count) {
        const std::string folder = spool::HijackHoldFolderIn(holdBase, 2);
        EnsureHoldFolder(folder);
        // This flag makes the hold permanent: StatisticsThread never expires a row that carries
        // it, and while a row by IP stands, hold1 mail of that IP isn't released by age.
        row.flags |= kRelayHold2;
        HoldMessage(c, 2, platform::JoinPath(folder, HeldFileName(ip, counter, p.dataFileName)),
                    platform::JoinPath(folder, HeldFileName(ip, counter, p.envelopeFileName)));
        // Runs once for each row. The current message is already in hold2; now the earlier ones of
        // the same IP follow from hold1, before their age could release them.
        if (!(row.flags & kRelayHold1Moved)) {
            LogMessage(kHijackLine, LOG_MID,
                       "Outgoing from %-16.16s Sent over %u E-mails within %d minutes; quarantining to hold2.",
                       label.c_str(), h.threshold2.count, MinutesOf(h.threshold2.windowMs));
            row.flags |= kRelayHold1Moved;
            row.firstTick = now;
            if (!MoveHold1ToHold2(holdBase, ipText))
                LogMessage(kHijackLine, LOG_LOW, "No E-mails to move from hold1 to hold2.");
            if (h.HIJNOTIFY && !(row.flags & kRelayNotified)) {
                row.flags |= kRelayNotified;
                SendTemplateMail(c, ProductPath("HijackNotify.eml"), 0, kHijackLine);
            }
        }
        LogMessage(kHijackLine, LOG_LOW, "Outgoing from %-16.16s threshold 2 reached; SPAM: HOLDING PERMANENTLY",
                   label.c_str());
        return 0;
    }
    // A count equal to the threshold still passes: with 100, the message that brings the row to
    // 101 is the first to be held.
    if (row.count <= h.threshold1.count) {
        LogMessage(kHijackLine, LOG_LOW, "Outgoing from %-16.16s OK.", label.c_str());
        return 1;
    }

    // The flag keeps this line to one per row and gives the "1" in the console text; the hold
    // itself doesn't depend on it.
    if (!(row.flags & kRelayHold1)) {
        LogMessage(kHijackLine, LOG_MID,
                   "Outgoing from %-16.16s Sent over %u E-mails within %d minutes; quarantining to hold1.",
                   label.c_str(), h.threshold1.count, MinutesOf(h.threshold1.windowMs));
        row.flags |= kRelayHold1;
    }
    LogMessage(kHijackLine, LOG_LOW, "Outgoing from %-16.16s; threshold 1 reached; holding temporarily.",
               label.c_str());
    const std::string folder = spool::HijackHoldFolderIn(holdBase, 1);
    EnsureHoldFolder(folder);
    const int finalAction = c.worker.finalAction;
    // Mail in hold1 may go back to the spool later, so its headers and the rewrite are completed
    // now, while the pair is still in the work folder. A digest, alert or bounce is not carried
    // out for a held message.
    if (c.worker.keepGoing && finalAction != DIGEST && finalAction != ALERT && finalAction != BOUNCEONLYIFYOUMUST) {
        AddWeightLine(c, c.testRun.totalWeight);
        DoFinalActions(c, finalAction);
    }
    HoldMessage(c, 1, platform::JoinPath(folder, HeldFileName(ip, counter, p.dataFileName)),
                platform::JoinPath(folder, HeldFileName(ip, counter, p.envelopeFileName)));
    return 0;
}

void CreateConsoleRecord(const MessageContext& c) {
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    ConsoleRecord* record = nullptr;
    try {
        // If there is no memory for the record, the failure is logged and the message goes on.
        // CheckHijack then finds no record and lets mail pass.
        record = &EnsureConsoleRecord();
    } catch (const std::bad_alloc&) {
        LogVirusMessage(kLogVirus | kSortLine, LOG_WARNING, "Couldn't create fm: %d", ENOMEM);
        return;
    }
    ++record->activity;
    record->relayWindow1 = record->releaseAge = c.hijack.threshold1.windowMs;
    record->installFolder = InstallDirectory();
    record->spoolFolder = MailServer().SpoolDirectory.Get();
    record->holdBase = c.paths.holdBase;
    if (record->holdBase.empty() && !record->spoolFolder.empty())
        record->holdBase = spool::SpamHoldBaseOf(record->spoolFolder);
    Dispatch().StatisticsThreadRequest = 1;
    // Must come after the record exists, because AddLocalDomain returns without doing anything
    // when there is none. AddLocalDomain takes GlobalLock again while it is held here, so
    // GlobalMutex has to let the same thread in twice.
    LoadIMailDomains();
}

void UpdateStatistics(const MessageContext& c) {
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    ConsoleRecord* record = ExistingConsoleRecord();
    if (!record) return;
    ++record->activity;
    ++record->messages;
    auto& ring = record->summaries;
    // Shifts the summaries down by one: the oldest drops out and the last place is free for this
    // message. The moved-from entry keeps no defined text, so its fields are all assigned anew
    // below.
    std::move(ring.begin() + 1, ring.end(), ring.begin());
    MessageSummary& s = ring.back();
    s.sender = c.env.mailFrom.substr(0, kSummaryTextMax);
    s.recipient = c.env.recipients.empty() ? std::string() : c.env.recipients[0].address.substr(0, kSummaryTextMax);
    s.subject = c.env.subject.substr(0, kSummaryTextMax);
    s.flags = c.worker.statisticsFlags | ((c.env.flags & kEnvIncoming) ? kStatIncoming : 0);
    const platform::LocalTime t = platform::NowLocal();
    s.hour = t.hour;
    s.minute = t.minute;
    s.second = t.second;
    if (s.flags & kStatSpam) ++record->spamMessages;
    if (s.flags & kStatVirus) ++record->virusMessages;
}

std::string ConsoleText(const ConsoleRecord& record, std::int64_t nowTick) {
    // The first row has the highest count because StatisticsThread sorts the rows before it calls
    // this.
    const std::uint32_t high = record.relay.empty() ? 0 : record.relay[0].count;
    std::string text = Format("%u\t[Spam: %u\tVirus: %u]\tRelay High: %u \n\n\n\n", record.messages,
                              record.spamMessages, record.virusMessages, high);
    constexpr std::size_t kShown = 10;
    // The newest summary is at the end of the ring, so the last ten are shown, oldest first.
    for (std::size_t i = kConsoleSummaries - kShown; i < kConsoleSummaries; ++i) {
        const MessageSummary& s = record.summaries[i];
        // A scanner error hides the virus mark when both flags are set.
        const char errorOrVirus = (s.flags & kStatScannerError) ? 'E' : (s.flags & kStatVirus) ? 'V' : ' ';
        text += Format("%-2.2d:%-2.2d:%-2.2d %c%c%c %s %s %s\n", s.hour, s.minute, s.second,
                       (s.flags & kStatIncoming) ? 'I' : 'O', (s.flags & kStatSpam) ? 'S' : ' ', errorOrVirus,
                       s.recipient.c_str(), s.sender.c_str(), s.subject.c_str());
    }
    for (std::size_t i = kConsoleLogLines - kShown; i < kConsoleLogLines; ++i) text += record.logRing[i] + "\n";
    for (std::size_t i = 0; i < record.relay.size() && i < kShown; ++i) {
        const RelayEntry& r = record.relay[i];
        // The seconds are shown rounded down to tens: 95 seconds give 01:30. The lower bound of 0
        // keeps a start time after nowTick from showing as negative.
        const std::int64_t seconds = std::max<std::int64_t>(0, nowTick - r.firstTick) / 1000;
        text += Format("%-16.16s %c%c relayed%6.6s E-mail%c [time: %-2.2d:%-2.2d]\n", RowLabel(r).c_str(),
                       (r.flags & kRelayHold1) ? '1' : ' ', (r.flags & kRelayHold2) ? '2' : ' ',
                       std::to_string(r.count).c_str(), r.count < 2 ? ' ' : 's', static_cast<int>(seconds / 60),
                       static_cast<int>(seconds % 60 / 10 * 10));
    }
    return text;
}

namespace {

// A held message of hold1 as a listing found it.
struct ListedHold {
    spool::HeldGroup group;
    std::int64_t newest = 0;  // the newest modification time of its files, in Unix seconds
};
using HoldListing = std::vector<ListedHold>;

// The newest file decides, so a message counts as old only when all its files are. A file whose
// time can't be read adds 0 and doesn't change the result of the others.
std::int64_t NewestTimeOf(const spool::HeldGroup& g, const std::string& folder) {
    std::int64_t newest = 0;
    for (const std::string& name : g.names)
        newest = std::max(newest, platform::FileMTime(platform::JoinPath(folder, name)).value_or(0));
    return newest;
}

// The held messages of hold1 with their files' times, listed again only when
// the folder changed (a message held, released or moved on): the pass runs
// every few messages, and a hold of thousands (a relay held in a burst) cost
// a listing and a time look-up per held file on each of them.
std::shared_ptr<const HoldListing> ListHold1(const std::string& hold1) {
    static platform::FileCache<HoldListing>* cache = new platform::FileCache<HoldListing>(8);
    return cache
        ->Get(hold1,
              [](const std::string& folder) -> std::shared_ptr<const HoldListing> {
                  auto listing = std::make_shared<HoldListing>();
                  for (spool::HeldGroup& g : spool::ListHeldGroups(folder)) {
                      ListedHold l;
                      // The time has to be taken before the next line moves the group, and with it
                      // the file names, out of g.
                      l.newest = NewestTimeOf(g, folder);
                      l.group = std::move(g);
                      listing->push_back(std::move(l));
                  }
                  return listing;
              })
        .value;
}

}  // namespace

// Each call makes one pass: list hold1, expire rows, release mail, sort the rows and write the
// console text. Without a console record it returns at once.
void StatisticsThread() {
    // hold1 is listed before the lock, so that a long listing never keeps
    // the workers waiting. What is released is decided under the lock from
    // this listing: a message held meanwhile is not in it and is looked at
    // on the next pass.
    std::string holdBase, spoolFolder;
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        const ConsoleRecord* record = ExistingConsoleRecord();
        if (!record) return;
        holdBase = record->holdBase;
        spoolFolder = record->spoolFolder;
    }
    const std::string hold1 = spool::HijackHoldFolderIn(holdBase, 1);
    const bool holdsListed = !holdBase.empty() && !spoolFolder.empty() && platform::IsDir(hold1);
    // Without a usable folder there is no listing; rows still expire and the console text is still
    // written. The shared pointer keeps the listing alive for this pass even if the cache replaces
    // it.
    const std::shared_ptr<const HoldListing> listed = holdsListed ? ListHold1(hold1) : nullptr;

    std::lock_guard<GlobalMutex> lock(GlobalLock());
    ConsoleRecord* record = ExistingConsoleRecord();
    if (!record) return;
    const std::int64_t now = platform::TickMs();

    // Rows whose window has passed go, except those held for good; a row
    // moved into a freed place is looked at on the next pass.
    auto& rows = record->relay;
    std::vector<std::uint32_t> expiredIps;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (now - rows[i].firstTick <= record->releaseAge || (rows[i].flags & kRelayHold2)) continue;
        // A row counted by sender has no IP to release by. The mail held for it goes by age
        // instead.
        if (!rows[i].bySender) expiredIps.push_back(rows[i].ip);
        rows[i] = rows.back();
        rows.pop_back();
    }

    // hold1 is emptied of the messages of expired rows, and of those older
    // than the release age that no row of their IP holds back (after a
    // restart, an emptied table, or with HIJADDR).
    bool released = false;
    // The lock was released while listing, so the folders may have changed. A listing made for
    // another hold base or spool isn't used, and the release waits for a later pass.
    if (listed && record->holdBase == holdBase && record->spoolFolder == spoolFolder) {
        const std::int64_t nowSeconds = platform::UnixSeconds();
        // File times are in seconds and the release age in milliseconds. With an age of 3600000, a
        // file 3600 seconds old stays and one of 3601 seconds may go.
        auto oldEnough = [&](std::int64_t newest) { return (nowSeconds - newest) * 1000 > record->releaseAge; };
        for (const ListedHold& l : *listed) {
            const spool::HeldGroup& g = l.group;
            const std::optional<std::uint32_t> ip = ParseDottedIp(g.ipText);
            // A group whose IP text doesn't parse matches neither an expired nor a standing row,
            // so its age alone decides.
            bool release = ip && std::find(expiredIps.begin(), expiredIps.end(), *ip) != expiredIps.end();
            if (!release) {
                const bool heldBack = ip && std::any_of(rows.begin(), rows.end(), [&](const RelayEntry& r) {
                                          return !r.bySender && r.ip == *ip;
                                      });
                // Old enough by the listing, and still so: a file written in
                // place since then keeps its folder's stamp.
                release = !heldBack && oldEnough(l.newest) && oldEnough(NewestTimeOf(g, hold1));
            }
            // A group that can't be moved stays in hold1. Its expired row is already gone, so on a
            // later pass its age decides.
            if (release && ReleaseGroup(g, hold1, record->spoolFolder)) released = true;
        }
    }
    // Started once per pass, however many messages were released, and not at all if none were.
    if (released) {
        const std::string runner = platform::JoinPath(record->installFolder, "smtp32.exe");
        if (platform::Exists(runner)) platform::StartDetachedProgram({runner, "-qr", "-x", "-v"});
    }

    // Sorts by count, highest first, which ConsoleText needs for its "Relay High" figure and for
    // showing the ten busiest rows.
    for (std::size_t i = 0; i < rows.size(); ++i)
        for (std::size_t j = i + 1; j < rows.size(); ++j)
            if (rows[j].count > rows[i].count) std::swap(rows[i], rows[j]);

    Dispatch().StatisticsThreadRequest = 1;

    const std::string console = ProductPathAsSpelt("console.txt");
    // A display file rewritten on every pass: written in place, without a
    // flush to disk. A replace by rename would change the product folder on
    // every pass (so its listing could never be kept for look-ups), and two
    // flushes here would hold GlobalLock, and so every worker, for their time.
    platform::WriteFile(console, platform::ToCrLf(ConsoleText(*record, now)));
}

void AddLocalDomain(std::string_view name) {
    if (name.empty()) return;
    std::lock_guard<GlobalMutex> lock(GlobalLock());
    ConsoleRecord* record = ExistingConsoleRecord();
    if (!record) return;
    // Cut before the comparison, so a long name is compared in the form in which it was stored and
    // isn't added twice.
    const std::string kept(name.substr(0, kLocalDomainMax));
    for (std::size_t i = 0; i < record->localDomainCount; ++i)
        if (EqualsNoCase(record->localDomains[i], kept)) return;
    if (record->localDomainCount < kMaxLocalDomains) {
        // Resizing to the count first puts the new name exactly at the index that the count then
        // covers.
        record->localDomains.resize(record->localDomainCount);
        record->localDomains.push_back(kept);
        ++record->localDomainCount;
    } else {
        // The row after the counted ones takes each further new domain.
        record->localDomains.resize(kMaxLocalDomains);
        record->localDomains.push_back(kept);
    }
}

void LoadIMailDomains() {
    for (std::string name : platform::registry::ListSubkeys(kIMailDomainsKey)) {
        name = name.substr(0, kRegistryNameMax);
        if (name.empty()) continue;
        const bool digits = name.front() >= '0' && name.front() <= '9' && name.back() >= '0' &&
                            name.back() <= '9';
        if (name.front() != '$' && !digits) {
            AddLocalDomain(name);
            continue;
        }
        const std::string key = std::string(kIMailDomainsKey) + "\\" + name;
        if (!platform::registry::KeyExists(key)) break;
        if (auto official = platform::registry::GetString(key, "Official")) AddLocalDomain(*official);
        if (auto aliases = platform::registry::GetMultiString(key, "Aliases")) {
            std::size_t bytes = 0;
            for (const std::string& alias : *aliases) {
                // Each alias counts with one byte for its terminator, and the one that crosses the
                // limit isn't added. Aliases of 20 characters cost 21 bytes each, so 48 of them
                // fit into 1024.
                bytes += alias.size() + 1;
                if (bytes > kAliasBytesMax) break;
                AddLocalDomain(alias);
            }
        }
    }
}
