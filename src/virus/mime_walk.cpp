/*
 * Walks the MIME structure of one message line by line, passes the decoded body of a leaf part to
 * a numbered part file, and records suspicious header forms, banned charsets and mismatched names
 * as findings. WalkMessage first runs DOMIME on the outermost layer, then reads what remains as
 * postamble, and unpacks TNEF parts last, since those need their part files finished. DOMIME
 * unfolds a header block, lets ParseMimeHeaderLine fill a MimeLayer, and then either hands the
 * body to WriteMimePart or calls itself at a delimiter line. The functions share one MimeWalk: the
 * settings, the results, and a cursor with the reader, line count, layer number and current
 * boundary. WriteMimePart must leave the reader in front of the delimiter that ended its part,
 * because DOMIME reads that line again to decide what follows.
 */
#include "virus/mime_walk.h"

#include <algorithm>
#include <cctype>
#include <limits>

#include "base/format.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/mailvet_cfg.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "virus/attachment_checks.h"
#include "virus/decoders.h"
#include "virus/line_reader.h"
#include "virus/scan_findings.h"
#include "virus/strip_comments.h"
#include "virus/tnef.h"

namespace {

constexpr LogKind kWalkLine = kLogVirus | kSortLine;
// Header lines are read whole and a header is parsed unfolded whatever its
// length: a parameter at the end of a long header (an attachment name) is
// never cut off. Only the stored values below have limits.
constexpr std::size_t kWholeLine = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kBodyLineMax = 1023;
constexpr std::size_t kTypeMax = 255;
constexpr std::size_t kValueMax = 1000;
constexpr std::size_t kEncodingMax = 999;
constexpr std::size_t kLayerNameMax = 1023;
constexpr std::size_t kLongBoundary = 100;
constexpr std::size_t kLongFilename = 258;
constexpr int kMaxMimeDepth = 50;
// Limits for the strings copied into a MimePart. They are much tighter than those of the MimeLayer
// they come from, so a part entry can hold a shortened name or boundary.
constexpr std::size_t kEntryTextMax = 63;
constexpr std::size_t kEntryBoundaryMax = 127;
constexpr std::size_t kEntryExtensionMax = 15;
constexpr std::size_t kPostambleLineSize = 1024;

bool CrChecks(const MimeWalk& m) { return m.settings.BANCRVIRUSES != 0; }

// Takes the text after the last dot: "a.tar.gz" gives "gz". A name without a dot and a name that
// ends in one both give an empty string, which later marks the part as having no extension.
std::string ExtensionAfterDot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string() : std::string(name.substr(dot + 1));
}

// The text goes through "%s", so a percent sign in it is never read as a format.
void LogLine(int level, const char* text) { LogVirusMessage(kWalkLine, level, "%s", text); }

// A vulnerability that ALLOWVULNERABILITY can switch off.
bool Report(const MimeWalk& m, int bit, std::string_view attachment, std::string_view virusName) {
    // False means that nothing was recorded. Callers put this call last in their conditions,
    // because it changes the findings and must run only when the other tests have passed; their
    // log line then appears only for a recorded finding.
    if (IsVulnerabilityAllowed(m.settings, bit)) return false;
    SetVulnerability(m.out.found, attachment, virusName);
    return true;
}

// The value of a name= or filename= parameter: a quoted one up to the next
// quote, an unquoted one up to ";".
std::string ParameterValue(std::string_view header, std::size_t valueStart) {
    std::string_view v = header.substr(valueStart);
    if (!v.empty() && v.front() == '"') {
        std::string_view inner = v.substr(1);
        std::size_t close = inner.find('"', 1);
        return std::string(inner.substr(0, close));
    }
    return std::string(v.substr(0, v.find(';')));
}

void RemoveQuotes(std::string& text) { text.erase(std::remove(text.begin(), text.end(), '"'), text.end()); }

// A name of exactly 258 characters still passes; 259 is the first length reported. Only the first
// 100 characters go into the finding.
void CheckLongFilename(const MimeWalk& m, const std::string& name) {
    if (!CrChecks(m) || name.size() <= kLongFilename) return;
    if (Report(m, kVulnOlLongFilename, Cut(name, 100), "[Outlook 'Long Filename' Vulnerability]"))
        LogLine(LOG_LOW, "Outlook 'Long Filename' Vulnerability");
}

void SetMimeName(MimeLayer& layer, const std::string& value) {
    layer.name = Cut(value, kValueMax);
    LogVirusMessage(kWalkLine, LOG_DEBUG, "Setting MimeName to %.100s [%d].", layer.name.c_str(),
                    static_cast<int>(layer.name.size()));
}

// True when both have an extension and the two differ.
bool ExtensionsDiffer(const std::string& a, const std::string& b) {
    std::size_t da = a.rfind('.'), db = b.rfind('.');
    if (da == std::string::npos || db == std::string::npos) return false;
    return !EqualsNoCase(std::string_view(a).substr(da), std::string_view(b).substr(db));
}

// Expects the whole unfolded header, starting with "Content-Type:", whose 13 characters are
// skipped. It fills type, boundary and name of the layer and sets multipart to 1 for a multipart
// type, otherwise leaving it alone. A repeated header overwrites the type, and also the boundary
// if it has one.
void ParseContentType(const MimeWalk& m, const std::string& header, MimeLayer& layer, int& multipart) {
    auto& scan = m.out.found;
    std::string value(SkipBlanks(std::string_view(header).substr(13)));
    LogVirusMessage(kWalkLine, LOG_DEBUG, "ContentType: %.60s", value.c_str());

    std::vector<std::string> banned = MailvetSettings().BanCharsets();
    std::size_t cs = FindNoCase(header, "charset");
    if (!banned.empty() && cs != std::string::npos) {
        std::string rest;
        // Blanks are dropped first so that "charset = x" and "charset=x" compare alike. Equals
        // signs and quotes go next: a header ending in charset = "abc" leaves abc, which is
        // compared with the banned names regardless of case.
        for (char c : std::string_view(header).substr(cs))
            if (c != ' ') rest.push_back(c);
        std::size_t eq = rest.find('=');
        if (eq != std::string::npos) {
            std::string charset;
            for (char c : std::string_view(rest).substr(eq))
                if (c != '=' && c != '"') charset.push_back(c);
            scan.bannedCharset = false;
            for (const auto& b : banned) {
                if (!EqualsNoCase(charset, b)) continue;
                // DOMIME tests this flag after each parsed header and gives up the walk, and
                // WalkMessage then skips the postamble and TNEF steps.
                scan.bannedCharset = true;
                LogVirusMessage(kWalkLine, LOG_DEBUG, "BANCHARSET: Found BanCharSets = [ %s ]", b.c_str());
                m.out.scanNote = Cut(b, kScanNoteMax);
                break;
            }
        }
    }

    layer.type = Cut(value, kTypeMax);
    // find gives npos when there is no semicolon, and npos is the largest size, so min then keeps
    // the whole string. The same idiom cuts the boundary and the encoding below.
    layer.type.resize(std::min(layer.type.size(), layer.type.find(';')));
    if (StartsWithNoCase(layer.type, "multipart")) multipart = 1;

    std::size_t b = FindNoCase(header, "boundary=");
    if (b != std::string::npos) {
        std::string_view v = std::string_view(header).substr(b + 9);
        std::string boundary;
        if (!v.empty() && v.front() == '"') {
            boundary = Cut(v.substr(1), kValueMax);
            boundary.resize(std::min(boundary.size(), boundary.find('"')));
            if (boundary.size() > kLongBoundary && CrChecks(m) &&
                Report(m, kVulnOlLongBoundary, layer.name, "[Outlook 'Long Boundary' Vulnerability]")) {
                // The layer still holds the boundary of an earlier Content-Type header here, if
                // there was one; substr(2) takes off the "--" that was put in front of it.
                std::string before = layer.boundary.size() >= 2 ? layer.boundary.substr(2) : layer.boundary;
                LogVirusMessage(kWalkLine, LOG_MID, "Outlook 'Long Boundary' Vulnerability: boundary=%.80s. line=%lld",
                                before.c_str(), static_cast<long long>(m.at.lineCounter));
            }
        } else {
            boundary = Cut(v, kValueMax);
        }
        if (!boundary.empty()) {
            boundary.resize(std::min(boundary.size(), boundary.find(';')));
            LogVirusMessage(kWalkLine, LOG_DEBUG, "Got boundary; =%.60s.", boundary.c_str());
            if (!boundary.empty() && CrChecks(m)) {
                auto blank = [](char c) { return c == ' ' || c == '\t'; };
                if ((blank(boundary.front()) || blank(boundary.back())) &&
                    Report(m, kVulnOlBoundarySpaceGap, "[No attachment]", "[Outlook 'Boundary Space Gap' Vulnerability]"))
                    LogVirusMessage(kWalkLine, LOG_LOW, "Outlook 'Boundary Space Gap' vulnerability in line %lld",
                                    static_cast<long long>(m.at.lineCounter));
            }
        }
        NormalizeConfigLine(boundary);
        // The stored form is the start of a delimiter line: boundary="abc" becomes "--abc". Body
        // lines can thus be compared with it directly.
        layer.boundary = Cut("--" + boundary, kValueMax);
        // Parts read from here on end at this boundary. The enclosing layer's value is
        // overwritten, so DOMIME puts its own back after each nested call.
        m.at.currentBoundary = layer.boundary;
    }

    std::size_t n = FindNoCase(header, "name=");
    if (n != std::string::npos) {
        std::string value = ParameterValue(header, n + 5);
        bool mismatched = false;
        if (layer.name.empty()) {
            SetMimeName(layer, value);
        } else if (!EqualsNoCase(layer.name, value)) {
            // Stray quotes would become part of the extension and make equal ones look different,
            // so both names lose them before the comparison.
            RemoveQuotes(layer.name);
            RemoveQuotes(value);
            if (ExtensionsDiffer(layer.name, value)) {
                LogVirusMessage(kWalkLine, LOG_LOW, "Found file with mismatched extensions1 [%.50s and %.50s]; assuming .exe",
                                layer.name.c_str(), value.c_str());
                if (m.settings.MISMATCHEDEXT) {
                    // With a stored name "a.txt" and a new value "a.scr" the extensions differ, so
                    // the part is treated as an executable: DOMIME derives the extension "exe"
                    // from this name, whichever of the two a mail client would use.
                    layer.name = "mismatched.exe";
                    mismatched = true;
                } else {
                    LogLine(LOG_LOW, "MISMATCHEDEXT set to OFF. Ignored mismatched extensions");
                }
            }
        }
        CheckLongFilename(m, layer.name);
        // Unlike a filename= in Content-Disposition, a name= here replaces a name that is already
        // stored. The replacement must not happen after a mismatch, or "mismatched.exe" would be
        // lost again.
        if (!mismatched) layer.name = Cut(value, kValueMax);
    }

    // A message/partial body is one fragment of a split message, so its content cannot be judged
    // whole. This finding depends on BANPARTIAL alone and bypasses Report, so the list of allowed
    // vulnerabilities has no effect on it.
    if (m.settings.BANPARTIAL && ContainsNoCase(layer.type, "message/partial")) {
        SetVulnerability(m.out.found, layer.name, "[Partial Vulnerability]");
        LogVirusMessage(kWalkLine, LOG_LOW, "Partial vulnerability in %.100s.", layer.name.c_str());
    }
}

// Takes the file name from a Content-Disposition header and does nothing when there is none. A
// name stored earlier is kept, even if the new one differs, unless the extensions differ and
// MISMATCHEDEXT is on; then it becomes "mismatched.exe", as in ParseContentType.
void ParseContentDisposition(const MimeWalk& m, const std::string& header, MimeLayer& layer) {
    std::size_t f = FindNoCase(header, "filename=");
    if (f == std::string::npos) return;
    std::string value = ParameterValue(header, f + 9);
    if (layer.name.empty()) {
        SetMimeName(layer, value);
    } else if (!EqualsNoCase(layer.name, value) && ExtensionsDiffer(layer.name, value)) {
        LogVirusMessage(kWalkLine, LOG_LOW, "Found file with mismatched extensions [%.50s-%.50s]; assuming .exe",
                        layer.name.c_str(), value.c_str());
        if (m.settings.MISMATCHEDEXT) {
            layer.name = "mismatched.exe";
        } else {
            LogLine(LOG_LOW, "MISMATCHEDEXT set to OFF. Ignored mismatched extensions");
        }
    }
    CheckLongFilename(m, layer.name);
    LogVirusMessage(kWalkLine, LOG_DEBUG, "Got disp name=%.100s [MimeName=%.100s].", value.c_str(),
                    layer.name.c_str());
}

void ParseTransferEncoding(const MimeWalk& m, const std::string& header, MimeLayer& layer) {
    m.out.found.scanSwitches |= kScanMimeSeen;
    std::string value(SkipBlanks(std::string_view(header).substr(26)));
    // "*DEFAULT*" marks a layer whose encoding has not been set yet. The first header of this kind
    // sets it and later ones never change it.
    if (layer.encoding == "*DEFAULT*") {
        layer.encoding = Cut(value, kEncodingMax);
        layer.encoding.resize(std::min(layer.encoding.size(), layer.encoding.find(';')));
        LogVirusMessage(kWalkLine, LOG_DEBUG, "Got Encoding %.500s.", layer.encoding.c_str());
        return;
    }
    // A repeated header is accepted when it begins with the stored encoding: after "base64",
    // "Base64; x" passes and "7bit" is reported. In the rfc822 state the headers of an attached
    // message are parsed into the same layer, so a second encoding header is normal there and not
    // a conflict.
    if (!CrChecks(m) || layer.rfc822 || StartsWithNoCase(value, layer.encoding)) return;
    SetVulnerability(m.out.found, layer.name, "[Conflicting Encoding Vulnerability]");
    LogVirusMessage(kWalkLine, LOG_LOW, "Conflicting Encoding vulnerability in %.100s [%.100s].", layer.name.c_str(),
                    layer.encoding.c_str());
}

// The Outlook checks on one raw header line.
void CheckHeaderLine(const MimeWalk& m, const std::string& line) {
    auto& scan = m.out.found;
    if (!CrChecks(m)) return;
    // DOMIME has already run ChompLine, so a carriage return found here is one which that call
    // left in the line.
    if (line.find('\r') != std::string::npos && scan.result < kVirusHold &&
        Report(m, kVulnOlCr, "[No attachment]", "[Outlook 'CR' Vulnerability]"))
        LogVirusMessage(kWalkLine, LOG_LOW, "Outlook 'CR' vulnerability [%-10.10s] in line %lld", line.c_str(),
                        static_cast<long long>(m.at.lineCounter));
    if (scan.result >= kVirusHold) return;
    // True when the header word is not directly followed by its colon: "Content-Type : text/html"
    // matches, "Content-Type: text/html" does not. A line holding just the word matches too; the
    // size test comes first so that the index stays in range.
    auto startsWithout = [&](std::string_view word) {
        return StartsWithNoCase(line, word) && (line.size() == word.size() || line[word.size()] != ':');
    };
    // Catches a parameter split from its equals sign, such as "Content-Disposition: attachment;
    // filename =a.exe", which the searches for "name=" and "filename=" would not find.
    const bool nameWithoutEquals = (StartsWithNoCase(line, "Content-Type") || StartsWithNoCase(line, "Content-Disposition")) &&
                                   ContainsNoCase(line, "name") && !ContainsNoCase(line, "name=");
    if ((startsWithout("Content-Type") || startsWithout("Content-Transfer-Encoding") || nameWithoutEquals) &&
        Report(m, kVulnOlSpaceGap, "[No attachment]", "[Outlook 'Space Gap' Vulnerability]"))
        LogVirusMessage(kWalkLine, LOG_LOW, "Outlook 'Space Gap' Vulnerability in line %lld",
                        static_cast<long long>(m.at.lineCounter));
}

bool StartsWithMimeHeader(std::string_view line) {
    return StartsWithNoCase(line, "Content-Type:") || StartsWithNoCase(line, "Content-Transfer-Encoding:") ||
           StartsWithNoCase(line, "Content-Disposition:");
}

// Reads one line for the walk and counts it, also the read that meets the end.
bool ReadWalkLine(const MimeWalk& m, std::string& line, std::size_t max) {
    // Counted before the read, so the attempt that meets the end of input adds one as well. The
    // counter serves the line numbers in the log.
    ++m.at.lineCounter;
    return LineReaderReadLine(m.at.reader, line, max);
}

// Reads from where DOMIME stopped to the end of input, looking for MIME headers after the last
// segment. Lines still pass through DecodeNone when BANCRVIRUSES is off; only the header test is
// left out. Unlike the preamble check in DOMIME, this one does not look at the result reached so
// far.
void CheckPostamble(const MimeWalk& m) {
    std::string line;
    while (LineReaderGets(m.at.reader, line, kPostambleLineSize)) {
        ++m.at.lineCounter;
        DecodeNone(m, line, nullptr, false);
        StripComments(line);
        if (!m.settings.BANCRVIRUSES) continue;
        if (!StartsWithNoCase(line, "Content-Type:") && !StartsWithNoCase(line, "Content-Transfer-Encoding:") &&
            !StartsWithNoCase(line, "Content-Disposition:"))
            continue;
        if (IsVulnerabilityAllowed(m.settings, kVulnMimeSegMimePost)) continue;
        SetVulnerability(m.out.found, "[No attachment]", "[Outlook 'MIME segment in MIME Postamble' Vulnerability]");
        LogVirusMessage(kWalkLine, LOG_LOW, "Outlook 'MIME segment in MIME Postamble' vulnerability in line %lld",
                        static_cast<long long>(m.at.lineCounter));
    }
}

void UnpackTnefParts(const MimeWalk& m) {
    const auto& found = m.out.found;
    for (int i = 0; i < found.partIndex; ++i) {
        const MimePart& part = found.parts[static_cast<std::size_t>(i)];
        // Matching by name is enough for parts declared as application/ms-tnef too, because
        // WriteMimePart renames those to winmail.dat.
        if (!EqualsNoCase(part.name, "winmail.dat")) continue;
        LogVirusMessage(kWalkLine, LOG_DEBUG, "Found TNEF");
        LogVirusMessage(kWalkLine, LOG_DEBUG, "%s", part.path.c_str());
        ReadTnef(m, part.path);
        platform::SleepMs(m.settings.sleepMs);
    }
}

}  // namespace

// Parses one complete, unfolded header into the layer and returns 1 for a multipart Content-Type,
// otherwise 0. Other headers and the empty string change nothing in the layer, which lets DOMIME
// call it before it has collected its first header.
int ParseMimeHeaderLine(const MimeWalk& m, const std::string& header, MimeLayer& layer) {
    int multipart = 0;
    if (StartsWithNoCase(header, "Mime-Version:")) m.out.found.scanSwitches |= kScanMimeSeen;
    if (StartsWithNoCase(header, "Content-Type:")) {
        ParseContentType(m, header, layer, multipart);
    } else if (StartsWithNoCase(header, "Content-Disposition:")) {
        ParseContentDisposition(m, header, layer);
    } else if (StartsWithNoCase(header, "Content-Transfer-Encoding:")) {
        ParseTransferEncoding(m, header, layer);
    }
    return multipart;
}

// Writes the body of the part that DOMIME has just entered at scan.partIndex, decoding line by
// line until the part's boundary or the end of input, and then has it checked. In both cases the
// writer is closed before the size is taken and CheckWalkPart runs. If the file cannot be opened,
// the body stays unread and the file number unused.
void WriteMimePart(const MimeWalk& m) {
    auto& scan = m.out.found;
    const int self = scan.partIndex;
    MimePart& entry = scan.parts[static_cast<std::size_t>(self)];
    LogVirusMessage(kWalkLine, LOG_DEBUG, "Handling a MIME segment [Boundary=%s].", entry.boundary.c_str());
    // The extension comes from the message and becomes part of a file path, so it is cut at the
    // first character that is not a letter or digit: "ex_e" becomes "ex", and separators cannot
    // get into the path.
    std::string ext = entry.extension;
    std::size_t good = 0;
    while (good < ext.size() && std::isalnum(static_cast<unsigned char>(ext[good]))) ++good;
    ext.resize(good);
    // The path is fixed before the type can change ext below. An HTML part without a name, as file
    // 3, gets a path ending in "3." although its extension is then recorded as "htm".
    const std::string path = Format("%s%d.%s", m.out.folder.path.c_str(), scan.fileCount, ext.c_str());
    if (StartsWithNoCase(entry.type, "text/html")) {
        SetAttachmentName(m.out.attachmentNames, scan.fileCount, "[HTML segment]");
        ext = "htm";
        // An HTML part moves the state from 1 to 2 only. A text/plain part without extension
        // leaves it as it is, and other parts reset it to 0.
        if (scan.PlainTextState == 1) scan.PlainTextState = 2;
    } else if (!StartsWithNoCase(entry.type, "text/plain") || !ext.empty()) {
        scan.PlainTextState = 0;
    }
    if (EqualsNoCase(entry.type, "application/ms-tnef")) {
        LogLine(LOG_DEBUG, "Found a TNEF MIME type!");
        SetAttachmentName(m.out.attachmentNames, scan.fileCount, "winmail.dat");
        entry.name = "winmail.dat";
        ext = "dat";
    }
    entry.extension = ext;
    entry.path = path;
    // The part's own values: a block found in its body takes the next entry,
    // which may be this one once the table is full.
    const std::string boundary = entry.boundary;
    const std::string encoding = entry.encoding;
    const std::string type = entry.type;
    const std::string name = entry.name;

    // Only a part with an extension is ever opened by the attachment checks.
    platform::TextWriter out;
    if (!OpenPartFile(m.out, out, path, !ext.empty())) {
        int err = platform::LastError();
        std::string text = platform::ErrorText(err);
        LogVirusMessage(kWalkLine, LOG_ERROR, "Error %d opening outfile %s. Error String: [%s]", err, path.c_str(),
                        text.c_str());
        return;
    }
    ++scan.fileCount;
    LogVirusMessage(kWalkLine, LOG_DEBUG, "Encoding type: %s [%d/%s]", encoding.c_str(), scan.fileCount, ext.c_str());
    // Starts the base64 decoder afresh for each part, whatever its encoding, so that nothing left
    // over from the previous part gets into this one.
    DecodeBase64Part(m, {}, &out, 0, Base64Step::kNewSegment);
    // Names the entry whose body is being written; it goes back to -1 as soon as the part ends, by
    // boundary or by end of input.
    m.at.writingEntry = self;
    const bool base64 = StartsWithNoCase(encoding, "Base64");
    const bool quotedPrintable = EqualsNoCase(encoding, "Quoted-Printable");
    auto fileSize = [&] { return PartFileSize(scan, out, path); };

    std::string line;
    for (;;) {
        // The position is taken before the read so that a delimiter line can be given back to the
        // caller.
        const std::int64_t mark = LineReaderTell(m.at.reader);
        if (!ReadWalkLine(m, line, kBodyLineMax)) {
            DecodeBase64Part(m, {}, &out, 0, Base64Step::kEndSegment);
            m.at.writingEntry = -1;
            if ((scan.scanSwitches & kScanMimeSeen) && m.at.currentBoundary != kScanStartBoundary)
                LogVirusMessage(kWalkLine, LOG_MID, "Warning: EOF in middle of MIME segment [%s] [%s]", name.c_str(),
                                m.at.currentBoundary.c_str());
            LogLine(LOG_DEBUG, "Closed with readshare");
            ClosePartFile(m.out.found, out, path);
            entry.size = fileSize();
            // A part cut short by the end of input is still checked. It is also kept, since only
            // the boundary branch below deletes plain text.
            CheckWalkPart(m, ext, path, name);
            return;
        }
        // A prefix comparison, so "--abc" matches both the next delimiter "--abc" and the closing
        // "--abc--". Which of the two it is gets decided in DOMIME.
        if (StartsWithNoCase(line, boundary)) {
            LogLine(LOG_DEBUG, "Hit new boundary (fseek)");
            LogVirusMessage(kWalkLine, LOG_DEBUG, "curpos=%lld", static_cast<long long>(mark));
            LineReaderSeek(m.at.reader, mark);
            if (ContainsNoCase(encoding, "base64")) DecodeBase64Part(m, {}, &out, 0, Base64Step::kEndSegment);
            m.at.writingEntry = -1;
            ClosePartFile(m.out.found, out, path);
            entry.size = fileSize();
            const MimePart& done = scan.parts[static_cast<std::size_t>(self)];
            if (!name.empty()) {
                LogVirusMessage(kWalkLine, LOG_HIGH, "MIME file: %s [%s; Length=%lld Checksum=%d]", name.c_str(),
                                encoding.c_str(), static_cast<long long>(entry.size), static_cast<int>(done.checksum));
            } else if (!EqualsNoCase(type, "text/plain")) {
                LogVirusMessage(kWalkLine, LOG_HIGH, "MIME file: [%s][%s; Length=%lld Checksum=%d]", type.c_str(),
                                encoding.c_str(), static_cast<long long>(entry.size), static_cast<int>(done.checksum));
            }
            const int checked = CheckWalkPart(m, ext, path, name);
            if (StartsWithNoCase(type, "text/plain")) {
                // Plain text without name and extension is the ordinary message body and is not
                // kept, unless the check returned 1.
                if (ext.empty() && name.empty() && checked != 1) {
                    LogVirusMessage(kWalkLine, LOG_DEBUG, "Deleting (1) plaintext segment %s.", path.c_str());
                    int err = 0;
                    if (out.Discarding()) {
                        // No file was written for a discarded part, so there is nothing to delete
                        // and only the count of such parts is corrected.
                        --scan.partsWithoutFile;
                    } else if (!DeletePart(scan, path, &err)) {
                        std::string text = platform::ErrorText(err);
                        LogVirusMessage(kWalkLine, LOG_WARNING, "Couldn't delete3 %s: %d Error String: [%s]",
                                        path.c_str(), err, text.c_str());
                    }
                    // Gives the number back: if this part was file 0, the next part is file 0
                    // again and takes over its attachment name slot.
                    --scan.fileCount;
                } else {
                    LogVirusMessage(kWalkLine, LOG_DEBUG, "SAVEABLE PLAINTEXT:  %s.", ext.c_str());
                }
            } else {
                LogVirusMessage(kWalkLine, LOG_DEBUG, "NOT PLAINTEXT:  %s.", type.c_str());
            }
            return;
        }
        if (base64) {
            DecodeBase64Part(m, line, &out, line.size());
        } else if (quotedPrintable) {
            DecodeQuotedPrintablePart(m, line, &out);
        } else {
            DecodeNone(m, line, &out, true);
        }
    }
}

// Handles one layer: its header block, then a single part or a multipart body. It recurses at each
// opening delimiter, with depth as the limit on recursion and m.at.layer as the running layer
// number. That number goes down again only when a part or multipart is completed; returns for a
// banned charset or for input ending in the headers or between parts leave it raised, as the walk
// is ending then.
void DOMIME(const MimeWalk& m, int depth) {
    auto& scan = m.out.found;
    ++m.at.layer;
    LogLine(LOG_DEBUG, "MIMELAYER++");
    LogLine(LOG_DEBUG, "DOMIME START");
    MimeLayer layer;
    std::string accumulated;
    int multipartCount = 0;
    bool atEnd = false;
    std::string line;

    for (;;) {
        if (!ReadWalkLine(m, line, kWholeLine)) {
            atEnd = true;
            break;
        }
        ChompLine(line);
        CheckHeaderLine(m, line);
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (line.size() == 1 && CrChecks(m) && scan.result < kVirusHold &&
                Report(m, kVulnOlBlankFolding, "[No attachment]", "[Outlook 'Blank Folding' Vulnerability]")) {
                LogVirusMessage(kWalkLine, LOG_LOW, "Outlook 'Blank Folding' vulnerability in line %lld",
                                static_cast<long long>(m.at.lineCounter));
                LogVirusMessage(kWalkLine, LOG_DEBUG, "DATA: %-20.20s", line.c_str());
            }
            // Appends from index 1 on, which drops just the one leading blank: "multipart/mixed;"
            // followed by a tab and "boundary=x" joins to "multipart/mixed;boundary=x".
            accumulated.append(line, 1);
            continue;
        }
        StripComments(accumulated);
        // A header is complete only once a line that does not continue it has arrived, so this
        // parses the previous header while line already holds the next. The blank line at the end
        // of the block therefore has to come through here before the loop may stop.
        multipartCount += ParseMimeHeaderLine(m, accumulated, layer);
        accumulated = line;
        if (scan.bannedCharset) return;
        if (line.empty() && StartsWithNoCase(layer.type, "message/rfc822")) {
            if (!layer.rfc822) {
                // The first blank line ends only the headers that announce the attached message.
                // Reading on parses that message's own headers into the same layer, so an attached
                // multipart is walked through its own boundary.
                layer.rfc822 = true;
                continue;
            }
            layer.rfc822 = false;
        }
        if (line.empty()) break;
    }

    LogLine(LOG_DEBUG, "DOMIME end-of-headers");
    std::string name = layer.name.substr(0, std::min(layer.name.find('"'), kLayerNameMax));
    // Without this "a.exe." would yield an empty extension, and the part would be handled as one
    // that has none.
    if (!name.empty() && name.back() == '.') name.pop_back();
    SetAttachmentName(m.out.attachmentNames, scan.fileCount, name);
    // Taken from the long name, before the entry's copy is cut to 63 characters, so a long name
    // does not lose its extension.
    const std::string extension = ExtensionAfterDot(name);

    if (CrChecks(m)) {
        const bool wav = ContainsNoCase(layer.type, "audio/x-wav") && !EndsWithNoCase(name, ".wav");
        // The last five characters are searched so that both ".mid" and ".midi" are accepted. A
        // name shorter than five characters, an empty one included, counts as not matching the
        // type.
        const bool midi = ContainsNoCase(layer.type, "audio/x-midi") &&
                          (name.size() < 5 || !ContainsNoCase(std::string_view(name).substr(name.size() - 5), ".mid"));
        if ((wav || midi) && Report(m, kVulnOlMimeHeader, name, "[Outlook 'MIME Header' Vulnerability]"))
            LogVirusMessage(kWalkLine, LOG_MID, "Outlook 'MIME Header' Vulnerability: type=%s, name=%s.",
                            layer.type.c_str(), name.c_str());
    }
    if (atEnd) {
        LogLine(LOG_DEBUG, "NULL reading file; returning");
        return;
    }

    if (multipartCount == 0) {
        LogLine(LOG_DEBUG, "!ISMULTI");
        MimePart& part = scan.parts[static_cast<std::size_t>(scan.partIndex)];
        part = MimePart();
        part.encoding = Cut(layer.encoding, kEntryTextMax);
        part.type = Cut(layer.type, kEntryTextMax);
        part.name = Cut(name, kEntryTextMax);
        // The innermost boundary in force, which for a simple part is normally that of the
        // multipart around it.
        part.boundary = Cut(m.at.currentBoundary, kEntryBoundaryMax);
        part.extension = Cut(extension, kEntryExtensionMax);
        part.boundaryLength = static_cast<int>(part.boundary.size());
        WriteMimePart(m);
        // Once the table is full the index stays on the last entry, so further parts reuse it
        // instead of running past the end.
        scan.partIndex = std::min(scan.partIndex + 1, static_cast<int>(kMimePartCount) - 1);
        --m.at.layer;
        LogLine(LOG_DEBUG, "MIMELAYER--");
        return;
    }

    LogLine(LOG_DEBUG, "ISMULTI");
    for (;;) {
        if (!ReadWalkLine(m, line, kBodyLineMax)) {
            LogLine(LOG_HIGH, "WARNING: EOF in multipart processing.");
            return;
        }
        if (StartsWithNoCase(line, layer.boundary)) {
            // With the boundary "--abc", the line "--abc--" has a '-' at index 5 and closes the
            // layer; "--abc" alone is no longer than the boundary and opens another part.
            if (line.size() > layer.boundary.size() && line[layer.boundary.size()] == '-') {
                LogLine(LOG_DEBUG, "Hit end of layer");
                LogLine(LOG_DEBUG, "MIMELAYER layer--");
                --m.at.layer;
                return;
            }
            // Limits the stack that a deeply nested message can use. Depths 0 to 49 recurse; at
            // depth 50 the delimiter is only logged and the lines after it are read by this same
            // loop.
            if (depth < kMaxMimeDepth) {
                DOMIME(m, depth + 1);
                if (scan.bannedCharset) return;
            } else {
                LogVirusMessage(kWalkLine, LOG_WARNING, "%d is too many MIME levels to recurse", depth);
            }
            LogLine(LOG_DEBUG, "Done Recursing...");
            m.at.currentBoundary = layer.boundary;
        }
        DecodeNone(m, line, nullptr, false);
        StripComments(line);
        // Only the outermost layer is tested, and only while the result is below kVirusHold. A
        // MIME header met by this loop lies outside the parts that the nested calls consumed.
        if (CrChecks(m) && scan.result < kVirusHold && m.at.layer == 1 && StartsWithMimeHeader(line) &&
            Report(m, kVulnOlMimeSegMimePre, "[No attachment]", "[Outlook 'MIME segment in MIME Preamble' Vulnerability]"))
            LogVirusMessage(kWalkLine, LOG_LOW,
                            "Outlook 'MIME segment in MIME Preamble' vulnerability in line %lld layer %d [%.30s]",
                            static_cast<long long>(m.at.lineCounter), 1, line.c_str());
    }
}

// Runs the whole walk on an open reader. The walk writes its findings into from through m.out, so
// the returned value holds whatever was found even when the later steps are skipped.
MimeWalkResult WalkMessage(const VirusSettings& settings, DecodeBudgetState& budget, MimeWalkCursor& at,
                           MimeWalkResult from) {
    const MimeWalk m{settings, at, from, budget};
    DOMIME(m, 0);
    if (from.folder.state == ScanFolderState::kFailed || from.found.bannedCharset) return from;
    CheckPostamble(m);
    // A TNEF stream is read from its part's file or bytes.
    if (from.folder.filesOnDisk) UnpackTnefParts(m);
    return from;
}

// Walks a message held in memory. No scan folder is made and filesOnDisk is false, so WalkMessage
// leaves out the TNEF step.
MimeWalkResult WalkMessageText(const VirusSettings& settings, std::string text) {
    MimeWalkCursor at;
    // The size is read before the text is moved into the reader, because the budget below depends
    // on it.
    const std::int64_t size = static_cast<std::int64_t>(text.size());
    LineReaderOpenText(at.reader, std::move(text));
    MimeWalkResult from;
    from.folder.everyPartToFolder = false;
    from.folder.state = ScanFolderState::kNotMade;
    from.folder.filesOnDisk = false;
    // The message's own budget, by the default rule for its size.
    DecodeBudgetState budget;
    // The limit grows with the message size, but a small message still gets at least the floor.
    budget.limit = std::max(kDecodeBudgetFloor, kDecodeBudgetPerMessageByte * size);
    MimeWalkResult found = WalkMessage(settings, budget, at, std::move(from));
    LineReaderClose(at.reader);
    return found;
}
