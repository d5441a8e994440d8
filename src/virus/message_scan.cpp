/*
 * Decides whether a message is scanned and, when it is, runs the scan and settles the verdict.
 * DoAv applies the skip rules and exemptions, opens the data file, chooses between a scan folder
 * and memory for the decoded parts, walks the MIME structure, runs the scanners and then the
 * checks made here. Findings gather in virus.scan: the later checks give way to a result that is
 * already high enough, and the closing steps turn a hold into a deletion where the settings ask
 * for it. CheckHeaderEnd is not called from DoAv, so its flag counts only when it has run before.
 */
#include "virus/message_scan.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "engines/antivirus.h"
#include "message/decode_budget.h"
#include "message/context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "virus/line_reader.h"
#include "virus/mime_walk.h"
#include "virus/scan_findings.h"
#include "virus/scanners.h"
#include "virus/virus_cfg.h"

namespace {

constexpr LogKind kScanLine = kLogVirus | kSortLine;
// At the default pause of 1000 ms, 30 failed attempts hold the worker for about 30 seconds.
constexpr int kFolderRemoveAttempts = 30;
constexpr std::size_t kSwitchLineMax = 1023;
constexpr std::size_t kSwitchWordMax = 127;
// Lines looked at backwards from the end of a body-less message.
constexpr int kHeaderEndLines = 5;
constexpr std::size_t kHeaderEndPeek = 15;
// A message whose header block ends this close to the end of the file has no body.
constexpr std::int64_t kHeaderEndSlack = 5;
// A class id in braces takes 38 characters, so a name of 32 or fewer cannot hold a whole one.
constexpr std::size_t kClassIdNameMin = 32;
// Parts are kept in memory only for a data file up to this size whose decode
// budget, which bounds every byte the walk keeps, is at most the second
// figure. Beyond them the scan folder costs little next to the decoding, and
// a large message stays within its memory goal.
constexpr std::int64_t kPartsInMemoryMaxMessage = std::int64_t{4} << 20;
constexpr std::int64_t kPartsInMemoryMaxDecoded = std::int64_t{64} << 20;

// Shared by the whole process, hence atomic; the count below is per thread, so that one worker's
// removal does not disturb another's figure.
std::atomic<std::int64_t> g_retryPauseMs{1000};
thread_local int t_removalAttempts = 0;

// The part of an address after its first "@"; empty without one.
std::string_view DomainOf(std::string_view address) {
    std::size_t at = address.find('@');
    return at == std::string_view::npos ? std::string_view() : address.substr(at + 1);
}

// An exemption entry with "@" names a whole address; one without names the
// domain after the address's last "@".
enum class ExemptMatch { kNone, kAddress, kDomain };
ExemptMatch MatchExempt(std::string_view entry, std::string_view address) {
    if (entry.find('@') != std::string_view::npos)
        return EqualsNoCase(entry, address) ? ExemptMatch::kAddress : ExemptMatch::kNone;
    std::size_t at = address.rfind('@');
    if (at == std::string_view::npos) return ExemptMatch::kNone;
    return EqualsNoCase(entry, address.substr(at + 1)) ? ExemptMatch::kDomain : ExemptMatch::kNone;
}

// The first two words of a switch-file line, split at any white space.
std::pair<std::string, std::string> NameAndValue(std::string_view line) {
    std::string words[2];
    std::size_t i = 0;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    for (auto& w : words) {
        while (i < line.size() && blank(line[i])) ++i;
        std::size_t start = i;
        while (i < line.size() && !blank(line[i])) ++i;
        // A word over 127 characters is cut, but i already stands past its end, so the remainder
        // does not turn into the second word.
        w.assign(line.substr(start, std::min(i - start, kSwitchWordMax)));
    }
    return {words[0], words[1]};
}

void ExemptSenders(const MessageScan& m) {
    auto& s = m.virus.settings;
    const std::string& from = m.env.mailFrom;
    for (const auto& entry : s.exemptSenders) {
        if (MatchExempt(entry, from) == ExemptMatch::kNone) continue;
        s.BANCRVIRUSES = 0;
        LogVirusMessage(kScanLine, LOG_MID, "Not checking for vulnerabilities from %s (%s).", from.c_str(),
                        entry.c_str());
    }
}

// The checks stay off only when every recipient is exempt.
void ExemptRecipients(const MessageScan& m) {
    auto& s = m.virus.settings;
    // With the checks already off, by the settings or by ExemptSenders, there is nothing to
    // decide; without this return a recipient who is not exempt would turn them on again further
    // down.
    if (s.exemptRecipients.empty() || !s.BANCRVIRUSES || m.env.recipCount <= 0) return;
    for (const auto& r : m.env.recipients) {
        bool exempt = false;
        for (const auto& entry : s.exemptRecipients) {
            ExemptMatch m = MatchExempt(entry, r.address);
            if (m == ExemptMatch::kAddress) {
                LogVirusMessage(kScanLine, LOG_MID, "Not checking for vulnerabilities To [ %s ] (%s).",
                                r.address.c_str(), entry.c_str());
            } else if (m == ExemptMatch::kDomain) {
                LogVirusMessage(kScanLine, LOG_MID, "Not checking for vulnerabilities To [ %s ] ( %s )",
                                r.address.c_str(), entry.c_str());
            }
            exempt = exempt || m != ExemptMatch::kNone;
        }
        if (exempt) {
            s.BANCRVIRUSES = 0;
        } else {
            // The first recipient without an exemption settles it: of two recipients with only the
            // first exempt, the flag goes to 0 and then back to 1.
            s.BANCRVIRUSES = 1;
            LogVirusMessage(kScanLine, LOG_MID, "(%s) Recipient does not allow any vulnerabilities.",
                            r.address.c_str());
            break;
        }
    }
}

// The scan folder: the TEMPDIR folder or the message's own folder, then the
// data file's name without its extension and ".vir". Empty on a bad name.
std::string BuildScanFolder(const MessageScan& m, const std::string& dataPath) {
    // On entry scan.scanFolder holds the TEMPDIR folder or is empty. DoAv overwrites it with the
    // folder built here, so it has to be set afresh before another message uses the same state.
    auto& scan = m.virus.scan;
    std::string folder, name;
    if (!ParsePathFile(dataPath, folder, name)) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Invalid file name: %s", dataPath.c_str());
        return {};
    }
    std::string base = scan.scanFolder;
    if (base.empty()) {
        base = folder;
        LogVirusMessage(kScanLine, LOG_DEBUG, "avtempdir=%s", base.c_str());
    }
    // Only the file's own extension is cut: a dot in a folder name never
    // shortens the path.
    std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Invalid file name2: %s", dataPath.c_str());
        return {};
    }
    // A data file "/spool/D1.x.smd" gives "/spool/D1.x.vir/": only the last extension is replaced,
    // and the result ends in a slash.
    return platform::JoinPath(base, name.substr(0, dot) + ".vir") + "/";
}

// Whether anything reads the scan folder as a whole: the test hook, the
// external scanners, the built-in engine, or an on-access scanner whose
// deletions the ONACCESS rule counts. Without one, a part file is made only
// for the checks that open it.
bool ScannersReadFolder(const MessageScan& m) {
    const auto& s = m.virus.settings;
    return ScannerRunHookSet() || s.scannerCount > 0 || VirusProcess().BUILTINSCANNER || s.ONACCESS;
}

// Whether the walk keeps the parts in memory and makes no scan folder: when
// the built-in engine is the folder's only reader, it can scan memory, and
// the message is small (see kPartsInMemoryMaxMessage).
bool KeepPartsInMemory(const MessageScan& m, std::int64_t messageSize, std::int64_t decodeBudget) {
    const auto& s = m.virus.settings;
    // The other readers of the folder need real files, so one of them is enough to rule memory
    // out.
    if (!VirusProcess().BUILTINSCANNER || ScannerRunHookSet() || s.scannerCount > 0 || s.ONACCESS) return false;
    if (messageSize > kPartsInMemoryMaxMessage || decodeBudget > kPartsInMemoryMaxDecoded) return false;
    std::unique_ptr<AvInstance> instance;
    // Opened last, once the cheaper tests have passed, and only to ask the engine whether it scans
    // memory; the instance is released on return.
    return OpenAvInstance(&instance) == 0 && instance && instance->ScansMemory();
}

void EmptyFolder(const std::string& folder) {
    for (const auto& name : platform::ListFiles(folder, "*")) platform::DeleteFile(platform::JoinPath(folder, name));
}

void RemoveScanFolder(const std::string& folder) {
    int err = 0;
    t_removalAttempts = 0;
    // Each failed attempt is followed by a pause, the last one included. The error of the last
    // attempt alone decides which warning is logged.
    for (int attempt = 0; attempt < kFolderRemoveAttempts; ++attempt) {
        ++t_removalAttempts;
        if (platform::RemoveDir(folder, &err)) return;
        platform::SleepMs(g_retryPauseMs.load());
    }
    std::string text = SystemErrorText(err);
    if (err == EBUSY) {
        LogVirusMessage(kScanLine, LOG_WARNING,
                        "WARNING: Couldn't remove .vir directory %s: SHARING VIOLATION. [%d] Error String: [%s]",
                        folder.c_str(), err, text.c_str());
        LogVirusMessage(kScanLine, LOG_WARNING,
                        "Likely problem: An on-access scanner is interfering; disable or set not to scan "
                        "subdirectories off of \\IMail\\spool.");
    } else if (err == ENOTEMPTY || err == EEXIST) {
        // Files left behind are deleted only now, after all the attempts; the one removal that
        // follows is not counted in t_removalAttempts.
        EmptyFolder(folder);
        if (platform::RemoveDir(folder, &err)) return;
        text = SystemErrorText(err);
        LogVirusMessage(kScanLine, LOG_WARNING,
                        "WARNING: Couldn't remove .vir directory %s: EXTRA FILES THERE. [%d] Error String: [%s]",
                        folder.c_str(), err, text.c_str());
        LogVirusMessage(kScanLine, LOG_WARNING,
                        "Likely problem: Your virus scanner is leaving extra files/directories behind, so Mailvet "
                        "can't delete the directory.");
    } else {
        LogVirusMessage(kScanLine, LOG_WARNING, "WARNING: Couldn't remove .vir directory %s: [%d] Error String: [%s]",
                        folder.c_str(), err, text.c_str());
    }
}

void CheckObjectData(const MessageScan& m) {
    if (m.virus.scan.result >= kVirusHold) return;
    const std::string& text = m.env.headerText;
    // The min keeps substr from throwing when bodyStart lies beyond the text held; body is then
    // empty and nothing is found.
    std::string_view body = std::string_view(text).substr(std::min(m.env.bodyStart, text.size()));
    if (FindNoCase(body, "<OBJECT ") == std::string_view::npos) return;
    // Beside the tag one of two marks must occur somewhere in the body: a quoted data address
    // starting with http:, or a quoted value starting with a numeric character reference, as in
    // "&#104;".
    if (FindNoCase(body, "DATA=\"http:") == std::string_view::npos &&
        FindNoCase(body, "\"&#") == std::string_view::npos)
        return;
    if (IsVulnerabilityAllowed(m.virus.settings, kVulnObjectData)) return;
    SetVulnerability(m.virus.scan, "[In HTML Code]", "OBJECT DATA Vulnerability");
    LogVirusMessage(kScanLine, LOG_LOW, "OBJECT DATA Vulnerability");
}

void CheckNonStandardHeader(const MessageScan& m) {
    auto& scan = m.virus.scan;
    // BANCRVIRUSES may have been cleared for this message by ExemptSenders or ExemptRecipients,
    // which therefore have to run earlier.
    if (!m.virus.settings.BANCRVIRUSES || scan.result >= kVirusHold || !scan.nonStandardHeader) return;
    if (IsVulnerabilityAllowed(m.virus.settings, kVulnNonStandardHdr)) return;
    SetVulnerability(m.virus.scan, "Non Standard Header", "HEADER Vulnerability");
    LogVirusMessage(kScanLine, LOG_LOW, "Non Standard Header Vulnerability");
}

void CheckClassIdNames(const MessageScan& m) {
    auto& scan = m.virus.scan;
    if (scan.result >= kVirusBanned || !m.virus.settings.BANCLSID) return;
    const int rows = std::min(scan.fileCount, static_cast<int>(kMaxAttachmentNames));
    for (int k = 0; k < rows; ++k) {
        const std::string& name = m.env.attachmentNames[static_cast<std::size_t>(k)];
        if (name.size() <= kClassIdNameMin) continue;
        std::size_t open = name.find('{');
        std::size_t close = name.find('}');
        if (open == std::string::npos || close == std::string::npos) continue;
        // A dot after the closing brace means that the name goes on to an ordinary extension:
        // "a.{...}" with a full class id is reported, "a{...}.txt" is not.
        if (name.find('.', close) != std::string::npos) continue;
        SetVulnerability(m.virus.scan, name, "CLSID Vulnerability");
        LogVirusMessage(kScanLine, LOG_LOW, "CLSID vulnerability: %s.", name.c_str());
        break;
    }
}

void AppendDecodingSummary(const MessageScan& m) {
    const auto& scan = m.virus.scan;
    // Each note depends on its own switch, so a message that set none adds nothing. Two markers
    // and 3000 bytes of uuencoded data give "[UU: 2 3000]".
    if (scan.scanSwitches & kScanUuFound)
        AppendScanNote(m.virus.ScanNote, Format("[UU: %lld %lld]", static_cast<long long>(scan.uuMarkers),
                              static_cast<long long>(scan.uuBytes)));
    if (scan.scanSwitches & kScanBinHexFound)
        AppendScanNote(m.virus.ScanNote, Format("[BINHEX: %lld %lld]", static_cast<long long>(scan.binHexMarkers),
                              static_cast<long long>(scan.binHexBytes)));
    if (scan.scanSwitches & kScanMimeSeen)
        AppendScanNote(m.virus.ScanNote, Format("[MIME: %d %lld]", scan.partIndex, static_cast<long long>(scan.totalDecoded)));
}

int Finish(const MessageScan& m, int code) {
    m.virus.scan.result = code;
    return code;
}

}  // namespace

void SetScanFolderRetryPause(std::int64_t ms) { g_retryPauseMs = ms; }

// The count from the calling thread's last RemoveScanFolder, 1 to 30, or 0 before the first; a
// message that made no folder leaves it as it was.
int ScanFolderRemovalAttempts() { return t_removalAttempts; }

// Returns 1 to skip the scan and 0 to scan. Each source keeps its own verdict, -1 while it has
// nothing to say. A matching domain or user entry that asks for a scan beats all the others;
// failing that, the user file outranks the domain file, which outranks DEFAULT.
int CheckVirusScanSwitches(const EnvelopeInfo& env) {
    platform::TextReader domains;
    // Without the domain file the user file is not read either, and no exclusion applies.
    if (!domains.OpenCached(ProductPathAsSpelt("virus_domains.txt"))) return 0;
    const bool incoming = env.flags & kEnvIncoming;
    int defaultVerdict = -1, domainVerdict = -1, userVerdict = -1;
    bool scanMe = false;
    // Entries count only below a DEFAULT line with a valid value; a bogus one closes the gate
    // until the next valid one.
    bool gate = false;

    auto recipientDomainStarts = [&](std::string_view name) {
        // A recipient matches when the domain of its address or of its local address begins with
        // the entry's name; the sender host further down must equal the name.
        for (const auto& r : env.recipients)
            if (StartsWithNoCase(DomainOf(r.address), name) || StartsWithNoCase(DomainOf(r.localAddress), name))
                return true;
        return false;
    };

    while (auto raw = domains.ReadLine(kSwitchLineMax)) {
        const std::string& line = *raw;
        if (line.size() < 3 || line[0] == '#') continue;
        auto [name, value] = NameAndValue(line);
        if (EqualsNoCase(name, "DEFAULT")) {
            bool bogus = false;
            if (EqualsNoCase(value, "OFF")) {
                defaultVerdict = 1;
            } else if (EqualsNoCase(value, "INONLY")) {
                if (!incoming) defaultVerdict = 1;
            } else if (EqualsNoCase(value, "OUTONLY")) {
                if (incoming) defaultVerdict = 1;
            } else if (!EqualsNoCase(value, "ON")) {
                bogus = true;
                LogVirusMessage(kScanLine, LOG_ERROR,
                                "ERROR: Bogus DEFAULT value [%s]; should be ON/OFF/INONLY/OUTONLY", value.c_str());
            }
            LogVirusMessage(kScanLine, LOG_DEBUG, "Exclude Default=%d", defaultVerdict);
            gate = !bogus;
        }
        if (!gate || name.empty()) continue;
        const bool recipientMatch = recipientDomainStarts(name);
        const bool senderMatch = EqualsNoCase(env.senderHost, name);
        if (!recipientMatch && !senderMatch) continue;
        const bool on = EqualsNoCase(value, "ON");
        const bool inOnly = EqualsNoCase(value, "INONLY");
        const bool outOnly = EqualsNoCase(value, "OUTONLY");
        // INONLY on a recipient's domain and OUTONLY on the sender's both ask for the scan. INONLY
        // where only the sender matches falls to the next branch and excludes.
        if (on || (inOnly && recipientMatch) || (outOnly && senderMatch)) {
            domainVerdict = 0;
            scanMe = true;
        } else if (EqualsNoCase(value, "OFF") || inOnly || outOnly) {
            // The test protects a 0 from an earlier line: ON followed by OFF stays at 0, and OFF
            // followed by ON ends at 0 too.
            if (domainVerdict < 0) domainVerdict = 1;
        } else {
            LogVirusMessage(kScanLine, LOG_ERROR, "ERROR: Bogus ON/OFF value [%s: %s]; should be ON/OFF/INONLY/OUTONLY",
                            name.c_str(), value.c_str());
        }
    }
    domains.Close();
    if (defaultVerdict < 0) defaultVerdict = 0;
    LogVirusMessage(kScanLine, LOG_DEBUG, "Exclude Domain=%d", domainVerdict);

    platform::TextReader users;
    if (users.OpenCached(ProductPathAsSpelt("virus_users.txt"))) {
        while (auto raw = users.ReadLine(kSwitchLineMax)) {
            auto [name, value] = NameAndValue(*raw);
            if (name.empty()) continue;
            bool recipientMatch = false;
            for (const auto& r : env.recipients)
                if (EqualsNoCase(r.address, name) || EqualsNoCase(r.localAddress, name)) recipientMatch = true;
            // Whole addresses are compared here, and this file needs no DEFAULT line before its
            // entries.
            const bool senderMatch = EqualsNoCase(env.mailFrom, name);
            if (!recipientMatch && !senderMatch) continue;
            const bool on = EqualsNoCase(value, "ON");
            const bool inOnly = EqualsNoCase(value, "INONLY");
            const bool outOnly = EqualsNoCase(value, "OUTONLY");
            if (on || (inOnly && recipientMatch) || (outOnly && senderMatch)) {
                userVerdict = 0;
                scanMe = true;
            } else if (EqualsNoCase(value, "OFF") || inOnly || outOnly) {
                if (userVerdict < 0) userVerdict = 1;
            } else {
                LogVirusMessage(kScanLine, LOG_ERROR,
                                "ERROR: Bogus per-user ON/OFF value [%s: %s]; should be ON or OFF", name.c_str(),
                                value.c_str());
            }
        }
    }
    LogVirusMessage(kScanLine, LOG_DEBUG, "Exclude peruser=%d", userVerdict);
    // A domain entry with OFF gives domainVerdict 1, yet a user entry with ON for one of the
    // recipients sets scanMe, and the message is scanned for all of them.
    if (scanMe) return 0;
    if (userVerdict >= 0) return userVerdict;
    if (domainVerdict >= 0) return domainVerdict;
    return defaultVerdict;
}

int ShouldSkipVirusScan(const EnvelopeInfo& env, const VirusState& virus, std::string_view dataFilePath) {
    const int switches = virus.scan.scanSwitches;
    const std::string firstRecipient = env.recipients.empty() ? std::string() : env.recipients.front().address;
    const bool incoming = env.flags & kEnvIncoming;
    if ((switches & kScanNoIncoming) && incoming) {
        LogVirusMessage(kScanLine, LOG_LOW, "Skipping virus scanning for incoming E-mail to %s.",
                        firstRecipient.c_str());
        return 1;
    }
    if ((switches & kScanNoOutgoing) && !incoming) {
        LogVirusMessage(kScanLine, LOG_LOW, "Skipping virus scanning for outgoing E-mail to %s.",
                        firstRecipient.c_str());
        return 1;
    }
    if (CheckVirusScanSwitches(env)) {
        std::string domain(DomainOf(firstRecipient));
        LogVirusMessage(kScanLine, LOG_LOW, "Skipping an E-mail to %s, due to per-user or per-domain setting.",
                        domain.c_str());
        return 1;
    }
    if (EndsWithNoCase(dataFilePath, ".LST")) {
        LogVirusMessage(kScanLine, LOG_DEBUG, "Skipping virus scanning for mailing list message to %s.",
                        firstRecipient.c_str());
        return 1;
    }
    if (EndsWithNoCase(dataFilePath, ".GSE")) {
        LogVirusMessage(kScanLine, LOG_DEBUG,
                        "Skipping virus scanning for postmaster error message (.GSE) file to %s.",
                        firstRecipient.c_str());
        return 1;
    }
    return 0;
}

// Examines a message that has next to no body and flags it when none of the lines near its end
// starts like a usual header. The flag becomes a finding only in CheckNonStandardHeader, which
// also asks the settings.
void CheckHeaderEnd(const MessageCore& core, VirusState& virus, std::string_view dataFilePath) {
    const std::int64_t n = static_cast<std::int64_t>(core.env.bodyStart);
    auto size = platform::FileSize(dataFilePath);
    const std::int64_t s = size ? static_cast<std::int64_t>(*size) : -1;
    // With bodyStart 400, a file of 405 bytes is examined and one of 406 is not. An unknown size
    // goes on to the warning below.
    if (size && (n - s > kHeaderEndSlack || s - n > kHeaderEndSlack)) return;
    platform::File file;
    if (!size || !file.Open(dataFilePath, platform::Links::kNoFollow)) {
        LogVirusMessage(kScanLine, LOG_WARNING,
                        "Couldn't open headers datafile (are you running an on-access virus scanner?)");
        return;
    }
    // The whole file is at most a header block long here.
    std::string bytes(static_cast<std::size_t>(s), '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        long r = file.Read(bytes.data() + got, bytes.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    bytes.resize(got);
    static constexpr const char* kUsual[] = {"X-", "Content-Type", "To:", "Subject:", "From:", "Date:"};
    int k = 0;
    // Starts at the smaller of the two, since the file may end before bodyStart or have been read
    // short; going backwards, each LF marks the start of a line.
    for (std::int64_t pos = std::min<std::int64_t>(n, static_cast<std::int64_t>(bytes.size())); pos > 0;) {
        --pos;
        if (bytes[static_cast<std::size_t>(pos)] != '\n') continue;
        ++k;
        // When n stands just past the blank line of a header with CR LF ends, the first two LFs
        // are followed by the body and the blank line, so the five tried cover the last three
        // header lines.
        std::string_view next = std::string_view(bytes).substr(static_cast<std::size_t>(pos) + 1, kHeaderEndPeek);
        for (const char* usual : kUsual)
            if (StartsWithNoCase(next, usual)) return;
        // With fewer than five LFs the loop runs out without setting the flag, so a very short
        // header is not reported.
        if (k == kHeaderEndLines) {
            virus.scan.nonStandardHeader = true;
            return;
        }
    }
}

int DoAv(MessageCore& core, VirusState& virus, CommtouchState& commtouch, std::string_view dataFilePath) {
    MessageScan m{virus, core.env};
    auto& scan = m.virus.scan;
    auto& settings = m.virus.settings;
    const std::string dataPath(dataFilePath);

    LogVirusMessage(kScanLine, LOG_DEBUG, "MIMELAYER=0");
    // Decided before the data file is opened or a folder made, so a skipped message leaves nothing
    // to clean up and keeps its settings.
    if (ShouldSkipVirusScan(m.env, m.virus, dataPath)) return Finish(m, kVirusSkipped);
    ExemptSenders(m);
    ExemptRecipients(m);
    LogVirusMessage(kScanLine, LOG_DEBUG, "DoAv( %s );", dataPath.c_str());

    std::string folder = BuildScanFolder(m, dataPath);
    if (folder.empty()) return Finish(m, kVirusSetupError);
    scan.scanFolder = folder;
    LogVirusMessage(kScanLine, LOG_DEBUG, "Temp dir set to: %s", folder.c_str());

    MimeWalkCursor at;
    if (!LineReaderOpen(at.reader, dataPath)) {
        LogVirusMessage(kScanLine, LOG_ERROR, "Error opening mime file %s", dataPath.c_str());
        return Finish(m, kVirusSetupError);
    }
    scan.everyPartToFolder = ScannersReadFolder(m);
    scan.partsWithoutFile = 0;
    scan.memoryParts.clear();
    // Needs the reader open, as the size of the data file is one of the conditions. When nothing
    // reads the folder as a whole, memory is not used either.
    scan.partsInMemory = scan.everyPartToFolder &&
                         KeepPartsInMemory(m, LineReaderFileSize(at.reader), DecodeBudgetLimit(core));
    if (scan.partsInMemory) {
        scan.folderState = ScanFolderState::kNotMade;
    } else if (scan.everyPartToFolder) {
        if (int err = CreateScanFolder(folder)) {
            LogFolderError(m.virus.scan, err, folder);
            LineReaderClose(at.reader);
            return Finish(m, kVirusSetupError);
        }
        scan.folderState = ScanFolderState::kMade;
    } else {
        // Nothing of it is touched unless a check opens a part: whatever
        // holds the name meanwhile stays as it is.
        scan.folderState = ScanFolderState::kNotMade;
    }

    LogVirusMessage(kScanLine, LOG_LOW, "Vulnerability flags = %d", static_cast<int>(settings.allowedVulnerabilities));
    // The walk returns what it found; the scanners go on from it.
    DecodeBudgetLimit(core);
    MergeMimeWalk(virus, core.env, WalkMessage(settings, core.decodeBudget, at, StartMimeWalk(virus, core.env)));
    if (scan.folderState == ScanFolderState::kFailed) {
        // A part a check needed had no place: the message is not judged.
        LineReaderClose(at.reader);
        return Finish(m, kVirusSetupError);
    }
    if (!scan.bannedCharset) {
        // The two checks come after the scanners because both give way to a result already at hold
        // level.
        RunVirusScanners(m, commtouch, dataPath);
        CheckObjectData(m);
        CheckNonStandardHeader(m);
    } else {
        // The scanners, which empty the folder, do not run: the parts written
        // before the banned one are removed here.
        if (ScanFolderMade(m.virus.scan)) EmptyFolder(folder);
    }
    // The folder should be empty by now; otherwise RemoveScanFolder goes through all its attempts
    // and pauses before it deletes what is left.
    if (ScanFolderMade(m.virus.scan)) RemoveScanFolder(folder);
    scan.memoryParts.clear();
    // This code replaces whatever result the walk recorded, and the summary, the class id check
    // and the deletion settings are passed by.
    if (scan.bannedCharset) {
        LineReaderClose(at.reader);
        return Finish(m, kVirusBannedCharset);
    }
    AppendDecodingSummary(m);
    LineReaderClose(at.reader);
    CheckClassIdNames(m);
    LogVirusMessage(kScanLine, LOG_DEBUG, "High code=%d.", scan.result);
    // Only the exact hold code is raised to deletion. The word "Vulnerability" in virusName
    // divides the two settings: a name without it is judged by this test, a name with it by the
    // next.
    if (settings.DELETEVIRUSES && scan.result == kVirusHold && !ContainsNoCase(scan.virusName, "Vulnerability")) {
        scan.result = kVirusDelete;
        LogVirusMessage(kScanLine, LOG_LOW, "Deleting file with virus");
    }
    if (settings.DELETEVULNERABILITIES && scan.result == kVirusHold && ContainsNoCase(scan.virusName, "Vulnerability")) {
        scan.result = kVirusDelete;
        LogVirusMessage(kScanLine, LOG_LOW, "Deleting file with vulnerability");
    }
    return scan.result;
}
