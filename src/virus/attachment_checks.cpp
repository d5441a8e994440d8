/*
 * Judges mail attachments by name, extension and content and decides whether the message is
 * banned, bounced or held, or the attachment is dropped. CheckAttachment takes one attachment at a
 * time: it compares the name lists, opens the part through PartReader for the content checks and
 * archive walks, and may delete a part that needs no scan. CheckArchivesAndTypes then goes over
 * all parts by their stored first bytes, and it relies on the encryptedEntry and encryptedNames
 * marks the archive walks left behind, so it has to run after them. Everything found is gathered
 * in the shared ScanFindings, where a later, milder finding must not replace a worse one.
 */
#include "virus/attachment_checks.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/format.h"
#include "message/state/envelope_state.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "virus/part_reader.h"
#include "virus/scan_findings.h"

namespace {

constexpr LogKind kCheckLine = kLogVirus | kSortLine;
constexpr std::size_t kContentBlock = 16384;
constexpr std::size_t kHtmlBlock = 32767;
// The fixed part of a ZIP local header; the entry name starts directly behind it.
constexpr std::size_t kZipHeaderSize = 30;
// Bounds the name bytes taken from an archive entry. The step to the next entry still uses the
// full length from the header, so cutting a name does not derail the walk.
constexpr std::size_t kArchiveNameMax = 1000;
// Has to hold the longest name taken over at its furthest place: 40 bytes of fields (32 plus the 8
// for large sizes) and 1000 name bytes make 1040.
constexpr std::size_t kRarBlockRead = 1056;
// Checksum (2), type (1), flags (2) and header size (2): the fields each RAR block begins with.
constexpr std::size_t kRarMinBlock = 7;
constexpr std::size_t kRarNameOffset = 32;
// Bounds the walk through a damaged or hostile file: a block may move the offset by as little as 7
// bytes, and each one costs a read.
constexpr int kRarMaxBlocks = 10000;
constexpr std::size_t kBouncedExtMax = 9;

// One of these anywhere in an HTML file, in any letter case, is enough to keep PrescanHtml from
// passing it. The longest entry sets how many bytes are carried between blocks.
constexpr const char* kHtmlMarkers[] = {"<SCRIPT", "<OBJECT",       "<EMBED",           "<APPLET",
                                        "<PARAM",  "<IFRAME",       "ActiveXObject",    "FileSystemObject",
                                        "\\startup", "C:\\",        "autoexec.bat"};


// Clamps because partIndex also serves as a count and may then equal kMimePartCount, one past the
// last part. A negative index gives part 0, one too large gives the last part.
MimePart& CurrentPart(ScanFindings& scan) {
    const int index = std::clamp(scan.partIndex, 0, static_cast<int>(kMimePartCount) - 1);
    return scan.parts[static_cast<std::size_t>(index)];
}

void SetBanText(ScanFindings& scan, std::string_view text) { scan.BanText.assign(text.substr(0, kBanTextMax)); }

// The number readers put values together byte by byte, so they work at odd offsets and on any host
// byte order. They check no bounds: the caller must know that the bytes are there.
std::uint16_t Le16(const unsigned char* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }
std::uint32_t Le32(const unsigned char* b) {
    return std::uint32_t{b[0]} | (std::uint32_t{b[1]} << 8) | (std::uint32_t{b[2]} << 16) | (std::uint32_t{b[3]} << 24);
}
std::uint64_t Le64(const unsigned char* b) { return Le32(b) | (std::uint64_t{Le32(b + 4)} << 32); }
std::uint32_t Be32(const unsigned char* b) {
    return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
}

// Unsigned, so that bytes from 0x80 up compare as written (0xFF, not -1). The pointer holds only
// while the string lives and is not changed.
const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// Reads up to `size` bytes at `offset`; fewer at the end of the part.
std::string ReadAt(PartReader& part, std::uint64_t offset, std::size_t size) { return part.ReadAt(offset, size); }

// The text after the last dot of a name; nullopt without a dot.
std::optional<std::string_view> AfterLastDot(std::string_view name) {
    std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    // A name ending in a dot gives an empty text, not nullopt.
    return name.substr(dot + 1);
}

// A finding of the vulnerability table: kept only while no worse finding stands.
void RecordVulnerability(ScanFindings& scan, const char* attachment, const char* virusName, const char* logText) {
    // An equal result blocks too: once kVirusHold stands, the attachment and virus names recorded
    // with it are not overwritten.
    if (scan.result >= kVirusHold) return;
    SetVulnerability(scan, attachment, virusName);
    LogVirusMessage(kCheckLine, LOG_LOW, "%s", logText);
}

// Reads the file in blocks and hands each to `search` behind the last
// `carry` bytes of the block before, so that a pattern split between two
// blocks is seen whole. Stops when `search` returns true. nullopt when the
// file cannot be opened, else whether `search` stopped the reading.
using BlockSearch = std::function<bool(std::string_view window, std::string_view block)>;
// `search` gets two views: `window`, the carried bytes plus the new block, for finding patterns,
// and `block`, the new bytes alone, for checks tied to a position or for logging. Both views are
// valid only during the call.
std::optional<bool> SearchFile(const ScanFindings& scan, std::string_view path, std::size_t blockSize,
                               std::size_t carry, const BlockSearch& search) {
    PartReader file;
    if (!file.Open(scan, path)) return std::nullopt;
    std::string window;
    std::string block(blockSize, '\0');
    for (;;) {
        long r = file.Read(block.data(), blockSize);
        // A failed read ends the loop just as the end of the file does, so the caller sees "not
        // stopped" and not nullopt. An empty file ends here without `search` being called.
        if (r <= 0) return false;
        std::string_view fresh(block.data(), static_cast<std::size_t>(r));
        window.append(fresh);
        if (search(window, fresh)) return true;
        // With a carry of pattern length minus one, a split pattern is completed by the next
        // block, while a whole one cannot be left over. For the 9 letters of "CPlApplet", 8 bytes
        // stay.
        if (window.size() > carry) window.erase(0, window.size() - carry);
    }
}

// "screen" with its letters at every second byte, as UTF-16LE text stores it.
bool HasWideScreen(std::string_view text) {
    static constexpr std::string_view kWord = "screen";
    // 11 bytes for 6 letters: the second byte of the last letter is not needed for a match. The
    // bytes between the letters are not looked at.
    const std::size_t span = kWord.size() * 2 - 1;
    for (std::size_t i = 0; i + span <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < kWord.size() && EqualsNoCase(text.substr(i + 2 * k, 1), kWord.substr(k, 1))) ++k;
        if (k == kWord.size()) return true;
    }
    return false;
}

std::string PathText(std::string_view path) { return std::string(path); }

void BanInnerExtension(ScanFindings& scan, const char* kind, const std::string& entry, bool encrypted) {
    if (encrypted) {
        LogVirusMessage(kCheckLine, LOG_LOW, "Banning .%s file with encrypted %s extension.", kind, entry.c_str());
    } else {
        LogVirusMessage(kCheckLine, LOG_LOW, "Banning .%s file with %s extension.", kind, entry.c_str());
    }
    RaiseVirusResult(scan, kVirusBanned);
    // Gives texts such as "ZIP-exe", with the extension spelled as in the settings and not as in
    // the archive.
    SetBanText(scan, Format("%s-%s", kind, entry.c_str()));
}

// The BANEXT entry that bans an archive entry of this name, if any.
const std::string* BannedInnerExtension(const VirusSettings& settings, std::string_view name, bool encrypted) {
    const auto& s = settings;
    auto after = AfterLastDot(name);
    if (!after) return nullptr;
    // The two switches are independent: an encrypted entry is judged by BANEZIPEXTS alone, a plain
    // one by BANZIPEXTS alone.
    const bool switchOn = encrypted ? s.BANEZIPEXTS != 0 : s.BANZIPEXTS != 0;
    if (!switchOn) return nullptr;
    for (const auto& entry : s.banExtensions)
        if (EqualsNoCase(*after, entry)) return &entry;
    return nullptr;
}

// ZIP64: a local header whose 32-bit sizes read FFFFFFFF keeps the real
// sizes in its extra field (id 1: uncompressed size, then compressed size,
// each only where its 32-bit field is full).
void ReadZip64Sizes(std::string_view extra, std::uint64_t& uncompressed, std::uint64_t& compressed) {
    std::size_t at = 0;
    // The extra field is a row of records, each with a 2-byte id, a 2-byte size and that many
    // bytes of data. Fewer than 4 bytes left cannot hold another record.
    while (at + 4 <= extra.size()) {
        const auto* b = reinterpret_cast<const unsigned char*>(extra.data() + at);
        const std::uint16_t id = Le16(b), size = Le16(b + 2);
        // Cut to the field, so that a record claiming more data than there is cannot lead the
        // reads past the end.
        const std::size_t end = std::min(extra.size(), at + 4 + size);
        if (id == 1) {
            std::size_t field = at + 4;
            // The order matters, since the record has no labels. With both sizes full they lie at
            // bytes 4 and 12 of the record; with only the compressed size full, that one lies at
            // byte 4.
            for (std::uint64_t* value : {&uncompressed, &compressed}) {
                if (*value != 0xFFFFFFFFu) continue;
                // A record too short leaves the remaining size at FFFFFFFF, and CheckZipEntries
                // compares that with the file size like any other.
                if (field + 8 > end) return;
                *value = Le64(reinterpret_cast<const unsigned char*>(extra.data() + field));
                field += 8;
            }
            return;
        }
        at = end;
    }
}

// A streamed entry (flag bit 3) may leave its sizes 0 in the local header
// and write them into a data descriptor behind the data. The descriptor is
// the first "PK" 07 08 whose compressed size is the distance from the data
// start; its sizes are 64-bit (24 bytes in all) when the local header had
// ZIP64 sizes, else 32-bit (16 bytes). Its offset, or nullopt when none fits.
std::optional<std::uint64_t> FindDataDescriptor(PartReader& zip, std::uint64_t dataStart, std::uint64_t fileSize,
                                                bool zip64) {
    // Each read is 23 bytes longer than the step (65559 for 65536), so a descriptor starting on
    // the last byte of a chunk is still seen whole.
    constexpr std::size_t kChunk = 65536;
    constexpr std::size_t kDescriptorMax = 24;
    for (std::uint64_t at = dataStart; at < fileSize; at += kChunk) {
        const std::string chunk = ReadAt(zip, at, kChunk + kDescriptorMax - 1);
        // A signature found in the 23 extra bytes is left to the next round, where it lies at the
        // start of the chunk.
        for (std::size_t p = chunk.find("PK\x07\x08"); p != std::string::npos && p < kChunk;
             p = chunk.find("PK\x07\x08", p + 1)) {
            const std::uint64_t distance = at + p - dataStart;
            const unsigned char* d = Bytes(chunk) + p;
            // Near the end of the file the read comes back short; a signature without room for its
            // descriptor must not be decoded.
            if (chunk.size() - p < (zip64 ? 24u : 16u)) continue;
            // The compressed size stands behind the signature (4) and the CRC (4). Comparing it
            // with the distance passes over the same four bytes occurring by chance inside the
            // data: a signature 500 bytes in counts only when its field says 500.
            if ((zip64 ? Le64(d + 8) : Le32(d + 8)) == distance) return at + p;
        }
    }
    return std::nullopt;
}

// For the log: stops at a NUL, so the bytes 'M' 'Z' 90 00 give three characters.
std::string Printable4(const std::array<unsigned char, kFirstBytes>& bytes) {
    std::string text(reinterpret_cast<const char*>(bytes.data()), 4);
    return text.substr(0, text.find('\0'));
}

// Other control bytes, tab and NUL among them, are not text; bytes from 0x80 up are, which lets
// national characters through.
bool IsTextByte(unsigned char c) { return c == '\r' || c == '\n' || c >= 0x20; }

bool AllText(const unsigned char* b) {
    for (std::size_t i = 0; i < kFirstBytes; ++i)
        if (!IsTextByte(b[i])) return false;
    return true;
}

// Checks no bounds: offset plus text length must stay within the first bytes. The text is taken up
// to its first NUL, so a pattern containing a zero byte has to be compared byte by byte, as the
// lnk row does.
bool At(const unsigned char* b, std::size_t offset, std::string_view text) {
    return std::equal(text.begin(), text.end(), b + offset,
                      [](char t, unsigned char c) { return static_cast<unsigned char>(t) == c; });
}

// A row of the content table: whether the first bytes fit, and the info
// text written when they do (empty for none).
struct BogusRow {
    // Unused places are null and are skipped by IsBogusForExtension.
    const char* extensions[3];
    // Reads only the stored first bytes. The rows reach up to byte 51 (the AVI frame count, 4
    // bytes at 48), so kFirstBytes must not be less than 52.
    bool (*fits)(const unsigned char* b);
    // Called only after `fits` has agreed.
    std::string (*info)(const unsigned char* b);
};

std::string NoInfo(const unsigned char*) { return {}; }

// The first row listing the extension decides; an extension in no row is not judged. pif and zip
// are missing here because IsBogusForExtension handles them before it looks at the table.
const BogusRow kBogusRows[] = {
    {{"avi"}, [](const unsigned char* b) { return At(b, 0, "RIFF") && At(b, 8, "AVI ") && b[7] <= 40; },
     [](const unsigned char* b) { return Format("AVI with %d frames", static_cast<int>(Le32(b + 48))); }},
    {{"bat", "cmd", "inf"}, [](const unsigned char* b) { return AllText(b); }, NoInfo},
    {{"bmp"}, [](const unsigned char* b) { return At(b, 0, "BM"); },
     [](const unsigned char* b) {
         // The header size at byte 14 tells the layouts apart: 40 is the usual info header with
         // 32-bit width and height, while otherwise the fields are read as the 16-bit ones of the
         // older, shorter header.
         if (Le32(b + 14) == 40)
             return Format("BMP width=%d height=%d bitcount=%d comp=%d", static_cast<int>(Le32(b + 18)),
                           static_cast<int>(Le32(b + 22)), Le16(b + 28), static_cast<int>(Le32(b + 30)));
         return Format("BMP width=%d height=%d bitcount=%d", Le16(b + 18), Le16(b + 20), Le16(b + 24));
     }},
    {{"com"}, [](const unsigned char* b) { return b[0] == 0xE9 || b[0] == 0xEB || b[0] == 'M'; }, NoInfo},
    {{"gif"}, [](const unsigned char* b) { return At(b, 0, "GIF"); },
     [](const unsigned char* b) { return Format("GIF width=%d height=%d", Le16(b + 6), Le16(b + 8)); }},
    {{"jpg"}, [](const unsigned char* b) { return b[0] == 0xFF && b[1] == 0xD8; },
     [](const unsigned char* b) {
         // The version stands at this place only when the JFIF segment comes first. Other JPEG
         // files fit as well, but get no info text.
         if (b[2] == 0xFF && b[3] == 0xE0 && At(b, 6, "JFIF")) return Format("JPG JFIF v%d.%d", b[11], b[12]);
         return std::string();
     }},
    {{"lnk"}, [](const unsigned char* b) { return b[0] == 0x4C && b[1] == 0 && b[2] == 0 && b[3] == 0; }, NoInfo},
    {{"mov"}, [](const unsigned char* b) { return b[0] <= 0x23 && b[4] == 'm'; }, NoInfo},
    {{"mp3"}, [](const unsigned char* b) { return b[0] == 0xFF && (b[1] & 0xE0) == 0xE0; },
     [](const unsigned char* b) { return Format("Mpeg %d.0 layer %d", (b[1] & 0x08) ? 1 : 2, 4 - ((b[1] >> 1) & 3)); }},
    {{"pdf"},
     [](const unsigned char* b) { return StartsWithNoCase(std::string_view(reinterpret_cast<const char*>(b), 5), "%PDF-"); },
     [](const unsigned char* b) {
         std::string version(reinterpret_cast<const char*>(b + 5), 3);
         // Three bytes behind "%PDF-", such as "1.4"; cut at a NUL and padded with blanks to three
         // characters.
         return Format("PDF version %-3.3s", version.substr(0, version.find('\0')).c_str());
     }},
    {{"png"}, [](const unsigned char* b) { return At(b, 0, "\x89PNG\r\n\x1A\n"); },
     [](const unsigned char* b) {
         // PNG stores its numbers high byte first, unlike the other formats in this table.
         return Format("PNG width=%d height=%d", static_cast<int>(Be32(b + 16)), static_cast<int>(Be32(b + 20)));
     }},
    {{"swf"}, [](const unsigned char* b) { return At(b, 0, "FWS"); },
     [](const unsigned char* b) { return Format("SWF ver=%d len=%d", b[3], static_cast<int>(Le32(b + 4))); }},
    {{"url"}, [](const unsigned char* b) { return b[0] == '[' && AllText(b); }, NoInfo},
    {{"vcf"},
     [](const unsigned char* b) { return StartsWithNoCase(std::string_view(reinterpret_cast<const char*>(b), 5), "BEGIN"); },
     NoInfo},
    {{"wav"}, [](const unsigned char* b) { return At(b, 0, "RIFF") && At(b, 8, "WAVEfmt") && b[7] <= 40; }, NoInfo},
};

bool ZipStartFits(const unsigned char* b) {
    if (b[0] == 'P' && b[1] == 'K') {
        // 03 04 is a local header and 05 06 the end record with which an empty archive begins;
        // "PK00" and "PK" with two zero bytes are accepted too.
        if ((b[2] == 3 && b[3] == 4) || (b[2] == '0' && b[3] == '0') || (b[2] == 5 && b[3] == 6) ||
            (b[2] == 0 && b[3] == 0))
            return true;
        // The marker of a split archive counts only when a local header follows at once.
        if (b[2] == 7 && b[3] == 8 && At(b, 4, "PK\x03\x04")) return true;
    }
    // Two zero bytes are enough, so a part whose first bytes are all zero is not called bogus.
    if (b[0] == 0 && b[1] == 0) return true;
    // The 7-Zip signature is accepted under the zip extension.
    return At(b, 0, "7z\xBC\xAF\x27\x1C");
}

}  // namespace

// Returns 0 to let the attachment go on to the scan, 1 when it was skipped and removed, 2 for a
// ban by name, extension or RAR entry, and 4 for a bounce. An empty `path` means that the part has
// no file on disk, which leaves out the content checks. The order of the lists is the order of
// precedence: banned names, bounced extensions, banned extensions, skipped extensions.
int CheckAttachment(const VirusSettings& settings, ScanFindings& scan, std::string& scanNote, std::string_view extension, std::string_view path, std::string_view name) {
    const auto& s = settings;
    const std::string ext(extension);
    const std::string file(path);

    // Compares the whole name, and comes before the test for an empty extension, so that a file
    // without one can still be banned by name.
    for (const auto& entry : s.banNames) {
        if (!EqualsNoCase(name, entry)) continue;
        LogVirusMessage(kCheckLine, LOG_HIGH, "Banning file %s.", entry.c_str());
        RaiseVirusResult(scan, kVirusBanned);
        SetBanText(scan, entry);
        return 2;
    }
    if (ext.empty()) return 0;
    LogVirusMessage(kCheckLine, LOG_DEBUG, "Comparing |%s| to SKIPEXTs and BANEXTs", ext.c_str());

    for (const auto& entry : s.bounceExtensions) {
        if (!EqualsNoCase(ext, entry)) continue;
        LogVirusMessage(kCheckLine, LOG_HIGH, "Found %s file: I'm planning to bounce it.", entry.c_str());
        RaiseVirusResult(scan, kVirusBounce);
        scan.BouncedExt = entry.substr(0, kBouncedExtMax);
        return 4;
    }

    const bool onDisk = !file.empty();
    // The checks for single file types only record what they find in `scan`; the extension lists
    // below are still applied afterwards.
    if (onDisk) {
        if (EqualsNoCase(ext, "bat")) CheckBatFile(scan, file);
        if (EqualsNoCase(ext, "com")) CheckComFile(scan, file);
        if (EqualsNoCase(ext, "cpl")) CheckCplFile(scan, file);
        if (EqualsNoCase(ext, "scr")) CheckScrFile(scan, file);
        if (EqualsNoCase(ext, "zip")) CheckZipEntries(settings, scan, file);

        // Also goes by the first bytes FF D8, so a JPEG image under another extension is examined
        // too.
        const MimePart& part = CurrentPart(scan);
        if ((part.firstBytes[0] == 0xFF && part.firstBytes[1] == 0xD8) || EqualsNoCase(ext, "jpg") ||
            EqualsNoCase(ext, "jpeg"))
            CheckJpegFile(scan, file);

        if (EqualsNoCase(ext, "rar")) {
            // A banned entry ends the checks here, before the extension lists are reached.
            if (int r = CheckRarEntries(settings, scan, file)) return r;
        }
    }

    const std::string type = CurrentPart(scan).type;
    for (const auto& entry : s.banExtensions) {
        if (!EqualsNoCase(ext, entry)) continue;
        // An htm or html entry in the ban list spares parts declared as text/html, the normal form
        // of an HTML message body. The same extension under another declared type is banned.
        if (StartsWithNoCase(ext, "htm") && ContainsNoCase(type, "text/html")) continue;
        LogVirusMessage(kCheckLine, LOG_HIGH, "Banning file with %s extension [%s].", entry.c_str(), type.c_str());
        RaiseVirusResult(scan, kVirusBanned);
        SetBanText(scan, entry);
        return 2;
    }

    // Takes the attachment out of the counts, so it may run once per attachment; both callers
    // return right after it. A part without a file also leaves partsWithoutFile. When deleting
    // fails this is logged, and fileCount goes down all the same.
    auto removeFile = [&] {
        int err = 0;
        if (!onDisk) {
            --scan.partsWithoutFile;
        } else if (!DeletePart(scan, file, &err)) {
            std::string text = platform::ErrorText(err);
            LogVirusMessage(kCheckLine, LOG_WARNING, "Could not delete %s: %s", file.c_str(), text.c_str());
        }
        --scan.fileCount;
    };
    // Runs after the ban list: an extension on both lists is banned, except for the text/html case
    // above.
    for (const auto& entry : s.skipExtensions) {
        if (!EqualsNoCase(ext, entry)) continue;
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Skipping file with %s extension.", entry.c_str());
        removeFile();
        return 1;
    }

    // A file that passes the prescan is dropped like a skipped one. Without a file on disk there
    // is nothing to prescan, and the part goes on to the scan.
    if (scan.PlainTextState != 0 && (EqualsNoCase(ext, "htm") || EqualsNoCase(ext, "html"))) {
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Checking HTML file %s.", ext.c_str());
        if (onDisk && PrescanHtml(settings, scanNote, file, &scan)) {
            LogVirusMessage(kCheckLine, LOG_DEBUG, "Skipping HTML prescanned file %s.", file.c_str());
            removeFile();
            return 1;
        }
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Will be scanning possibly ss HTML file %s.", file.c_str());
        // One HTML part that needs the scan switches the prescan off: later HTML attachments go
        // straight to the scan unless PlainTextState is set again.
        scan.PlainTextState = 0;
    }
    return 0;
}

int CheckWalkPart(const MimeWalk& m, std::string_view extension, std::string_view path, std::string_view name) {
    // When the folder keeps no files the path is replaced by an empty one, which is how
    // CheckAttachment learns that there is nothing to open or delete.
    const std::string_view file = m.out.folder.filesOnDisk ? path : std::string_view();
    return CheckAttachment(m.settings, m.out.found, m.out.scanNote, extension, file, name);
}

// Returns 1 only when the file was read without meeting a marker. The prescan being off, a file
// that cannot be opened and a marker all give 0, so the caller sends the file to the scan in each
// of these cases.
int PrescanHtml(const VirusSettings& settings, std::string& scanNote, std::string_view path,
                const ScanFindings* scan) {
    if (!settings.PRESCAN) return 0;
    // The longest marker, "FileSystemObject", has 16 letters, so 15 bytes are carried from block
    // to block. Working it out here keeps the carry right when markers are added.
    std::size_t longest = 0;
    for (const char* marker : kHtmlMarkers) longest = std::max(longest, std::string_view(marker).size());
    bool found = false;
    // Stands in for the findings when the caller passes none, since opening a part needs a
    // ScanFindings.
    static const ScanFindings kFilesOnly;
    // Markers are looked for in the window, so one split between two blocks is found; the block
    // serves the log line.
    auto opened = SearchFile(scan ? *scan : kFilesOnly, path, kHtmlBlock, longest - 1, [&](std::string_view window, std::string_view block) {
        std::string head(block.substr(0, 7));
        LogVirusMessage(kCheckLine, LOG_DEBUG, "i=%d fread->%-7.7s.", static_cast<int>(block.size()), head.c_str());
        for (const char* marker : kHtmlMarkers)
            if (ContainsNoCase(window, marker)) return found = true;
        return false;
    });
    if (!opened) {
        LogVirusMessage(kCheckLine, LOG_WARNING, "Couldn't open headers datafile in prescan code");
        return 0;
    }
    if (found) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_HIGH, "Found potentially dangerous stuff in %s!", p.c_str());
        return 0;
    }
    LogVirusMessage(kCheckLine, LOG_DEBUG, "Pre-scan OK");
    // The note is added once, however many HTML files pass.
    if (scanNote.find("[Prescan OK]") == std::string::npos) AppendScanNote(scanNote, "[Prescan OK]");
    return 1;
}

// Steps from local header to local header starting at byte 0, without using the central directory
// at the end. Returns 2 as soon as an entry has a banned extension, else 0, also when the file
// cannot be opened or the chain breaks off.
int CheckZipEntries(const VirusSettings& settings, ScanFindings& scan, std::string_view path) {
    const auto& s = settings;
    if (!s.BANZIPEXTS && !s.BANEZIPEXTS) return 0;
    const std::string file = PathText(path);
    PartReader zip;
    if (!zip.Open(scan, path)) {
        LogVirusMessage(kCheckLine, LOG_DEBUG, "ERROR: Could not open %s for checking .ZIP info", file.c_str());
        return 0;
    }
    // With an unknown size, taken as 0, the first entry is still checked, but the walk ends behind
    // it.
    const std::uint64_t fileSize = zip.Size().value_or(0);
    std::uint64_t offset = 0;
    // The length of the data descriptor the walk may meet next: 24 after a streamed ZIP64 entry,
    // else 16.
    std::uint64_t descriptorSize = 16;
    int complete = 0;
    for (;;) {
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Processing .ZIP file %s at byte %llx", file.c_str(),
                        static_cast<unsigned long long>(offset));
        const std::string header = ReadAt(zip, offset, kZipHeaderSize);
        complete = header.size() == kZipHeaderSize ? 1 : 0;
        // Fewer than 30 bytes left cannot hold a local header.
        if (!complete) break;
        const unsigned char* h = Bytes(header);
        std::uint64_t next = 0;
        if (At(h, 0, "PK\x03\x04")) {
            const std::uint16_t flags = Le16(h + 6);
            const std::uint32_t crc = Le32(h + 14);
            std::uint64_t compressed = Le32(h + 18);
            std::uint64_t uncompressed = Le32(h + 22);
            const std::uint16_t nameLength = Le16(h + 26);
            const std::uint16_t extraLength = Le16(h + 28);
            const std::string name = ReadAt(zip, offset + kZipHeaderSize, std::min<std::size_t>(nameLength, kArchiveNameMax));
            // Tested before ReadZip64Sizes replaces the values, because the form of the data
            // descriptor depends on it as well.
            const bool zip64 = compressed == 0xFFFFFFFFu || uncompressed == 0xFFFFFFFFu;
            if (zip64)
                ReadZip64Sizes(ReadAt(zip, offset + kZipHeaderSize + nameLength, extraLength), uncompressed, compressed);
            LogVirusMessage(kCheckLine, LOG_DEBUG, "%s [%lld bytes uncomp., %lld bytes comp, CRC=%x]", name.c_str(),
                            static_cast<long long>(uncompressed), static_cast<long long>(compressed), crc);
            const bool encrypted = flags & 1;
            if (encrypted) {
                LogVirusMessage(kCheckLine, LOG_HIGH, "Found encrypted .ZIP file");
                // Set whether or not the entry is banned here: CheckArchivesAndTypes uses it later
                // for the ban on encrypted archives.
                scan.encryptedEntry = 1;
            }
            if (const std::string* entry = BannedInnerExtension(settings, name, encrypted)) {
                BanInnerExtension(scan, "ZIP", *entry, encrypted);
                return 2;
            }
            // An entry at offset 0 with an 8-byte name, no extra field and 100 bytes of data has
            // its header end at 38, and the next header is expected at 138.
            const std::uint64_t headerEnd = offset + kZipHeaderSize + nameLength + extraLength;
            // A size beyond the file ends the walk, also one so large that the sum wraps.
            if (compressed > fileSize) break;
            next = headerEnd + compressed;
            // Without a size the end of the data has to be searched for. When no descriptor fits,
            // the entry is taken as empty and the next header is expected right behind this one.
            if ((flags & 0x0008) && compressed == 0) {
                if (auto found = FindDataDescriptor(zip, headerEnd, fileSize, zip64)) {
                    // Points at the descriptor itself; the next round recognises its signature and
                    // steps over it.
                    next = *found;
                    descriptorSize = zip64 ? 24 : 16;
                }
            }
        } else if (At(h, 0, "PK\x07\x08")) {
            LogVirusMessage(kCheckLine, LOG_DEBUG, "Found weird magic at byte %llx",
                            static_cast<unsigned long long>(offset));
            next = offset + descriptorSize;
            // The longer form belongs to one entry only, so the length falls back to the usual 16.
            descriptorSize = 16;
        } else {
            // Any other signature, such as that of the central directory, ends the entries.
            break;
        }
        // The offset must grow with each round, or the loop would not end; a sum that wrapped
        // round is caught here too.
        if (next <= offset || next >= fileSize) {
            // Only for the log line below: shows where the walk stopped, kept within the file.
            offset = std::max(offset, std::min(next, fileSize));
            break;
        }
        offset = next;
    }
    LogVirusMessage(kCheckLine, LOG_DEBUG, "Done with .ZIP check [i=%d, loc=%llx]", complete,
                    static_cast<unsigned long long>(offset));
    return 0;
}

// Walks the blocks of the RAR format before version 5, in which each header gives its own size.
// The signature needs no special case: its 7 bytes 52 61 72 21 1A 07 00 read as a block of type
// 0x72 with header size 7, so the walk goes on at byte 7. Returns 2 when an entry has a banned
// extension, else 0.
int CheckRarEntries(const VirusSettings& settings, ScanFindings& scan, std::string_view path) {
    const auto& s = settings;
    const std::string file = PathText(path);
    LogVirusMessage(kCheckLine, LOG_DEBUG, "Processing .RAR file %s", file.c_str());
    PartReader rar;
    if (!rar.Open(scan, path)) return 0;
    std::uint64_t offset = 0;
    for (int block = 0; block < kRarMaxBlocks; ++block) {
        std::string buffer = ReadAt(rar, offset, kRarBlockRead);
        // The true count is kept before padding, because it limits how much of a name may be
        // taken.
        const std::size_t got = buffer.size();
        if (got < kRarMinBlock) break;
        // Padding with zeros lets the fixed fields be read without a check for each one, even when
        // the file ends within the header.
        buffer.resize(kRarBlockRead, '\0');
        const unsigned char* b = Bytes(buffer);
        const unsigned type = b[2];
        const std::uint16_t flags = Le16(b + 3);
        const std::uint16_t headerSize = Le16(b + 5);
        // A header shorter than its own fixed fields is damage: nothing after it can be found.
        if (headerSize < kRarMinBlock) break;
        // In the archive header (type 0x73) this flag says that the following headers are
        // encrypted, so the entry names cannot be read.
        if (type == 0x73 && (flags & 0x0080)) {
            scan.encryptedNames = 1;
            LogVirusMessage(kCheckLine, LOG_HIGH, "Found encrypted File Name in .RAR file");
        }
        // A file entry. It is the one block type here whose data size is added to the offset as
        // well.
        if (type == 0x74) {
            std::uint64_t packed = Le32(b + 7);
            const std::uint32_t unpacked = Le32(b + 11);
            const std::uint16_t nameLength = Le16(b + 26);
            // Entries over 4 GB carry the high halves of their sizes before the name.
            std::size_t nameAt = kRarNameOffset;
            if (flags & 0x0100) {
                // Both halves are needed: with the low one alone the walk would land inside the
                // packed data.
                packed |= std::uint64_t{Le32(b + 32)} << 32;
                nameAt += 8;
            }
            // Limited by the length field, the general maximum and the bytes really read, so no
            // padding gets into the name.
            std::string name(reinterpret_cast<const char*>(b + nameAt),
                             std::min<std::size_t>({nameLength, kArchiveNameMax, got > nameAt ? got - nameAt : 0}));
            // A Unicode name follows the plain one behind a NUL.
            if (flags & 0x0200) name.resize(std::min(name.size(), name.find('\0')));
            const bool encrypted = flags & 0x0004;
            if (encrypted) {
                scan.encryptedEntry = 1;
                LogVirusMessage(kCheckLine, LOG_HIGH, "Found encrypted .RAR file");
            }
            // A name without a dot has no extension to compare.
            if (auto after = AfterLastDot(name)) {
                const std::string fromDot(name.substr(name.rfind('.')));
                for (const auto& entry : s.banExtensions) {
                    LogVirusMessage(kCheckLine, LOG_DEBUG, "Processing .RAR file %s [%s].", name.c_str(),
                                    fromDot.c_str());
                    if (!EqualsNoCase(*after, entry)) continue;
                    // As for ZIP entries, the switch for encrypted or plain entries decides
                    // whether a match counts.
                    if (!(encrypted ? s.BANEZIPEXTS : s.BANZIPEXTS)) continue;
                    BanInnerExtension(scan, "RAR", entry, encrypted);
                    return 2;
                }
            }
            LogVirusMessage(kCheckLine, LOG_DEBUG, "Processed %s: %lld-%lld bytes flags=%x", name.c_str(),
                            static_cast<long long>(packed), static_cast<long long>(unpacked), flags);
            // The data lies behind the header, whose size is added below: a block at 20 with a
            // 42-byte header and 100 packed bytes leads to 162.
            offset += packed;
        }
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Processed loc %lld, type=%x (next loc=%lld)",
                        static_cast<long long>(offset), type, static_cast<long long>(offset + headerSize));
        offset += headerSize;
    }
    // With hidden names no extension can be compared, so the archive as a whole is banned,
    // provided that extensions are banned at all and this applies to encrypted entries. The ban
    // goes into `scan`; the return value stays 0.
    if (scan.encryptedNames && !s.banExtensions.empty() && s.BANEZIPEXTS) {
        LogVirusMessage(kCheckLine, LOG_LOW, "Banning encrypted Fiel name in .RAR ");
        RaiseVirusResult(scan, kVirusBanned);
    }
    return 0;
}

// Here the missing word is the finding: a .scr file containing "screen" neither in plain nor in
// wide letters is recorded. The carry of 10 suits the wide form, which spans 11 bytes, and so
// covers the 6 plain letters too.
void CheckScrFile(ScanFindings& scan, std::string_view path) {
    auto found = SearchFile(scan, path, kContentBlock, 10, [](std::string_view window, std::string_view) {
        return ContainsNoCase(window, "screen") || HasWideScreen(window);
    });
    if (!found) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Could not open .scr file %s", p.c_str());
        return;
    }
    // An empty file lacks the word as well and is recorded.
    if (!*found) RecordVulnerability(scan, "[.SCR file]", "[Invalid SCR Vulnerability]", "Invalid SCR Vulnerability");
}

// A control panel applet has to export CPlApplet, so a .cpl file without that name is recorded.
// The case must match, as it does for exported names. The carry is 8 for the 9 letters.
void CheckCplFile(ScanFindings& scan, std::string_view path) {
    static constexpr std::string_view kExport = "CPlApplet";
    auto found = SearchFile(scan, path, kContentBlock, kExport.size() - 1, [](std::string_view window, std::string_view) {
        return window.find(kExport) != std::string_view::npos;
    });
    if (!found) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Could not open .cpl file %s", p.c_str());
        return;
    }
    if (!*found) RecordVulnerability(scan, "[.CPL file]", "[Invalid CPL Vulnerability]", "Invalid CPL Vulnerability");
}

// A batch file is text: a NUL byte anywhere, or "MZ" at the very start, is recorded. No carry is
// needed, since a single byte cannot be split and "MZ" is looked for in the first block alone. An
// empty file passes.
void CheckBatFile(ScanFindings& scan, std::string_view path) {
    bool first = true;
    auto bad = SearchFile(scan, path, kContentBlock, 0, [&](std::string_view, std::string_view block) {
        const bool mz = first && block.size() >= 2 && block[0] == 'M' && block[1] == 'Z';
        // Has to be cleared after the first block, or "MZ" at the start of a later one would
        // count.
        first = false;
        return mz || block.find('\0') != std::string_view::npos;
    });
    if (!bad) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Could not open .bat file %s", p.c_str());
        return;
    }
    if (*bad) RecordVulnerability(scan, "[.BAT file]", "[Invalid BAT Vulnerability]", "Invalid BAT Vulnerability");
}

void CheckComFile(ScanFindings& scan, std::string_view path) {
    PartReader com;
    std::optional<std::string> head;
    // Stays unset only when the part cannot be opened; a file of fewer than two bytes gives a
    // short text and passes below.
    if (com.Open(scan, path)) head = com.ReadAt(0, 2);
    if (!head) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Could not open .com file %s", p.c_str());
        return;
    }
    if (head->size() == 2 && (*head)[0] == 'M' && (*head)[1] == 'Z')
        RecordVulnerability(scan, "[.COM file]", "[Invalid COM File Vulnerability]", "Invalid COM Vulnerability");
}

// Follows the chain of JPEG segments, each a 2-byte marker and a 2-byte length, high byte first,
// until one breaks the chain or the file ends.
void CheckJpegFile(ScanFindings& scan, std::string_view path) {
    PartReader jpeg;
    if (!jpeg.Open(scan, path)) {
        std::string p(path);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Could not open .jpg file %s", p.c_str());
        return;
    }
    // Behind the two bytes FF D8 that open a JPEG file.
    std::uint64_t offset = 2;
    for (;;) {
        const std::string head = ReadAt(jpeg, offset, 4);
        if (head.size() < 4) break;
        const unsigned char* h = Bytes(head);
        const unsigned length = (static_cast<unsigned>(h[2]) << 8) | h[3];
        // The length counts its own two bytes, so 2 is the least a sound segment can have. A
        // comment segment (FE) with 0 or 1 would make a decoder that subtracts 2 go below zero.
        if (h[1] == 0xFE && length < 2) {
            RecordVulnerability(scan, "[.JPG file]", "[Microsoft GDIPlus.DLL JPEG Vulnerability]",
                                "[Microsoft GDIPlus.DLL JPEG Vulnerability]");
            return;
        }
        // Other segments with such a length just end the walk; the subtraction below would wrap.
        if (length < 2) break;
        // Length plus the 2 marker bytes: a segment at 2 with length 16 leads to 20.
        offset += 4 + (length - 2);
    }
    LogVirusMessage(kCheckLine, LOG_DEBUG, "JPG scanned with no vulnerability detected");
}

// Returns 1 when the first bytes do not fit the extension. For pif and zip this is also recorded
// as a vulnerability; for the types of the table it is left to the caller to act on the result.
// partIndex is not clamped here and must be a valid index.
int IsBogusForExtension(ScanFindings& scan, int partIndex) {
    MimePart& part = scan.parts[static_cast<std::size_t>(partIndex)];
    LogVirusMessage(kCheckLine, LOG_DEBUG, "Starting EXT check %s.", part.extension.c_str());
    const unsigned char* b = part.firstBytes.data();
    const std::string& ext = part.extension;
    if (EqualsNoCase(ext, "pif")) {
        // A .pif that is a real shortcut begins with a zero byte, while a program under that
        // extension begins with "MZ".
        if (b[0] == 0) return 0;
        RecordVulnerability(scan, "[.PIF file]", "[Invalid PIF Vulnerability]", "Invalid PIF Vulnerability");
        return 1;
    }
    if (EqualsNoCase(ext, "zip")) {
        if (ZipStartFits(b)) return 0;
        RecordVulnerability(scan, "[.ZIP file]", "[Invalid ZIP Vulnerability]", "Invalid ZIP Vulnerability");
        return 1;
    }
    for (const BogusRow& row : kBogusRows) {
        bool matches = false;
        for (const char* e : row.extensions)
            if (e && EqualsNoCase(ext, e)) matches = true;
        if (!matches) continue;
        if (!row.fits(b)) return 1;
        std::string info = row.info(b);
        // An empty text leaves part.info as it was.
        if (!info.empty()) part.info = info.substr(0, kPartInfoMax);
        return 0;
    }
    // An extension the table does not know counts as fitting.
    return 0;
}

// Three passes over the parts: encrypted archives, programs under another extension, and contents
// that do not fit the extension. It works on the stored first bytes and so needs no files on disk.
int CheckArchivesAndTypes(const VirusSettings& settings, ScanFindings& scan) {
    const auto& s = settings;
    // Here partIndex is the number of parts, so unlike in CurrentPart it may reach kMimePartCount.
    const int parts = std::clamp(scan.partIndex, 0, static_cast<int>(kMimePartCount));
    // The result is set directly below and not raised, so this test is what keeps a worse one from
    // being lowered to a ban.
    if (scan.result <= kVirusBanned) {
        for (int i = 0; i < parts; ++i) {
            const MimePart& part = scan.parts[static_cast<std::size_t>(i)];
            const auto& b = part.firstBytes;
            // Bit 0 of the entry flags means encrypted. The flags are at byte 6 of a local header;
            // behind a leading "PK00" the header starts 4 bytes later, which puts them at byte 10.
            const bool zipEncrypted = EqualsNoCase(part.extension, "zip") &&
                                      ((b[2] == 0x03 && (b[6] & 1)) || (b[2] == '0' && (b[10] & 1)));
            // The two marks in `scan` belong to the whole message, so with one of them set any
            // part triggers the ban, whatever its extension.
            if (!(scan.encryptedEntry || scan.encryptedNames || zipEncrypted) || !s.banEncryptedArchives) continue;
            scan.infectedAttachment = "[unknown attachment]";
            scan.virusName = "[Encrypted archive file]";
            scan.result = kVirusBanned;
            SetBanText(scan, "EZIP");
            LogVirusMessage(kCheckLine, LOG_LOW, "Found encrypted .ZIP file (BANEXT EZIP Triggered) ");
        }
    }
    for (int i = 0; i < parts; ++i) {
        MimePart& part = scan.parts[static_cast<std::size_t>(i)];
        const auto& b = part.firstBytes;
        const std::string head = Printable4(b);
        LogVirusMessage(kCheckLine, LOG_DEBUG, "%d: %s %-4.4s", i, part.name.c_str(), head.c_str());
        // Bytes 2 and 3 of a program header give the bytes used in its last 512-byte page, so the
        // high byte is at most 2. This keeps out text that happens to begin with "MZ".
        if (!(b[0] == 'M' && b[1] == 'Z' && b[3] <= 2)) continue;
        // Set for openly named programs as well; the tests below decide only about the hidden
        // ones.
        part.flags |= kPartExecutable;
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Found an EXE file");
        if (EqualsNoCase(part.extension, "exe") || EqualsNoCase(part.extension, "scr")) continue;
        if (s.AAV_HIDDENEXE == kAavIgnore) continue;
        LogVirusMessage(kCheckLine, LOG_HIGH, "Found an EXE posing as a non-EXE file!");
        RaiseVirusResult(scan, s.AAV_HIDDENEXE == kAavBounce ? kVirusBounce : kVirusHold);
    }
    for (int i = 0; i < parts; ++i) {
        if (!IsBogusForExtension(scan, i)) continue;
        MimePart& part = scan.parts[static_cast<std::size_t>(i)];
        part.flags |= kPartBogus;
        LogVirusMessage(kCheckLine, LOG_DEBUG, "Found bogus file...");
        LogVirusMessage(kCheckLine, LOG_MID, "Found a bogus .%s file", part.extension.c_str());
        // With any setting other than these two the part is marked and logged, but the result
        // stays as it is.
        if (s.AAV_BOGUSEXT == kAavBounce) RaiseVirusResult(scan, kVirusBounce);
        if (s.AAV_BOGUSEXT == kAavVirus) RaiseVirusResult(scan, kVirusHold);
    }
    return 1;
}
