// Arbitrary bytes through the file checks. The first byte chooses the
// check: 0 the ZIP walk, 1 the RAR walk, 2 the checks of one attachment and
// the post-scan checks (the second byte chooses the extension), 3 the TNEF
// reader; its bit 2 keeps the bytes in memory, as the scan keeps its parts
// for the built-in engine alone, instead of in a file. Besides the
// sanitizers' checks it stops on any broken limit of the scan state, and on
// any file made while the parts are in memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message/decode_budget.h"
#include "pipeline/message_context.h"
#include "platform/fs.h"
#include "virus/attachment_checks.h"
#include "virus/tnef.h"

namespace {

const std::string& Folder() {
    static const std::string* folder = [] {
        char tmpl[] = "/tmp/mailvet-file-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return new std::string(tmpl);
    }();
    static const bool cleanup = std::atexit([] { platform::RemoveTree(*folder); }) == 0;
    (void)cleanup;
    return *folder;
}

constexpr const char* kExtensions[] = {"bat", "com", "cpl", "scr", "jpg", "htm", "zip", "rar", "pif", "gif",
                                       "bmp", "png", "mp3", "url", "pdf", "avi", "txt", "exe"};

void CheckLimits() {
    const auto& ctx = Ctx();
    const auto& scan = ctx.virus.scan;
    if (scan.result < 0 || scan.result > kVirusBannedCharset) __builtin_trap();
    if (scan.partIndex < 0 || scan.partIndex >= static_cast<int>(kMimePartCount)) __builtin_trap();
    if (scan.virusName.size() > kVirusNameMax || scan.BanText.size() > kBanTextMax) __builtin_trap();
    if (ctx.virus.ScanNote.size() > kScanNoteMax) __builtin_trap();
    for (const auto& part : scan.parts)
        if (part.info.size() > kPartInfoMax) __builtin_trap();
    for (const auto& name : ctx.env.attachmentNames)
        if (name.size() > kAttachmentNameMax) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int which = data[0] % 4;
    const std::string ext = kExtensions[data[1] % (sizeof kExtensions / sizeof *kExtensions)];
    const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string scanFolder = Folder() + "/scan/";
    platform::RemoveTree(scanFolder.substr(0, scanFolder.size() - 1));
    platform::CreateDirs(scanFolder);
    const std::string path = scanFolder + "0." + ext;
    const bool inMemory = (data[0] >> 2) & 1;
    if (!inMemory && !platform::WriteFile(path, bytes)) std::abort();

    ResetContext();
    auto& ctx = Ctx();
    auto& s = ctx.virus.settings;
    s.banExtensions = {"exe", "doc"};
    s.BANZIPEXTS = s.BANEZIPEXTS = 1;
    s.banEncryptedArchives = 1;
    s.PRESCAN = 1;
    s.AAV_BOGUSEXT = s.AAV_HIDDENEXE = kAavVirus;
    auto& scan = ctx.virus.scan;
    scan.scanFolder = scanFolder;
    scan.fileCount = 1;
    if (inMemory) {
        scan.partsInMemory = true;
        scan.memoryParts[path] = bytes;
    }

    switch (which) {
        case 0:
            if (CheckZipEntries(Ctx().virus.settings, Ctx().virus.scan, path) & ~2) __builtin_trap();
            break;
        case 1:
            if (CheckRarEntries(Ctx().virus.settings, Ctx().virus.scan, path) & ~2) __builtin_trap();
            break;
        case 2: {
            MimePart& part = scan.parts[0];
            part.extension = ext;
            part.path = path;
            part.type = "application/octet-stream";
            std::copy_n(bytes.begin(), std::min(bytes.size(), kFirstBytes), part.firstBytes.begin());
            part.flags = kPartFirstBytesCaptured;
            const int r = CheckAttachment(Ctx().virus.settings, Ctx().virus.scan, Ctx().virus.ScanNote, ext, path, "file." + ext);
            if (r != 0 && r != 1 && r != 2 && r != 4) __builtin_trap();
            scan.partIndex = 1;
            if (CheckArchivesAndTypes(Ctx().virus) != 1) __builtin_trap();
            break;
        }
        default: {
            const int before = scan.fileCount;
            MimeWalkCursor at;
            MimeWalkResult walk = StartMimeWalk(ctx.virus, ctx.env);
            DecodeBudgetLimit(ctx);
            ReadTnef(MimeWalk{ctx.virus.settings, at, walk, ctx.decodeBudget}, path);
            MergeMimeWalk(ctx.virus, ctx.env, std::move(walk));
            // Every attachment taken out is one file more, also when it was removed again.
            if (scan.fileCount < before) __builtin_trap();
            break;
        }
    }
    CheckLimits();
    if (inMemory && !platform::ListFiles(scanFolder, "*").empty()) __builtin_trap();
    return 0;
}
