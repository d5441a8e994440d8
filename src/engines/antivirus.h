#pragma once
// The built-in anti-virus engine. A message opens an instance, loads the
// database folder into it, scans its files one at a time and releases it
// (destroys it). The engine behind it is libclamav: one compiled engine per
// database folder, shared by every instance and loaded again when a file of
// the folder changes, so an instance costs next to nothing.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

// ScanFile results.
inline constexpr int kAvClean = 0;
inline constexpr int kAvInfected = 7;
inline constexpr int kAvPassedOver = 11;
// The engine found no room on the disk for what it unpacks.
inline constexpr int kAvNoRoom = 12;
// A library error is reported as this plus the library's own code.
inline constexpr int kAvLibraryError = 100;

// Healability of a finding.
inline constexpr int kAvNotHealable = 0;
inline constexpr int kAvHealable = 1;

// The database files of the folder: what the update fetches and replaces,
// and whose left-over copies the dispatch loop removes.
inline constexpr std::array<const char*, 4> kAvDatabaseFiles = {"main.cvd", "daily.cvd", "bytecode.cvd",
                                                                "local.ndb"};

// The version record of a loaded database: 16 bytes of the database's date
// (UTC year, month, weekday, day, hour, minute, second, millisecond; zero
// when the database carries none), then the engine library's version and
// the database's own version number.
struct AvDatabaseVersion {
    std::array<std::uint16_t, 8> date{};
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    std::uint32_t database = 0;
};
static_assert(sizeof(AvDatabaseVersion) == 32);

struct AvScanResult {
    std::string infectionName;
    int healability = kAvNotHealable;
};

class AvInstance {
public:
    virtual ~AvInstance() = default;
    // 0, kAvNoRoom (no room for the engine's temp folder) or an error code.
    virtual int LoadDatabase(std::string_view folder) = 0;
    // kAvClean, kAvInfected (with *result set to the finding), kAvPassedOver,
    // kAvNoRoom or an error code. The instance keeps its results until they are freed or
    // it ends.
    virtual int ScanFile(std::string_view path, std::string_view objectName, const AvScanResult** result) = 0;
    // Whether ScanBytes works: asked before a message's parts are kept in
    // memory; an instance that can scan only files is given files.
    virtual bool ScansMemory() const { return false; }
    // ScanFile over bytes held in memory, with the same options, budget and
    // results; objectName names them in the engine's reports.
    virtual int ScanBytes(std::string_view /*bytes*/, std::string_view /*objectName*/, const AvScanResult** result) {
        if (result) *result = nullptr;
        return kAvLibraryError;
    }
    virtual void FreeScanResult(const AvScanResult* result) = 0;
    // After a successful LoadDatabase: 0 with *record filled, or an error code.
    virtual int GetDatabaseVersion(AvDatabaseVersion* /*record*/) { return kAvLibraryError; }
    // The engine library's name and version, e.g. "libclamav 1.4.6".
    virtual std::string LibraryVersion() const { return {}; }
    // Loads the one database file at `path` as if it were named `name` into
    // an engine of its own (the shared one stays as it is): 0 with
    // *signatures set, or an error code. Signed containers are verified.
    virtual int CheckDatabaseFile(std::string_view /*path*/, std::string_view /*name*/, unsigned* /*signatures*/) {
        return kAvLibraryError;
    }
};

// Opens an instance: 0 with *instance set, or an error code.
int OpenAvInstance(std::unique_ptr<AvInstance>* instance);
// The engine library's own reason for an error code of the calls above.
std::string AvErrorText(int code);

// What the engine takes from the program around it, which it knows nothing
// of: where its log lines go, where and how much a scan unpacks, and the
// scan's budget of unpacked bytes. Set once before the first instance
// opens; without it the engine writes no lines, unpacks where the library
// chooses and counts nothing.
struct AvScanPlace {
    // The engine's own temp folder for the scan on the calling thread (made
    // when missing); empty: the library's choice.
    std::string tempFolder;
    // The most bytes one scan unpacks, and the largest unpacked file; 0: the library's limits.
    std::uint64_t maxBytes = 0;
    // The calling thread works on a message. Without one (a database
    // probe) the engine is taken as the messages last set it up.
    bool forMessage = false;
};
struct AvEngineHost {
    // A line (a LogLevel and its text) for the log of the scan on the calling thread.
    std::function<void(int level, const std::string& text)> report;
    std::function<AvScanPlace()> place;
    // The engine is about to scan a file it unpacked, of `bytes` bytes:
    // false when the scan's budget is spent, and the file and every later
    // one are passed over.
    std::function<bool(std::uint64_t bytes, const char* fileName)> unpacking;
};
void SetAvEngineHost(AvEngineHost host);

// Tests put an engine of their own in place of libclamav; an empty factory
// restores it.
using AvInstanceFactory = std::function<int(std::unique_ptr<AvInstance>*)>;
void SetAvInstanceFactory(AvInstanceFactory factory);
