// Arbitrary bytes as an external scanner's report.txt. The input's first
// line is the scanner's REPORT parse string, its second the FORGINGVIRUS
// names (separated by commas); the rest is the report. Besides the
// sanitizers' checks it stops on any broken limit of the scan state.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pipeline/message_context.h"
#include "platform/fs.h"
#include "virus/scanners.h"

namespace {

// Made on the first call and kept for the whole process, so all inputs share one folder. The path
// ends in a slash so that a file name can be appended directly. The string is never freed, which
// lets the exit handler still read it.
const std::string& Folder() {
    static const std::string* folder = [] {
        char tmpl[] = "/tmp/mailvet-report-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        return new std::string(std::string(tmpl) + "/");
    }();
    static const bool cleanup = std::atexit([] { platform::RemoveTree(*folder); }) == 0;
    (void)cleanup;
    return *folder;
}

// Cuts the first line off input and returns it without its line feed. Without a line feed the
// whole text is the line and input becomes empty, so a further call returns an empty line.
std::string_view TakeLine(std::string_view& input) {
    const std::size_t lf = input.find('\n');
    const std::string_view line = input.substr(0, lf);
    input = lf == std::string_view::npos ? std::string_view() : input.substr(lf + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string report(TakeLine(input));
    std::string_view forging = TakeLine(input);
    if (!platform::WriteFile(Folder() + "report.txt", std::string(input))) std::abort();

    ResetContext();
    auto& ctx = Ctx();
    auto& s = ctx.virus.settings;
    s.scannerCount = 2;
    s.scanners[1].report = report;
    // Empty names are kept: "a,,b" gives three names, the middle one empty. The body still runs
    // when from equals the size, so "a," ends with an empty name.
    for (std::size_t from = 0; from <= forging.size();) {
        const std::size_t comma = forging.find(',', from);
        s.forgingViruses.emplace_back(forging.substr(from, comma == std::string_view::npos ? forging.npos : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
    }
    ctx.env.mailFrom = "sender@example.test";
    ctx.env.attachmentNames[3] = "invoice.pdf.exe";
    ctx.env.attachmentNames[99] = std::string(kAttachmentNameMax, 'n');
    auto& scan = ctx.virus.scan;
    scan.scanFolder = Folder();
    scan.currentScanner = 1;
    // Depends on the length alone, so a replayed input behaves the same; lengths divisible by 3
    // start with a virus name already set.
    if (size % 3 == 0) scan.virusName = "Exploit.Vulnerability.x";

    ParseScannerReport(MessageScan{Ctx().virus, Ctx().env});

    if (scan.virusName.size() > kVirusNameMax || scan.infectedAttachment.size() > kVirusNameMax) __builtin_trap();
    if (ctx.env.mailFrom != "sender@example.test" && ctx.env.mailFrom != "[Forged]") __builtin_trap();
    return 0;
}
