#include "message/temp_logs.h"

#include <algorithm>
#include <mutex>
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "platform/textfile.h"
#include "spool/pair_journal.h"

namespace {

constexpr std::size_t kCopyLineMax = 1023;

// A threshold below 1 would never append anything and let the files pile up.
int Threshold(const ProcessSettings& settings) { return std::max(1, settings.CONCATENATELOGSTHRESHOLD); }

// X.LOG -> X.DONE: only the extension of the file name changes.
std::string DoneName(const std::string& path) {
    std::string name = platform::BaseName(path);
    if (!EndsWithNoCase(name, ".LOG")) return {};
    return platform::JoinPath(platform::DirName(path), name.substr(0, name.size() - 4) + ".DONE");
}

}  // namespace

void SetupTempLogs(MessageCore& ctx, std::string_view dataPath) {
    if (!ctx.settings.CONCATENATELOGS) return;
    std::string folder, name;
    if (!ParsePathFile(dataPath, folder, name)) {
        // Turned off first, so the note reaches the daily log instead of a
        // temporary file that has no name.
        ctx.settings.CONCATENATELOGS = 0;
        LogMessage(kLogSpam | kSortLine, LOG_LOW,
                   "ParsePathFile failed on [%.*s]. Log files will not be concatenate in the new format.",
                   static_cast<int>(dataPath.size()), dataPath.data());
        return;
    }
    name = name.substr(0, name.size() - std::min<std::size_t>(3, name.size())) + "LOG";
    const std::string tempFolder = spool::TempLogFolderIn(spool::SharedWorkFolderOf(folder));
    const std::string spam = platform::JoinPath(tempFolder, "SW_" + name);
    const std::string virus = platform::JoinPath(tempFolder, "VIR_" + name);
    const std::string hijack = platform::JoinPath(tempFolder, "HI_" + name);
    // The folder lies in work, where others may write: a link in its place
    // is replaced by a folder, and a link or anything else at one of the
    // message's names is never written through; the message's lines then go
    // to the daily logs.
    if (!spool::EnsureOwnFolder(tempFolder)) {
        ctx.settings.CONCATENATELOGS = 0;
        return;
    }
    for (const std::string* path : {&spam, &virus, &hijack}) {
        const platform::FileKind kind = platform::KindOf(*path);
        if (kind == platform::FileKind::kMissing || kind == platform::FileKind::kRegular) continue;
        ctx.settings.CONCATENATELOGS = 0;
        LogServiceNote(LOG_WARNING, "Temporary log %s is not a regular file; this message logs to the daily logs",
                       path->c_str());
        return;
    }
    auto& log = ctx.log;
    log.tempLogFolder = tempFolder;
    log.tempSpamLog = spam;
    log.tempVirusLog = virus;
    log.tempHijackLog = hijack;
}

void ConcatenateLogs(MessageCore& ctx) {
    if (!ctx.settings.CONCATENATELOGS) return;
    auto& log = ctx.log;
    for (const std::string* path : {&log.tempSpamLog, &log.tempVirusLog, &log.tempHijackLog}) {
        if (path->empty() || !platform::Exists(*path)) continue;
        std::string done = DoneName(*path);
        if (!done.empty()) platform::MoveFile(*path, done);
    }
    if (log.tempLogFolder.empty()) return;
    struct Kind {
        const char* pattern;
        std::string dailyLog;
    } kinds[] = {
        {"SW_*.DONE", LogSettings().spamLogPath.Get()},
        {"VIR_*.DONE", log.virusLogPath},
        {"HI_*.DONE", LogSettings().hijackLogPath.Get()},
    };
    for (const Kind& kind : kinds) {
        if (CountMatchingFiles(log.tempLogFolder, kind.pattern) >= Threshold(ctx.settings))
            AppendDoneLogs(ctx.settings, kind.dailyLog, log.tempLogFolder, kind.pattern);
    }
}

namespace {

// While it lives, the thread's log lines go to the daily logs: a note about
// the temporary logs never lands in one of them.
struct DailyLogsOnly {
    explicit DailyLogsOnly(ProcessSettings& settings) : settings(settings), saved(settings.CONCATENATELOGS) {
        settings.CONCATENATELOGS = 0;
    }
    ~DailyLogsOnly() { settings.CONCATENATELOGS = saved; }
    DailyLogsOnly(const DailyLogsOnly&) = delete;
    DailyLogsOnly& operator=(const DailyLogsOnly&) = delete;
    ProcessSettings& settings;
    int saved;
};

// A waiting log or the lock file that is not a regular file was put there by
// someone else: the name goes (never what it leads to), a folder stays.
void DropPlanted(ProcessSettings& settings, const std::string& path, platform::FileKind kind) {
    DailyLogsOnly daily(settings);
    if (kind == platform::FileKind::kDir) {
        LogServiceNote(LOG_WARNING, "Temporary log %s is a folder, not a file; skipped", path.c_str());
        return;
    }
    int err = 0;
    if (platform::DeleteFile(path, &err))
        LogServiceNote(LOG_WARNING, "Temporary log %s is not a regular file; removed", path.c_str());
    else
        LogServiceNote(LOG_WARNING, "Temporary log %s is not a regular file and cannot be removed: %s",
                       path.c_str(), SystemErrorText(err).c_str());
}

}  // namespace

void AppendDoneLogs(ProcessSettings& settings, std::string_view dailyLog, std::string_view folder,
                    std::string_view pattern) {
    // Linked elsewhere, the folder is not ours to read or empty.
    if (platform::KindOf(folder) != platform::FileKind::kDir) return;
    const std::string lockPath = platform::JoinPath(folder, kLogLockFileName);
    const platform::FileKind lockKind = platform::KindOf(lockPath);
    if (lockKind != platform::FileKind::kMissing && lockKind != platform::FileKind::kRegular) {
        DropPlanted(settings, lockPath, lockKind);
        if (lockKind == platform::FileKind::kDir) return;
    }
    platform::FileLock lock;
    if (!lock.TryLock(lockPath, "boo")) return;
    if (dailyLog.empty()) return;
    const std::string daily(dailyLog);
    const int limit = Threshold(settings);
    const bool keep = settings.KEEPINDIVIDUALLOGS != 0;
    int count = 0;
    for (const std::string& name : platform::ListFiles(folder, pattern)) {
        if (count++ >= limit) break;
        std::string path = platform::JoinPath(folder, name);
        const platform::FileKind kind = platform::KindOf(path);
        if (kind != platform::FileKind::kRegular) {
            DropPlanted(settings, path, kind);
            continue;
        }
        std::string content;
        {
            platform::TextReader in;
            if (!in.Open(path, platform::Links::kNoFollow)) continue;
            while (auto line = in.ReadLine(kCopyLineMax)) content += *line;
        }
        // One append: the lines other workers add to the same daily log
        // meanwhile stay apart from this message's. A log that cannot take
        // them leaves the file for a later message.
        if (!AppendToLogFile(daily, content)) break;
        if (keep) {
            // "DONE" at the end of the name becomes "SAVE".
            std::string saved = path.substr(0, path.size() - std::min<std::size_t>(4, path.size())) + "SAVE";
            platform::MoveFile(path, saved);
        } else {
            platform::DeleteFile(path);
        }
    }
}

int CanMoveFile(std::string_view source, std::string_view destination) {
    return !platform::Exists(destination) && platform::Exists(source) ? 1 : 0;
}
