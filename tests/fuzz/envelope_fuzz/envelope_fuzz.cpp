// Arbitrary bytes as a message's envelope text: the envelope parsed, then
// the edits the actions make (a mailbox change, a copy, deletions) on the
// text in the message's queue buffer. Nothing touches a file. Besides the
// sanitizers' checks it stops on any broken limit of the parsed envelope,
// and on an edit that changed the status or MAIL FROM line or that grew the
// text beyond its buffer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "message/context.h"
#include "message/envelope.h"

namespace {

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
    const std::string envelope(reinterpret_cast<const char*>(data), size);
    const ParsedEnvelope parsed = ParseEnvelopeText(envelope);
    if (parsed.status != EnvelopeStatus::kToProcess) {
        // A status that ends the work leaves nothing taken from the text.
        if (!parsed.envelope.mailFrom.empty() || !parsed.envelope.recipients.empty()) __builtin_trap();
        return 0;
    }
    const EnvelopeInfo& env = parsed.envelope;
    if (env.recipCount < 0 || env.recipCount > kMaxRecipients) __builtin_trap();
    if (env.recipients.size() != static_cast<std::size_t>(env.recipCount)) __builtin_trap();
    if (env.mailFrom.size() > kMaxAddressLength || env.auth.size() > kMaxAddressLength) __builtin_trap();
    if (env.helo.size() > kMaxHeloLength) __builtin_trap();
    for (const RecipientEntry& r : env.recipients) {
        if (r.address.size() > kMaxAddressLength || r.address.find('@') == std::string::npos) __builtin_trap();
        if (r.domainOffset < 1 || static_cast<std::size_t>(r.domainOffset) > r.address.size()) __builtin_trap();
    }

    // A file the edits may not touch (too big) is never loaded into the buffer.
    if (envelope.size() > kMaxQueueFileSize) return 0;
    MessageCore core;
    core.env.queue = envelope;

    // The edits of the actions, on the first recipient and on one that is not there.
    std::string first = env.recipCount > 0 ? env.recipients[0].address : std::string("x@example.test");
    std::string absent = "nobody@absent.test";
    AlterRecip(core, kAlterMailbox, first, "spam");
    AlterRecip(core, kAlterCopyTo, absent, "copy@example.test,bob@example.test");
    AlterRecip(core, kAlterDeleteRecipient, absent, "");
    std::string last = env.recipCount > 1 ? env.recipients[1].address : first;
    AlterRecip(core, kAlterDeleteRecipient, last, "");

    if (!core.env.queue) __builtin_trap();
    const std::string& after = *core.env.queue;
    // Edits only touch the recipient line: what comes before stays.
    if (after.rfind(FirstTwoLines(envelope), 0) != 0) __builtin_trap();
    if (after.size() > kQueueBufferSize) __builtin_trap();
    return 0;
}
