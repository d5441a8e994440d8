#include "virus/virus_cfg.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "message/context.h"
#include "message/format.h"
#include "message/log.h"
#include "message/pair_journal.h"
#include "message/process.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/textfile.h"

namespace {

constexpr LogKind kCfgLine = kLogVirus | kSortLine;
constexpr LogKind kCfgNotice = kLogVirus | kSortNotice;
constexpr std::size_t kWordMax = 127;
constexpr std::size_t kConfigLineMax = 1023;
// A SCANNERTIMEOUT that overflowed to below this is replaced by kTimeoutAfterWrap.
constexpr int kMinScannerTimeoutMs = 10000;
constexpr int kTimeoutAfterWrap = 120000;

constexpr const char* kVulnerabilityNames[kVulnerabilityCount] = {
    "MIMESEGMIMEPOST", "OBJECTDATA",         "OLCR",           "OLSPACEGAP",    "OLBLANKFOLDING",
    "OLMIMEHEADER",    "OLMIMESEGMIMEPRE",   "OLLONGBOUNDARY", "OLBOUNDARYSPACEGAP", "OLLONGFILENAME",
    "NONSTANDARDHDR",
};

std::string Cut(std::string_view text, std::size_t max) { return std::string(text.substr(0, max)); }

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

// Replaces the first "####" by MMDD and up to four directly following "#" by
// the digits of the year.
std::string ExpandLogDate(std::string path) {
    std::size_t at = path.find("####");
    if (at == std::string::npos) return path;
    platform::LocalTime t = platform::NowLocal();
    std::string digits = Format("%02d%02d%04d", t.month, t.day, t.year);
    path.replace(at, 4, digits.substr(0, 4));
    std::size_t pos = at + 4;
    for (std::size_t k = 4; k < 8 && pos < path.size() && path[pos] == '#'; ++k, ++pos) path[pos] = digits[k];
    return path;
}

// The slot chosen by the digits behind a slot keyword: none, 0 and 1 all mean 1.
// 0 for a slot outside the table.
int SlotNumber(std::string_view keyword, std::size_t letters) {
    std::int64_t n = ReadDigits(keyword.substr(letters));
    if (n <= 1) return 1;
    return n <= kMaxScanners ? static_cast<int>(n) : 0;
}

bool IsOn(std::string_view v) { return EqualsNoCase(v, "ON"); }
bool IsOff(std::string_view v) { return EqualsNoCase(v, "OFF"); }

int ReadAavOption(std::string_view v) {
    if (EqualsNoCase(v, "BOUNCE")) return kAavBounce;
    if (EqualsNoCase(v, "VIRUS")) return kAavVirus;
    if (EqualsNoCase(v, "IGNORE")) return kAavIgnore;
    return -1;
}

void AddCode(std::vector<int>& codes, int code, const char* keyword, int slot) {
    if (codes.size() >= kMaxScannerCodes) {
        LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: Scanner %d already has %d %s values; %d ignored.", slot,
                        static_cast<int>(kMaxScannerCodes), keyword, code);
        return;
    }
    codes.push_back(code);
}

void RefuseSlot(std::string_view keyword) {
    std::string k(keyword);
    LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: %s names no scanner slot (1 to %d); line ignored.", k.c_str(),
                    kMaxScanners);
}

void AppendLimited(std::string& text, std::string_view add, std::size_t max) {
    if (text.size() >= max) return;
    text.append(add.substr(0, max - text.size()));
}

void AppendFooterLine(std::string& footer, std::string_view line, const char* keyword) {
    if (footer.size() + line.size() + 2 > kFooterTextMax) {
        LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: %s text longer than %d characters; line dropped.", keyword,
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

void ParseVirusConfigLine(std::string_view rawLine) {
    std::string lineText(rawLine);
    for (int i = 0; i < 2 && !lineText.empty() && (lineText.back() == '\r' || lineText.back() == '\n'); ++i)
        lineText.pop_back();
    const std::string_view line = lineText;

    std::vector<std::string> words = SplitWords(line, 4);
    for (auto& w : words)
        if (w.size() > kWordMax) w.resize(kWordMax);
    if (words.empty()) return;
    const std::string& key = words[0];
    const std::string value = words.size() > 1 ? words[1] : std::string();
    const bool hasValue = words.size() > 1;

    auto& ctx = Ctx();
    auto& s = ctx.virus.settings;
    auto& scan = ctx.virus.scan;

    if (StartsWithNoCase(key, "SCANFILE")) {
        int slot = SlotNumber(key, 8);
        if (!slot) return RefuseSlot(key);
        std::string command = RestOfLine(line, kScanFileMax);
        s.scanners[static_cast<std::size_t>(slot - 1)].command = command;
        if (s.scannerCount < kMaxScanners) {
            ++s.scannerCount;
        } else {
            LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: More than %d SCANFILE lines; only %d scanners run.",
                            kMaxScanners, kMaxScanners);
        }
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting Scan File %d to %s.", slot, command.c_str());
        if (ProgramPathSplitAtBlank(command))
            LogVirusMessage(kCfgLine, LOG_WARNING,
                            "ERROR: SCANFILE option must not have any spaces in the pathname");
        return;
    }
    if (StartsWithNoCase(key, "VIRUSCODE")) {
        int slot = SlotNumber(key, 9);
        if (!slot) return RefuseSlot(key);
        int code = ReadSignedInt(value);
        if (code == 0 && (value.empty() || value[0] != '0')) {
            LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: BOGUS VIRUSCODE LINE [%s]", value.c_str());
            return;
        }
        AddCode(s.scanners[static_cast<std::size_t>(slot - 1)].virusCodes, code, "VIRUSCODE", slot);
        return;
    }
    if (StartsWithNoCase(key, "OKCODE")) {
        int slot = SlotNumber(key, 6);
        if (!slot) return RefuseSlot(key);
        AddCode(s.scanners[static_cast<std::size_t>(slot - 1)].okCodes, ReadSignedInt(value), "OKCODE", slot);
        return;
    }
    if (StartsWithNoCase(key, "REPORT")) {
        int slot = SlotNumber(key, 6);
        if (!slot) return RefuseSlot(key);
        std::string report = RestOfLine(line, kReportTextMax);
        s.scanners[static_cast<std::size_t>(slot - 1)].report = report;
        LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting report parse %d to %s.", slot, report.c_str());
        return;
    }

    auto is = [&](const char* name) { return EqualsNoCase(key, name); };

    if (is("MAXATONCE")) {
        s.MAXATONCE = ReadSignedInt(value);
        LogVirusMessage(kCfgNotice, LOG_DEBUG, "Setting MAXATONCE to %d.", s.MAXATONCE);
    } else if (is("LOGFILE")) {
        if (!hasValue) return;
        std::string path = ConfiguredPath(ExpandLogDate(value));
        ctx.log.virusLogPath = path;
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting Mailvet Virus log file to %s.", path.c_str());
    } else if (is("CONSOLE")) {
        // The worker sets the statistics switch again after its reads, so
        // this has no lasting effect.
        if (IsOn(value)) {
            Dispatch().StatisticsOn = 1;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Console turned ON");
        } else if (IsOff(value)) {
            Dispatch().StatisticsOn = 0;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Console turned OFF");
        }
    } else if (is("LOGLEVEL")) {
        static constexpr struct {
            const char* word;
            int level;
        } levels[] = {{"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING}, {"LOW", LOG_LOW},     {"MID", LOG_MID},
                      {"MEDIUM", LOG_MID},  {"HIGH", LOG_HIGH},       {"DEBUG", LOG_DEBUG}};
        for (const auto& l : levels) {
            if (EqualsNoCase(value, l.word)) {
                ctx.log.virusLevel = l.level;
                LogIfNewVirusLog(kCfgLine, LOG_WARNING, "Log Level set to %s", l.word);
                return;
            }
        }
        ctx.log.virusLevel = LOG_HIGH;
        LogIfNewVirusLog(kCfgLine, LOG_WARNING, "Warning: Log Level in CFG file invalid; setting to HIGH level.");
    } else if (is("VIRDIR")) {
        if (!hasValue) return;
        std::string path = ConfiguredPath(value);
        EnsureHoldFolder(path);
        ctx.paths.VIRDIR = platform::Resolve(path);
        LogVirusMessage(kCfgNotice, LOG_DEBUG, "Setting virus directory to: %s", ctx.paths.VIRDIR.c_str());
    } else if (is("LOG_OK")) {
        if (EqualsNoCase(value, "NONE")) {
            ctx.log.virusLogOk = 0;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting LOG_OK level to %s", value.c_str());
        }
    } else if (is("INCOMING") || is("OUTGOING")) {
        const bool incoming = is("INCOMING");
        const int bit = incoming ? kScanNoIncoming : kScanNoOutgoing;
        const char* which = incoming ? "Incoming" : "Outgoing";
        if (IsOn(value)) {
            scan.scanSwitches &= ~bit;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "%s E-mail scanning turned ON", which);
        } else if (IsOff(value)) {
            scan.scanSwitches |= bit;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "%s E-mail scanning turned OFF", which);
        }
    } else if (is("SKIPEXT") || is("BANEXT")) {
        if (!hasValue) return;
        auto& list = is("SKIPEXT") ? s.skipExtensions : s.banExtensions;
        if (list.size() < kMaxListedExtensions) list.push_back(Cut(value, kExtensionMax));
        if (is("BANEXT") && EqualsNoCase(value, "EZIP")) s.banEncryptedArchives = 1;
    } else if (is("BANNAME")) {
        std::string name = RestOfLine(line, kBanNameMax);
        if (!name.empty() && s.banNames.size() < kMaxBanNames) s.banNames.push_back(name);
    } else if (is("ONACCESS")) {
        if (IsOn(value)) {
            s.ONACCESS = 1;
        } else if (IsOff(value)) {
            s.ONACCESS = 0;
        } else {
            LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: ONACCESS should be ON or OFF; not %s.", value.c_str());
        }
    } else if (is("SCANNERTIMEOUT")) {
        int n = ReadSignedInt(value);
        if (n >= 10) {
            // The product of a huge value wraps as a 32-bit number would.
            s.scannerTimeoutMs = static_cast<int>(static_cast<std::uint32_t>(n) * 1000u);
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting scanner timeout to %d seconds", n);
        } else {
            LogVirusMessage(kCfgLine, LOG_WARNING,
                            "WARNING: Not Setting scanner timeout to %d seconds; 10 is minimum", n);
        }
        if (s.scannerTimeoutMs < kMinScannerTimeoutMs) s.scannerTimeoutMs = kTimeoutAfterWrap;
    } else if (is("EXITSCANONVIRUSDETECT")) {
        if (IsOn(value)) s.EXITSCANONVIRUSDETECT = 1;
    } else if (is("PRESCAN")) {
        if (IsOn(value)) s.PRESCAN = 1;
    } else if (is("BANCLSID")) {
        if (IsOn(value)) s.BANCLSID = 1;
    } else if (is("BANCRVIRUSES")) {
        if (IsOff(value)) s.BANCRVIRUSES = 0;
    } else if (is("BUILTINSCANNER")) {
        if (IsOn(value)) VirusProcess().BUILTINSCANNER = 1;
        if (IsOff(value)) VirusProcess().BUILTINSCANNER = 0;
    } else if (is("FOOTERIN") || is("FOOTEROUT")) {
        std::string text = RestOfLine(line, kFooterTextMax);
        ChompLine(text);
        AppendFooterLine(is("FOOTERIN") ? s.footerIn : s.footerOut, text, key.c_str());
        LogVirusMessage(kCfgLine, LOG_DEBUG, "%s", text.c_str());
    } else if (is("DELETEVIRUSES")) {
        if (IsOn(value)) s.DELETEVIRUSES = 1;
    } else if (is("DELETEVULNERABILITIES")) {
        if (IsOn(value)) s.DELETEVULNERABILITIES = 1;
    } else if (is("SLEEP")) {
        std::int64_t n = ReadSignedInt(value);
        s.sleepMs = n > 0 ? n * 1000 : 0;
    } else if (is("DELIVERERRORS")) {
        if (IsOn(value)) s.DELIVERERRORS = 1;
    } else if (is("TEMPDIR")) {
        if (!hasValue) return;
        std::string path = ConfiguredPath(value);
        if (path.size() > 1 && path.back() == '/') path.pop_back();
        scan.scanFolder = path;
        LogVirusMessage(kCfgLine, LOG_DEBUG, "TD set to %s.", path.c_str());
    } else if (is("AAV_BOUNCEEXT")) {
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Got BOUNCEEXT");
        std::vector<std::string> tokens = SplitWords(line);
        for (std::size_t i = 1; i < tokens.size(); ++i) {
            std::string ext = Cut(tokens[i], kExtensionMax);
            if (s.bounceExtensions.size() >= kMaxBounceExtensions) {
                LogVirusMessage(kCfgLine, LOG_WARNING, "WARNING: More than %d bounce extensions; %s ignored.",
                                static_cast<int>(kMaxBounceExtensions), ext.c_str());
                continue;
            }
            s.bounceExtensions.push_back(ext);
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Token=%s.", ext.c_str());
        }
    } else if (is("AAV_BOGUSEXT") || is("AAV_HIDDENEXE")) {
        const bool bogus = is("AAV_BOGUSEXT");
        int option = ReadAavOption(value);
        if (option < 0) {
            LogVirusMessage(kCfgLine, LOG_WARNING, bogus ? "Invalid AAV_BOGUSEXT option" : "Invalid AAV_HIDDENEXE option");
            return;
        }
        (bogus ? s.AAV_BOGUSEXT : s.AAV_HIDDENEXE) = option;
    } else if (is("XSENDER")) {
        if (IsOn(value)) {
            ctx.spam.addedHeaders |= kAddXSender;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting XSENDER to ON");
        }
    } else if (is("XSPOOLNAME")) {
        if (IsOn(value)) {
            ctx.spam.addedHeaders |= kAddXSpoolname;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "CFG: Setting XSPOOLNAME to ON");
        }
    } else if (is("DAISYCHAIN")) {
        if (!hasValue) return;
        VirusProcess().DAISYCHAIN.Set(value);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting daisychain to %s.", value.c_str());
    } else if (is("AVAFTERSW")) {
        if (IsOn(value)) {
            ctx.worker.virusFirst = 0;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting AVAFTERSW to ON.");
        }
    } else if (is("MISMATCHEDEXT")) {
        if (words.size() != 2) return;
        if (IsOn(value)) {
            s.MISMATCHEDEXT = 1;
            LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "CFG: Setting MISMATCHEDEXT to ON");
        } else if (IsOff(value)) {
            s.MISMATCHEDEXT = 0;
            LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "CFG: Setting MISMATCHEDEXT to OFF");
        }
    } else if (is("SUBJECT")) {
        AppendLimited(s.subjectText, RestOfLine(line, kSubjectLineMax), kSubjectTextMax);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting SUBJECT to %s.", value.c_str());
    } else if (is("FORGINGVIRUS")) {
        std::string name = RestOfLine(line, kForgingVirusMax);
        if (name.empty()) return;
        s.forgingViruses.push_back(name);
        if (s.forgingViruses.size() >= kForgingVirusRows) {
            s.forgingViruses.clear();
            LogVirusMessage(kCfgLine, LOG_WARNING, "Too many forging viruses listed");
        }
    } else if (is("BANPARTIAL")) {
        if (IsOff(value)) {
            s.BANPARTIAL = 0;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting BANPARTIAL to OFF.");
        }
    } else if (is("AUTOFORGE")) {
        if (IsOff(value)) {
            s.AUTOFORGE = 0;
            ctx.virus.SenderPresumedForged = 0;
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Setting AUTOFORGE to OFF.");
        }
    } else if (is("BANZIPEXTS")) {
        if (IsOn(value)) s.BANZIPEXTS = 1;
    } else if (is("BANEZIPEXTS")) {
        if (IsOn(value)) s.BANEZIPEXTS = 1;
    } else if (is("ALLOWVULNERABILITY")) {
        for (int bit = 0; bit < kVulnerabilityCount; ++bit) {
            if (EqualsNoCase(value, kVulnerabilityNames[bit])) {
                s.allowedVulnerabilities |= 1u << bit;
                LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing %s vulnerability", kVulnerabilityNames[bit]);
                break;
            }
        }
    } else if (is("ALLOWVULNERABILITIESFROM")) {
        if (!hasValue) return;
        if (s.exemptSenders.size() < kMaxExemptSenders) s.exemptSenders.push_back(value);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing vulnerabilities from %s.", value.c_str());
    } else if (is("ALLOWVULNERABILITIESTO")) {
        if (!hasValue) return;
        if (s.exemptRecipients.size() >= kMaxExemptRecipients) {
            LogVirusMessage(kCfgLine, LOG_DEBUG, "Maximum number of ALLOWVULNERABILITIESTO lines reached.");
            LogVirusMessage(kCfgLine, LOG_DEBUG, "[ %s ] will not be allow Vulnerabilities.", value.c_str());
            return;
        }
        s.exemptRecipients.push_back(value);
        LogVirusMessage(kCfgLine, LOG_DEBUG, "Allowing vulnerabilities to %s.", value.c_str());
    }
}

int LoadVirusConfig() {
    auto& ctx = Ctx();
    platform::TextReader reader;
    if (!reader.Open(ProductPath("Virus.CFG"))) {
        ctx.worker.installed &= ~kVirusScan;
        return 0;
    }
    while (auto line = reader.ReadLine(kConfigLineMax)) {
        NormalizeConfigLine(*line);
        if (!line->empty()) ParseVirusConfigLine(*line);
    }
    reader.Close();

    auto& s = ctx.virus.settings;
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
    return 1;
}
