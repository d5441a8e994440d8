// Scans arbitrary bytes as a message: the MIME walk, the part writer, the
// decoders and the postamble check. Besides the sanitizers' checks it stops
// on any broken limit of the scan state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "pipeline/message_context.h"
#include "message/mailvet_cfg.h"
#include "platform/fs.h"
#include "virus/message_scan.h"

namespace {

// A folder of its own for the message and its scan folder, removed at exit.
const std::string& Folder() {
    static const std::string* folder = [] {
        char tmpl[] = "/tmp/mailvet-mime-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        MailvetSettings().AddBanCharset("koi8-r");
        SetScanFolderRetryPause(0);
        return new std::string(tmpl);
    }();
    static const bool cleanup = std::atexit([] { platform::RemoveTree(*folder); }) == 0;
    (void)cleanup;
    return *folder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = Folder() + "/m.eml";
    if (!platform::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size))) std::abort();
    ResetContext();
    auto& ctx = Ctx();
    ctx.virus.settings.sleepMs = 0;
    ctx.env.headerText.assign(reinterpret_cast<const char*>(data), std::min<std::size_t>(size, 30000));
    ctx.env.bodyStart = ctx.env.headerText.find("\r\n\r\n");
    if (ctx.env.bodyStart == std::string::npos) ctx.env.bodyStart = 0;
    CheckHeaderEnd(ctx, ctx.virus, path);
    const int result = DoAv(ctx, ctx.virus, path);
    const auto& scan = ctx.virus.scan;
    if (result < 0 || result > kVirusBannedCharset) __builtin_trap();
    if (scan.partIndex < 0 || scan.partIndex >= static_cast<int>(kMimePartCount)) __builtin_trap();
    if (scan.virusName.size() > kVirusNameMax || ctx.virus.ScanNote.size() > kScanNoteMax) __builtin_trap();
    for (const auto& name : ctx.env.attachmentNames)
        if (name.size() > kAttachmentNameMax) __builtin_trap();
    if (platform::Exists(Folder() + "/m.vir")) __builtin_trap();
    return 0;
}
