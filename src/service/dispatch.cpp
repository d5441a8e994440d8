#include "service/dispatch.h"

#include <mutex>

#include "message/context.h"
#include "message/format.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/blklst.h"
#include "message/crash_report.h"
#include "message/mailserver.h"
#include "message/process.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/registry.h"
#include "platform/textfile.h"
#include "platform/threads.h"

namespace {

constexpr int kMoveRetries = 100;
constexpr int kMoveDelayMs = 10;
constexpr int kSwitchWaitSeconds = 300;
constexpr int kStopWaitSeconds = 60;
const char* const kDatabaseFiles[] = {"incavi.avm", "microavi.avg", "miniavi.avg", "avi7.avg"};
const char* const kDatabaseInstallOrder[] = {"avi7.avg", "incavi.avm", "miniavi.avg", "microavi.avg"};

struct LoopState {
    std::string imagePath;
    std::string workDirectory;
    std::string reviewDirectory;
    std::string errorDirectory;
    std::string databaseFolder;
    std::int64_t lastUpdateStart = 0;
    bool snfStarted = false;
    WorkerArguments arguments;
};

bool Running() { return Dispatch().ServiceRunning.load() != 0; }

// The envelope of a data file: its name in lower case with the first ".eml" replaced by ".hdr".
std::string EnvelopeNameFor(const std::string& dataName) {
    std::string lower = ToLowerAscii(dataName);
    auto pos = lower.find(".eml");
    if (pos != std::string::npos) lower.replace(pos, 4, ".hdr");
    return lower;
}

// Waits up to `seconds` in one-second steps while workers are active.
void WaitForWorkers(int seconds) {
    for (int i = 0; i < seconds && Dispatch().ActiveWorkerCount > 0 && Running(); ++i) platform::SleepMs(1000);
}

void StartStatisticsThread() {
    {
        std::lock_guard<std::recursive_mutex> lock(GlobalLock());
        Dispatch().StatisticsThreadRequest = 0;
        Dispatch().startedSinceStatistics = 0;
    }
    // The statistics thread belongs to the hijack control, which is not part of this build yet.
}

void DatabaseUpdatePass(LoopState& s) {
    auto& g = MailvetSettings();
    if (!g.AVGUPDATE) return;
    std::int64_t now = platform::UnixSeconds();
    if (s.lastUpdateStart != 0 && now - s.lastUpdateStart < g.updateIntervalSeconds) return;
    s.lastUpdateStart = now;
    for (const char* name : kDatabaseFiles) {
        for (const char* ext : {".0", ".1"}) {
            std::string copy = platform::JoinPath(s.databaseFolder, std::string(name) + ext);
            if (platform::Exists(copy)) platform::DeleteFile(copy);
        }
    }
    LogMessage(kLogVirus | kSortLine, LOG_DEBUG, "Virus database update is not available in this build; skipped");
}

void InstallNewDatabaseFiles(LoopState& s) {
    if (!Dispatch().NewDatabaseFiles) return;
    WaitForWorkers(kSwitchWaitSeconds);
    for (const char* name : kDatabaseInstallOrder) {
        std::string file = platform::JoinPath(s.databaseFolder, name);
        std::string copy = file + ".1";
        if (!platform::Exists(copy)) continue;
        // One rename over the old file: it stays when the new copy cannot take its place.
        platform::ReplaceFile(copy, file);
    }
    Dispatch().NewDatabaseFiles = 0;
}

// Keeps the day's BLKLST file open; a new day's file is opened once the workers are done.
void BlklstPass() {
    if (!Ctx().settings.BLKLST) return;
    platform::LocalTime now = platform::NowLocal();
    std::string name = BlklstFileName(now.month, now.day);
    if (!BlklstFileEverOpened()) {
        if (!OpenBlklstFile(name)) WriteFatalError("Can not open the blklst.txt file");
        return;
    }
    if (EqualsNoCase(name, BlklstFileKeptName())) return;
    WaitForWorkers(kSwitchWaitSeconds);
    if (!OpenBlklstFile(name)) WriteFatalError("Can not open the blklst.txt file");
}

bool StartSnfEngine() {
    // The SNF engine is an outside product that this build does not include.
    return false;
}

void DispatchPass(LoopState& s) {
    const std::string proc = MailServer().ProcDirectory.Get();
    if (CountMatchingFiles(proc, "*.eml") == 0 || !Running()) return;
    auto names = platform::ListFiles(proc, "*.eml");
    auto& d = Dispatch();
    const int threads = std::max(1, Ctx().settings.THREADS);
    bool first = true;
    for (const std::string& dataName : names) {
        if (!first) {
            if (!Running()) break;
            if (d.StatisticsThreadRequest) {
                bool due;
                {
                    std::lock_guard<std::recursive_mutex> lock(GlobalLock());
                    due = d.startedSinceStatistics > 5;
                }
                if (due) StartStatisticsThread();
            }
            while (d.ActiveWorkerCount >= threads && Running())
                platform::SleepMs(MailvetSettings().WAITFORTHREADS);
            if (!Running()) break;
        }
        first = false;

        const std::string envelopeName = EnvelopeNameFor(dataName);
        const std::string workData = platform::JoinPath(s.workDirectory, dataName);
        platform::MoveFileRetry(platform::JoinPath(proc, envelopeName),
                                platform::JoinPath(s.workDirectory, envelopeName), kMoveRetries, kMoveDelayMs);
        if (!platform::MoveFileRetry(platform::JoinPath(proc, dataName), workData, kMoveRetries, kMoveDelayMs)) {
            // Never leave an envelope in work without its data: put it back and try the pair next pass.
            platform::MoveFile(platform::JoinPath(s.workDirectory, envelopeName), platform::JoinPath(proc, envelopeName));
            continue;
        }
        {
            std::lock_guard<std::recursive_mutex> lock(GlobalLock());
            d.ActiveWorkerCount++;
            d.startedSinceStatistics++;
        }
        s.arguments.argumentCount = 2;
        s.arguments.imagePath = s.imagePath;
        s.arguments.dataPath = workData;
        d.ThreadStartHandshake = 1;
        WorkerArguments* args = &s.arguments;
        if (!platform::StartDetachedThread([args] { ProcessMessageThread(args); })) {
            // The pair stays in work; the next start-up recovers it.
            std::lock_guard<std::recursive_mutex> lock(GlobalLock());
            d.ThreadStartHandshake = 0;
            d.ActiveWorkerCount--;
            continue;
        }
        while (d.ThreadStartHandshake) platform::SleepMs(MailvetSettings().WAITBETWEENTHREADS);
    }
    if (d.StatisticsThreadRequest) StartStatisticsThread();
    platform::SleepMs(100);
}

void WriteDiagnosticsHeader() {
    if (Dispatch().DiagsStage != 0) return;
    Dispatch().DiagsStage = 1;
    platform::TextWriter out;
    if (!out.Open(platform::JoinPath(InstallDirectory(), "mailvet", "diags.txt"), "w")) return;
    std::string text = Format("Mailvet %s Diagnostics\n", kMailvetVersion);
    text += Format("Compilation Platform: %s\n", kMailServerName);
    text += "Mailvet is free software under the GNU General Public License, version 2 or later.\n\n";
    text += Format("%-40s%s\n", "Host Name", MailServer().HostName.Get().c_str());
    out.Write(text);
}

}  // namespace

void RecoveryMove(const std::string& from, const std::string& to) {
    if (CountMatchingFiles(from, "*.eml") == 0) return;
    for (const std::string& dataName : platform::ListFiles(from, "*.eml")) {
        if (!Running()) break;
        const std::string data = platform::JoinPath(from, dataName);
        const std::string envelope = platform::JoinPath(from, EnvelopeNameFor(dataName));
        {
            std::lock_guard<std::recursive_mutex> lock(GlobalLock());
            if (Dispatch().activeDataPaths.count(data)) continue;
        }
        if (!platform::Exists(data) || !platform::Exists(envelope)) continue;
        platform::MoveFileRetry(data, platform::JoinPath(to, dataName), kMoveRetries, kMoveDelayMs);
        platform::MoveFileRetry(envelope, platform::JoinPath(to, platform::BaseName(envelope)), kMoveRetries,
                                kMoveDelayMs);
    }
}

int RunMessageProcessor() {
    LoopState s;
    auto& d = Dispatch();
    d.NewDatabaseFiles = 0;
    if (!platform::registry::KeyExists(kServiceKey)) {
        platform::ConsoleWrite("\nCould not find execution path.\n");
        return 0;
    }
    auto image = platform::registry::GetString(kServiceKey, "ImagePath");
    if (!image) {
        platform::ConsoleWrite("\nError getting ImagePath from registry.\n\n");
        return 0;
    }
    // The path is registered quoted; the quotes are not part of it.
    std::string path = *image;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    s.imagePath = path;
    SetInstallDirectory(platform::DirName(path));

    InstallCrashReport();
    if (LoadMailServerInfoOrFail() != 0) return 1;

    auto& g = MailvetSettings();
    g.AUTOREVIEW = 0;
    Ctx().settings.THREADS = 15;
    LoadGlobalConfig();
    g.StartupConfigDone = 1;

    const std::string proc = MailServer().ProcDirectory.Get();
    s.workDirectory = platform::JoinPath(proc, "work");
    s.reviewDirectory = platform::JoinPath(proc, "review");
    s.errorDirectory = platform::JoinPath(proc, "error");
    if (!platform::IsDir(proc)) platform::CreateDirs(proc);
    if (!platform::IsDir(s.workDirectory)) {
        platform::CreateDirs(s.workDirectory);
    } else if (CountMatchingFiles(s.workDirectory, "*.eml") > 0) {
        platform::CreateDirs(s.reviewDirectory);
        RecoveryMove(s.workDirectory, s.reviewDirectory);
    }
    platform::CreateDirs(s.errorDirectory);
    s.databaseFolder = platform::JoinPath(InstallDirectory(), "mailvet", "scanners", "avg", "db");
    WriteDiagnosticsHeader();

    while (Running()) {
        DatabaseUpdatePass(s);
        BlklstPass();
        if (!s.snfStarted) s.snfStarted = StartSnfEngine();
        if (g.AUTOREVIEW && platform::IsDir(s.reviewDirectory) && CountMatchingFiles(s.reviewDirectory, "*.eml") > 0)
            RecoveryMove(s.reviewDirectory, proc);
        s.workDirectory = platform::JoinPath(proc, "work");
        DispatchPass(s);
        if (d.StatisticsThreadRequest) StartStatisticsThread();
        for (int slept = 0; slept < g.WAITFORMAIL && Running(); slept += 100)
            platform::SleepMs(std::min(100, g.WAITFORMAIL - slept));
        InstallNewDatabaseFiles(s);
        if (g.WINSOCKCLEANUP) {
            WaitForWorkers(kSwitchWaitSeconds);
            {
                // Sockets need no restart here; the lock and the pause keep the old timing.
                std::lock_guard<std::recursive_mutex> lock(GlobalLock());
                platform::SleepMs(1);
            }
            if (CountMatchingFiles(s.workDirectory, "*.eml") > 0) {
                platform::CreateDirs(s.reviewDirectory);
                RecoveryMove(s.workDirectory, s.reviewDirectory);
            }
        }
    }

    for (int i = 0; i < kStopWaitSeconds && d.ActiveWorkerCount != 0; ++i) platform::SleepMs(1000);
    s.snfStarted = false;
    return 0;
}
