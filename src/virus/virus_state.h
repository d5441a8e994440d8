#pragma once
// Virus scanning of the message: the Virus.CFG values read for it, the scan
// state, the decoded parts and the shared line reader over the data file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/fs.h"

// VirusResultCode values. Within one scan the code only rises.
enum VirusResultCode : int {
    kVirusClean = 0,
    kVirusSkipped = 5,
    kVirusScannerError = 10,
    kVirusBounce = 18,
    kVirusSetupError = 19,
    kVirusBanned = 20,
    kVirusHold = 23,
    kVirusDelete = 25,
    kVirusBannedCharset = 32,
};

// ALLOWVULNERABILITY names, by bit number.
enum VulnerabilityBit : int {
    kVulnMimeSegMimePost = 0,
    kVulnObjectData = 1,
    kVulnOlCr = 2,
    kVulnOlSpaceGap = 3,
    kVulnOlBlankFolding = 4,
    kVulnOlMimeHeader = 5,
    kVulnOlMimeSegMimePre = 6,
    kVulnOlLongBoundary = 7,
    kVulnOlBoundarySpaceGap = 8,
    kVulnOlLongFilename = 9,
    kVulnNonStandardHdr = 10,
};
inline constexpr int kVulnerabilityCount = 11;

// Limits of Virus.CFG values.
inline constexpr int kMaxScanners = 5;
inline constexpr std::size_t kMaxScannerCodes = 20;
inline constexpr std::size_t kScanFileMax = 1024;
inline constexpr std::size_t kReportTextMax = 63;
inline constexpr std::size_t kExtensionMax = 9;
inline constexpr std::size_t kMaxListedExtensions = 199;  // SKIPEXT, BANEXT
inline constexpr std::size_t kMaxBounceExtensions = 200;  // AAV_BOUNCEEXT
inline constexpr std::size_t kBanNameMax = 99;
inline constexpr std::size_t kMaxBanNames = 99;
inline constexpr std::size_t kForgingVirusMax = 29;
inline constexpr std::size_t kForgingVirusRows = 200;
inline constexpr std::size_t kExemptAddressMax = 127;
inline constexpr std::size_t kMaxExemptSenders = 99;
inline constexpr std::size_t kMaxExemptRecipients = 100;
inline constexpr std::size_t kSubjectLineMax = 255;
inline constexpr std::size_t kSubjectTextMax = 511;
inline constexpr std::size_t kFooterTextMax = 4095;
inline constexpr std::size_t kVirusPathMax = 1024;

// The three-way AAV_BOGUSEXT / AAV_HIDDENEXE choice.
enum AavOption : int { kAavIgnore = 0, kAavBounce = 1, kAavVirus = 2 };

struct ScannerSlot {
    std::string command;          // SCANFILEn
    std::vector<int> virusCodes;  // VIRUSCODEn, at most kMaxScannerCodes
    std::vector<int> okCodes;     // OKCODEn, at most kMaxScannerCodes
    std::string report;           // REPORTn
};

// The Virus.CFG values of this message. The virus log path, level and
// LOG_OK live in LoggingState, VIRDIR in MessagePaths, the TEMPDIR base in
// VirusScanState::scanFolder, the virus-first switch in WorkerState and the
// added-header switches in SpamTestSettings.
struct VirusSettings {
    std::array<ScannerSlot, kMaxScanners> scanners;
    int scannerCount = 0;  // SCANFILE lines read, at most kMaxScanners
    int MAXATONCE = 0;
    std::uint32_t allowedVulnerabilities = 0;
    std::vector<std::string> skipExtensions;
    std::vector<std::string> banExtensions;
    int banEncryptedArchives = 0;  // BANEXT EZIP
    std::vector<std::string> bounceExtensions;
    std::vector<std::string> banNames;
    int ONACCESS = 0;
    int EXITSCANONVIRUSDETECT = 0;
    int PRESCAN = 0;
    int BANCLSID = 0;
    int BANCRVIRUSES = 1;
    int DELETEVIRUSES = 0;
    int DELETEVULNERABILITIES = 0;
    int DELIVERERRORS = 0;
    int scannerTimeoutMs = 30000;
    std::int64_t sleepMs = 1;
    int AAV_BOGUSEXT = kAavIgnore;
    int AAV_HIDDENEXE = kAavIgnore;
    int MISMATCHEDEXT = 1;
    std::string subjectText;
    std::vector<std::string> forgingViruses;
    int BANPARTIAL = 1;
    int AUTOFORGE = 1;
    int BANZIPEXTS = 0;
    int BANEZIPEXTS = 0;
    std::vector<std::string> exemptSenders;
    std::vector<std::string> exemptRecipients;
    std::string footerIn;
    std::string footerOut;
};

// VirusScanState::scanSwitches bits.
enum ScanSwitchBit : int {
    kScanMimeSeen = 1,
    kScanUuFound = 2,
    kScanBinHexFound = 4,
    kScanNoIncoming = 8,
    kScanNoOutgoing = 16,
};

inline constexpr std::size_t kMimePartCount = 200;
inline constexpr std::size_t kFirstBytes = 64;

// One decoded part: a leaf of the MIME tree, or a block found inside one.
struct MimePart {
    std::string encoding;
    std::string type;
    std::string name;
    std::string path;
    std::string boundary;
    std::string extension;
    std::array<unsigned char, kFirstBytes> firstBytes{};
    std::string info;
    int boundaryLength = 0;
    int flags = 0;  // MimePartFlag bits
    std::int64_t size = 0;
    std::uint32_t checksum = 0;  // sum of the decoded bytes, wrapping
};
enum MimePartFlag : int {
    kPartFirstBytesCaptured = 1,
    kPartExecutable = 2,
    kPartBogus = 4,  // content does not fit the extension
};
inline constexpr std::size_t kPartInfoMax = 63;

// Texts of the scan that have a visible size limit.
inline constexpr std::size_t kVirusNameMax = 1279;
inline constexpr std::size_t kScanNoteMax = 255;
inline constexpr std::size_t kBanTextMax = 99;
// The current boundary until the walk finds one: no line of a message starts with it.
inline constexpr const char* kScanStartBoundary = "\xFF\x0C";

// A buffered reader of the data file's lines (or of a message given as
// text); the MIME walk, the part writer, the postamble check and the block
// decoders all read through it, so they share one position in the file.
struct StreamLineReader {
    static constexpr std::size_t kBufferSize = 65535;
    platform::File file;
    std::string buffer;         // kBufferSize bytes once opened
    std::size_t cursor = 0;     // next unread byte in buffer
    std::size_t filled = 0;     // bytes in buffer
    std::int64_t bufferStart = 0;  // file offset of buffer[0]
    std::int64_t fileSize = 0;     // the data file's size when opened
    // The whole text is in the buffer (a message given as text): nothing is
    // read from a file.
    bool inMemory = false;
};

// Whether the message's scan folder is there: made before the MIME walk
// when a scanner will read it, else at the first part a check opens.
enum class ScanFolderState { kMade, kNotMade, kFailed };

// What the MIME walk finds and hands back to the scan: the part table, the
// file count, the counters of the decoders and the findings of the checks.
// The walk starts from the findings so far (the result only rises, the
// direction switches from Virus.CFG stay) and returns them; the scanners go
// on from there in VirusScanState.
struct ScanFindings {
    int result = kVirusClean;
    // A write of the scan (its folder, a part file, what the built-in
    // engine unpacks) found the disk full: the message is scanned again
    // once there is room, never judged on what was written.
    bool noRoom = false;
    // Parts counted in fileCount that were decoded without a file.
    int partsWithoutFile = 0;
    // When only the built-in engine reads the parts, they are kept here in
    // place of their files, each under the path its file would have had in
    // the scan folder; the scan folder is then never made.
    bool partsInMemory = false;
    std::map<std::string, std::string> memoryParts;
    int fileCount = 0;
    int partIndex = 0;
    std::string virusName;
    std::string infectedAttachment;
    bool bannedCharset = false;
    int scanSwitches = 0;  // ScanSwitchBit
    std::int64_t uuMarkers = 0;
    std::int64_t uuBytes = 0;
    std::int64_t binHexMarkers = 0;
    std::int64_t binHexBytes = 0;
    std::int64_t totalDecoded = 0;
    int PlainTextState = 1;
    // An encrypted ZIP or RAR entry, and a RAR archive with encrypted
    // headers, seen in any part of the message.
    int encryptedEntry = 0;
    int encryptedNames = 0;
    // What %BANEXT% and %BOUNCEDEXT% show: the name or extension that banned
    // a file ("ZIP-"/"RAR-" and an inner extension, or "EZIP"), and the
    // extension that marked the message for a bounce.
    std::string BanText;
    std::string BouncedExt;
    std::vector<MimePart> parts = std::vector<MimePart>(kMimePartCount);
};

struct VirusScanState : ScanFindings {
    // The TEMPDIR base after Virus.CFG was read; the message's scan folder,
    // ending in a separator, once the scan has built it.
    std::string scanFolder;
    // Every decoded part is a file in the scan folder when a scanner reads
    // the folder; without one only the parts that a check opens are.
    bool everyPartToFolder = true;
    ScanFolderState folderState = ScanFolderState::kMade;
    bool nonStandardHeader = false;
    int currentScanner = 0;
    int stopScanning = 0;
};

struct VirusState {
    VirusSettings settings;
    VirusScanState scan;
    // Appended by the virus section to its verdict lines.
    std::string ScanNote;
    // "X-Mailvet-Virus: ..." for the added headers; only %REVDNS% in it is expanded.
    std::string virusHeader;
    // -1 until AUTOFORGE OFF or the forging check clears it; while it is not
    // 0 the sender-directed notifications are skipped.
    int SenderPresumedForged = -1;
};
