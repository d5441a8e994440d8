/*
 * Speaks a small word-based protocol over TCP to learn which virus database files are new, fetches
 * them and has the engine test each one before it is kept. ProbeVirusDatabase publishes the
 * installed version under a mutex, and the list request sends that text along, so a probe has to
 * come before an update if the server is to see a version. An update first asks for the names on
 * one connection, then opens a fresh connection for each file. A received file lives under ".0"
 * until the engine accepts it, is then renamed to ".1", and a dispatch flag announces it. An
 * atomic flag keeps a second update thread from starting beside a running one.
 */
#include "virus/db_update.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/mailvet_cfg.h"
#include "message/process_wide.h"
#include "message/worker.h"
#include "platform/fs.h"
#include "platform/net.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "platform/threads.h"
#include "virus/engine_host.h"

namespace {

// The result of the last probe. The mutex guards the three values together, because the update
// thread reads them while another thread may be probing.
struct ProbeState {
    std::mutex mutex;
    std::string versionText;
    AvDatabaseVersion record;
    std::string libraryText;
};

// Never destroyed: a detached update thread may still run at exit.
ProbeState& Probe() {
    static ProbeState* state = new ProbeState();
    return *state;
}

// Read anew for each connect, send and receive, from whichever thread is at work, hence atomic.
std::atomic<int> g_timeoutMs{kDefaultUpdateTimeoutMs};
// True from the moment a start is claimed until the update thread has finished or could not be
// created.
std::atomic<bool> g_running{false};

// High byte first, then two zero bytes: 500 is 0x01F4 and goes out as 1, 244, 0, 0.
bool SendWord(platform::TcpConnection& c, std::uint16_t word) {
    const char bytes[4] = {static_cast<char>(word >> 8), static_cast<char>(word & 0xff), 0, 0};
    return SendAll(c, bytes, sizeof bytes) == static_cast<long>(sizeof bytes);
}

// The word's first two bytes; its last two are ignored.
bool RecvWord(platform::TcpConnection& c, std::uint16_t* word) {
    unsigned char bytes[4];
    // All four bytes are taken, so that the next read starts at the next item of the stream. After
    // a short read the caller's word is left unchanged.
    if (RecvAll(c, reinterpret_cast<char*>(bytes), sizeof bytes) != static_cast<long>(sizeof bytes)) return false;
    *word = static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
    return true;
}

// The configured server and port; false (with its line) when there is none.
bool UpdateServer(std::string* host, std::uint16_t* port) {
    *host = MailvetSettings().AVGUPDATESERVER.Get();
    const int configuredPort = MailvetSettings().AVGUPDATEPORT.load();
    if (host->empty()) {
        LogServiceNote(LOG_LOW, "No AVGUPDATESERVER in Mailvet.CFG: the virus database is not updated.");
        return false;
    }
    // Tested while still an int: narrowed to 16 bits first, 65536 would turn into port 0 and pass
    // for a number in range.
    if (configuredPort < 1 || configuredPort > 65535) {
        LogServiceNote(LOG_WARNING, "AVGUPDATEPORT in Mailvet.CFG is no TCP port: the virus database is not updated.");
        return false;
    }
    *port = static_cast<std::uint16_t>(configuredPort);
    return true;
}

bool Connect(platform::TcpConnection& c, const std::string& host, std::uint16_t port) {
    std::uint32_t address = 0;
    int err = 0;
    // A dotted address is used as it stands; the name lookup runs only when the text does not
    // parse as one.
    if (!platform::ParseIpv4(host, &address) && !platform::ResolveIpv4(host, &address, &err)) return false;
    return c.Connect(address, port, g_timeoutMs.load(), &err);
}

// A name the server may give: a plain file name of the database folder.
bool IsPlainFileName(std::string_view name) {
    // The name is later joined to the database folder, so path separators, the drive colon and
    // ".." are refused. The loop takes unsigned bytes: as signed values, bytes from 0x80 up would
    // be negative and be refused as control characters.
    if (name.empty() || name.size() > kMaxUpdateFileName || name == "..") return false;
    for (unsigned char ch : name)
        if (ch == '\\' || ch == '/' || ch == ':' || ch < 0x20 || ch == 0x7f) return false;
    return true;
}

// The request block: four lines, zero-filled.
std::string RequestBlock() {
    // The version and library lines come from the last probe and are empty lines before the first
    // one; the line count stays at four either way.
    std::string text = MailServer().HostName.Get() + "\n" + kMailvetVersion + "\n" + DatabaseVersionText() + "\n" +
                       EngineLibraryText() + "\n";
    // One zero byte always ends the text.
    text.resize(kUpdateBlockSize - 1);
    // The first resize cuts or pads to 511 bytes and this one adds byte 512, so even an overlong
    // text ends in a zero.
    text.resize(kUpdateBlockSize, '\0');
    return text;
}

// The names of the reply block, at most ten; empty when nothing is new.
std::vector<std::string> FetchFileList(const std::string& host, std::uint16_t port) {
    platform::TcpConnection c;
    if (!Connect(c, host, port)) return {};
    std::uint16_t word = 0;
    // The request block follows only after the server's answer to the list word. A failed exchange
    // and "nothing to do" both give an empty list, which ends the update without a download.
    if (!SendWord(c, kWordListRequest) || !RecvWord(c, &word) || word == kWordNothingToDo) return {};
    const std::string request = RequestBlock();
    if (SendAll(c, request.data(), request.size()) != static_cast<long>(request.size())) return {};
    std::string reply(kUpdateBlockSize, '\0');
    if (RecvAll(c, reply.data(), reply.size()) != static_cast<long>(reply.size())) return {};
    c.Close();
    // The names end at the first zero byte; a block without one is cut to 511 bytes, since find
    // then returns npos and the minimum applies.
    reply.resize(std::min(reply.find('\0'), kUpdateBlockSize - 1));
    // A leading dot marks a reply that carries no names.
    if (!reply.empty() && reply[0] == '.') return {};
    std::vector<std::string> names;
    std::size_t dropped = 0;
    // Empty lines are skipped: "a\n\nb" gives a and b. The last name needs no newline, because a
    // missing one counts as standing at the end of the text.
    for (std::size_t at = 0; at <= reply.size();) {
        std::size_t end = std::min(reply.find('\n', at), reply.size());
        if (end > at) {
            if (names.size() < kMaxUpdateFiles)
                names.push_back(reply.substr(at, end - at));
            else
                ++dropped;
        }
        at = end + 1;
    }
    // With twelve names in the reply, ten are returned and the line reports 12 named and 2 not
    // fetched.
    if (dropped > 0)
        LogServiceNote(LOG_WARNING, "Virus database update: the server named %zu files; the %zu after the tenth are "
                                    "not fetched.", names.size() + dropped, dropped);
    return names;
}

// A ".0" file being received; deleted unless it was kept.
class PartialFile {
public:
    explicit PartialFile(std::string path) : path_(std::move(path)) {}
    // Covers every early return of DownloadDatabaseFile after the file is created. The writer is
    // closed first, as some systems refuse to delete an open file.
    ~PartialFile() {
        out_.Close();
        if (!kept_) platform::DeleteFile(path_);
    }
    bool Open() {
        // A copy that an earlier failed deletion left is no one's work.
        platform::DeleteFile(path_);
        return out_.Open(path_, "x");
    }
    bool Write(std::string_view bytes) { return out_.WriteRaw(bytes); }
    bool Finish() {
        const bool synced = out_.Sync();
        // Close stands first in the expression, so the file is closed even when the sync failed;
        // either failure makes the result false.
        return out_.Close() && synced;
    }
    void Kept() { kept_ = true; }

private:
    std::string path_;
    platform::TextWriter out_;
    bool kept_ = false;
};

// Returns the failure code itself, so that a caller can log and leave in one statement.
int Refuse(const std::string& name, const std::string& why) {
    LogServiceNote(LOG_WARNING, "Virus database file %s not kept: %s", name.c_str(), why.c_str());
    return -1;
}

void RunUpdate() {
    std::string host;
    std::uint16_t port = 0;
    if (!UpdateServer(&host, &port)) return;
    for (const std::string& name : FetchFileList(host, port))
        if (DownloadDatabaseFile(name) != 0) break;
}

}  // namespace

std::string DatabaseFolder() {
    return platform::Resolve(platform::JoinPath(InstallDirectory(), "Mailvet", "scanners", "AVG", "db"));
}

// The engine work is done in local variables without the lock, so readers do not wait for a
// database load. The results are then published in one step, and a failed probe replaces the
// earlier values with empty ones. The library text survives a database that does not load.
void ProbeVirusDatabase() {
    std::string text;
    AvDatabaseVersion record;
    std::string library;
    std::unique_ptr<AvInstance> instance;
    ConnectAvEngine();
    if (OpenAvInstance(&instance) == 0 && instance) {
        library = instance->LibraryVersion();
        // A separate record, so that a version call that fails halfway cannot leave its partial
        // values in the published one.
        AvDatabaseVersion probed;
        if (instance->LoadDatabase(DatabaseFolder()) == 0 && instance->GetDatabaseVersion(&probed) == 0) {
            record = probed;
            text = Format("%d.%d.%d/%d", static_cast<int>(record.major), static_cast<int>(record.minor),
                          static_cast<int>(record.patch), static_cast<int>(record.database));
            text.resize(std::min(text.size(), kMaxDatabaseVersionText));
        }
    }
    ProbeState& state = Probe();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.versionText = text;
    state.record = record;
    state.libraryText = library;
}

// Returns a copy made under the lock. Each getter locks for itself, so two calls in a row can see
// the results of two different probes.
std::string DatabaseVersionText() {
    std::lock_guard<std::mutex> lock(Probe().mutex);
    return Probe().versionText;
}

AvDatabaseVersion DatabaseVersionRecord() {
    std::lock_guard<std::mutex> lock(Probe().mutex);
    return Probe().record;
}

std::string EngineLibraryText() {
    std::lock_guard<std::mutex> lock(Probe().mutex);
    return Probe().libraryText;
}

// Repeats Receive until n bytes are there, since TCP may deliver 4096 bytes as 1400 and then 2696.
// The time limit starts again with each Receive, and an error discards the count of bytes already
// read.
long RecvAll(platform::TcpConnection& socket, char* buffer, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        int err = 0;
        long r = socket.Receive(buffer + got, n - got, g_timeoutMs.load(), &err);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return static_cast<long>(got);
}

long SendAll(platform::TcpConnection& socket, const char* data, std::size_t n) {
    int err = 0;
    return socket.SendAll(std::string_view(data, n), g_timeoutMs.load(), &err) ? static_cast<long>(n) : -1;
}

void DatabaseUpdateThread(const AvDatabaseVersion* /*record*/) { RunUpdate(); }

int DownloadDatabaseFile(const std::string& name) {
    // Checked before anything is connected or created, since the name becomes part of two paths.
    if (!IsPlainFileName(name)) return Refuse(name, "the server gave no plain file name");
    std::string host;
    std::uint16_t port = 0;
    if (!UpdateServer(&host, &port)) return -1;
    platform::TcpConnection c;
    if (!Connect(c, host, port)) return -1;
    std::uint16_t word = 0;
    if (!SendWord(c, kWordFileRequest) || !RecvWord(c, &word) || word == kWordNothingToDo) return -1;
    // The bare name is sent, with neither a length nor a closing zero.
    if (SendAll(c, name.data(), name.size()) != static_cast<long>(name.size())) return -1;
    if (!RecvWord(c, &word) || word == kWordFileRefused) return -1;
    if (!SendWord(c, kWordReadyForFile)) return -1;

    const std::string folder = DatabaseFolder();
    platform::CreateDirs(folder);
    const std::string partPath = platform::JoinPath(folder, name + ".0");
    const std::string keptPath = platform::JoinPath(folder, name + ".1");
    // From here on each return before Kept() deletes the ".0" file again.
    PartialFile part(partPath);
    if (!part.Open()) return Refuse(name, Format("cannot create %s", partPath.c_str()));

    unsigned char sizeBytes[4];
    if (RecvAll(c, reinterpret_cast<char*>(sizeBytes), sizeof sizeBytes) != static_cast<long>(sizeof sizeBytes))
        return Refuse(name, "the server sent no file size");
    // Widened to unsigned before shifting, as a byte shifted by 24 could run into the sign bit of
    // an int. The bytes 0, 1, 0, 0 give 65536; sizes from 0x80000000 up become negative and fail
    // the lower limit below.
    const std::int32_t size = static_cast<std::int32_t>(static_cast<std::uint32_t>(sizeBytes[0]) << 24 |
                                                        static_cast<std::uint32_t>(sizeBytes[1]) << 16 |
                                                        static_cast<std::uint32_t>(sizeBytes[2]) << 8 | sizeBytes[3]);
    if (size < 1 || size > kMaxDatabaseFileSize)
        return Refuse(name, Format("the announced size %d is not from 1 byte to 1 GiB", size));
    if (!SendWord(c, kWordAcknowledge)) return Refuse(name, "the connection failed");

    // The server sends whole blocks; the padding after the announced size is not kept.
    std::string block(kUpdateDataBlockSize, '\0');
    std::int64_t received = 0;
    // received counts whole blocks and may pass size. For 5000 bytes the first block keeps 4096,
    // the second keeps the remaining 904 of its 4096, and the loop ends with received at 8192.
    while (received < size) {
        long n = RecvAll(c, block.data(), block.size());
        const long long sofar = static_cast<long long>(received);
        if (n < 0) return Refuse(name, Format("receiving failed after %lld of %d bytes", sofar, size));
        if (n == 0)
            return Refuse(name, Format("the server closed the connection after %lld of %d bytes", sofar, size));
        const std::int64_t keep = std::min<std::int64_t>(n, size - received);
        if (!part.Write(std::string_view(block.data(), static_cast<std::size_t>(keep))))
            return Refuse(name, Format("cannot write %s", partPath.c_str()));
        received += n;
    }
    // The closing word's value means nothing; only a failed exchange counts.
    if (!SendWord(c, kWordAcknowledge) || RecvAll(c, block.data(), 4) < 0)
        return Refuse(name, "the connection failed after the data");
    c.Close();
    // The engine opens the file by its path next, so everything has to be written and closed
    // before.
    if (!part.Finish()) return Refuse(name, Format("cannot write %s", partPath.c_str()));

    std::unique_ptr<AvInstance> engine;
    unsigned signatures = 0;
    ConnectAvEngine();
    int rc = OpenAvInstance(&engine);
    // The engine reads the ".0" copy but is also told the final name of the file.
    if (rc == 0) rc = engine->CheckDatabaseFile(partPath, name, &signatures);
    if (rc != 0) return Refuse(name, Format("the engine cannot load it (%d)", rc));
    if (signatures == 0) return Refuse(name, "it holds no signature");

    int err = 0;
    // Renamed only after the engine's check, so an unfinished or refused download does not get the
    // ".1" name. Should the rename fail, Kept() has not run and the ".0" file is deleted.
    if (!platform::ReplaceFile(partPath, keptPath, &err))
        return Refuse(name, Format("cannot rename it to %s: %s", keptPath.c_str(), Reason(err).c_str()));
    part.Kept();
    platform::SyncDir(folder);
    // Set after the rename and the directory sync, so whoever sees the flag finds the file under
    // its ".1" name.
    Dispatch().NewDatabaseFiles = 1;
    LogServiceNote(LOG_LOW, "Virus database file %s fetched: %d bytes, %u signatures.", name.c_str(), size,
                   signatures);
    return 0;
}

bool StartDatabaseUpdateThread() {
    bool expected = false;
    // Test and claim in one atomic step: of two callers at the same moment, one turns false into
    // true and the other gets false.
    if (!g_running.compare_exchange_strong(expected, true)) return false;
    const AvDatabaseVersion* record = nullptr;
    {
        // The record's address is the thread's argument; it lives as long as the process.
        std::lock_guard<std::mutex> lock(Probe().mutex);
        record = &Probe().record;
    }
    if (platform::StartDetachedThread([record] {
            DatabaseUpdateThread(record);
            g_running = false;
        }))
        return true;
    // No thread exists to clear the flag, so it is released here; otherwise each later start would
    // be turned away.
    g_running = false;
    return false;
}

bool DatabaseUpdateRunning() { return g_running.load(); }

// Takes effect in a running update too, from its next network operation on.
void SetUpdateTimeoutMs(int ms) { g_timeoutMs = ms; }
