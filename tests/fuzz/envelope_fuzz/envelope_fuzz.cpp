// Arbitrary bytes as a message's envelope file (NAME.hdr in proc/work of the
// test mail-server tree): the envelope read, then the edits the actions make
// (a mailbox change, a copy, a deletion, the save) and the weight line.
// Besides the sanitizers' checks it stops on any broken limit of the read
// envelope, and on an edit that changed the status or MAIL FROM line or that
// grew the file beyond its buffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "message/context.h"
#include "message/envelope.h"
#include "message/mailserver.h"
#include "message/message_paths.h"
#include "message/process_wide.h"
#include "platform/fs.h"
#include "support/mailserver_tree.h"

namespace {

struct Setup {
    std::string folder;
    MailServerTree tree;
};

const Setup& Tree() {
    static const Setup* setup = [] {
        char tmpl[] = "/tmp/mailvet-envelope-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) std::abort();
        auto* s = new Setup{tmpl, {}};
        SetInstallDirectory(s->folder + "/install");
        platform::CreateDirs(s->folder + "/install/Mailvet");
        s->tree = InstallMailServerTree(s->folder + "/ms");
        if (LoadMailServerInfo() != 0) std::abort();
        return s;
    }();
    static const bool cleanup = std::atexit([] { platform::RemoveTree(setup->folder); }) == 0;
    (void)cleanup;
    return *setup;
}

// The first two lines (status and MAIL FROM) with their line ends; the whole
// text when it has fewer.
std::string FirstTwoLines(const std::string& text) {
    std::size_t first = text.find('\n');
    if (first == std::string::npos) return text;
    std::size_t second = text.find('\n', first + 1);
    return second == std::string::npos ? text : text.substr(0, second + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Setup& setup = Tree();
    const std::string envelope(reinterpret_cast<const char*>(data), size);
    const std::string hdr = setup.tree.work + "/F.hdr";
    const std::string eml = setup.tree.work + "/F.eml";
    if (!platform::WriteFile(hdr, envelope) || !platform::WriteFile(eml, "Subject: x\r\n\r\nbody\r\n")) std::abort();
    ResetContext();
    if (SetMessagePaths(eml) != 1) std::abort();

    const EnvelopeResult result = ReadEnvelope();
    if (result != kEnvelopeRead) {
        // Only a "Failed" status deletes the pair; nothing else is lost.
        if (result == kEndWorker && (platform::Exists(hdr) || platform::Exists(eml))) __builtin_trap();
        if (result != kEndWorker && !platform::Exists(hdr)) __builtin_trap();
        return 0;
    }
    const EnvelopeInfo& env = Ctx().env;
    if (env.recipCount < 0 || env.recipCount > kMaxRecipients) __builtin_trap();
    if (env.recipients.size() != static_cast<std::size_t>(env.recipCount)) __builtin_trap();
    if (env.mailFrom.size() > kMaxAddressLength || env.auth.size() > kMaxAddressLength) __builtin_trap();
    if (env.helo.size() > kMaxHeloLength) __builtin_trap();
    for (const RecipientEntry& r : env.recipients) {
        if (r.address.size() > kMaxAddressLength || r.address.find('@') == std::string::npos) __builtin_trap();
        if (r.domainOffset < 1 || static_cast<std::size_t>(r.domainOffset) > r.address.size()) __builtin_trap();
    }

    // The edits of the actions, on the first recipient and on one that is not there.
    std::string first = env.recipCount > 0 ? env.recipients[0].address : std::string("x@example.test");
    std::string absent = "nobody@absent.test";
    AlterRecip(kAlterMailbox, first, "spam");
    AlterRecip(kAlterCopyTo, absent, "copy@example.test,bob@example.test");
    AlterRecip(kAlterDeleteRecipient, absent, "");
    std::string last = env.recipCount > 1 ? env.recipients[1].address : first;
    AlterRecip(kAlterDeleteRecipient, last, "");
    std::string none;
    AlterRecip(kAlterSave, none, "");
    AddWeightLine();

    const auto after = platform::ReadFile(hdr);
    if (!after) __builtin_trap();
    // A file the edits may not touch (too big) is left as it was.
    if (envelope.size() > kMaxQueueFileSize) {
        if (*after != envelope) __builtin_trap();
        return 0;
    }
    // Edits only touch the recipient line and append: what comes before stays.
    if (after->rfind(FirstTwoLines(envelope), 0) != 0) __builtin_trap();
    if (after->size() > kQueueBufferSize + 64) __builtin_trap();
    return 0;
}
