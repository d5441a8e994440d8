// Walks arbitrary bytes as a message, given as text: the MIME walk, the part
// writer, the decoders, the checks by name and extension and the postamble
// check, with no file read or written. Besides the sanitizers' checks it
// stops on any broken limit of what the walk returns.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pipeline/message_context.h"
#include "message/mailvet_cfg.h"
#include "virus/mime_walk.h"
#include "virus/virus_state.h"

namespace {

const VirusSettings& Settings() {
    static const VirusSettings* settings = [] {
        MailvetSettings().AddBanCharset("koi8-r");
        auto* s = new VirusSettings();
        s->sleepMs = 0;
        s->banExtensions = {"exe"};
        s->skipExtensions = {"gif"};
        s->bounceExtensions = {"pif"};
        s->banNames = {"winmail.dat"};
        return s;
    }();
    return *settings;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const VirusSettings& settings = Settings();
    // The decode budget is the thread's message's.
    ResetContext();
    const MimeWalkResult walk = WalkMessageText(settings, std::string(reinterpret_cast<const char*>(data), size));
    const ScanFindings& found = walk.found;
    if (found.result < 0 || found.result > kVirusBannedCharset) __builtin_trap();
    if (found.partIndex < 0 || found.partIndex >= static_cast<int>(kMimePartCount)) __builtin_trap();
    if (found.parts.size() != kMimePartCount) __builtin_trap();
    if (found.virusName.size() > kVirusNameMax || walk.scanNote.size() > kScanNoteMax) __builtin_trap();
    // Every part counted was decoded without a file.
    if (found.partsWithoutFile != found.fileCount) __builtin_trap();
    for (const auto& name : walk.attachmentNames)
        if (name.size() > kAttachmentNameMax) __builtin_trap();
    // Nothing of the walk is on disk.
    if (walk.folder.state != ScanFolderState::kNotMade) __builtin_trap();
    return 0;
}
