/*
 * Keeps the decoded parts and the findings of one message. A walk starts on a copy of the scan's
 * state, opens parts through OpenPartFile, which makes the scan folder when it is first needed,
 * and closes them through ClosePartFile; MergeMimeWalk then puts the copy back. Failures are
 * recorded in two places, the result code and the noRoom flag.
 */
#include "virus/scan_findings.h"

#include <cerrno>

#include "base/errors.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/fs.h"
#include "platform/syserr.h"

namespace {

constexpr LogKind kScanLine = kLogVirus | kSortLine;

// Makes the scan folder at the first part a check opens, when no scanner
// made it needed before the walk. Tried once per message.
bool EnsureScanFolder(MimeWalkResult& walk) {
    PartFolder& folder = walk.folder;
    if (folder.state == ScanFolderState::kMade) return true;
    if (folder.state == ScanFolderState::kFailed) return false;
    if (int err = CreateScanFolder(folder.path)) {
        LogFolderError(walk.found, err, folder.path);
        folder.state = ScanFolderState::kFailed;
        // Set last, since the logging above may change errno, so that the reason is still there
        // when OpenPartFile returns.
        errno = err;
        return false;
    }
    folder.state = ScanFolderState::kMade;
    return true;
}

}  // namespace

// Expects the closing separator: the last character is cut whatever it is, so "/spool/a1/" gives
// the name "/spool/a1" and the parent "/spool".
int CreateScanFolder(const std::string& folder) {
    // Without its trailing separator, so that a link in the folder's place is
    // seen (and removed) as a link, never followed.
    const std::string name = folder.substr(0, folder.size() - 1);
    // The name is the filter's own: looked up as spelled, so a missing one
    // costs no read of the busy work folder.
    if (platform::ExistsExact(name)) {
        LogVirusMessage(kScanLine, LOG_LOW, "Removing scan folder left behind by an earlier scan: %s",
                        folder.c_str());
        platform::RemoveTree(name);
        // The removal is judged by looking again: if anything is still there, it is reported and
        // not reused.
        if (platform::ExistsExact(name)) return EEXIST;
    }
    std::string base = platform::DirName(name);
    if (!platform::Exists(base)) return ENOENT;
    if (!platform::IsDir(base)) return ENOTDIR;
    // Created here and now: whatever appears in its place meanwhile is refused.
    int err = 0;
    // A failure without a code becomes EIO, because 0 would tell the caller that the folder was
    // made.
    if (!platform::CreateDirExclusive(name, &err)) return err ? err : EIO;
    return 0;
}

void LogFolderError(ScanFindings& found, int err, const std::string& folder) {
    std::string text = SystemErrorText(err);
    LogVirusMessage(kScanLine, LOG_ERROR, "Error %d creating temp directory %s. [%s]", err, folder.c_str(),
                    text.c_str());
    if (IsNoRoomError(err)) found.noRoom = true;
}

bool OpenPartFile(MimeWalkResult& walk, platform::TextWriter& out, const std::string& path, bool checked) {
    if (!walk.folder.filesOnDisk || (!walk.folder.everyPartToFolder && !checked)) {
        out.OpenDiscarding();
        ++walk.found.partsWithoutFile;
        return true;
    }
    if (walk.found.partsInMemory) {
        // The writer keeps a pointer to this string; entries of a map stay in place when others
        // are added.
        auto [at, fresh] = walk.found.memoryParts.try_emplace(path);
        if (!fresh) {
            errno = EEXIST;
            return false;
        }
        out.OpenMemory(&at->second);
        return true;
    }
    if (!EnsureScanFolder(walk)) return false;
    if (out.Open(path, "x")) return true;
    if (IsNoRoomError(platform::LastError())) walk.found.noRoom = true;
    return false;
}

std::int64_t PartFileSize(const ScanFindings& found, const platform::TextWriter& out, const std::string& path) {
    if (out.Discarding()) return static_cast<std::int64_t>(out.DiscardedBytes());
    if (out.InMemory()) {
        auto it = found.memoryParts.find(path);
        return it == found.memoryParts.end() ? 0 : static_cast<std::int64_t>(it->second.size());
    }
    return static_cast<std::int64_t>(platform::FileSize(path).value_or(0));
}

bool DeletePart(ScanFindings& found, const std::string& path, int* err) {
    if (!found.partsInMemory) return platform::DeleteFile(path, err);
    if (found.memoryParts.erase(path) != 0) return true;
    if (err) *err = ENOENT;
    return false;
}

bool ScanFolderMade(const VirusScanState& scan) { return scan.folderState == ScanFolderState::kMade; }

// A scanner error replaces only a clean result, so it cannot hide a finding made before it. A
// banned charset is stored whatever the result was, and other codes only when they are higher.
void RaiseVirusResult(ScanFindings& found, int code) {
    int& result = found.result;
    if (code == kVirusScannerError) {
        if (result == kVirusClean) result = code;
    } else if (code == kVirusBannedCharset || code > result) {
        result = code;
    }
}

void ClosePartFile(ScanFindings& found, platform::TextWriter& out, const std::string& path) {
    if (out.Close()) return;
    if (IsNoRoomError(out.FailedError())) found.noRoom = true;
    LogVirusMessage(kScanLine, LOG_ERROR, "Error writing %s: %s; the part is incomplete and the message not judged clean",
                    path.c_str(), platform::ErrorText(platform::LastError()).c_str());
    RaiseVirusResult(found, kVirusScannerError);
}

// The names of the latest finding replace earlier ones, even when the result stays as it was.
void SetVulnerability(ScanFindings& found, std::string_view attachment, std::string_view virusName) {
    found.infectedAttachment.assign(attachment.substr(0, kVirusNameMax));
    found.virusName.assign(virusName.substr(0, kVirusNameMax));
    RaiseVirusResult(found, kVirusHold);
}

// With a setting of 5 (binary 101) bits 0 and 2 are allowed and bit 1 is not. The bit must be
// lower than the width of the setting.
bool IsVulnerabilityAllowed(const VirusSettings& settings, int bit) {
    return (settings.allowedVulnerabilities >> bit) & 1u;
}

void AppendScanNote(std::string& note, std::string_view text) {
    // Tested first because the subtraction would wrap round for a longer note; with 3 characters
    // left, "abcdef" adds "abc".
    if (note.size() < kScanNoteMax) note.append(text.substr(0, kScanNoteMax - note.size()));
}

void SetAttachmentName(AttachmentNameRows& rows, int row, std::string_view name) {
    if (row < 0 || static_cast<std::size_t>(row) >= kMaxAttachmentNames) {
        std::string text(name);
        LogVirusMessage(kScanLine, LOG_DEBUG, "Attachment name of file %d not kept: %.100s", row, text.c_str());
        return;
    }
    rows[static_cast<std::size_t>(row)].assign(name.substr(0, kAttachmentNameMax));
}


MimeWalkResult StartMimeWalk(const VirusState& virus, const EnvelopeInfo& env) {
    const VirusScanState& scan = virus.scan;
    MimeWalkResult walk;
    walk.found = scan;
    walk.scanNote = virus.ScanNote;
    walk.attachmentNames = env.attachmentNames;
    // filesOnDisk keeps its default of true here, so a scan's parts can get files.
    walk.folder = PartFolder{scan.scanFolder, scan.everyPartToFolder, scan.folderState};
    return walk;
}

void MergeMimeWalk(VirusState& virus, EnvelopeInfo& env, MimeWalkResult&& walk) {
    // Overwrites the whole findings part of the scan state: what was recorded there after
    // StartMimeWalk is lost, so nothing else may write to it during the walk.
    static_cast<ScanFindings&>(virus.scan) = std::move(walk.found);
    virus.scan.folderState = walk.folder.state;
    env.attachmentNames = std::move(walk.attachmentNames);
    virus.ScanNote = std::move(walk.scanNote);
}
