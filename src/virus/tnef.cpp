/*
 * Walks the attribute stream of a TNEF file and writes its attachments out as files of their own.
 * ReadTnef checks the signature and loops over level bytes; an attribute that opens an attachment
 * hands the stream to ExtractTnefAttachments, which gathers data and title into one part entry and
 * passes it to CheckWalkPart. The routines share one PartReader position, so each must leave it
 * just behind what it consumed, in the order level, head, data, checksum.
 */
#include "virus/tnef.h"

#include <algorithm>
#include <array>
#include <string>

#include "base/format.h"
#include "message/decode_budget.h"
#include "message/log.h"
#include "platform/textfile.h"
#include "virus/attachment_checks.h"
#include "virus/part_reader.h"
#include "virus/scan_findings.h"

namespace {

constexpr LogKind kTnefLine = kLogVirus | kSortLine;
constexpr std::size_t kAttributeBuffer = 8192;
constexpr std::size_t kTitleMax = 255;
constexpr std::size_t kTnefExtensionMax = 15;
constexpr std::array<unsigned char, 4> kSignature = {0x78, 0x9F, 0x3E, 0x22};

constexpr int kLevelEnd = 0, kLevelMessage = 1, kLevelAttachment = 2;
// Opens a new attachment: the title and data that follow belong to it, while those met outside an
// open attachment are passed over.
constexpr unsigned kAttachRenderData = 0x9002;
constexpr unsigned kAttachData = 0x800F;
constexpr unsigned kAttachTitle = 0x8010;
constexpr unsigned kTypeByte = 6;

// Reads exactly `size` bytes; false when the stream ends first.
bool ReadExact(PartReader& file, void* out, std::size_t size) {
    auto* p = static_cast<char*>(out);
    std::size_t got = 0;
    while (got < size) {
        long r = file.Read(p + got, size - got);
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The next level byte, or -1 at the end of the stream.
int ReadLevel(PartReader& file) {
    unsigned char level = 0;
    return ReadExact(file, &level, 1) ? level : -1;
}

struct AttributeHead {
    unsigned id = 0;
    unsigned type = 0;
    std::uint32_t length = 0;
};

bool ReadHead(PartReader& file, AttributeHead& head) {
    unsigned char b[8];
    if (!ReadExact(file, b, sizeof b)) return false;
    // The fields are little-endian: bytes 0F 80 06 00 give 0x0006800F, so id 0x800F (attachment
    // data) and type 6 (bytes). The top byte is widened first because shifting it as an int could
    // reach the sign bit.
    const std::uint32_t word = b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t{b[3]} << 24);
    head.id = word & 0xFFFF;
    head.type = word >> 16;
    head.length = b[4] | (b[5] << 8) | (b[6] << 16) | (std::uint32_t{b[7]} << 24);
    return true;
}

// The attribute's data up to the buffer's size; the rest is stepped over so
// that the next level byte is read in step.
std::string ReadData(PartReader& file, std::uint32_t length) {
    // The claimed length never sets the memory used: for 10000, 8192 bytes are kept and the seek
    // below moves 1808 further.
    std::string data(std::min<std::size_t>(length, kAttributeBuffer), '\0');
    std::size_t got = 0;
    while (got < data.size()) {
        long r = file.Read(data.data() + got, data.size() - got);
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
    }
    data.resize(got);
    if (length > data.size()) file.Seek(file.Tell() + (length - data.size()));
    return data;
}

// The checksum is consumed but not compared. A stream that ends here needs no handling, as the
// next ReadLevel reports the end.
void SkipChecksum(PartReader& file) {
    unsigned char checksum[2];
    ReadExact(file, checksum, sizeof checksum);
}

// The attachment's data: written to a new file of its own when it is of the
// byte type, read and dropped otherwise.
void ExtractData(const MimeWalk& m, PartReader& file, const AttributeHead& head, MimePart& entry, int& counter) {
    auto& scan = m.out.found;
    // The counter keeps names apart when one attachment carries several data attributes: with
    // fileCount 3 they end in 3_tnef_0.exe, then 3_tnef_1.exe.
    const std::string path = Format("%s%d_tnef_%d.exe", m.out.folder.path.c_str(), scan.fileCount, counter);
    ++counter;
    platform::TextWriter out;
    // Its extension may come with a title read after the data: always a file.
    const bool open = OpenPartFile(m.out, out, path, true);
    if (open) {
        entry.encoding = "X-Found-tnef";
        entry.type = "application/octet-stream";
        entry.path = path;
        entry.boundary.clear();
    } else {
        LogVirusMessage(kTnefLine, LOG_WARNING, "Error opening TNEF outfile %s.", path.c_str());
    }
    std::string piece(kAttributeBuffer, '\0');
    std::uint32_t left = head.length;
    // Runs to the end of the attribute even when nothing is written, because the checksum and the
    // next level byte are reached only by reading past all the data.
    while (left > 0) {
        long r = file.Read(piece.data(), std::min<std::size_t>(left, kAttributeBuffer));
        if (r <= 0) break;
        left -= static_cast<std::uint32_t>(r);
        if (head.type != kTypeByte || !open) continue;
        std::string_view bytes(piece.data(), static_cast<std::size_t>(r));
        // Taken from the first piece before the budget is applied, so the leading bytes are known
        // even when none may be written; a shorter piece leaves zeros behind it.
        if (!(entry.flags & kPartFirstBytesCaptured)) {
            entry.firstBytes.fill(0);
            std::copy_n(bytes.begin(), std::min(bytes.size(), kFirstBytes), entry.firstBytes.begin());
            entry.flags |= kPartFirstBytesCaptured;
        }
        const std::size_t granted = GrantDecodedBytes(m.budget, bytes.size());
        if (granted < bytes.size() && TakeDecodeBudgetReport(m.budget))
            LogVirusMessage(kTnefLine, LOG_WARNING,
                            "Decoding limit of %lld bytes for this message reached in %s; nothing more is decoded, "
                            "the rest of the message is scanned as it stands.",
                            static_cast<long long>(m.budget.limit), path.c_str());
        out.WriteRaw(bytes.substr(0, granted));
    }
    if (open) {
        ClosePartFile(m.out.found, out, path);
        entry.size = PartFileSize(m.out.found, out, path);
    }
}

void TakeTitle(const MimeWalk& m, PartReader& file, const AttributeHead& head, MimePart& entry) {
    auto& scan = m.out.found;
    std::string title = ReadData(file, head.length);
    // A string attribute ends at its NUL.
    title.resize(std::min(title.size(), title.find('\0')));
    // The extension comes from the whole title, so that a long title cannot
    // carry a banned extension past the cut.
    const std::size_t dot = title.rfind('.');
    // A title "a.pdf.exe" yields "exe"; one ending in a dot yields an empty extension, since
    // substr accepts a start equal to the size.
    const std::string extension = dot == std::string::npos ? std::string() : title.substr(dot + 1, kTnefExtensionMax);
    title.resize(std::min(title.size(), kTitleMax));
    // Names are stored by file number, so a number beyond the name table is refused here.
    if (scan.fileCount >= static_cast<int>(kMaxAttachmentNames)) {
        LogVirusMessage(kTnefLine, LOG_DEBUG, "COULD NOT SAVE TNEF file name: %s", title.c_str());
        return;
    }
    SetAttachmentName(m.out.attachmentNames, scan.fileCount, title);
    entry.name = title;
    entry.extension = extension;
    LogVirusMessage(kTnefLine, LOG_DEBUG, "Found TNEF file name: %s", title.c_str());
}

}  // namespace

void ExtractTnefAttachments(const MimeWalk& m, PartReader& file) {
    auto& scan = m.out.found;
    // The index is held inside the part table, so once the table is full further attachments reuse
    // its last entry.
    const int self = std::clamp(scan.partIndex, 0, static_cast<int>(kMimePartCount) - 1);
    MimePart& entry = scan.parts[static_cast<std::size_t>(self)];
    entry = MimePart();
    bool titleSeen = false, dataSeen = false, ended = false;
    int counter = 0;
    for (;;) {
        const int level = ReadLevel(file);
        if (level < 0) {
            LogVirusMessage(kTnefLine, LOG_DEBUG, "EOF");
            ended = true;
        } else if (level == kLevelEnd) {
            LogVirusMessage(kTnefLine, LOG_DEBUG, "TNEF EOF");
            ended = true;
        } else if (level != kLevelAttachment) {
            ended = true;
        } else {
            AttributeHead head;
            if (!ReadHead(file, head)) {
                ended = true;
            } else if (head.id == kAttachData) {
                dataSeen = true;
                ExtractData(m, file, head, entry, counter);
            } else if (head.id == kAttachTitle) {
                titleSeen = true;
                TakeTitle(m, file, head, entry);
            } else {
                ReadData(file, head.length);
            }
        }
        SkipChecksum(file);
        // Title and data may come in either order, so the attachment is finished once both are in,
        // or at the end with data alone. A title without data finishes nothing: no check is made
        // and the counts stay.
        if ((titleSeen && dataSeen) || (ended && dataSeen)) {
            // Copies, because the entry lies in the findings that CheckWalkPart can reach through
            // m.
            const std::string extension = entry.extension, path = entry.path, name = entry.name;
            CheckWalkPart(m, extension, path, name);
            ++scan.fileCount;
            scan.partIndex = std::min(scan.partIndex + 1, static_cast<int>(kMimePartCount) - 1);
            return;
        }
        if (ended) return;
    }
}

void ReadTnefAttribute(const MimeWalk& m, PartReader& file) {
    AttributeHead head;
    if (!ReadHead(file, head)) return;
    ReadData(file, head.length);
    SkipChecksum(file);
    // Tested only after data and checksum are consumed, since ExtractTnefAttachments expects to
    // start at a level byte.
    if (head.id == kAttachRenderData) ExtractTnefAttachments(m, file);
}

void ReadTnef(const MimeWalk& m, std::string_view path) {
    const std::string file(path);
    PartReader tnef;
    if (!tnef.Open(m.out.found, file)) {
        LogVirusMessage(kTnefLine, LOG_ERROR, "Error opening TNEF file %s", file.c_str());
        return;
    }
    // Four signature bytes and two more that are read but not examined; the first level byte
    // follows them.
    std::array<unsigned char, 6> start{};
    if (!ReadExact(tnef, start.data(), start.size()) || !std::equal(kSignature.begin(), kSignature.end(), start.begin())) {
        LogVirusMessage(kTnefLine, LOG_ERROR, "Invalid TNEF signature.");
        return;
    }
    // Attributes left over after a finished attachment come back here and are passed over until
    // the next one that opens an attachment.
    for (;;) {
        const int level = ReadLevel(tnef);
        if (level == kLevelMessage || level == kLevelAttachment) {
            ReadTnefAttribute(m, tnef);
        } else if (level == kLevelEnd) {
            LogVirusMessage(kTnefLine, LOG_DEBUG, "TNEF EOF");
            return;
        } else if (level < 0) {
            LogVirusMessage(kTnefLine, LOG_DEBUG, "EOF");
            return;
        } else {
            return;
        }
    }
}
