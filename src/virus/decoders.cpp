#include "virus/decoders.h"

#include <algorithm>

#include "message/context.h"
#include "message/log.h"
#include "platform/syserr.h"

namespace {

MimePart& CurrentPart() {
    auto& scan = Ctx().virus.scan;
    return scan.parts[static_cast<std::size_t>(scan.partIndex)];
}

void AddChecksum(MimePart& part, std::string_view bytes) {
    for (unsigned char c : bytes) part.checksum += c;
}

// The first bytes of a part: a short part is zero-filled, never mixed with
// an earlier part's bytes.
void CaptureFirstBytes(MimePart& part, std::string_view bytes) {
    if (part.flags & kPartFirstBytesCaptured) return;
    part.firstBytes.fill(0);
    std::copy_n(bytes.begin(), std::min(bytes.size(), part.firstBytes.size()), part.firstBytes.begin());
    part.flags |= kPartFirstBytesCaptured;
}

}  // namespace

void DecodeNone(std::string_view line, platform::TextWriter* out, const std::string& /*scanFolder*/,
                bool captureFirstBytes) {
    auto& scan = Ctx().virus.scan;
    MimePart& part = CurrentPart();
    AddChecksum(part, line);
    scan.totalDecoded += static_cast<std::int64_t>(line.size());
    if (captureFirstBytes) CaptureFirstBytes(part, line);
    if (out && !out->WriteRaw(line)) {
        int err = platform::LastError();
        std::string text = platform::ErrorText(err);
        LogVirusMessage(kLogVirus | kSortLine, LOG_ERROR, "Error %d writing to file. Error String: [%s]", err,
                        text.c_str());
    }
}
