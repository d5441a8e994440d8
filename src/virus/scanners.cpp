/*
 * Judges the decoded parts of one message. RunVirusScanners takes the Commtouch verdict and the
 * built-in engine when they are switched on, then the configured external programs, then the
 * archive and type checks, and empties the scan folder at the end. The steps share the scan state:
 * they raise its result and fill in the virus and attachment names, and stopScanning keeps later
 * scanners from starting. The exit code of the external scanners decides whether a report is
 * parsed and whether missing files are looked into. Emptying the folder also yields the file count
 * that the on-access rule needs.
 */
#include "virus/scanners.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "engines/antivirus.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "spamtests/commtouch.h"
#include "virus/attachment_checks.h"
#include "virus/engine_host.h"
#include "virus/scan_findings.h"
#include "virus/virus_cfg.h"

namespace {

constexpr LogKind kScanLine = kLogVirus | kSortLine;
constexpr const char* kScanDirMarker = "%MAILVETSCANDIR%";
constexpr const char* kReportFile = "report.txt";
constexpr int kScannerAttempts = 5;
// What a finding copies of a name into the virus name.
constexpr std::size_t kFoundNameMax = 128;
constexpr std::size_t kReportVirusTextMax = 127;
constexpr std::size_t kReportReadMax = 8190;
constexpr int kFirstUnknownFileNumber = 100;
constexpr std::int64_t kSlotPollMs = 300;

std::atomic<std::int64_t> g_retryPauseMs{2000};

std::mutex g_hookMutex;
ScannerRunHook g_hook;

// Returns a copy taken under the lock, so the hook runs with the mutex free and may itself call
// SetScannerRunHook without blocking on it.
ScannerRunHook CurrentHook() {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    return g_hook;
}

std::string_view UpToLineEnd(std::string_view text) { return text.substr(0, text.find_first_of("\r\n")); }

// A number outside the list gives the empty static string, so a file number read from a report can
// be passed without a test. Otherwise the reference points into the envelope's rows and follows
// later changes to them.
const std::string& AttachmentName(const MessageScan& m, int k) {
    static const std::string kNone;
    if (k < 0 || k >= static_cast<int>(kMaxAttachmentNames)) return kNone;
    return m.env.attachmentNames[static_cast<std::size_t>(k)];
}

// Cuts the first argument at its last slash of either kind: "/opt/av/scan -r" gives "scan". An
// empty command gives an empty name, which WaitForScannerSlot takes as nothing to count.
std::string ProgramName(std::string_view command) {
    auto args = platform::SplitCommandLine(command);
    if (args.empty()) return {};
    const std::string& program = args.front();
    std::size_t sep = program.find_last_of("/\\");
    return sep == std::string::npos ? program : program.substr(sep + 1);
}

// The command of scanner i as the log shows it and as it is started: the
// scan folder replaces the first marker, or follows as the last argument.
struct ScannerCommand {
    std::string text;
    std::vector<std::string> argv;
};

// Given "av %MAILVETSCANDIR% /q" and the folder "/spool/a1/", text becomes "av /spool/a1/ /q" and
// argv the arguments av, /spool/a1/ and /q. Without a marker the folder is added at the end of
// both.
ScannerCommand BuildCommand(const std::string& command, const std::string& folder) {
    ScannerCommand built;
    const std::size_t marker = FindNoCase(command, kScanDirMarker);
    const std::size_t markerLength = std::string_view(kScanDirMarker).size();
    built.text = marker == std::string::npos
                     ? command + " " + folder
                     : command.substr(0, marker) + folder + command.substr(marker + markerLength);
    // The command is split before the folder goes in, so a blank in the folder's path cannot break
    // it into two arguments.
    built.argv = platform::SplitCommandLine(command);
    for (auto& arg : built.argv) {
        const std::size_t at = FindNoCase(arg, kScanDirMarker);
        if (at == std::string::npos) continue;
        arg.replace(at, markerLength, folder);
        return built;
    }
    built.argv.push_back(folder);
    return built;
}

void RaiseToHold(const MessageScan& m) { RaiseVirusResult(m.virus.scan, kVirusHold); }

// Sets stopScanning only if the settings ask for it. The flag is read before the built-in engine
// and before each external scanner starts; it does not interrupt the engine's loop over the parts.
void StopOnVirus(const MessageScan& m, const char* text) {
    if (!m.virus.settings.EXITSCANONVIRUSDETECT) return;
    LogVirusMessage(kScanLine, LOG_DEBUG, "%s", text);
    m.virus.scan.stopScanning = 1;
}

void CommtouchVerdict(const MessageScan& m, CommtouchState& commtouch, const std::string& dataPath) {
    auto& scan = m.virus.scan;
    if (!(ClassifyMessageOnce(commtouch, m.env, dataPath) & kCommtouchVirus)) return;
    RaiseToHold(m);
    LogVirusMessage(kScanLine, LOG_MID, "COMMTOUCH Reports VIRUS: Unknown");
    LogVirusMessage(kScanLine, LOG_WARNING, "File(s) are INFECTED [COMMTOUCH Unknown]");
    scan.virusName = "COMMTOUCH Unknown";
    StopOnVirus(m, "COMMTOUCH Virus detected. Not continuing with any remaining scanners.");
}

// The file renamed for the engine: its extension, or its whole name when it
// has none, becomes ".txt". Only the file's own name is changed.
std::string EngineScanName(const std::string& folder, const std::string& name) {
    // For example "3.exe" becomes "3.txt", "a.b.c" becomes "a.b.txt" and "7" becomes "7.txt".
    // Several parts can therefore map to one scan name, which works in the folder as long as
    // BuiltInEngine gives a file its own name back before it takes the next.
    std::size_t dot = name.rfind('.');
    return folder + (dot == std::string::npos ? name : name.substr(0, dot)) + ".txt";
}

// A part kept in memory is scanned under its scan name without a rename; it
// meets what the rename of its file would meet: a part holding that name.
bool ScanNameFree(const std::map<std::string, std::string>& memory, const std::string& scanName, int* err) {
    if (memory.count(scanName) == 0) return true;
    *err = EEXIST;
    return false;
}

// found may be null even for an infection; the name is then empty and the part counts as not
// healable. With several infected parts the virus name of the last one reported stands.
void ReportEngineResult(const MessageScan& m, int rc, const AvScanResult* found) {
    auto& scan = m.virus.scan;
    if (rc == kAvClean) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "AVG Reports No Virus");
    } else if (rc == kAvInfected) {
        const std::string name = found ? found->infectionName : std::string();
        RaiseToHold(m);
        StopOnVirus(m, "AVG Virus detected. Not continuing with any remaining scanners.");
        LogVirusMessage(kScanLine, LOG_MID, "AVG Reports VIRUS: %s", name.c_str());
        LogVirusMessage(kScanLine, LOG_WARNING, "File(s) are INFECTED [%s: %d]", name.c_str(), rc);
        scan.virusName = Cut(name, kFoundNameMax);
        const int healability = found ? found->healability : kAvNotHealable;
        if (healability == kAvNotHealable) {
            LogVirusMessage(kScanLine, LOG_DEBUG, "AVG Reports Not Healable");
        } else if (healability == kAvHealable) {
            LogVirusMessage(kScanLine, LOG_DEBUG, "AVG Reports Healable");
        } else {
            LogVirusMessage(kScanLine, LOG_DEBUG, "AVG Reports Healability(%d)", healability);
        }
    } else if (rc != kAvPassedOver) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "AVG Reports Error(%d)", rc);
    }
}

// What the built-in engine could not scan was not scanned: a scanner error,
// never a clean verdict.
void EngineNotRun(const MessageScan& m, const std::string& why) {
    LogVirusMessage(kScanLine, LOG_ERROR, "Built-in scanner: %s; NOT SCANNING ATTACHMENTS!", why.c_str());
    RaiseVirusResult(m.virus.scan, kVirusScannerError);
}

// Puts the parts through the engine one by one. A failed start or database load ends the run as a
// scanner error, while lack of room for the engine's temp folder is recorded as noRoom and leaves
// the result alone.
void BuiltInEngine(const MessageScan& m) {
    const std::string& folder = m.virus.scan.scanFolder;
    std::unique_ptr<AvInstance> instance;
    ConnectAvEngine();
    if (int rc = OpenAvInstance(&instance); rc != 0 || !instance) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Error: Could not start AVG Instance (%d)", rc);
        EngineNotRun(m, "no engine instance (" + AvErrorText(rc) + ")");
        return;
    }
    const std::string database = platform::JoinPath(InstallDirectory(), "Mailvet", "scanners", "AVG", "db");
    if (int rc = instance->LoadDatabase(database); rc == kAvNoRoom) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Built-in scanner: no room for its temp folder");
        m.virus.scan.noRoom = true;
        return;
    } else if (rc != 0) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Error: AVG Load VDB Fail (%d)", rc);
        EngineNotRun(m, "cannot load the virus database in " + database + " (" + AvErrorText(rc) + ")");
        return;
    }
    // Every file, however many: one left out would pass unscanned. Parts kept
    // in memory are scanned in the order their files would be, under the
    // names their files would be scanned by.
    const auto& memory = m.virus.scan.memoryParts;
    const bool inMemory = m.virus.scan.partsInMemory;
    std::vector<std::string> names;
    if (inMemory) {
        for (const auto& [path, bytes] : memory) names.push_back(path.substr(folder.size()));
    } else {
        names = platform::ListFiles(folder, "*");
    }
    const AvScanResult* last = nullptr;
    // The names were listed beforehand, so the renames in the loop do not disturb it. They are
    // taken from the last to the first.
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        const std::string path = folder + *it;
        const std::string scanName = EngineScanName(folder, *it);
        // A rename never replaces a file: a name that is taken gives this file no verdict.
        const bool rename = !EqualsNoCase(scanName, path);
        int err = 0;
        // Files are really renamed; for parts in memory only the name is tested. If "3.txt"
        // exists, "3.exe" cannot be scanned under that name: a clean result becomes a scanner
        // error and the loop goes on with the next part.
        if (rename && !(inMemory ? ScanNameFree(memory, scanName, &err) : platform::MoveFile(path, scanName, &err))) {
            LogVirusMessage(kScanLine, LOG_MID, "AVG RCopyFile Failed %d", err);
            EngineNotRun(m, "cannot scan " + path + " (" + SystemErrorText(err) + ")");
            continue;
        }
        const AvScanResult* found = nullptr;
        const int rc = inMemory ? instance->ScanBytes(memory.at(path), scanName, &found)
                                : instance->ScanFile(scanName, scanName, &found);
        if (found) last = found;
        // Back to the old name, so that the external scanners and the archive checks meet the part
        // under its own name, and the next part can use the scan name.
        if (rename && !inMemory && !platform::MoveFile(scanName, path, &err))
            LogVirusMessage(kScanLine, LOG_MID, "AVG Moving File Back Failed %d, [%s]", err, path.c_str());
        if (rc == kAvNoRoom) {
            LogVirusMessage(kScanLine, LOG_ERROR, "Built-in scanner: no room to unpack %s", path.c_str());
            m.virus.scan.noRoom = true;
            continue;
        }
        ReportEngineResult(m, rc, found);
        // Clean, infected and passed-over parts are settled by now; with another code the part got
        // no verdict, so the message must not stay clean.
        if (rc != kAvClean && rc != kAvInfected && rc != kAvPassedOver)
            EngineNotRun(m, "cannot scan " + path + " (" + AvErrorText(rc) + ")");
    }
    if (last) instance->FreeScanResult(last);
}

// Deletes the F-Prot program information file that a hanging F-Prot leaves.
void DeleteFProtPif(const std::string& command) {
    const std::size_t at = FindNoCase(command, "F-Prot.EXE ");
    if (at == std::string::npos) return;
    // "C:\av\F-Prot.EXE /x" gives "C:\av\F-Prot.PIF". The search ignores case, but the path keeps
    // the command's own spelling.
    std::string pif = command.substr(0, at + std::string_view("F-Prot").size()) + ".PIF";
    if (!pif.empty() && pif.front() == '"') pif.erase(0, 1);
    if (platform::DeleteFile(pif))
        LogVirusMessage(kScanLine, LOG_WARNING, "WARNING: Mailvet DELETED F-Prot.PIF to prevent further problems.");
}

// One attempt of scanner i; true when the attempts end. Sets exitCode when
// the scanner ran.
bool ScannerAttempt(const MessageScan& m, int i, const ScannerCommand& built, int& exitCode) {
    const auto& settings = m.virus.settings;
    const ScannerSlot& slot = settings.scanners[static_cast<std::size_t>(i - 1)];
    // Waits again on every attempt, since other scans may have started the same program during the
    // pause.
    WaitForScannerSlot(slot.command, settings.MAXATONCE);
    platform::Process process;
    int err = 0;
    if (!process.Start(built.argv, m.virus.scan.scanFolder, &err)) {
        // Also with ONACCESS: a scanner that never ran cannot have set the
        // on-access scanner to work either.
        const std::string text = SystemErrorText(err);
        if (err == ENOENT || err == ENOTDIR) {
            LogVirusMessage(kScanLine, LOG_ERROR,
                            "Your virus scanner DOES NOT EXIST (at %s); NOT SCANNING ATTACHMENTS! [%d] Error "
                            "String: [%s]",
                            built.text.c_str(), err, text.c_str());
        } else {
            LogVirusMessage(kScanLine, LOG_ERROR,
                            "Error %d starting scanner [%s]; NOT SCANNING ATTACHMENTS! Error String: [%s]", err,
                            built.text.c_str(), text.c_str());
        }
        RaiseVirusResult(m.virus.scan, kVirusSetupError);
        return true;
    }
    LogVirusMessage(kScanLine, LOG_DEBUG, "Virus Scanner Started: %s", built.text.c_str());
    const auto waited = process.Wait(settings.scannerTimeoutMs, &err);
    if (waited == platform::Process::Waited::kTimedOut) {
        LogVirusMessage(kScanLine, LOG_ERROR, "ERROR: Virus scanner %d didn't finish after %d seconds; terminating.",
                        i, settings.scannerTimeoutMs / 1000);
        process.Kill(0);
        // Code 0 ends the attempts below, so a scanner that hangs costs one timeout and not five.
        exitCode = 0;
        DeleteFProtPif(slot.command);
        // It counts as exit code 0 for what follows, but it did not finish
        // its scan: the message is not clean on its word.
        RaiseVirusResult(m.virus.scan, kVirusScannerError);
    } else {
        int code = 0;
        if (waited == platform::Process::Waited::kExited && process.ExitCode(&code, &err)) {
            exitCode = code;
        } else {
            process.Kill(0);
            const std::string text = SystemErrorText(err);
            LogVirusMessage(kScanLine, LOG_ERROR, "Couldn't get scanner exit code; err #%d Error String: [%s]", err,
                            text.c_str());
            RaiseVirusResult(m.virus.scan, kVirusScannerError);
        }
        const platform::ProcessTimes t = process.Times();
        LogVirusMessage(kScanLine, LOG_DEBUG, "Scanning Time: %dms [kernel=%d user=%d]",
                        static_cast<int>(t.kernelMs + t.userMs), static_cast<int>(t.kernelMs),
                        static_cast<int>(t.userMs));
    }
    LogVirusMessage(kScanLine, LOG_MID, "Virus scanner %d reports exit code of %d", i, exitCode);
    // 0 ends the attempts without being listed; a code in neither list leaves this false, and
    // ExternalScanners runs the scanner again.
    bool ended = exitCode == 0;
    // A copy, because an OK code sets exitCode to 0 while the loop over the codes is still
    // running. A code that stands in both lists raises the hold and then clears exitCode, so its
    // report is not parsed.
    const int judged = exitCode;
    for (int code : slot.virusCodes) {
        if (code != judged) continue;
        if (slot.report.empty()) LogVirusMessage(kScanLine, LOG_MID, "Scanner #%d detected a virus", i);
        RaiseToHold(m);
        ended = true;
    }
    for (int code : slot.okCodes) {
        if (code != judged) continue;
        LogVirusMessage(kScanLine, LOG_MID, "Scanner %d reported error code #%d, which is listed as OK", i, judged);
        exitCode = 0;
        ended = true;
    }
    return ended;
}

// exitCode goes back to RunVirusScanners with the last value a scanner set. An unlisted code such
// as 3, if it keeps coming, is tried five times with four pauses of 2000 ms by default, 8 seconds
// besides the scans; then the report is parsed, and a result still clean becomes a scanner error.
void ExternalScanners(const MessageScan& m, int& exitCode) {
    auto& scan = m.virus.scan;
    const auto& settings = m.virus.settings;
    const int count = std::min(settings.scannerCount, kMaxScanners);
    for (int i = 1; i <= count && !scan.stopScanning; ++i) {
        // ParseScannerReport finds the scanner's report text through this index, which counts from
        // 0 while i and the log count from 1.
        scan.currentScanner = i - 1;
        const ScannerCommand built =
            BuildCommand(settings.scanners[static_cast<std::size_t>(i - 1)].command, scan.scanFolder);
        LogVirusMessage(kScanLine, LOG_DEBUG, "Starting scanner #%d: %s", i, built.text.c_str());
        for (int attempt = 1; attempt <= kScannerAttempts; ++attempt) {
            const bool ended = ScannerAttempt(m, i, built, exitCode);
            // A hold raised before this loop, by a header check for instance, counts too: the
            // first scanner still runs, then the rest are skipped. The flag does not cut short the
            // attempts of the current scanner.
            if (scan.result == kVirusHold && settings.EXITSCANONVIRUSDETECT) {
                if (i != count)
                    LogVirusMessage(kScanLine, LOG_DEBUG, "Virus detected. Not continuing with remaining scanners.");
                scan.stopScanning = 1;
            }
            if (ended) break;
            if (attempt < kScannerAttempts) platform::SleepMs(g_retryPauseMs.load());
        }
        if (exitCode != 0) {
            // Parsing fills in names but never touches the result, so an unlisted exit code still
            // turns a clean message into a scanner error.
            ParseScannerReport(m);
            if (scan.result == kVirusClean) {
                RaiseVirusResult(m.virus.scan, kVirusScannerError);
                LogVirusMessage(kScanLine, LOG_WARNING, "Error %d in virus scanner %d.", exitCode, i);
            }
        }
    }
}

// Deletes every file of the scan folder, or the parts kept in memory in
// its place (logged as the files would be); the count of files found, and
// whether one of them was report.txt.
int EmptyScanFolder(const MessageScan& m, bool* sawReport) {
    auto& scan = m.virus.scan;
    const std::string& folder = scan.scanFolder;
    *sawReport = false;
    const bool inMemory = scan.partsInMemory;
    // No scanner read the message and no check needed a part file: there is
    // no folder of this message to empty.
    if (!inMemory && !ScanFolderMade(scan)) return 0;
    LogVirusMessage(kScanLine, LOG_DEBUG, "%s*.*", folder.c_str());
    // The names are copied first, since DeletePart erases from memoryParts and would pull the
    // entry from under a loop over the map itself.
    std::vector<std::string> names;
    if (inMemory) {
        for (const auto& part : scan.memoryParts) names.push_back(part.first.substr(folder.size()));
    } else if (!platform::IsDir(folder)) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "rsp3");
        return 0;
    } else {
        // Files whose names start with a dot too: a scanner may leave such.
        names = platform::ListFiles(folder, "*");
        for (auto& name : platform::ListFiles(folder, ".*")) names.push_back(std::move(name));
    }
    int count = 0;
    for (const auto& name : names) {
        const std::string path = folder + name;
        if (!inMemory && platform::IsDir(path)) continue;
        LogVirusMessage(kScanLine, LOG_DEBUG, "%s", name.c_str());
        // Counted before the deletion: what matters to OnAccessRule is that the file was still
        // there, not that it could be removed.
        ++count;
        if (EqualsNoCase(name, kReportFile)) *sawReport = true;
        int err = 0;
        if (DeletePart(scan, path, &err)) {
            LogVirusMessage(kScanLine, LOG_LOW, "Deleted %s%s.", folder.c_str(), name.c_str());
        } else {
            const std::string text = SystemErrorText(err);
            LogVirusMessage(kScanLine, LOG_LOW, "Couldn't delete %s%s: %d. Error String: [%s]", folder.c_str(),
                            name.c_str(), err, text.c_str());
        }
    }
    LogVirusMessage(kScanLine, LOG_DEBUG, "han=%x b=%s", 1u, "False");
    return count;
}

// Files that vanished while the scanners ran were taken by an on-access
// scanner. report.txt counts only when scanner 1 left one: a scanner that
// writes no report does not make a clean message look infected.
void OnAccessRule(const MessageScan& m, int found, bool sawReport) {
    const auto& settings = m.virus.settings;
    // Parts decoded without a file were never there to vanish.
    const int fileCount = m.virus.scan.fileCount - m.virus.scan.partsWithoutFile;
    const bool reportExpected = settings.scannerCount > 0 && !settings.scanners[0].report.empty() && sawReport;
    // With 5 parts, 1 of them without a file, and a report, 5 files are expected; if 4 are found,
    // 1 has vanished. Without the added 1 the report would stand in for the missing part.
    const int expected = fileCount + (reportExpected ? 1 : 0);
    if (found >= expected) return;
    if (settings.ONACCESS) {
        LogVirusMessage(kScanLine, LOG_LOW,
                        "%d [%d of %d not deleted] files were deleted; assuming external virus scanner found a virus",
                        expected - found, found, expected);
        RaiseToHold(m);
    } else {
        LogVirusMessage(kScanLine, LOG_HIGH,
                        "%d [%d of %d not deleted] files were deleted.  You should not use an on-access virus "
                        "scanner that scans the \\IMail directory or sub-directories.",
                        expected - found, found, expected);
    }
}

}  // namespace

void SetScannerRunHook(ScannerRunHook hook) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_hook = std::move(hook);
}

bool ScannerRunHookSet() { return static_cast<bool>(CurrentHook()); }

void SetScannerRetryPause(std::int64_t ms) { g_retryPauseMs = ms; }

// A negative count from the platform means that it could not count; -3 passes this on, and
// WaitForScannerSlot then stops waiting.
int CountProcessesByName(std::string_view name) {
    int n = platform::CountProcessesByName(name);
    if (n >= 0) return n;
    platform::ConsoleWrite("Error\n");
    return -3;
}

// Polls until fewer than maxAtOnce processes of the program run. With a limit of 2, a count of 2
// sleeps 300 ms and counts again, and a count of 1 goes ahead. A limit of 0 or less turns the
// waiting off.
void WaitForScannerSlot(std::string_view command, int maxAtOnce) {
    if (maxAtOnce <= 0) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "Scanner to start immediately, no need to wait for others to end.");
        return;
    }
    // Counted under the program's own name, also when its path holds a blank.
    const std::string name = ProgramName(command);
    if (name.empty()) return;
    LogVirusMessage(kScanLine, LOG_DEBUG, "Waiting for free processes [%d %s]", maxAtOnce, name.c_str());
    int count = 0;
    for (;;) {
        count = CountProcessesByName(name);
        // If counting fails the scanner starts without a limit, as the wait might otherwise never
        // end.
        if (count < 0) {
            LogVirusMessage(kScanLine, LOG_LOW,
                            "PSAPI.DLL is required for MAXATONCE to work [%d].  Download from Microsoft if running a "
                            "server missing the file.",
                            count);
            break;
        }
        if (count < maxAtOnce) break;
        LogVirusMessage(kScanLine, LOG_DEBUG, "Sleeping; dreaming of free processes.");
        platform::SleepMs(kSlotPollMs);
    }
    LogVirusMessage(kScanLine, LOG_DEBUG, "Done waiting for free processes [%d].", count);
}

// Finds the configured report text in the head of report.txt and reads the file name before it and
// the virus name after it. With the text "Infection: ", the line "/a1/3.exe Infection: Foo.A virus
// !!!" gives file number 3, hence the name in attachment row 3, and the virus name "Foo.A". A
// missing report, text or slash ends the parsing with the findings unchanged.
void ParseScannerReport(const MessageScan& m) {
    auto& scan = m.virus.scan;
    const auto& settings = m.virus.settings;
    const int cs = scan.currentScanner;
    if (cs < 0 || cs >= kMaxScanners) return;
    const std::string& report = settings.scanners[static_cast<std::size_t>(cs)].report;
    if (report.empty()) return;
    const std::string path = scan.scanFolder + kReportFile;
    LogVirusMessage(kScanLine, LOG_DEBUG, "%s", scan.scanFolder.c_str());
    LogVirusMessage(kScanLine, LOG_DEBUG, "%s", path.c_str());
    auto content = platform::ReadFileHead(path, kReportReadMax);
    if (!content) {
        LogVirusMessage(kScanLine, LOG_WARNING, "Could not find report file %s.", path.c_str());
        return;
    }
    const std::string_view text(*content);
    LogVirusMessage(kScanLine, LOG_DEBUG, "report.txt len=%d rflen=%d cs=%d", static_cast<int>(text.size()),
                    static_cast<int>(path.size()), cs);
    const std::size_t at = FindNoCase(text, report);
    if (at == std::string_view::npos) {
        LogVirusMessage(kScanLine, LOG_WARNING, "Could not find parse string %s in report.txt", report.c_str());
        return;
    }
    const std::string_view before = text.substr(0, at);
    const std::size_t sep = before.rfind('/');
    if (sep == std::string_view::npos) {
        const std::string shown(before);
        LogVirusMessage(kScanLine, LOG_WARNING, "Could not find file name (before %s) in report.txt: %s",
                        report.c_str(), shown.c_str());
        return;
    }
    const std::string_view fileName = before.substr(sep + 1);
    // A leading digit means one of the numbered part files; the number is read up to the first
    // character that is no digit.
    if (!fileName.empty() && fileName[0] >= '0' && fileName[0] <= '9') {
        // Held at 1000000 in each step, so a long run of digits cannot overflow the int; it still
        // ends up above the known numbers.
        int k = 0;
        for (std::size_t i = 0; i < fileName.size() && fileName[i] >= '0' && fileName[i] <= '9'; ++i)
            k = std::min(k * 10 + (fileName[i] - '0'), 1000000);
        if (k < kFirstUnknownFileNumber) {
            scan.infectedAttachment = Cut(AttachmentName(m, k), kVirusNameMax);
            LogVirusMessage(kScanLine, LOG_DEBUG, "file#=%d [name=%s]", k, scan.infectedAttachment.c_str());
        } else {
            scan.infectedAttachment = "[Unknown: Err]";
            const std::string shown(fileName);
            LogVirusMessage(kScanLine, LOG_WARNING, "Warning: file#=%d (%-20.20s)", k, shown.c_str());
        }
    } else if (scan.infectedAttachment.empty()) {
        // A name without a number is taken only if no attachment is known yet, and only when a
        // carriage return follows it before the report text, since that marks where the name ends.
        const std::size_t cr = fileName.find('\r');
        if (cr != std::string_view::npos) scan.infectedAttachment = Cut(fileName.substr(0, cr), kVirusNameMax);
    }
    LogVirusMessage(kScanLine, LOG_DEBUG, "Ending report.txt parsing");
    std::string_view virusText = text.substr(at + report.size());
    // Without the closing words FindNoCase gives npos, and the name runs to the end of the line.
    virusText = virusText.substr(0, FindNoCase(virusText, " virus !!!"));
    virusText = UpToLineEnd(virusText);
    // A virus name found earlier is kept, but the name of a vulnerability gives way to that of a
    // virus.
    if (scan.virusName.empty() || ContainsNoCase(scan.virusName, "Vulnerability"))
        scan.virusName = Cut(virusText, kReportVirusTextMax);
    for (const auto& forging : settings.forgingViruses) {
        // The test is on the name kept in the scan state, which may come from an earlier scanner,
        // not on the text just read.
        if (forging.empty() || !ContainsNoCase(scan.virusName, forging)) continue;
        LogVirusMessage(kScanLine, LOG_HIGH, "Forging virus found: Likely forged sender was %s",
                        m.env.mailFrom.c_str());
        m.env.mailFrom = "[Forged]";
        LogVirusMessage(kScanLine, LOG_DEBUG, "Forging virus found; changing mailfrom to [Forged]");
    }
    const std::string shownVirus(virusText);
    LogVirusMessage(kScanLine, LOG_MID, "Scanner %d: Virus=%s Attachment=%.60s [%d] %c", cs + 1, shownVirus.c_str(),
                    scan.infectedAttachment.c_str(), static_cast<int>(settings.forgingViruses.size()),
                    (m.env.flags & kEnvIncoming) ? 'I' : 'O');
}

void CheckForgingVirus(const MessageScan& m) {
    if (!m.virus.settings.AUTOFORGE || m.virus.scan.virusName.empty()) return;
    const std::string& headers = m.env.headerText;
    // Cut at the start of the body, so a Received: line quoted in the text of the message is not
    // counted.
    const std::string_view block = std::string_view(headers).substr(0, std::min(m.env.bodyStart, headers.size()));
    int count = 0;
    // The match needs a line break in front, so a Received: at the very start is not found; the
    // log adds 1 to the count. Three matches are logged as 4 and D.
    for (std::size_t at = FindNoCase(block, "\r\nReceived:"); at != std::string_view::npos;
         at = FindNoCase(block, "\r\nReceived:", at + 1))
        ++count;
    LogVirusMessage(kScanLine, LOG_DEBUG, "# Received: headers: %d [%c]", count + 1, static_cast<char>('A' + count));
    m.virus.SenderPresumedForged = 0;
}

void RunVirusScanners(const MessageScan& m, CommtouchState& commtouch, const std::string& dataPath) {
    auto& scan = m.virus.scan;
    const auto& settings = m.virus.settings;
    // The hook takes the place of the scanners and the checks after them, but the folder is still
    // emptied as after a real run.
    if (ScannerRunHook hook = CurrentHook()) {
        hook();
        bool sawReport = false;
        EmptyScanFolder(m, &sawReport);
        return;
    }
    if (scan.fileCount < 1) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "Not starting scanner since no files to scan.");
        return;
    }
    const int listed = std::min(scan.fileCount, static_cast<int>(kMaxAttachmentNames));
    for (int k = 0; k < listed; ++k)
        LogVirusMessage(kScanLine, LOG_DEBUG, "%d - %.60s", k, AttachmentName(m, k).c_str());
    LogVirusMessage(kLogVirus | kSortOk, LOG_DEBUG, "Scanning files (%d scanners)", settings.scannerCount);
    platform::SleepMs(settings.sleepMs);

    if (VirusProcess().BUILTINSCANNER) {
        CommtouchVerdict(m, commtouch, dataPath);
        if (!scan.stopScanning) BuiltInEngine(m);
    }
    // Stays 0 when no scanner is configured or a verdict stopped the scan, and the on-access rule
    // then still applies.
    int exitCode = 0;
    ExternalScanners(m, exitCode);
    // Must come before the folder is emptied, as these checks read the parts' bytes.
    CheckArchivesAndTypes(m.virus);
    bool sawReport = false;
    const int found = EmptyScanFolder(m, &sawReport);
    // Applied only after exit code 0; another code has already been dealt with in
    // ExternalScanners.
    if (exitCode == 0) OnAccessRule(m, found, sawReport);
    if (scan.result == kVirusClean) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "Scanned: OK");
    } else if (scan.result == kVirusHold) {
        CheckForgingVirus(m);
    }
}
