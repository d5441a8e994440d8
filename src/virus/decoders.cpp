/*
 * Turns the body lines of a mail part into decoded bytes for the scan, with a checksum, the first
 * bytes and running totals for each part. The plain and quoted-printable decoders also watch for
 * "begin " and BinHex marker lines and pass those to block decoders, which take an entry of their
 * own and read on from the walk's reader to the end of the block. State that spans lines, such as
 * an unfinished base64 quantum or BinHex carry, lives in m.at. A base64 segment therefore has to
 * be opened with kNewSegment and closed with kEndSegment, which writes out the buffer. Output to
 * the scan files goes through Write, which draws on one decode budget for the whole message.
 */
#include "virus/decoders.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "virus/attachment_checks.h"
#include "virus/line_reader.h"
#include "virus/part_reader.h"
#include "virus/scan_findings.h"

namespace {

constexpr LogKind kDecodeLine = kLogVirus | kSortLine;
constexpr std::size_t kBlockLineSize = 1024;
// Tested before a line is decoded, so the buffer may pass this size by one line's output.
constexpr std::size_t kBase64FlushAt = 1000;
constexpr std::size_t kUuLineMax = 1023;
constexpr std::size_t kFoundNameMax = 63;
// The expanded BinHex data fork is written in blocks of this size.
constexpr std::size_t kExpandChunk = 65536;
constexpr std::size_t kExtensionFieldMax = 15;
// Past this many lines a uuencoded block with many rejected lines ends.
constexpr int kUuProbeLines = 11;
// A character's position is its six-bit value: "!" is 0, "#" is 2 and the final "r" is 63. The
// order must not change.
constexpr char kBinHexAlphabet[] = "!\"#$%&'()*+,-012345689@ABCDEFGHIJKLMNPQRSTUVXYZ[`abcdefhijklmpqr";

MimePart& Entry(const MimeWalk& m, int index) { return m.out.found.parts[static_cast<std::size_t>(index)]; }

// The entry that receives the bytes of the part being decoded.
MimePart& DataEntry(const MimeWalk& m) {
    // NextFoundEntry moves partIndex on to the found block, so a set writingEntry is what keeps
    // the bytes of the enclosing part on that part's entry.
    auto& scan = m.out.found;
    return Entry(m, m.at.writingEntry >= 0 ? m.at.writingEntry : scan.partIndex);
}

void AddChecksum(MimePart& part, std::string_view bytes) {
    // Summed as unsigned bytes, so 0xFF adds 255 on platforms with signed char as well. A plain
    // sum lets the callers add a part piece by piece.
    for (unsigned char c : bytes) part.checksum += c;
}

// The first bytes of a part: a short part is zero-filled, never mixed with
// an earlier part's bytes.
void CaptureFirstBytes(MimePart& part, std::string_view bytes) {
    // The first piece decides: later pieces do not fill up a short one.
    if (part.flags & kPartFirstBytesCaptured) return;
    part.firstBytes.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), part.firstBytes.size()), part.firstBytes.begin());
    part.flags |= kPartFirstBytesCaptured;
}

// Every decoded byte that reaches a scan file draws on the message's decode
// budget; once it is spent nothing more is written, and one line says where.
// Quoted-printable output reports its write errors with a text of its own.
enum class WriteText { kFile, kQuotedPrintable };
void Write(DecodeBudgetState& budget, platform::TextWriter* out, std::string_view bytes, const std::string& path,
           WriteText which = WriteText::kFile) {
    // Without an open file, or with nothing to write, no budget is drawn.
    if (!out || bytes.empty()) return;
    const std::size_t granted = GrantDecodedBytes(budget, bytes.size());
    if (granted < bytes.size() && TakeDecodeBudgetReport(budget))
        LogVirusMessage(kDecodeLine, LOG_WARNING,
                        "Decoding limit of %lld bytes for this message reached in %s; nothing more is decoded, "
                        "the rest of the message is scanned as it stands.",
                        static_cast<long long>(budget.limit), path.c_str());
    // A partly granted piece is still written up to the limit: with 10 bytes granted of 100, the
    // first 10 reach the file.
    bytes = bytes.substr(0, granted);
    if (bytes.empty() || out->WriteRaw(bytes)) return;
    // Read straight after the failed write, before another call can replace the error code.
    int err = platform::LastError();
    std::string text = platform::ErrorText(err);
    if (which == WriteText::kQuotedPrintable) {
        LogVirusMessage(kDecodeLine, LOG_ERROR, "Error %d writing. Error String: [%s]", err, text.c_str());
    } else {
        LogVirusMessage(kDecodeLine, LOG_ERROR, "Error %d writing to file. Error String: [%s]", err, text.c_str());
    }
}

std::string WithoutLineEnd(std::string_view line) {
    std::string text(line);
    ChompLine(text);
    return text;
}

// The text after the last "." cut at its first character that is not an
// ASCII letter or digit; empty without a ".".
std::string ExtensionOf(std::string_view name) {
    // "a.tar.gz" gives "gz" and "x.exe?y" gives "exe"; longer results are cut to 15 characters.
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return {};
    std::string ext(name.substr(dot + 1));
    std::size_t i = 0;
    while (i < ext.size() && std::isalnum(static_cast<unsigned char>(ext[i]))) ++i;
    ext.resize(std::min(i, kExtensionFieldMax));
    return ext;
}

// Takes the next entry for a block found inside a part.
MimePart& NextFoundEntry(const MimeWalk& m, const char* encoding, std::string_view name) {
    auto& scan = m.out.found;
    // Held at the last entry when the table is full: further blocks then reuse that entry rather
    // than index past the end.
    scan.partIndex = std::min(scan.partIndex + 1, static_cast<int>(kMimePartCount) - 1);
    MimePart& part = Entry(m, scan.partIndex);
    // The reset also clears the first-bytes flag and the checksum, so the new block does not
    // inherit them from an earlier use of the entry.
    part = MimePart();
    part.encoding = encoding;
    part.type = "application/octet-stream";
    part.name.assign(name.substr(0, kFoundNameMax));
    return part;
}

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

int BinHexValue(unsigned char c) {
    // The zero byte is excluded because strchr would find the terminator and give 64, which does
    // not fit in six bits. Characters outside the alphabet count as 0.
    const char* p = c ? std::strchr(kBinHexAlphabet, c) : nullptr;
    return p ? static_cast<int>(p - kBinHexAlphabet) : 0;
}

void FlushBase64(const MimeWalk& m, platform::TextWriter* out) {
    auto& scan = m.out.found;
    MimePart& part = DataEntry(m);
    // Captured before writing, so the first bytes are known even when no file is open or the
    // budget is spent.
    CaptureFirstBytes(part, m.at.base64Out);
    Write(m.budget, out, m.at.base64Out, part.path);
    // Counts what was decoded, including bytes the budget kept out of the file.
    scan.totalDecoded += static_cast<std::int64_t>(m.at.base64Out.size());
    m.at.base64Out.clear();
}

// The expanded BinHex stream: 0x90 0 is one 0x90, 0x90 n repeats the byte
// before it until it occurs n times.
class BinHexExpander {
public:
    explicit BinHexExpander(std::string_view stage) : stage_(stage) {}
    bool Next(unsigned char& out) {
        if (repeat_ > 0) {
            --repeat_;
            out = last_;
            return true;
        }
        while (pos_ < stage_.size()) {
            unsigned char c = static_cast<unsigned char>(stage_[pos_++]);
            if (c != 0x90) {
                out = last_ = c;
                return true;
            }
            // A marker byte with no count after it ends the stream.
            if (pos_ >= stage_.size()) return false;
            unsigned char n = static_cast<unsigned char>(stage_[pos_++]);
            if (n == 0) {
                // A literal 0x90 becomes the byte to repeat as well: 90 00 90 03 expands to three
                // bytes of 0x90.
                out = last_ = 0x90;
                return true;
            }
            // The byte before already stands once; n - 1 more copies follow.
            if (n > 1) {
                // One copy is returned now, so n - 2 remain for the next calls. For 41 90 04 the
                // first 41 is already out, this call gives the second and repeat_ = 2 gives the
                // last two. A count of 1 adds nothing and the loop goes on.
                repeat_ = n - 2;
                out = last_;
                return true;
            }
        }
        return false;
    }
    // On false the buffer may be partly filled and the bytes read are used up.
    bool Read(unsigned char* bytes, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (!Next(bytes[i])) return false;
        return true;
    }

private:
    std::string_view stage_;
    std::size_t pos_ = 0;
    unsigned char last_ = 0;
    int repeat_ = 0;
};

}  // namespace

// Built unsigned to keep the shifts defined, then returned signed: FF FF FF FF gives -1, so a
// caller using the value as a length has to deal with negative ones.
std::int32_t ReadUint32Be(const unsigned char* b) {
    std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    return static_cast<std::int32_t>(v);
}

void DecodeNone(const MimeWalk& m, std::string_view line, platform::TextWriter* out,
                bool captureFirstBytes) {
    auto& scan = m.out.found;
    if (StartsWithNoCase(line, "begin ")) {
        // Counted before the call, because the name of the found file contains the counter. The
        // block decoder consumes the lines of its block before it returns.
        ++scan.uuMarkers;
        DecodeUuencodePart(m, line);
        return;
    }
    if (StartsWithNoCase(line, kBinHexMarker)) {
        ++scan.binHexMarkers;
        DecodeBinHexPart(m, line);
        return;
    }
    MimePart& part = DataEntry(m);
    AddChecksum(part, line);
    scan.totalDecoded += static_cast<std::int64_t>(line.size());
    if (captureFirstBytes) CaptureFirstBytes(part, line);
    Write(m.budget, out, line, part.path);
}

void DecodeBase64Part(const MimeWalk& m, std::string_view line, platform::TextWriter* out,
                      std::size_t lineLength, Base64Step step) {
    // Drops what an earlier segment left in the buffer and in the quantum, so that the two do not
    // run together.
    if (step == Base64Step::kNewSegment) {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "Starting BASE64");
        m.at.quantumCount = 0;
        m.at.base64Out.clear();
        return;
    }
    // Runs ahead of the decoding below, so each flush writes what earlier calls collected.
    if (m.at.base64Out.size() > kBase64FlushAt || step == Base64Step::kEndSegment) FlushBase64(m, out);
    if (step == Base64Step::kEndSegment) {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "Ending BASE64");
        return;
    }
    // A colon is no base64 character, so a line containing one is passed over whole instead of
    // being decoded without it.
    if (line.empty() || line[0] == '\r' || line[0] == '\n' || line.find(':') != std::string_view::npos) return;
    MimePart& part = DataEntry(m);
    const std::size_t n = std::min(lineLength, line.size());
    std::string& decoded = m.at.base64Out;
    const std::size_t lineStart = decoded.size();
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        // Padding gets -2 to tell it from characters outside the alphabet, which give -1 and are
        // skipped without taking a place in the quantum.
        int v = c == '=' ? -2 : Base64DigitValue(c);
        if (v == -1) continue;
        // The quantum and its count live in m.at, so four characters may be spread over two lines.
        m.at.quantum[static_cast<std::size_t>(m.at.quantumCount++)] = v;
        if (m.at.quantumCount < 4) continue;
        m.at.quantumCount = 0;
        const auto& q = m.at.quantum;
        auto val = [](int x) { return x < 0 ? 0 : x; };
        unsigned char bytes[3] = {
            static_cast<unsigned char>((val(q[0]) << 2) | (val(q[1]) >> 4)),
            static_cast<unsigned char>((val(q[1]) << 4) | (val(q[2]) >> 2)),
            static_cast<unsigned char>((val(q[2]) << 6) | val(q[3])),
        };
        // Only the bytes before the first padding place are real.
        std::size_t real = 3;
        // A padding mark at place k leaves k - 1 real bytes: "TWE=" has it at 3 and gives the two
        // bytes "Ma", "TQ==" has it at 2 and gives the one byte "M". Padding at place 0 or 1 gives
        // none.
        for (std::size_t k = 0; k < 4; ++k) {
            if (q[k] == -2) {
                real = k == 0 ? 0 : k - 1;
                break;
            }
        }
        decoded.append(reinterpret_cast<const char*>(bytes), real);
    }
    // Limited to the bytes added by this call; the buffer may still hold earlier lines that were
    // already summed.
    AddChecksum(part, std::string_view(decoded).substr(lineStart));
}

void DecodeQuotedPrintablePart(const MimeWalk& m, std::string_view line, platform::TextWriter* out) {
    auto& scan = m.out.found;
    // The line end comes off first, so that a soft break's "=" is the last character and can be
    // recognized by its position.
    std::string in = WithoutLineEnd(line);
    std::string text;
    text.reserve(in.size() + 2);
    bool softBreak = false;
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '=' && i + 2 < in.size()) {
            int hi = HexValue(static_cast<unsigned char>(in[i + 1]));
            int lo = HexValue(static_cast<unsigned char>(in[i + 2]));
            if (hi >= 0 && lo >= 0) {
                // "=3D" gives 3 * 16 + 13 = 61, which is "=" itself. It goes straight to the
                // output and is not looked at again as an escape.
                text.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        if (c == '=' && i + 1 == in.size()) {
            softBreak = true;
            break;
        }
        // An "=" without two hexadecimal digits behind it is kept as it stands.
        text.push_back(c);
    }
    // A soft break joins this line to the next, so no line end is written; other lines end in CR
    // LF whatever the input had.
    if (!softBreak) text.append("\r\n");
    MimePart& part = DataEntry(m);
    AddChecksum(part, text);
    scan.totalDecoded += static_cast<std::int64_t>(text.size());
    CaptureFirstBytes(part, text);
    Write(m.budget, out, text, part.path, WriteText::kQuotedPrintable);
    // Tests the decoded text, so a marker written with escapes, such as "=62egin ", is found too.
    // The line has already been written to the enclosing part.
    if (StartsWithNoCase(text, "begin ")) {
        ++scan.uuMarkers;
        DecodeUuencodePart(m, text);
    } else if (StartsWithNoCase(text, kBinHexMarker)) {
        ++scan.binHexMarkers;
        DecodeBinHexPart(m, text);
    }
}

// Returns 1 for a line that was decoded and handed to Write, 0 for a rejected one, which leaves
// file and counters untouched. The caller judges the block by the number of rejections.
int CheckUuLine(const MimeWalk& m, std::string_view line, platform::TextWriter* out) {
    auto& scan = m.out.found;
    std::string copy = WithoutLineEnd(line.substr(0, kUuLineMax));
    if (copy.empty()) {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "UU REJECT: Bogus line %-5.5s", copy.c_str());
        return 0;
    }
    // The first character gives the number of data bytes: "M" is 77 and stands for 45.
    const int n = static_cast<unsigned char>(copy[0]) - 32;
    if (n < 0 || static_cast<std::size_t>(n) > copy.size()) {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "UU REJECT: Bogus line %-5.5s", copy.c_str());
        return 0;
    }
    // For 45 bytes d is 60, so 60 to 63 characters may follow the length. The division rounds
    // down: one byte gives d = 1 and accepts 1 to 4 characters, which covers a padded group of
    // four.
    const int d = n * 4 / 3;
    const int chars = static_cast<int>(copy.size()) - 1;
    if (chars > d + 3 || chars < d) {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "UU REJECT: Line length invalid %-5.5s [%d vs %d]", copy.c_str(), d,
                        chars);
        return 0;
    }
    const int count = n & 63;
    // The found block's entry is meant here and not DataEntry, as writingEntry may still name the
    // enclosing part.
    MimePart& part = Entry(m, scan.partIndex);
    std::string bytes;
    auto sextet = [&](std::size_t i) {
        // Characters missing at the end count as 0, as when trailing blanks were cut off. The mask
        // makes blank (32) and "`" (96) both 0.
        return i < copy.size() ? (static_cast<unsigned char>(copy[i]) - 32) & 63 : 0;
    };
    for (int start = 0; start < count; start += 3) {
        std::size_t at = 1 + static_cast<std::size_t>(start / 3) * 4;
        int a = sextet(at), b = sextet(at + 1), c = sextet(at + 2), e = sextet(at + 3);
        unsigned char group[3] = {static_cast<unsigned char>((a << 2) | (b >> 4)),
                                  static_cast<unsigned char>((b << 4) | (c >> 2)),
                                  static_cast<unsigned char>((c << 6) | e)};
        // The checksum takes the whole group of three, while the file gets exactly count bytes
        // after the resize below.
        AddChecksum(part, std::string_view(reinterpret_cast<const char*>(group), 3));
        bytes.append(reinterpret_cast<const char*>(group), 3);
    }
    bytes.resize(static_cast<std::size_t>(count));
    Write(m.budget, out, bytes, part.path);
    scan.uuBytes += count;
    CaptureFirstBytes(part, bytes);
    return 1;
}

void DecodeUuencodePart(const MimeWalk& m, std::string_view beginLine) {
    auto& scan = m.out.found;
    const std::string line = WithoutLineEnd(beginLine);
    LogVirusMessage(kDecodeLine, LOG_DEBUG, "Testing to see if UUencoded segment: %.60s.", line.c_str());
    if (!StartsWithNoCase(line, "begin ")) return;
    auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(line[i])) != 0; };
    // In "begin 644 a.exe" the digits stand at 6 to 8, the blank at 9 and the name starts at 10.
    // Any other form is loose: it needs a dot somewhere and is judged more strictly once its lines
    // are read.
    const bool regular = line.size() >= 10 && digit(6) && digit(7) && digit(8) && line[9] == ' ';
    const bool loose = !regular;
    if (loose && line.find('.') == std::string::npos) return;

    const std::string name = line.size() > 10 ? line.substr(10) : std::string();
    MimePart& part = NextFoundEntry(m, "X-Found-uuencode", name);
    // Kept because fileCount moves on once the file is open, and a block rejected later still has
    // to rename this row.
    const int row = scan.fileCount;
    SetAttachmentName(m.out.attachmentNames, row, part.name);
    std::string ext = part.name;
    std::size_t dot = ext.rfind('.');
    ext = dot == std::string::npos ? std::string() : ext.substr(dot + 1);
    if (!ext.empty() && ext.back() == '"') ext.pop_back();
    part.extension = ExtensionOf("." + ext);
    scan.scanSwitches |= kScanUuFound;
    // Built from the two counters and the trimmed extension, not from the name in the message:
    // file 3, marker 2 and "exe" give "3_2.exe" in the scan folder.
    part.path = Format("%s%d_%lld.%s", m.out.folder.path.c_str(), scan.fileCount, static_cast<long long>(scan.uuMarkers),
                       part.extension.c_str());
    LogVirusMessage(kDecodeLine, LOG_HIGH, "uu file: %s [%s]", part.name.c_str(), part.path.c_str());

    platform::TextWriter out;
    if (!OpenPartFile(m.out, out, part.path, !part.extension.empty())) {
        LogVirusMessage(kDecodeLine, LOG_WARNING, "Error opening Uu outfile %s.", part.path.c_str());
        return;
    }
    ++scan.fileCount;

    int linesRead = 0, checked = 0, rejected = 0;
    std::string text, last;
    for (;;) {
        // Noted before each read, so that a boundary line can be given back to the walk, which
        // needs it to end the part.
        const std::int64_t mark = LineReaderTell(m.at.reader);
        if (!LineReaderGets(m.at.reader, text, kBlockLineSize)) break;
        ++linesRead;
        last = text;
        if (StartsWithNoCase(text, m.at.currentBoundary)) {
            LogVirusMessage(kDecodeLine, LOG_WARNING, "Warning: Caught a MIME boundary in a broken uuencoded segment");
            LineReaderSeek(m.at.reader, mark);
            break;
        }
        // At the eleventh line ten have been checked; if six or more of them were rejected, this
        // is taken for ordinary text and the reading stops.
        if (linesRead == kUuProbeLines && rejected > 5) break;
        if (StartsWithNoCase(text, "end")) break;
        ++checked;
        if (!CheckUuLine(m, text, &out)) ++rejected;
    }
    // A proper "end" with CR LF has five characters, so a last line of more than six means the
    // block stopped on something else. The other two conditions limit this to blocks long enough
    // and mostly well formed.
    if (linesRead > 10 && rejected < 5 && last.size() > 6) {
        SetVulnerability(m.out.found, "[No attachment]", "['uuencoding bad end' Vulnerability]");
        LogVirusMessage(kDecodeLine, LOG_LOW, "'uuencoding bad end' vulnerability in line %lld",
                        static_cast<long long>(m.at.lineCounter));
    }
    ClosePartFile(m.out.found, out, part.path);
    part.size = PartFileSize(m.out.found, out, part.path);
    const char* nogo = nullptr;
    // Only a loose header can be withdrawn: after more than three rejected lines, or when none was
    // accepted, which includes a block without lines (0 == 0). The entry stays, renamed and
    // without an extension, and the checks by name and content are skipped.
    if (loose && rejected > 3) nogo = "UU: Nogo 1";
    else if (loose && rejected == checked) nogo = "UU: Nogo 2";
    if (nogo) {
        part.extension.clear();
        part.name = "Bogus UUencoded segment";
        SetAttachmentName(m.out.attachmentNames, row, part.name);
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "%s", nogo);
        return;
    }
    // Runs after the file is closed, since the checks may open or remove it.
    CheckWalkPart(m, part.extension, part.path, part.name);
}

void DecodeBinHexLine(const MimeWalk& m, std::string_view line, platform::TextWriter* stage) {
    auto& scan = m.out.found;
    std::string text = m.at.binHexCarry;
    text.append(line);
    std::string_view data = text;
    // A colon opens and closes the BinHex data and carries no bits itself.
    if (!data.empty() && data.front() == ':') data.remove_prefix(1);
    if (!data.empty() && data.back() == ':') data.remove_suffix(1);
    // Four characters make three bytes, and the 0 to 3 left over wait for the next line. A first
    // line of ":" and 63 characters decodes 60 and carries 3; with those, the next 64 make 67, of
    // which 64 are decoded and 3 carried again.
    const std::size_t keep = data.size() % 4;
    std::string bytes;
    bytes.reserve(data.size() / 4 * 3);
    for (std::size_t i = 0; i + 4 <= data.size() - keep; i += 4) {
        int a = BinHexValue(static_cast<unsigned char>(data[i]));
        int b = BinHexValue(static_cast<unsigned char>(data[i + 1]));
        int c = BinHexValue(static_cast<unsigned char>(data[i + 2]));
        int d = BinHexValue(static_cast<unsigned char>(data[i + 3]));
        bytes.push_back(static_cast<char>((a << 2) | (b >> 4)));
        bytes.push_back(static_cast<char>(((b << 4) | (c >> 2)) & 0xff));
        bytes.push_back(static_cast<char>(((c << 6) | d) & 0xff));
    }
    m.at.binHexCarry.assign(data.substr(data.size() - keep));
    // No checksum is taken here: these bytes are still run-length coded, and ExpandBinHexFile sums
    // the expanded data instead.
    Write(m.budget, stage, bytes, Entry(m, scan.partIndex).path);
    scan.binHexBytes += static_cast<std::int64_t>(bytes.size());
}

void DecodeBinHexPart(const MimeWalk& m, std::string_view markerLine) {
    auto& scan = m.out.found;
    // Leftover characters of an earlier block would shift every group of four in this one.
    m.at.binHexCarry.clear();
    const std::string line = WithoutLineEnd(markerLine);
    LogVirusMessage(kDecodeLine, LOG_DEBUG, "Testing to see if it is a BinHex segment: %.60s.", line.c_str());
    if (!StartsWithNoCase(line, kBinHexMarker)) return;
    // Name and extension are provisional; ExpandBinHexFile replaces them with those from the
    // BinHex header when it can read it.
    MimePart& part = NextFoundEntry(m, "X-Found-binhex", "Binhex.exe");
    part.extension = "exe";
    SetAttachmentName(m.out.attachmentNames, scan.fileCount, "[BinHex Attachment]");
    scan.scanSwitches |= kScanBinHexFound;
    // ExpandBinHexFile gets the name of its output by cutting the seven characters of ".binhex"
    // off again.
    const std::string stagePath = Format("%s%d_%lld.%s.binhex", m.out.folder.path.c_str(), scan.fileCount,
                                         static_cast<long long>(scan.binHexMarkers), "exe");
    part.path = stagePath;
    LogVirusMessage(kDecodeLine, LOG_HIGH, "BinHex File: %s", stagePath.c_str());
    platform::TextWriter stage;
    // The expansion reads the stage back from its file (or its bytes in memory).
    if (!OpenPartFile(m.out, stage, stagePath, true)) {
        LogVirusMessage(kDecodeLine, LOG_WARNING, "Error opening BinHex outfile %s.", stagePath.c_str());
        return;
    }
    ++scan.fileCount;
    // A short line ends the block; blank lines between the marker line and
    // the data (the usual BinHex layout) do not.
    std::string text;
    bool dataSeen = false;
    while (LineReaderGets(m.at.reader, text, kBlockLineSize)) {
        // An empty line with CR LF has two characters and so counts as blank.
        if (text.size() < 3) {
            if (dataSeen) break;
            continue;
        }
        dataSeen = true;
        DecodeBinHexLine(m, WithoutLineEnd(text), &stage);
    }
    // Closed before the expansion, which opens the same stage for reading.
    ClosePartFile(m.out.found, stage, stagePath);
    // The expansion reads the stage back: a walk over text alone keeps no
    // stage.
    if (m.out.folder.filesOnDisk) ExpandBinHexFile(m, stagePath);
}

void ExpandBinHexFile(const MimeWalk& m, const std::string& stagePath) {
    auto& scan = m.out.found;
    MimePart& part = Entry(m, scan.partIndex);
    // "3_1.exe.binhex" becomes "3_1.exe".
    const std::string outPath = stagePath.size() > 7 ? stagePath.substr(0, stagePath.size() - 7) : stagePath;
    part.path = outPath;
    PartReader stageReader;
    std::optional<std::string> stage;
    // The whole stage is read into memory, and the expander works on that copy. An empty optional
    // afterwards means that opening or reading failed.
    if (stageReader.Open(m.out.found, stagePath))
        stage = stageReader.ReadAt(0, static_cast<std::size_t>(stageReader.Size().value_or(0)));
    if (!stage) {
        LogVirusMessage(kDecodeLine, LOG_WARNING, "Could not open binhexin %s.", stagePath.c_str());
        return;
    }
    platform::TextWriter out;
    if (!OpenPartFile(m.out, out, outPath, true)) {
        LogVirusMessage(kDecodeLine, LOG_WARNING, "Could not open binhexout %s.", outPath.c_str());
        return;
    }
    BinHexExpander in(*stage);
    // The common end of all paths once the output is open: the file is closed before it is
    // measured and checked. A block that broke off is checked like a complete one, but its stage
    // is kept as well.
    auto finish = [&](bool complete) {
        ClosePartFile(m.out.found, out, outPath);
        part.size = PartFileSize(m.out.found, out, outPath);
        if (complete) DeletePart(m.out.found, stagePath);
        CheckWalkPart(m, part.extension, outPath, part.name);
    };
    auto eofError = [&] {
        LogVirusMessage(kDecodeLine, LOG_DEBUG, "WARNING: EOF Error in End BinHex");
        finish(false);
    };

    unsigned char nameLength = 0;
    if (!in.Read(&nameLength, 1)) return eofError();
    std::string name(nameLength, '\0');
    if (!in.Read(reinterpret_cast<unsigned char*>(name.data()), name.size())) return eofError();
    part.name = name;
    // The checks go by this extension, while the file on disk keeps the ".exe" of its path.
    part.extension = ExtensionOf(name);
    LogVirusMessage(kDecodeLine, LOG_DEBUG, "BINHEX: Encoded Filename=%s.", name.c_str());
    // The 21 bytes after the name: version at 0, type at 1, creator at 5, flags at 9, data length
    // at 11, resource length at 15 and the CRC at 19.
    unsigned char head[1 + 4 + 4 + 2 + 4 + 4 + 2];
    if (!in.Read(head, sizeof head)) return eofError();
    const unsigned flags = (unsigned{head[9]} << 8) | head[10];
    LogVirusMessage(kDecodeLine, LOG_DEBUG, "Version=%d Type=%08X Creator=%08X Flags=%04x", head[0],
                    static_cast<unsigned>(ReadUint32Be(head + 1)), static_cast<unsigned>(ReadUint32Be(head + 5)),
                    flags);
    const std::int32_t dataLength = ReadUint32Be(head + 11);
    const std::int32_t resourceLength = ReadUint32Be(head + 15);
    const unsigned crc = (unsigned{head[19]} << 8) | head[20];
    LogVirusMessage(kDecodeLine, LOG_DEBUG, "Data Length=%d MacForkLength=%d CRC=%04x", dataLength, resourceLength,
                    crc);
    platform::SleepMs(m.settings.sleepMs);

    // The run-length expansion can turn a few bytes into gigabytes: it stops
    // with the message's decode budget.
    const std::int64_t declared = std::max<std::int32_t>(dataLength, 0);
    std::string chunk;
    chunk.reserve(kExpandChunk);
    // The budget is drawn in Write, so the loop can run at most one chunk past the point where it
    // was spent. Only the data fork is copied; what follows it in the stage stays unread.
    for (std::int64_t copied = 0; copied < declared && !DecodeBudgetSpent(m.budget); ++copied) {
        unsigned char c;
        if (!in.Next(c)) {
            // The bytes collected so far have to be written before eofError closes the file.
            Write(m.budget, &out, chunk, outPath);
            return eofError();
        }
        chunk.push_back(static_cast<char>(c));
        part.checksum += c;
        if (chunk.size() == kExpandChunk) {
            Write(m.budget, &out, chunk, outPath);
            chunk.clear();
        }
    }
    // Writes the rest that filled no whole chunk: of 140000 bytes, two chunks take 131072 and 8928
    // remain. An empty rest is ignored by Write.
    Write(m.budget, &out, chunk, outPath);
    finish(true);
}
