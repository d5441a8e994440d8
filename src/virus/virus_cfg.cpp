#include "virus/virus_cfg.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/format.h"
#include "message/config_cache.h"
#include "message/config_file.h"
#include "message/context.h"
#include "message/log.h"
#include "message/spool_binding.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "spamtests/test_run_state.h"

namespace {

constexpr LogKind kCfgLine = kLogVirus | kSortLine;
constexpr LogKind kCfgNotice = kLogVirus | kSortNotice;
constexpr std::size_t kWordMax = 127;
// A scanner run longer than an hour holds a worker for no good; the bound
// also keeps the time-out in milliseconds within 32 bits.
constexpr int kMaxScannerTimeoutSeconds = 3600;

constexpr const char* kVulnerabilityNames[kVulnerabilityCount] = {
    "MIMESEGMIMEPOST", "OBJECTDATA",         "OLCR",           "OLSPACEGAP",    "OLBLANKFOLDING",
    "OLMIMEHEADER",    "OLMIMESEGMIMEPRE",   "OLLONGBOUNDARY", "OLBOUNDARYSPACEGAP", "OLLONGFILENAME",
    "NONSTANDARDHDR",
};

// The text behind the keyword: from its first non-blank character up to the
// first character that is neither printable ASCII nor a blank.
std::string RestOfLine(std::string_view line, std::size_t max) {
    std::size_t i = 0;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t end = i;
    while (end < line.size() && end - i < max) {
        unsigned char c = static_cast<unsigned char>(line[end]);
        if (c < 0x20 || c > 0x7e) break;
        ++end;
    }
    return std::string(line.substr(i, end - i));
}

// The slot chosen by the digits behind a slot keyword: none, 0 and 1 all mean 1.
// 0 for a slot outside the table.
int SlotNumber(std::string_view keyword, std::size_t letters) {
    std::int64_t n = ReadDigits(keyword.substr(letters));
    if (n <= 1) return 1;
    return n <= kMaxScanners ? static_cast<int>(n) : 0;
}

bool IsOff(std::string_view v) { return EqualsNoCase(v, "OFF"); }

int ReadAavOption(std::string_view v) {
    if (EqualsNoCase(v, "BOUNCE")) return kAavBounce;
    if (EqualsNoCase(v, "VIRUS")) return kAavVirus;
    if (EqualsNoCase(v, "IGNORE")) return kAavIgnore;
    return -1;
}

void AddCode(std::vector<int>& codes, int code, const char* keyword, int slot) {
    if (codes.size() >= kMaxScannerCodes) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "WARNING: Scanner %d already has %d %s values; %d ignored.", slot,
                      static_cast<int>(kMaxScannerCodes), keyword, code);
        return;
    }
    codes.push_back(code);
}

void RefuseSlot(std::string_view keyword) {
    std::string k(keyword);
    ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                  "WARNING: %s names no scanner slot (1 to %d); line ignored.", k.c_str(), kMaxScanners);
}

void AppendLimited(std::string& text, std::string_view add, std::size_t max) {
    if (text.size() >= max) return;
    text.append(add.substr(0, max - text.size()));
}

void AppendFooterLine(std::string& footer, std::string_view line, const char* keyword) {
    if (footer.size() + line.size() + 2 > kFooterTextMax) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "WARNING: %s text longer than %d characters; line dropped.", keyword,
                      static_cast<int>(kFooterTextMax));
        return;
    }
    footer.append(line);
    footer.append("\r\n");
}

}  // namespace

VirusProcessSettings& VirusProcess() {
    static VirusProcessSettings* settings = new VirusProcessSettings();
    return *settings;
}

const char* VulnerabilityName(int bit) {
    return bit >= 0 && bit < kVulnerabilityCount ? kVulnerabilityNames[bit] : "";
}

// The scanner's program is the command's first word, quotes grouping: an
// unquoted path with a blank in it is cut there and names no program. Judged
// on the program itself, so a path without a dot (a Linux program) is fine.
static bool ProgramPathSplitAtBlank(const std::string& command) {
    if (command.empty() || command.front() == '"') return false;
    const std::vector<std::string> args = platform::SplitCommandLine(command);
    if (args.size() < 2 || args[0].find_first_of("/\\") == std::string::npos) return false;
    if (platform::Exists(platform::Resolve(args[0]))) return false;
    std::string longer = args[0];
    for (std::size_t i = 1; i < args.size(); ++i) {
        longer += " " + args[i];
        if (platform::Exists(platform::Resolve(longer))) return true;
    }
    return false;
}

namespace {

using K = ConfigKind;
using W = ConfigWords;

// What the rows fill: the values read so far, and the log settings the
// virus log is written with, which a LOGFILE or LOGLEVEL line changes for
// the lines after it.
struct VirusCfgRead {
    VirusCfgValues values;
    LoggingState& log;
};
using R = VirusCfgRead;

ScannerSlot& Slot(VirusSettings& s, int slot) { return s.scanners[static_cast<std::size_t>(slot - 1)]; }

void ScanFile(R& r, const ConfigLine& l) {
    const int slot = SlotNumber(l.Keyword(), 8);
    if (!slot) return RefuseSlot(l.Keyword());
    auto& s = r.values.settings;
    std::string command = RestOfLine(l.text, kScanFileMax);
    // Each line counts one more scanner: a slot set twice leaves another
    // slot without a command, and that scanner can never start.
    const bool again = !Slot(r.values.settings, slot).command.empty();
    Slot(r.values.settings, slot).command = command;
    if (s.scannerCount < kMaxScanners) {
        ++s.scannerCount;
        if (again)
            ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                          "WARNING: Scanner %d is set a second time, so one of scanners 1 to %d has no command and "
                          "every scan fails",
                          slot, s.scannerCount);
    } else {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "WARNING: More than %d SCANFILE lines; only %d scanners run.", kMaxScanners, kMaxScanners);
    }
    LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting Scan File %d to %s.", slot, command.c_str());
    if (ProgramPathSplitAtBlank(command))
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "ERROR: SCANFILE option must not have any spaces in the pathname");
}

void VirusCode(R& r, const ConfigLine& l) {
    const int slot = SlotNumber(l.Keyword(), 9);
    if (!slot) return RefuseSlot(l.Keyword());
    const std::string value = l.Word(1);
    const int code = ReadSignedInt(value);
    if (code == 0 && (value.empty() || value[0] != '0')) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING, "WARNING: BOGUS VIRUSCODE LINE [%s]",
                      value.c_str());
        return;
    }
    AddCode(Slot(r.values.settings, slot).virusCodes, code, "VIRUSCODE", slot);
}

void OkCode(R& r, const ConfigLine& l) {
    const int slot = SlotNumber(l.Keyword(), 6);
    if (!slot) return RefuseSlot(l.Keyword());
    const std::string value = l.Word(1);
    const int code = ReadSignedInt(value);
    if (!IsWholeNumber(value, NumberForm::kSigned))
        ConfigMistake("%s takes an exit code, not %s; %d used", l.Keyword().c_str(), value.c_str(), code);
    AddCode(Slot(r.values.settings, slot).okCodes, code, "OKCODE", slot);
}

void Report(R& r, const ConfigLine& l) {
    const int slot = SlotNumber(l.Keyword(), 6);
    if (!slot) return RefuseSlot(l.Keyword());
    std::string report = RestOfLine(l.text, kReportTextMax);
    Slot(r.values.settings, slot).report = report;
    LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting report parse %d to %s.", slot, report.c_str());
}

void LogLevel(R& r, const ConfigLine& l) {
    auto& log = r.log;
    if (const LogLevelWord* level = FindLogLevel(kVirusLogLevelWords, l.Word(1))) {
        log.virusLevel = level->level;
        r.values.process.virusLevel = level->level;
        LogIfNewVirusLog(kCfgLine, LOG_WARNING, "Log Level set to %s", level->word);
        return;
    }
    log.virusLevel = LOG_HIGH;
    r.values.process.virusLevel = LOG_HIGH;
    ConfigWarning(ConfigLogWriter::kVirusLogIfNew, kCfgLine, LOG_WARNING,
                  "Warning: Log Level in CFG file invalid; setting to HIGH level.");
}

void ScanDirection(R& r, const ConfigLine& l, int bit, const char* which) {
    auto& v = r.values;
    v.scanSwitchesNamed |= bit;
    if (IsOn(l)) {
        v.scanSwitchesOff &= ~bit;
        LogVirusMessage(kCfgLine, LOG_DEBUG, "%s E-mail scanning turned ON", which);
    } else {
        v.scanSwitchesOff |= bit;
        LogVirusMessage(kCfgLine, LOG_DEBUG, "%s E-mail scanning turned OFF", which);
    }
}

void AddExtension(std::vector<std::string>& list, const ConfigLine& l) {
    if (list.size() < kMaxListedExtensions) list.push_back(Cut(l.Word(1), kExtensionMax));
}

void OnAccess(R& r, const ConfigLine& l) {
    const std::string value = l.Word(1);
    if (IsOn(value)) {
        r.values.settings.ONACCESS = 1;
    } else if (IsOff(value)) {
        r.values.settings.ONACCESS = 0;
    } else {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "WARNING: ONACCESS should be ON or OFF; not %s.", value.c_str());
    }
}

void ScannerTimeout(R& r, const ConfigLine& l) {
    int n = ReadSignedInt(l.Word(1));
    if (n < 10) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                      "WARNING: Not Setting scanner timeout to %d seconds; 10 is minimum", n);
        return;
    }
    if (n > kMaxScannerTimeoutSeconds) {
        ConfigMistake("SCANNERTIMEOUT %d is above %d seconds; %d used", n, kMaxScannerTimeoutSeconds,
                      kMaxScannerTimeoutSeconds);
        n = kMaxScannerTimeoutSeconds;
    }
    r.values.settings.scannerTimeoutMs = n * 1000;
    LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting scanner timeout to %d seconds", n);
}

void Footer(const ConfigLine& l, std::string& footer) {
    std::string text = RestOfLine(l.text, kFooterTextMax);
    ChompLine(text);
    AppendFooterLine(footer, text, l.Keyword().c_str());
    LogVirusMessage(kCfgLine, LOG_DEBUG, "%s", text.c_str());
}

void BounceExtensions(R& r, const ConfigLine& l) {
    auto& s = r.values.settings;
    LogVirusMessage(kCfgLine, LOG_DEBUG, "Got BOUNCEEXT");
    const std::vector<std::string> tokens = SplitWords(l.text);
    for (std::size_t i = 1; i < tokens.size(); ++i) {
        std::string ext = Cut(tokens[i], kExtensionMax);
        if (s.bounceExtensions.size() >= kMaxBounceExtensions) {
            ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING,
                          "WARNING: More than %d bounce extensions; %s ignored.",
                          static_cast<int>(kMaxBounceExtensions), ext.c_str());
            continue;
        }
        s.bounceExtensions.push_back(ext);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Token=%s.", ext.c_str());
    }
}

void AavOption(const ConfigLine& l, int& option, const char* invalid) {
    const int value = ReadAavOption(l.Word(1));
    if (value < 0) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING, "%s", invalid);
        return;
    }
    option = value;
}

void AddedHeader(R& r, const ConfigLine& l, int bit) {
    r.values.addedHeaders |= bit;
    LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting %s to ON", ToUpperAscii(l.Keyword()).c_str());
}

void ForgingVirus(R& r, const ConfigLine& l) {
    auto& s = r.values.settings;
    std::string name = RestOfLine(l.text, kForgingVirusMax);
    if (name.empty()) return;
    s.forgingViruses.push_back(name);
    if (s.forgingViruses.size() >= kForgingVirusRows) {
        s.forgingViruses.clear();
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_WARNING, "Too many forging viruses listed");
    }
}

void AllowVulnerability(R& r, const ConfigLine& l) {
    for (int bit = 0; bit < kVulnerabilityCount; ++bit) {
        if (EqualsNoCase(l.Word(1), kVulnerabilityNames[bit])) {
            r.values.settings.allowedVulnerabilities |= 1u << bit;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing %s vulnerability", kVulnerabilityNames[bit]);
            return;
        }
    }
    ConfigMistake("ALLOWVULNERABILITY %s names no vulnerability; the line changes nothing", l.Word(1).c_str());
}

void ExemptRecipient(R& r, const ConfigLine& l) {
    auto& s = r.values.settings;
    const std::string value = l.Word(1);
    if (s.exemptRecipients.size() >= kMaxExemptRecipients) {
        ConfigWarning(ConfigLogWriter::kVirusLog, kCfgLine, LOG_DEBUG,
                      "Maximum number of ALLOWVULNERABILITIESTO lines reached.");
        LogVirusMessage(kCfgLine, LOG_DEBUG, "[ %s ] will not be allow Vulnerabilities.", value.c_str());
        return;
    }
    s.exemptRecipients.push_back(value);
    LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing vulnerabilities to %s.", value.c_str());
}

// Checked in this order; the first row whose keyword matches decides. The
// four slot keywords match by their first letters, the number behind them
// choosing the slot (none, 0 and 1 mean slot 1). Switches that every read
// starts from their default take both words; only the word named changes
// anything.
constexpr ConfigRow<VirusCfgRead> kVirusCfgRows[] = {
    {"SCANFILE", K::kOwn, ScanFile, "command line to the end of the line", "none",
     "scanner slot n's command; every line raises the scanner count",
     "An external scanner, run on the message's scan folder.", W::kAny, 0, 0, true},
    {"VIRUSCODE", K::kOwn, VirusCode, "exit code", "13 for slot 1 when none is given", "slot n's virus codes (20)",
     "An exit code of scanner n that means a virus was found.", W::kAny, 0, 0, true},
    {"OKCODE", K::kOwn, OkCode, "exit code", "none", "slot n's OK codes (20)",
     "An exit code of scanner n that means the message is clean.", W::kAny, 0, 0, true},
    {"REPORT", K::kOwn, Report, "text to the end of the line, up to 63 characters", "none", "slot n's report text",
     "The marker looked for in scanner n's report file.", W::kAny, 0, 0, true},
    {"MAXATONCE", K::kInteger,
     [](R& r, const ConfigLine& l) {
         r.values.settings.MAXATONCE = static_cast<int>(l.number);
         LogVirusMessage(kCfgNotice, LOG_DEBUG, "Setting MAXATONCE to %d.", r.values.settings.MAXATONCE);
     },
     "number of processes", "0 (no waiting)", "MAXATONCE of the message",
     "Most processes of one scanner program at once; 0: no waiting.", W::kAny, 0, 1000},
    {"LOGFILE", K::kPath,
     [](R& r, const ConfigLine& l) {
         std::string path = ConfiguredLogPath(l.Word(1), true);
         r.log.virusLogPath = path;
         r.values.process.virusLogPath = path;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting Mailvet Virus log file to %s.", path.c_str());
     },
     "path; #### gives month and day, up to four more # the year", "none (no virus log)",
     "the message's virus log path", "The virus log.", W::kValue},
    {"CONSOLE", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         // The worker sets the statistics switch again after its reads, so
         // this has no lasting effect.
         r.values.process.StatisticsOn = IsOn(l) ? 1 : 0;
         LogVirusMessage(kCfgLine, LOG_DEBUG, IsOn(l) ? "Console turned ON" : "Console turned OFF");
     },
     "ON OFF", "ON", "StatisticsOn (process-wide)", "No lasting effect: the worker turns statistics on again."},
    {"LOGLEVEL", K::kOwn, LogLevel, "ERROR, WARNING, LOW, MID, MEDIUM, HIGH or DEBUG", "LOW",
     "the message's virus log level", "How much the virus log is told; any other word, NONE too, gives HIGH."},
    {"VIRDIR", K::kPath,
     [](R& r, const ConfigLine& l) {
         std::string path = ConfiguredPath(l.Word(1));
         r.values.virusFolders.push_back(path);
         LogVirusMessage(kCfgNotice, LOG_DEBUG, "Setting virus directory to: %s", platform::Resolve(path).c_str());
     },
     "folder", "none", "the message's virus folder (created)", "Where messages with a virus are moved.", W::kValue},
    {"LOG_OK", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         // ON says what every read starts from.
         if (!EqualsNoCase(l.Word(1), "NONE")) return;
         r.log.virusLogOk = 0;
         r.values.process.virusLogOkOff = true;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting LOG_OK level to %s", l.Word(1).c_str());
     },
     "NONE ON", "ON", "the message's virus Message OK lines", "No \"Message OK\" lines in the virus log."},
    {"INCOMING", K::kSwitch, [](R& r, const ConfigLine& l) { ScanDirection(r, l, kScanNoIncoming, "Incoming"); },
     "ON OFF", "ON", "scan switch bit 3 of the message", "OFF: incoming mail is not scanned."},
    {"OUTGOING", K::kSwitch, [](R& r, const ConfigLine& l) { ScanDirection(r, l, kScanNoOutgoing, "Outgoing"); },
     "ON OFF", "ON", "scan switch bit 4 of the message", "OFF: outgoing mail is not scanned."},
    {"SKIPEXT", K::kList, [](R& r, const ConfigLine& l) { AddExtension(r.values.settings.skipExtensions, l); },
     "extension, up to 9 characters", "none", "the skip extensions (199)", "Files with it are not scanned.", W::kValue},
    {"BANEXT", K::kList,
     [](R& r, const ConfigLine& l) {
         AddExtension(r.values.settings.banExtensions, l);
         if (EqualsNoCase(l.Word(1), "EZIP")) r.values.settings.banEncryptedArchives = 1;
     },
     "extension, up to 9 characters; EZIP", "none", "the banned extensions (199)",
     "Attachments with it are banned; EZIP also bans encrypted archives.", W::kValue},
    {"BANNAME", K::kList,
     [](R& r, const ConfigLine& l) {
         std::string name = RestOfLine(l.text, kBanNameMax);
         if (!name.empty() && r.values.settings.banNames.size() < kMaxBanNames)
             r.values.settings.banNames.push_back(name);
     },
     "file name to the end of the line, up to 99 characters", "none", "the banned names (99)",
     "Attachments of this name are banned."},
    {"ONACCESS", K::kOwn, OnAccess, "ON OFF", "OFF", "ONACCESS of the message",
     "An on-access scanner removes infected files: files missing after the scan count as a virus."},
    {"SCANNERTIMEOUT", K::kOwn, ScannerTimeout, "seconds, 10 to 3600", "30", "the message's scanner time-out",
     "How long one external scanner may run; below 10 the line changes nothing."},
    {"EXITSCANONVIRUSDETECT", K::kSwitch,
     [](R& r, const ConfigLine& l) { r.values.settings.EXITSCANONVIRUSDETECT |= IsOn(l) ? 1 : 0; }, "ON OFF", "OFF",
     "EXITSCANONVIRUSDETECT of the message", "No further scanner starts once a virus was found."},
    {"PRESCAN", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.PRESCAN |= IsOn(l) ? 1 : 0; }, "ON OFF",
     "OFF", "PRESCAN of the message", "HTML parts without active content are not scanned."},
    {"BANCLSID", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.BANCLSID |= IsOn(l) ? 1 : 0; }, "ON OFF",
     "OFF", "BANCLSID of the message", "A file name whose extension is a class id counts as a vulnerability."},
    {"BANCRVIRUSES", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (!IsOn(l)) r.values.settings.BANCRVIRUSES = 0;
     },
     "OFF ON", "ON", "BANCRVIRUSES of the message", "OFF: the MIME and Outlook vulnerability checks are off."},
    {"BUILTINSCANNER", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.process.BUILTINSCANNER = IsOn(l) ? 1 : 0; },
     "ON OFF", "ON", "BUILTINSCANNER (process-wide)", "The built-in scanners run or not."},
    {"FOOTERIN", K::kOwn, [](R& r, const ConfigLine& l) { Footer(l, r.values.settings.footerIn); },
     "text to the end of the line", "none", "the footer for incoming mail (4095 characters)",
     "A line added to the footer of incoming mail."},
    {"FOOTEROUT", K::kOwn, [](R& r, const ConfigLine& l) { Footer(l, r.values.settings.footerOut); },
     "text to the end of the line", "none", "the footer for outgoing mail (4095 characters)",
     "A line added to the footer of outgoing mail."},
    {"DELETEVIRUSES", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.DELETEVIRUSES |= IsOn(l) ? 1 : 0; },
     "ON OFF", "OFF", "DELETEVIRUSES of the message", "A message with a virus is deleted instead of held."},
    {"DELETEVULNERABILITIES", K::kSwitch,
     [](R& r, const ConfigLine& l) { r.values.settings.DELETEVULNERABILITIES |= IsOn(l) ? 1 : 0; }, "ON OFF", "OFF",
     "DELETEVULNERABILITIES of the message", "A message with a vulnerability is deleted instead of held."},
    // A pause of more than a minute per message would hold every worker.
    {"SLEEP", K::kInteger, [](R& r, const ConfigLine& l) { r.values.settings.sleepMs = l.number * 1000; }, "seconds",
     "1 millisecond", "the message's pause", "The pause before the scanners run and after a BinHex header.", W::kAny, 0,
     60},
    {"DELIVERERRORS", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.DELIVERERRORS |= IsOn(l) ? 1 : 0; },
     "ON OFF", "OFF", "DELIVERERRORS of the message",
     "A message whose scan failed with a scanner error is delivered, not held."},
    {"TEMPDIR", K::kPath,
     [](R& r, const ConfigLine& l) {
         std::string path = ConfiguredPath(l.Word(1));
         if (path.size() > 1 && path.back() == '/') path.pop_back();
         r.values.scanFolder = path;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "TD set to %s.", path.c_str());
     },
     "folder", "the message's own folder", "the base of the message's scan folder",
     "Where the message's parts are written for the scanners.", W::kValue},
    {"AAV_BOUNCEEXT", K::kList, BounceExtensions, "extensions separated by blanks", "none",
     "the bounce extensions (200)", "An attachment with one of them bounces the message."},
    {"AAV_BOGUSEXT", K::kOwn,
     [](R& r, const ConfigLine& l) { AavOption(l, r.values.settings.AAV_BOGUSEXT, "Invalid AAV_BOGUSEXT option"); },
     "BOUNCE, VIRUS or IGNORE", "IGNORE", "AAV_BOGUSEXT of the message",
     "What a file whose content does not match its extension causes."},
    {"AAV_HIDDENEXE", K::kOwn,
     [](R& r, const ConfigLine& l) { AavOption(l, r.values.settings.AAV_HIDDENEXE, "Invalid AAV_HIDDENEXE option"); },
     "BOUNCE, VIRUS or IGNORE", "IGNORE", "AAV_HIDDENEXE of the message",
     "What an executable under another extension causes."},
    {"XSENDER", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (IsOn(l)) AddedHeader(r, l, kAddXSender);
     },
     "ON OFF", "OFF", "added-header bit 0", "The header X-Mailvet-Sender is added."},
    {"XSPOOLNAME", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (IsOn(l)) AddedHeader(r, l, kAddXSpoolname);
     },
     "ON OFF", "OFF", "added-header bit 1", "The header X-Mailvet-Spoolname is added."},
    {"DAISYCHAIN", K::kText,
     [](R& r, const ConfigLine& l) {
         r.values.process.DAISYCHAIN = l.Word(1);
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting daisychain to %s.", l.Word(1).c_str());
     },
     "text", "none", "the DAISYCHAIN text (process-wide)", "Shown in the diagnostics report only.", W::kValue},
    {"AVAFTERSW", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (!IsOn(l)) return;
         r.values.virusAfterSpam = true;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting AVAFTERSW to ON.");
     },
     "ON OFF", "OFF", "the message's virus-first switch", "The spam section runs before the virus section."},
    {"MISMATCHEDEXT", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         r.values.settings.MISMATCHEDEXT = IsOn(l) ? 1 : 0;
         LogMessage(kLogSpam | kSortLine, LOG_DEBUG,
                    IsOn(l) ? "CFG: Setting MISMATCHEDEXT to ON" : "CFG: Setting MISMATCHEDEXT to OFF");
     },
     "ON OFF", "ON", "MISMATCHEDEXT of the message", "The mismatched.exe rule of the MIME header parser.", W::kTwo},
    {"SUBJECT", K::kOwn,
     [](R& r, const ConfigLine& l) {
         AppendLimited(r.values.settings.subjectText, RestOfLine(l.text, kSubjectLineMax), kSubjectTextMax);
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting SUBJECT to %s.", l.Word(1).c_str());
     },
     "text to the end of the line, up to 255 characters", "none", "the subject text (511 characters)",
     "Added to the subject of a message with a virus; several lines join."},
    {"FORGINGVIRUS", K::kList, ForgingVirus, "virus name to the end of the line, up to 29 characters", "none",
     "the forging-virus names (emptied at 200)", "Viruses that forge their sender: the sender is not notified."},
    {"BANPARTIAL", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (IsOn(l)) return;
         r.values.settings.BANPARTIAL = 0;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting BANPARTIAL to OFF.");
     },
     "OFF ON", "ON", "BANPARTIAL of the message", "OFF: a message/partial part is no vulnerability."},
    {"AUTOFORGE", K::kSwitch,
     [](R& r, const ConfigLine& l) {
         if (IsOn(l)) return;
         r.values.settings.AUTOFORGE = 0;
         r.values.senderNotForged = true;
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting AUTOFORGE to OFF.");
     },
     "OFF ON", "ON", "AUTOFORGE of the message", "OFF: the sender of a virus is never presumed forged."},
    {"BANZIPEXTS", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.BANZIPEXTS |= IsOn(l) ? 1 : 0; },
     "ON OFF", "OFF", "BANZIPEXTS of the message", "Banned extensions inside ZIP and RAR archives count."},
    {"BANEZIPEXTS", K::kSwitch, [](R& r, const ConfigLine& l) { r.values.settings.BANEZIPEXTS |= IsOn(l) ? 1 : 0; },
     "ON OFF", "OFF", "BANEZIPEXTS of the message", "Banned extensions inside encrypted archives count."},
    {"ALLOWVULNERABILITY", K::kList, AllowVulnerability, "a vulnerability name", "none",
     "the allowed-vulnerability mask", "That vulnerability is not reported."},
    {"ALLOWVULNERABILITIESFROM", K::kList,
     [](R& r, const ConfigLine& l) {
         if (r.values.settings.exemptSenders.size() < kMaxExemptSenders)
             r.values.settings.exemptSenders.push_back(l.Word(1));
         LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing vulnerabilities from %s.", l.Word(1).c_str());
     },
     "sender address or domain", "none", "the exempt senders (99)",
     "Mail from them is not checked for vulnerabilities.", W::kValue},
    {"ALLOWVULNERABILITIESTO", K::kList, ExemptRecipient, "recipient address or domain", "none",
     "the exempt recipients (100)", "Mail to them is not checked for vulnerabilities.", W::kValue},
};

constexpr ConfigFile<VirusCfgRead> kVirusCfg{.name = "Virus.CFG",
                                             .rows = kVirusCfgRows,
                                             .maxWords = 4,
                                             .wordMax = kWordMax,
                                             .writer = ConfigLogWriter::kVirusLog,
                                             .kind = kCfgLine};

}  // namespace

ConfigTable VirusCfgTable() { return TableOf(kVirusCfg); }

VirusCfgValues ReadVirusConfig(const std::string& path, LoggingState& log) {
    const ConfigReadLog readLog(log);
    VirusCfgRead r{{}, log};
    if (!ReadConfigFile(kVirusCfg, r, path)) return std::move(r.values);
    r.values.read = true;

    auto& s = r.values.settings;
    if (s.scanners[0].virusCodes.empty()) s.scanners[0].virusCodes.push_back(13);
    for (int i = 0; i < s.scannerCount; ++i) {
        const auto& slot = s.scanners[static_cast<std::size_t>(i)];
        std::string text = Format("Scanner %d Virus Codes: ", i);
        for (int code : slot.virusCodes) text += Format("%d ", code);
        text += ".  OK Codes: ";
        for (int code : slot.okCodes) text += Format("%d ", code);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "%s", text.c_str());
    }
    std::string skip = "Skip Extensions: ";
    for (const auto& e : s.skipExtensions) skip += e + " ";
    LogVirusMessage(kCfgLine, LOG_DEBUG, "%s", skip.c_str());
    std::string ban = Format("%d Ban Extensions: ", static_cast<int>(s.banExtensions.size()));
    for (const auto& e : s.banExtensions) ban += e + " ";
    LogVirusMessage(kCfgLine, LOG_DEBUG, "%s", ban.c_str());
    return std::move(r.values);
}

int StoreVirusConfig(VirusCfgValues&& v, MessageCore& core, VirusState& virus, SpamTestSettings& spam) {
    if (!v.read) {
        core.worker.installed &= ~kVirusScan;
        return 0;
    }
    auto& process = v.process;
    if (process.BUILTINSCANNER) VirusProcess().BUILTINSCANNER = *process.BUILTINSCANNER;
    if (process.DAISYCHAIN) VirusProcess().DAISYCHAIN.Set(*process.DAISYCHAIN);
    if (process.StatisticsOn) Dispatch().StatisticsOn = *process.StatisticsOn;
    if (process.virusLogPath) core.log.virusLogPath = std::move(*process.virusLogPath);
    if (process.virusLevel) core.log.virusLevel = *process.virusLevel;
    if (process.virusLogOkOff) core.log.virusLogOk = 0;
    for (const std::string& folder : v.virusFolders) EnsureHoldFolder(folder);
    if (!v.virusFolders.empty()) core.paths.VIRDIR = platform::Resolve(v.virusFolders.back());
    virus.settings = std::move(v.settings);
    if (v.scanFolder) virus.scan.scanFolder = std::move(*v.scanFolder);
    virus.scan.scanSwitches =
        (virus.scan.scanSwitches & ~v.scanSwitchesNamed) | (v.scanSwitchesOff & v.scanSwitchesNamed);
    spam.addedHeaders |= v.addedHeaders;
    if (v.virusAfterSpam) core.worker.virusFirst = 0;
    if (v.senderNotForged) virus.SenderPresumedForged = 0;
    return 1;
}

int LoadVirusConfig(MessageCore& core, VirusState& virus, SpamTestSettings& spam) {
    static ConfigValuesCache<VirusCfgValues>* cache = new ConfigValuesCache<VirusCfgValues>();
    LoggingState& log = core.log;
    return StoreVirusConfig(
        cache->Get(ProductPath("Virus.CFG"), [&log](const std::string& p) { return ReadVirusConfig(p, log); }), core,
        virus, spam);
}
