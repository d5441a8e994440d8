#pragma once
// The virus-database probe and the update client. The dispatch loop probes
// the installed database and starts the update thread; the thread asks the
// update server (AVGUPDATESERVER, AVGUPDATEPORT in Mailvet.CFG) which files
// are new and fetches each one into the database folder under its name with
// ".1" appended. It never replaces a database file itself: the dispatch loop
// installs the ".1" copies while no worker runs.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engines/antivirus.h"

namespace platform {
class TcpConnection;
}

// The words of the update protocol: 16 bits in network order and two zero bytes.
inline constexpr std::uint16_t kWordListRequest = 203;
inline constexpr std::uint16_t kWordFileRequest = 111;
inline constexpr std::uint16_t kWordReadyForFile = 500;
inline constexpr std::uint16_t kWordAcknowledge = 2;
inline constexpr std::uint16_t kWordNothingToDo = 7;
inline constexpr std::uint16_t kWordFileRefused = 200;

inline constexpr std::size_t kUpdateBlockSize = 512;
inline constexpr std::size_t kUpdateDataBlockSize = 4096;
inline constexpr std::size_t kMaxUpdateFiles = 10;
inline constexpr std::size_t kMaxUpdateFileName = 125;
inline constexpr std::size_t kMaxDatabaseVersionText = 127;
// A database file is kept only when its announced size lies in 1 .. this.
inline constexpr std::int64_t kMaxDatabaseFileSize = std::int64_t{1} << 30;
inline constexpr int kDefaultUpdateTimeoutMs = 60000;

// The database folder, <install>/Mailvet/scanners/AVG/db.
std::string DatabaseFolder();

// Fills the version text and record from the installed database; the text
// stays empty when no engine opens or the database does not load.
void ProbeVirusDatabase();
// "major.minor.patch/database", or empty.
std::string DatabaseVersionText();
AvDatabaseVersion DatabaseVersionRecord();
// The engine library's name and version (the request's fourth line).
std::string EngineLibraryText();

// One update, on the calling thread: the file list, then each file.
void DatabaseUpdateThread(const AvDatabaseVersion* record);
// 0 when the file was fetched, checked and kept under its ".1" name; -1 otherwise.
int DownloadDatabaseFile(const std::string& name);

// n, fewer when the peer closed first, negative when a receive failed or
// timed out.
long RecvAll(platform::TcpConnection& socket, char* buffer, std::size_t n);
// n when every byte went out, negative otherwise.
long SendAll(platform::TcpConnection& socket, const char* data, std::size_t n);

// Starts DatabaseUpdateThread on a thread of its own with the probed record;
// false (nothing started) while an earlier update still runs or when the
// system refuses the thread.
bool StartDatabaseUpdateThread();
bool DatabaseUpdateRunning();

// Connecting and every send and receive wait at most this long. Tests
// shorten it.
void SetUpdateTimeoutMs(int ms);
