#include "service/dispatch.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "engines/antivirus.h"
#include "message/blklst.h"
#include "message/config_file.h"
#include "message/context.h"
#include "message/crash_report.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/spool_binding.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/config_check.h"
#include "pipeline/hijack.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/crash.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/pair_move.h"
#include "platform/random.h"
#include "platform/registry.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "platform/threads.h"
#include "spamtests/snf.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"
#include "virus/db_update.h"

namespace {

constexpr int kSwitchWaitSeconds = 300;
constexpr int kStopWaitSeconds = 60;
// While there is no room to write, a test write is made this often, of
// about as many bytes as the changes that failed (within these bounds).
constexpr std::int64_t kRoomProbeIntervalMs = 1000;
constexpr std::uint64_t kRoomProbeMinBytes = 64 << 10;
constexpr std::uint64_t kRoomProbeMaxBytes = 16 << 20;

struct LoopState {
    std::string imagePath;
    std::string workDirectory;
    std::string reviewDirectory;
    std::string errorDirectory;
    std::string databaseFolder;
    std::int64_t lastUpdateStart = 0;
    // Waiting for room to write: logged, and when it was last tested.
    bool waitLogged = false;
    std::int64_t lastRoomTest = 0;
};

bool Running() { return Dispatch().ServiceRunning.load() != 0; }

// Waits up to `seconds` in one-second steps while workers are active.
void WaitForWorkers(int seconds) {
    for (int i = 0; i < seconds && Dispatch().ActiveWorkerCount > 0 && Running(); ++i) platform::SleepMs(1000);
}

void StartStatisticsThread() {
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        Dispatch().StatisticsThreadRequest = 0;
        Dispatch().startedSinceStatistics = 0;
    }
    Dispatch().StatisticsRunning++;
    if (!platform::StartDetachedThread([] {
            platform::PrepareThreadForFaults();
            StatisticsThread();
            Dispatch().StatisticsRunning--;
        })) {
        // Asked again, so that the next opportunity tries once more.
        Dispatch().StatisticsRunning--;
        Dispatch().StatisticsThreadRequest = 1;
    }
}

void DatabaseUpdatePass(LoopState& s) {
    auto& g = MailvetSettings();
    if (!g.AVGUPDATE) return;
    std::int64_t now = platform::UnixSeconds();
    if (s.lastUpdateStart != 0 && now - s.lastUpdateStart < g.updateIntervalSeconds) return;
    s.lastUpdateStart = now;
    // Its copies and the probed version are still in use.
    if (DatabaseUpdateRunning()) {
        LogServiceNote(LOG_WARNING, "Virus database update skipped: the previous update is still running.");
        return;
    }
    for (const char* name : kAvDatabaseFiles) {
        for (const char* ext : {".0", ".1"}) {
            std::string copy = platform::JoinPath(s.databaseFolder, std::string(name) + ext);
            if (platform::Exists(copy)) platform::DeleteFile(copy);
        }
    }
    ProbeVirusDatabase();
    if (!StartDatabaseUpdateThread()) LogServiceNote(LOG_ERROR, "Cannot start the virus database update thread.");
}

void InstallNewDatabaseFiles(LoopState& s) {
    if (!Dispatch().NewDatabaseFiles) return;
    WaitForWorkers(kSwitchWaitSeconds);
    // Cleared before the copies are looked at: a copy the update thread
    // keeps meanwhile raises the flag again and is installed on the next pass.
    Dispatch().NewDatabaseFiles = 0;
    bool replaced = false;
    for (const char* name : kAvDatabaseFiles) {
        std::string file = platform::JoinPath(s.databaseFolder, name);
        std::string copy = file + ".1";
        if (!platform::Exists(copy)) continue;
        // One rename over the old file: it stays when the new copy cannot take its place.
        int err = 0;
        if (platform::ReplaceFile(copy, file, &err))
            replaced = true;
        else
            LogServiceNote(LOG_ERROR, "Cannot install %s: %s", copy.c_str(), Reason(err).c_str());
    }
    if (replaced) platform::SyncDir(s.databaseFolder);
}

// Keeps the day's BLKLST file open; a new day's file is opened once the workers are done.
void BlklstPass() {
    if (!Core().settings.BLKLST) return;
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

void MoveToError(const LoopState& s, const std::string& from, const char* why) {
    if (!EnsureOwnFolder(s.errorDirectory)) return;
    // A file of the error folder never replaces another: a taken name gets a number.
    const spool::FileMoveResult r = spool::FileToError(from, s.errorDirectory, spool::kClaimRetry);
    if (r.ok)
        LogServiceNote(LOG_ERROR, "Moved %s to %s: %s", from.c_str(), r.to.c_str(), why);
    else
        LogServiceNote(LOG_ERROR, "Cannot move %s to %s (%s): %s", from.c_str(), r.to.c_str(), why,
                   Reason(r.err).c_str());
}

struct ProcEntry {
    std::string data;      // file names as listed, empty when missing
    std::string envelope;
};

// Claims one pair into work (envelope first, since the next reader lists
// data files) after giving both files their ".orig" names. False when the
// pair stays where it was.
bool ClaimPair(const std::string& workDirectory, const std::string& proc, const ProcEntry& e) {
    const platform::PairFiles from{platform::JoinPath(proc, e.envelope), platform::JoinPath(proc, e.data)};
    const platform::PairFiles to{platform::JoinPath(workDirectory, e.envelope),
                                 platform::JoinPath(workDirectory, e.data)};
    // Linked before the moves, so a claimed pair is never without them. A
    // full disk leaves the pair in proc until there is room.
    const platform::PairFiles originals = OriginalsOf(to);
    int keepErr = 0;
    if (!KeepOriginals(from, originals, &keepErr) && IsNoRoomError(keepErr)) {
        platform::DeleteFile(originals.envelope);
        platform::DeleteFile(originals.data);
        WaitForRoom(kRoomProbeMinBytes);
        return false;
    }
    platform::PairMoveResult r = spool::MoveWithinFilter(from, to, spool::kClaimRetry);
    if (r.ok) return true;
    platform::DeleteFile(originals.envelope);
    platform::DeleteFile(originals.data);
    LogServiceNote(LOG_ERROR, "Cannot move %s to %s: %s%s", r.failedFrom.c_str(), r.failedTo.c_str(),
               Reason(r.err).c_str(), r.split ? " (pair split; start-up will reunite it)" : "");
    return false;
}

// The workers: a fixed set of THREADS threads, started once, that take pairs
// in name order from the dispatcher's queue, claim them into work and run
// them. Shared with the threads, so it lives until the last one has ended.
struct WorkerPool {
    std::mutex mutex;
    std::condition_variable queued;   // a pair queued, or the pool stopping
    std::condition_variable taken;    // a pair claimed (or left), the queue smaller
    std::deque<ProcEntry> pairs;
    // Taken from the queue and not yet claimed: a listing of proc made
    // meanwhile could still see them there.
    int claiming = 0;
    bool stopping = false;
    // Fixed when the pool starts; the claims need nothing else of the loop.
    std::string proc;
    std::string workDirectory;
    std::string imagePath;
};

void RunPoolWorker(const std::shared_ptr<WorkerPool>& pool, int worker) {
    platform::PrepareThreadForFaults();
    auto& d = Dispatch();
    // The worker's own folder in work: its claims, rewrites and scans never
    // wait on another worker's file operations in one shared folder.
    const std::string ownFolder = spool::WorkFolderIn(pool->proc, worker);
    EnsureOwnFolder(ownFolder);
    for (;;) {
        ProcEntry e;
        {
            std::unique_lock<std::mutex> lock(pool->mutex);
            pool->queued.wait(lock, [&] { return pool->stopping || !pool->pairs.empty(); });
            if (pool->stopping) return;
            e = std::move(pool->pairs.front());
            pool->pairs.pop_front();
            pool->claiming++;
            // Raised while the pair is still counted as queued, so that "queue
            // empty and no worker active" is never seen in between.
            d.ActiveWorkerCount++;
        }
        // Claims never go through a link in the folder's place. A folder that
        // cannot be made (a full disk) leaves work itself, which start-up
        // walks as well.
        const std::string workFolder = Running() && EnsureOwnFolder(ownFolder) ? ownFolder : pool->workDirectory;
        // No room to write the changes of a message: it stays in proc meanwhile.
        const bool claimed = Running() && !d.waitingForRoom && ClaimPair(workFolder, pool->proc, e);
        {
            std::lock_guard<std::mutex> lock(pool->mutex);
            pool->claiming--;
        }
        pool->taken.notify_all();
        if (!claimed) {
            // The pair stays where it was for a later pass.
            d.ActiveWorkerCount--;
            continue;
        }
        {
            std::lock_guard<GlobalMutex> lock(GlobalLock());
            d.startedSinceStatistics++;
        }
        WorkerArguments args;
        args.argumentCount = 2;
        args.imagePath = pool->imagePath;
        args.dataPath = platform::JoinPath(workFolder, e.data);
        args.envelopePath = platform::JoinPath(workFolder, e.envelope);
        args.dataIdentity = platform::RegularFileIdentity(args.dataPath);
        ProcessOneMessage(&args);
    }
}

std::shared_ptr<WorkerPool> g_pool;

// Starts the workers on the first pass; false when not one could be started.
bool EnsurePool(const LoopState& s, const std::string& proc) {
    if (g_pool) return true;
    auto pool = std::make_shared<WorkerPool>();
    pool->proc = proc;
    pool->workDirectory = s.workDirectory;
    pool->imagePath = s.imagePath;
    const int threads = std::max(1, Core().settings.THREADS);
    int started = 0;
    for (int i = 0; i < threads; ++i)
        if (platform::StartDetachedThread([pool, i] { RunPoolWorker(pool, i); })) ++started;
    if (started == 0) {
        LogServiceNote(LOG_ERROR, "Cannot start a worker thread.");
        return false;
    }
    g_pool = std::move(pool);
    return true;
}

// Unclaimed pairs stay in proc; the workers end once their message is done.
void StopPool() {
    if (!g_pool) return;
    {
        std::lock_guard<std::mutex> lock(g_pool->mutex);
        g_pool->stopping = true;
        g_pool->pairs.clear();
    }
    g_pool->queued.notify_all();
    g_pool.reset();
}

void StartStatisticsIfDue() {
    auto& d = Dispatch();
    if (!d.StatisticsThreadRequest) return;
    bool due;
    {
        std::lock_guard<GlobalMutex> lock(GlobalLock());
        due = d.startedSinceStatistics > 5;
    }
    if (due) StartStatisticsThread();
}

void DispatchPass(LoopState& s) {
    const std::string proc = MailServer().ProcDirectory.Get();
    if (!Running()) return;
    // One listing of proc per pass: data files in name order, with their envelopes.
    std::map<std::string, ProcEntry> entries;
    for (const std::string& name : platform::ListFiles(proc, "*")) {
        if (EndsWithNoCase(name, ".eml"))
            entries[ToLowerAscii(name.substr(0, name.size() - 4))].data = name;
        else if (EndsWithNoCase(name, ".hdr"))
            entries[ToLowerAscii(name.substr(0, name.size() - 4))].envelope = name;
    }
    std::vector<ProcEntry> ready;
    const std::int64_t now = platform::UnixSeconds();
    for (auto& [stem, e] : entries) {
        if (e.data.empty()) {
            // An envelope whose data file already went to the error folder follows it.
            const std::string errorData =
                platform::Resolve(platform::JoinPath(s.errorDirectory, e.envelope.substr(0, e.envelope.size() - 4) +
                                                                           ".eml"));
            if (platform::Exists(errorData))
                MoveToError(s, platform::JoinPath(proc, e.envelope), "its data file is in the error folder");
            continue;
        }
        const std::string data = platform::JoinPath(proc, e.data);
        if (platform::KindOf(data) != platform::FileKind::kRegular) {
            MoveToError(s, data, "not a regular file");
            if (!e.envelope.empty()) MoveToError(s, platform::JoinPath(proc, e.envelope), "its data file is not a regular file");
            continue;
        }
        if (e.envelope.empty()) {
            // The mail server may still be writing the envelope: the data file
            // waits untouched, without holding up the other pairs.
            auto mtime = platform::FileMTime(data);
            if (mtime && now - *mtime > MailvetSettings().ENVELOPEWAIT.load())
                MoveToError(s, data, Format("no envelope arrived within %d seconds",
                                            MailvetSettings().ENVELOPEWAIT.load()).c_str());
            continue;
        }
        const std::string envelope = platform::JoinPath(proc, e.envelope);
        if (platform::KindOf(envelope) != platform::FileKind::kRegular) {
            MoveToError(s, envelope, "not a regular file");
            MoveToError(s, data, "its envelope is not a regular file");
            continue;
        }
        ready.push_back(e);
    }
    std::sort(ready.begin(), ready.end(), [](const ProcEntry& a, const ProcEntry& b) { return a.data < b.data; });

    auto& d = Dispatch();
    if (!ready.empty() && Running() && EnsurePool(s, proc)) {
        WorkerPool& pool = *g_pool;
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            for (ProcEntry& e : ready) pool.pairs.push_back(std::move(e));
        }
        pool.queued.notify_all();
        // The next listing waits until every queued pair has been claimed.
        std::unique_lock<std::mutex> lock(pool.mutex);
        while (!pool.pairs.empty() || pool.claiming > 0) {
            if (!Running()) pool.pairs.clear();
            pool.taken.wait_for(lock, std::chrono::milliseconds(100));
            lock.unlock();
            StartStatisticsIfDue();
            lock.lock();
        }
    }
    if (d.StatisticsThreadRequest) StartStatisticsThread();
    platform::SleepMs(100);
}

// While a worker found no room to write, no pair is claimed; a test write in
// work shows when there is room again. Logged once when the wait starts and
// once when it ends. False while it goes on.
bool RoomToWork(LoopState& s) {
    auto& d = Dispatch();
    if (!d.waitingForRoom) return true;
    if (!s.waitLogged) {
        LogServiceNote(LOG_ERROR, "No room to write in %s: no message is taken until there is room again",
                       s.workDirectory.c_str());
        s.waitLogged = true;
        s.lastRoomTest = 0;
    }
    const std::int64_t now = platform::TickMs();
    if (s.lastRoomTest != 0 && now - s.lastRoomTest < kRoomProbeIntervalMs) {
        // The pass the loop would have made: it never spins while waiting.
        platform::SleepMs(100);
        return false;
    }
    s.lastRoomTest = now;
    const std::uint64_t bytes = std::clamp(d.roomWanted.load(), kRoomProbeMinBytes, kRoomProbeMaxBytes);
    std::uint64_t tag = 0;
    platform::RandomBytes(&tag, sizeof tag);
    const std::string probe =
        platform::JoinPath(s.workDirectory, Format("%016llx%s", static_cast<unsigned long long>(tag), kRoomProbeSuffix));
    int err = 0;
    const bool written = platform::WriteFileSynced(probe, std::string(bytes, '\0'), &err);
    if (written) platform::DeleteFile(probe);
    if (!written && IsNoRoomError(err)) return false;
    if (written)
        LogServiceNote(LOG_WARNING, "Room to write in %s again: messages are taken again", s.workDirectory.c_str());
    else
        LogServiceNote(LOG_ERROR, "Cannot test for room in %s: %s; messages are taken again",
                       s.workDirectory.c_str(), Reason(err).c_str());
    d.roomWanted = 0;
    d.waitingForRoom = 0;
    s.waitLogged = false;
    return true;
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

// The product folder must take the filter's files (diags.txt, logs): a
// service that cannot write there would filter mail and leave no word.
bool ProductFolderWritable() {
    const std::string folder = ProductDirectory();
    if (!platform::IsDir(folder)) {
        ReportStartupFailure("The product folder " + folder + " does not exist");
        return false;
    }
    const std::string diags = platform::Resolve(platform::JoinPath(folder, "diags.txt"));
    int err = 0;
    if (!platform::AppendFile(diags, "", &err)) {
        ReportStartupFailure("Cannot write " + diags + ": " + Reason(err));
        return false;
    }
    return true;
}

bool CreateSpoolFolder(const std::string& folder) {
    if (platform::IsDir(folder) || platform::CreateDirs(folder)) return true;
    ReportStartupFailure("Cannot create the spool folder " + folder);
    return false;
}

// The filter's own folders in proc: anything in their place that is not a
// folder (a link included) is replaced by one.
bool CreateOwnFolder(const std::string& folder) {
    if (EnsureOwnFolder(folder)) return true;
    ReportStartupFailure("Cannot create the spool folder " + folder);
    return false;
}

}  // namespace

void RecoveryMove(const std::string& from, const std::string& to) {
    // Pairs that leave work go back as they arrived.
    const bool fromWork = spool::IsWorkFolderName(from) || spool::IsWorkerFolderName(from);
    MoveWholePairs(from, to, fromWork);
}

namespace {

// The pairs left in work and in the workers' folders in it go to review.
void MoveWorkToReview(const LoopState& s) {
    for (const std::string& folder : spool::WorkFoldersIn(s.workDirectory))
        if (CountMatchingFiles(folder, "*.eml") > 0 && EnsureOwnFolder(s.reviewDirectory))
            RecoveryMove(folder, s.reviewDirectory);
}

}  // namespace

int RunMessageProcessor() {
    LoopState s;
    auto& d = Dispatch();
    d.NewDatabaseFiles = 0;
    if (!platform::registry::KeyExists(kServiceKey)) {
        platform::ConsoleWrite("\nCould not find execution path.\n");
        return ReportStartupFailure(Format("Could not find execution path: no key %s in the %s (mailvetproc -i "
                                           "installs the service)",
                                           kServiceKey, platform::registry::StoreDescription().c_str()));
    }
    auto image = platform::registry::GetString(kServiceKey, "ImagePath");
    if (!image) {
        platform::ConsoleWrite("\nError getting ImagePath from registry.\n\n");
        return ReportStartupFailure(Format("Error getting ImagePath of %s from the %s", kServiceKey,
                                           platform::registry::StoreDescription().c_str()));
    }
    // The path is registered quoted; the quotes are not part of it.
    std::string path = *image;
    if (path.size() >= 2 && path.front() == '"' && path.back() == '"') path = path.substr(1, path.size() - 2);
    s.imagePath = path;
    SetInstallDirectory(platform::DirName(path));

    InstallCrashReport();
    if (!ProductFolderWritable()) return 1;
    if (LoadMailServerInfoOrFail() != 0) return 1;

    auto& g = MailvetSettings();
    g.AUTOREVIEW = 0;
    Core().settings.THREADS = 15;
    // Mistakes in the configuration are reported once the diagnostics
    // header is written; they never stop the start.
    std::vector<std::string> configWarnings;
    {
        ConfigWarningCollector collect(configWarnings);
        LoadGlobalConfig(Core());
    }
    g.StartupConfigDone = 1;

    // The spool is the mail server's: a path it does not know is never made
    // here, or the filter would watch a tree no mail reaches.
    const std::string spool = MailServer().SpoolDirectory.Get();
    if (!platform::IsDir(spool))
        return ReportStartupFailure("The spool folder " + spool + " named in SmarterMail configuration file " +
                                    MailServer().ConfigFilePath.Get() + " does not exist");
    const std::string proc = MailServer().ProcDirectory.Get();
    s.workDirectory = spool::WorkFolderIn(proc);
    s.reviewDirectory = spool::ReviewFolderIn(proc);
    s.errorDirectory = spool::ErrorFolderIn(proc);
    if (!CreateSpoolFolder(proc) || !CreateOwnFolder(s.errorDirectory)) return 1;
    // A link or file in work's place is replaced by a new, empty folder.
    if (platform::KindOf(s.workDirectory) != platform::FileKind::kDir) {
        if (!CreateOwnFolder(s.workDirectory)) return 1;
    } else {
        // What a kill left half-done is finished or undone before the first pass.
        RecoverSpool(SpoolFoldersOf(MailServer().SpoolDirectory.Get()));
        MoveWorkToReview(s);
    }
    s.databaseFolder = DatabaseFolder();
    WriteDiagnosticsHeader();
    for (std::string& w : CheckConfigurationFiles()) configWarnings.push_back(std::move(w));
    ReportConfigWarnings(configWarnings);

    while (Running()) {
        DatabaseUpdatePass(s);
        BlklstPass();
        if (!d.SnfStarted) d.SnfStarted = StartSnfEngine(InstallDirectory()) ? 1 : 0;
        if (g.AUTOREVIEW && platform::KindOf(s.reviewDirectory) != platform::FileKind::kMissing &&
            EnsureOwnFolder(s.reviewDirectory) && CountMatchingFiles(s.reviewDirectory, "*.eml") > 0)
            RecoveryMove(s.reviewDirectory, proc);
        s.workDirectory = spool::WorkFolderIn(proc);
        // Claims never go through a link in work's place.
        if (EnsureOwnFolder(s.workDirectory) && RoomToWork(s)) DispatchPass(s);
        if (d.StatisticsThreadRequest) StartStatisticsThread();
        for (int slept = 0; slept < g.WAITFORMAIL && Running(); slept += 100)
            platform::SleepMs(std::min(100, g.WAITFORMAIL - slept));
        InstallNewDatabaseFiles(s);
        if (g.WINSOCKCLEANUP) {
            WaitForWorkers(kSwitchWaitSeconds);
            {
                // Sockets need no restart here; the lock and the pause keep the old timing.
                std::lock_guard<GlobalMutex> lock(GlobalLock());
                platform::SleepMs(1);
            }
            MoveWorkToReview(s);
        }
    }

    StopPool();
    for (int i = 0; i < kStopWaitSeconds && d.ActiveWorkerCount != 0; ++i) platform::SleepMs(1000);
    // A statistics pass moves held files: it is let finish as well.
    for (int i = 0; i < kStopWaitSeconds * 100 && d.StatisticsRunning != 0; ++i) platform::SleepMs(10);
    // Lowered first: a worker that outlived the wait stops asking the engine.
    if (d.SnfStarted.exchange(0)) StopSnfEngine();
    // A spare a late worker still keeps is removed at the next start.
    platform::DropSpares();
    return 0;
}
