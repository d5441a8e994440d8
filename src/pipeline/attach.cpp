/*
 * Wraps a message by joining three pieces in memory: the expanded template head, the untouched
 * bytes of the data file and a closing boundary line. The result goes to a temporary file that
 * then replaces the data file, and the context's file identity is updated to match. A failure
 * before the replacement is logged and ends the work early.
 */
#include "pipeline/attach.h"

#include <optional>
#include <random>

#include "base/errors.h"
#include "base/format.h"
#include "pipeline/message_context.h"
#include "message/log.h"
#include "message/process_wide.h"
#include "message/spool_binding.h"
#include "message/strings.h"
#include "message/worker.h"
#include "pipeline/templates.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;

// Two 64-bit draws give 32 zero-padded hex digits after the prefix, so the result is 40 characters
// long. Each thread seeds its own generator once, so no lock is needed.
std::string RandomBoundary() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    return Format("Mailvet_%016llx%016llx", static_cast<unsigned long long>(generator()),
                  static_cast<unsigned long long>(generator()));
}

}  // namespace

void DoAttach(MessageContext& c) {
    const auto& p = c.paths;
    LogMessage(kSpamLine, LOG_DEBUG, "Turning spam into an attachment");
    std::optional<std::string> head = platform::ReadFileHead(ProductPath("spamattach.eml"), kAttachTemplateMax);
    if (!head) {
        LogMessage(kSpamLine, LOG_WARNING, "Could not open spamattach.eml");
        return;
    }
    std::optional<std::string> message = platform::ReadFile(p.dataPath, platform::Links::kNoFollow);
    if (!message) {
        LogMessage(kSpamLine, LOG_WARNING, "Could not open file %s for reading", p.dataPath.c_str());
        return;
    }
    // The boundary of the new message: fresh for each message and no line of
    // the wrapped message can close it by chance.
    std::string boundary;
    do boundary = RandomBoundary();
    while (message->find(boundary) != std::string::npos);
    // Set before the expansion, which gets its values through the context; the closing line below
    // uses the same boundary.
    c.templates.randomString = boundary;
    std::string text = *head;
    ExpandVariables(c, text, "DoAttach");
    LogMessage(kSpamLine, LOG_DEBUG, "Wrote %d bytes of attachment header", static_cast<int>(text.size()));
    // A message of 20000 bytes goes in as blocks of 8190, 8190 and 3620; an empty one adds
    // nothing.
    for (std::size_t at = 0; at < message->size(); at += kAttachBlockSize) {
        const std::size_t n = std::min(kAttachBlockSize, message->size() - at);
        text.append(*message, at, n);
        LogMessage(kSpamLine, LOG_DEBUG, "Wrote %d (%d)bytes of attachment header", static_cast<int>(n),
                   static_cast<int>(n));
    }
    text += Format("--%s--\r\n\r\n", boundary.c_str());

    // The new message takes the data file's name in one step; until then the
    // original stays as it was. A fresh name each time: a planted file at
    // one is passed by for the next.
    std::string temp;
    int code = 0;
    bool written = false;
    for (int attempt = 0; attempt < kFreshNameAttempts && !written; ++attempt) {
        temp = FreshTempName(p.dataPath);
        if (temp.empty()) break;
        written = platform::WriteFileSynced(temp, text, &code);
        // Only a name already taken is worth another try; any other error would not be cured by a
        // new name.
        if (!written && code != EEXIST) break;
    }
    if (!written) {
        LogMessage(kSpamLine, LOG_WARNING, "Could not open temp file %s: %s", temp.c_str(),
                   SystemErrorText(code).c_str());
        if (IsNoRoomError(code)) ReturnForLackOfRoom(c, "the rewrite of " + p.dataPath, code);
        return;
    }
    // Read under the temporary name but stored only after the replacement succeeds, so a failed
    // one leaves the context with the old file's identity.
    const std::optional<platform::FileIdentity> wrapped = platform::RegularFileIdentity(temp);
    if (!platform::ReplaceFile(temp, p.dataPath, &code)) {
        LogMessage(kSpamLine, LOG_WARNING, "Couldn't move/copy ATTACH data file [%d]", code);
        platform::DeleteFile(temp);
        return;
    }
    c.paths.dataIdentity = wrapped;
    // Flushes the folder entry, so that the new name survives a crash.
    platform::SyncDir(platform::DirName(p.dataPath));
}
