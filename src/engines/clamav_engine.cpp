#include <clamav.h>
#include <openssl/crypto.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "base/log_levels.h"
#include "engines/antivirus.h"
#include "platform/clock.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/syserr.h"

int OpenClamAvInstance(std::unique_ptr<AvInstance>* instance);
std::shared_ptr<const AvEngineHost> CurrentAvEngineHost();

namespace {

void Report(int level, const std::string& text) {
    const auto host = CurrentAvEngineHost();
    if (host->report) host->report(level, text);
}

std::once_flag g_initOnce;
int g_initResult = CL_SUCCESS;

struct LibraryLine {
    int level;
    std::string text;
};

// While a load runs on this thread, the library's lines are also kept here.
thread_local std::vector<LibraryLine>* t_capturedLines = nullptr;

// The library's own messages go to the log of the scan being worked on.
void OnLibraryMessage(enum cl_msg severity, const char* fullmsg, const char* msg, void* /*context*/) {
    std::string text = fullmsg ? fullmsg : msg ? msg : "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    const int level = severity == CL_MSG_ERROR ? LOG_ERROR : severity == CL_MSG_WARN ? LOG_WARNING : LOG_DEBUG;
    Report(level, text);
    if (t_capturedLines) t_capturedLines->push_back({level, std::move(text)});
}

int InitLibrary() {
    std::call_once(g_initOnce, [] {
        // The library hashes through OpenSSL on the workers' threads, which
        // are never joined: OpenSSL's own clean-up at process exit would
        // free its locks while such a thread may still be ending.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        cl_set_clcb_msg(OnLibraryMessage);
        g_initResult = cl_init(CL_INIT_DEFAULT);
    });
    return g_initResult;
}

// Every file of the database folder by name with its stamp, and the folder's
// own: any file added, removed or replaced changes it.
using FolderStamp = std::vector<std::pair<std::string, platform::FileStamp>>;

// `folder` as found on disk; the names come from its listing, so each is
// stamped as spelled.
std::optional<FolderStamp> StampFolder(const std::string& folder) {
    auto own = platform::StampOfExact(folder);
    if (!own) return std::nullopt;
    FolderStamp stamp{{".", *own}};
    for (const auto& name : platform::ListFiles(folder, "*"))
        if (auto s = platform::StampOfExact(platform::JoinPath(folder, name))) stamp.emplace_back(name, *s);
    return stamp;
}

using SharedEngine = std::shared_ptr<cl_engine>;

// The library's own limits on what one scan unpacks: the bytes it scans and
// the size of one unpacked file are the host's (AvScanPlace::maxBytes);
// these bound the rest.
constexpr std::uint32_t kEngineMaxFiles = 1000;
constexpr std::uint32_t kEngineMaxRecursion = 16;
// What a write must take to show there is room again after a failed scan.
constexpr std::size_t kRoomProbeBytes = 64 << 10;

// How an engine is set up besides its signatures. The library takes these
// only before the engine is in use, so an engine whose settings differ from
// what a message asks for is compiled again.
struct EngineSettings {
    std::uint64_t maxBytes = 0;
    // The folder the library unpacks into, as the library is given it.
    std::string tempPath;
    bool operator==(const EngineSettings&) const = default;
};

// The engine's temp folders, under the message's work folder, pinned: the
// path handed to the library keeps leading to the folder made here, even
// when someone who may write to work puts a link in its place. Never
// destroyed: a worker that outlives the stop still scans with its path.
std::mutex g_tempMutex;
using PinnedFolders = std::map<std::string, std::unique_ptr<platform::PinnedFolder>>;
PinnedFolders& TempFolders() {
    static PinnedFolders* folders = new PinnedFolders();
    return *folders;
}

// The pinned path of the temp folder (pinned again when its folder went);
// empty after a logged failure, its reason in *err.
std::string EngineTempPath(std::string_view tempFolder, int* err) {
    const std::string folder = platform::Resolve(tempFolder);
    std::lock_guard<std::mutex> lock(g_tempMutex);
    auto& pinned = TempFolders()[folder];
    if (!pinned) {
        auto fresh = std::make_unique<platform::PinnedFolder>();
        if (fresh->Pin(folder, err)) pinned = std::move(fresh);
    } else if (!pinned->Refresh(err)) {
        pinned.reset();
    }
    if (pinned) return pinned->Path();
    TempFolders().erase(folder);
    Report(LOG_ERROR, Format("Cannot make the engine's temp folder %s: %s", folder.c_str(),
                             platform::ErrorText(*err).c_str()));
    return {};
}

// What the scan on the calling thread asks of the engine, and whether it
// works on a message. 0, or kAvNoRoom or a library error when the temp
// folder cannot be made.
int WantedSettings(EngineSettings* out, bool* forMessage) {
    const auto host = CurrentAvEngineHost();
    const AvScanPlace place = host->place ? host->place() : AvScanPlace{};
    EngineSettings wanted;
    wanted.maxBytes = place.maxBytes;
    if (!place.tempFolder.empty()) {
        int err = 0;
        wanted.tempPath = EngineTempPath(place.tempFolder, &err);
        if (wanted.tempPath.empty()) return IsNoRoomError(err) ? kAvNoRoom : kAvLibraryError + CL_ETMPDIR;
    }
    *out = std::move(wanted);
    *forMessage = place.forMessage;
    return 0;
}

// Whether a failed scan failed for lack of room: the library does not say,
// so a write of about what it wanted to unpack is tried in its folder.
bool NoRoomFor(const std::string& tempPath, cl_error_t rc) {
    if (tempPath.empty() || (rc != CL_ETMPFILE && rc != CL_EWRITE && rc != CL_ECREAT && rc != CL_ETMPDIR))
        return false;
    std::uint64_t tag = 0;
    platform::RandomBytes(&tag, sizeof tag);
    const std::string probe = platform::JoinPath(tempPath, Format("room.%016llx", static_cast<unsigned long long>(tag)));
    int err = 0;
    const bool written = platform::WriteFileSynced(probe, std::string(kRoomProbeBytes, '\0'), &err);
    if (written) platform::DeleteFile(probe);
    return !written && IsNoRoomError(err);
}

// Each file the library unpacks draws on the scan's budget; once it is
// spent, further unpacked files are passed over unscanned.
cl_error_t OnUnpackedFile(int /*fd*/, const char* /*type*/, const char** /*ancestors*/, size_t /*parentSize*/,
                          const char* fileName, size_t fileSize, const char* /*buffer*/, uint32_t level,
                          uint32_t /*attributes*/, void* context) {
    if (context == nullptr || level == 0) return CL_CLEAN;
    const auto host = CurrentAvEngineHost();
    if (!host->unpacking || host->unpacking(fileSize, fileName)) return CL_CLEAN;
    return CL_BREAK;
}

bool ApplySettings(cl_engine* engine, const EngineSettings& settings) {
    bool ok = cl_engine_set_num(engine, CL_ENGINE_MAX_FILES, kEngineMaxFiles) == CL_SUCCESS &&
              cl_engine_set_num(engine, CL_ENGINE_MAX_RECURSION, kEngineMaxRecursion) == CL_SUCCESS;
    if (ok && settings.maxBytes != 0)
        ok = cl_engine_set_num(engine, CL_ENGINE_MAX_SCANSIZE, static_cast<long long>(settings.maxBytes)) ==
                 CL_SUCCESS &&
             cl_engine_set_num(engine, CL_ENGINE_MAX_FILESIZE, static_cast<long long>(settings.maxBytes)) ==
                 CL_SUCCESS;
    if (ok && !settings.tempPath.empty())
        ok = cl_engine_set_str(engine, CL_ENGINE_TMPDIR, settings.tempPath.c_str()) == CL_SUCCESS;
    cl_engine_set_clcb_file_inspection(engine, OnUnpackedFile);
    return ok;
}

// A failed load is not tried again for this long while the folder stays as
// it was: a new engine costs megabytes of zeroed memory before the library
// finds that it has nothing to load.
constexpr std::int64_t kFailedLoadRetryMs = 60'000;

// The compiled engine of one database folder, or the failure of its last
// load. Loading holds the folder's lock, so workers that need the same folder
// meanwhile wait for that one load.
struct LoadedFolder {
    std::mutex mutex;
    std::optional<FolderStamp> stamp;
    SharedEngine engine;
    EngineSettings settings;
    // With failed set, `stamp` is the folder as it was when the load failed
    // (nullopt: it was missing); each message that meets it gets the same
    // code and the library's lines again.
    bool failed = false;
    int failedRc = 0;
    std::int64_t failedAtMs = 0;
    std::vector<LibraryLine> failedLines;
};

std::mutex g_foldersMutex;
std::map<std::string, std::unique_ptr<LoadedFolder>> g_folders;

LoadedFolder& FolderEntry(const std::string& folder) {
    std::lock_guard<std::mutex> lock(g_foldersMutex);
    auto& entry = g_folders[folder];
    if (!entry) entry = std::make_unique<LoadedFolder>();
    return *entry;
}

int CompileEngine(const std::string& folder, const EngineSettings& settings, SharedEngine* out) {
    cl_engine* raw = cl_engine_new();
    if (!raw) return kAvLibraryError + CL_EMEM;
    SharedEngine engine(raw, [](cl_engine* e) { cl_engine_free(e); });
    if (!ApplySettings(raw, settings)) return kAvLibraryError + CL_EARG;
    unsigned int signatures = 0;
    cl_error_t rc = cl_load(folder.c_str(), raw, &signatures, CL_DB_STDOPT);
    if (rc == CL_SUCCESS) rc = cl_engine_compile(raw);
    // The library has said why in the virus log.
    if (rc != CL_SUCCESS) return kAvLibraryError + rc;
    Report(LOG_LOW, Format("Anti-virus database loaded from %s: %u signatures.", folder.c_str(), signatures));
    *out = std::move(engine);
    return 0;
}

// The library's version as its three numbers ("1.4.6-rc" gives 1, 4, 6).
void LibraryNumbers(AvDatabaseVersion* record) {
    unsigned numbers[3] = {0, 0, 0};
    std::sscanf(cl_retver(), "%u.%u.%u", &numbers[0], &numbers[1], &numbers[2]);
    record->major = numbers[0];
    record->minor = numbers[1];
    record->patch = numbers[2];
}

void DateFields(long long unixSeconds, AvDatabaseVersion* record) {
    if (unixSeconds <= 0) return;
    using namespace std::chrono;
    const sys_seconds when{seconds(unixSeconds)};
    const sys_days day = floor<days>(when);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> time{when - day};
    record->date = {static_cast<std::uint16_t>(static_cast<int>(ymd.year())),
                    static_cast<std::uint16_t>(static_cast<unsigned>(ymd.month())),
                    static_cast<std::uint16_t>(weekday{day}.c_encoding()),
                    static_cast<std::uint16_t>(static_cast<unsigned>(ymd.day())),
                    static_cast<std::uint16_t>(time.hours().count()),
                    static_cast<std::uint16_t>(time.minutes().count()),
                    static_cast<std::uint16_t>(time.seconds().count()),
                    0};
}

// A folder of its own beside `path`, for loading one file under its real
// name: the library tells database kinds apart by the name's extension.
std::optional<std::string> CreateScratchFolder(const std::string& path) {
    for (int attempt = 0; attempt < 10; ++attempt) {
        unsigned char bytes[6];
        if (!platform::RandomBytes(bytes, sizeof bytes)) return std::nullopt;
        char name[32];
        std::snprintf(name, sizeof name, ".check-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                      bytes[4], bytes[5]);
        std::string folder = platform::JoinPath(platform::DirName(path), name);
        if (platform::CreateDirExclusive(folder)) return folder;
    }
    return std::nullopt;
}

class ClamAvInstance final : public AvInstance {
public:
    int LoadDatabase(std::string_view folder) override {
        const std::string path = platform::Resolve(folder);
        EngineSettings wanted;
        bool forMessage = false;
        if (int rc = WantedSettings(&wanted, &forMessage)) return rc;
        LoadedFolder& entry = FolderEntry(path);
        // Stamped before the lock, so that the workers of every message do not
        // queue for each other's look at the folder; a change after the stamp
        // shows in the next message's.
        auto stamp = StampFolder(path);
        std::lock_guard<std::mutex> lock(entry.mutex);
        // The probe without a message takes the engine as the messages set it up.
        const bool settingsDiffer = forMessage && entry.settings != wanted;
        if (entry.failed && entry.stamp == stamp && platform::TickMs() - entry.failedAtMs < kFailedLoadRetryMs) {
            for (const LibraryLine& line : entry.failedLines) Report(line.level, line.text);
            return entry.failedRc;
        }
        if (!stamp || !entry.engine || entry.stamp != stamp || settingsDiffer) {
            entry.engine.reset();
            entry.stamp.reset();
            entry.failed = false;
            entry.failedLines.clear();
            SharedEngine fresh;
            std::vector<LibraryLine> lines;
            t_capturedLines = &lines;
            const int rc = CompileEngine(path, wanted, &fresh);
            t_capturedLines = nullptr;
            if (rc != 0) {
                entry.failed = true;
                entry.failedRc = rc;
                entry.failedAtMs = platform::TickMs();
                entry.failedLines = std::move(lines);
                entry.stamp = std::move(stamp);
                return rc;
            }
            entry.engine = std::move(fresh);
            entry.stamp = std::move(stamp);
            entry.settings = wanted;
        }
        engine_ = entry.engine;
        tempPath_ = entry.settings.tempPath;
        return 0;
    }

    int ScanFile(std::string_view path, std::string_view /*objectName*/, const AvScanResult** result) override {
        if (result) *result = nullptr;
        if (!engine_) return kAvLibraryError + CL_ENULLARG;
        cl_scan_options options = ScanOptions();
        const char* name = nullptr;
        unsigned long scanned = 0;
        const std::string file = platform::Resolve(path);
        // The context marks a message's scan: its unpacked files count against its budget.
        int budgeted = 1;
        cl_error_t rc = cl_scanfile_callback(file.c_str(), &name, &scanned, engine_.get(), &options, &budgeted);
        return Verdict(rc, name, result);
    }

    bool ScansMemory() const override { return true; }

    int ScanBytes(std::string_view bytes, std::string_view objectName, const AvScanResult** result) override {
        if (result) *result = nullptr;
        if (!engine_) return kAvLibraryError + CL_ENULLARG;
        cl_fmap_t* map = cl_fmap_open_memory(bytes.data(), bytes.size());
        if (!map) return kAvLibraryError + CL_EMEM;
        cl_scan_options options = ScanOptions();
        const char* name = nullptr;
        unsigned long scanned = 0;
        const std::string object(objectName);
        // The same budget as ScanFile's.
        int budgeted = 1;
        cl_error_t rc = cl_scanmap_callback(map, object.c_str(), &name, &scanned, engine_.get(), &options, &budgeted);
        // The name is the engine's own, valid after the map is gone.
        cl_fmap_close(map);
        return Verdict(rc, name, result);
    }

    void FreeScanResult(const AvScanResult* result) override {
        for (auto it = results_.begin(); it != results_.end(); ++it) {
            if (it->get() != result) continue;
            results_.erase(it);
            return;
        }
    }

    int GetDatabaseVersion(AvDatabaseVersion* record) override {
        if (!engine_) return kAvLibraryError + CL_ENULLARG;
        AvDatabaseVersion out;
        LibraryNumbers(&out);
        int err = CL_SUCCESS;
        const long long version = cl_engine_get_num(engine_.get(), CL_ENGINE_DB_VERSION, &err);
        if (err != CL_SUCCESS) return kAvLibraryError + err;
        const long long time = cl_engine_get_num(engine_.get(), CL_ENGINE_DB_TIME, &err);
        if (err != CL_SUCCESS) return kAvLibraryError + err;
        out.database = static_cast<std::uint32_t>(version);
        DateFields(time, &out);
        *record = out;
        return 0;
    }

    std::string LibraryVersion() const override { return std::string("libclamav ") + cl_retver(); }

    int CheckDatabaseFile(std::string_view path, std::string_view name, unsigned* signatures) override {
        *signatures = 0;
        const std::string file = platform::Resolve(path);
        auto scratch = CreateScratchFolder(file);
        if (!scratch) return kAvLibraryError + CL_ETMPDIR;
        const std::string linked = platform::JoinPath(*scratch, name);
        int rc = kAvLibraryError + CL_EOPEN;
        if (platform::LinkFile(file, linked)) {
            cl_engine* engine = cl_engine_new();
            if (!engine) {
                rc = kAvLibraryError + CL_EMEM;
            } else {
                cl_error_t loaded = cl_load(linked.c_str(), engine, signatures, CL_DB_STDOPT);
                if (loaded == CL_SUCCESS) loaded = cl_engine_compile(engine);
                rc = loaded == CL_SUCCESS ? 0 : kAvLibraryError + loaded;
                cl_engine_free(engine);
            }
        }
        platform::RemoveTree(*scratch);
        return rc;
    }

private:
    // Archives, mail and every other container the library knows are opened.
    static cl_scan_options ScanOptions() {
        cl_scan_options options{};
        options.parse = ~0u;
        return options;
    }

    // The library's answer as ScanFile and ScanBytes return it.
    int Verdict(cl_error_t rc, const char* name, const AvScanResult** result) {
        if (rc == CL_CLEAN) return kAvClean;
        if (rc != CL_VIRUS) return NoRoomFor(tempPath_, rc) ? kAvNoRoom : kAvLibraryError + rc;
        auto finding = std::make_unique<AvScanResult>();
        finding->infectionName = name ? name : "";
        finding->healability = kAvNotHealable;
        if (result) *result = finding.get();
        results_.push_back(std::move(finding));
        return kAvInfected;
    }

    SharedEngine engine_;
    std::string tempPath_;
    std::vector<std::unique_ptr<AvScanResult>> results_;
};

}  // namespace

std::string AvErrorText(int code) {
    if (code < kAvLibraryError) return "error " + std::to_string(code);
    return std::string("libclamav: ") + cl_strerror(static_cast<cl_error_t>(code - kAvLibraryError));
}

int OpenClamAvInstance(std::unique_ptr<AvInstance>* instance) {
    if (int rc = InitLibrary(); rc != CL_SUCCESS) return kAvLibraryError + rc;
    *instance = std::make_unique<ClamAvInstance>();
    return 0;
}
