/*
 * Splits a data file's path into folder, name and stem and derives from them the envelope's path
 * and the spam, virus and charset hold targets. The spool folder must already be known and VIRDIR
 * already set in the paths. On the way it has the spam and charset hold folders made and fills in
 * a DNS server when none is set.
 */
#include "message/message_paths.h"

#include <string>

#include "message/state/paths.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/spool_binding.h"
#include "platform/fs.h"

int SetMessagePaths(MessagePaths& p, std::string_view dataPathText) {
    const std::string dataPath(dataPathText);
    p.origfilePath = dataPath;
    // Either separator counts. Position 0 means a file directly under the root, which is refused
    // like a name without a folder.
    std::size_t sep = dataPath.find_last_of("\\/");
    if (sep == std::string::npos || sep == 0) {
        LogMessage(kLogSpam | kSortNotice, LOG_WARNING, "Bogus file name %s.", dataPath.c_str());
        return 0;
    }
    const std::string folder = platform::ToNativePath(dataPath.substr(0, sep));
    p.dataFileName = dataPath.substr(sep + 1);
    std::size_t dot = p.dataFileName.rfind('.');
    // Only the last dot ends the stem: "a.b.eml" gives "a.b" and the envelope "a.b.hdr".
    const std::string stem = dot == std::string::npos ? p.dataFileName : p.dataFileName.substr(0, dot);
    p.envelopeFileName = stem + ".hdr";
    p.envelopePath = platform::JoinPath(folder, p.envelopeFileName);
    p.dataPath = platform::JoinPath(folder, p.dataFileName);
    // Replaces the data path set at the top, which remains only after a refused name.
    p.origfilePath = p.envelopePath;
    p.queueName = p.dataFileName;
    // Counts within the path text as passed in, not within the native form.
    p.fileNamePosition = static_cast<int>(sep + 1);
    p.messageId = stem;

    // The hold folders hang off the spool folder known since start-up, never
    // off whatever "proc" the data path happens to contain.
    const std::string spool = MailServer().SpoolDirectory.Get();
    // The names and the pair's own paths are already filled in at this return; only the hold paths
    // are left untouched.
    if (spool.empty()) {
        LogMessage(kLogSpam | kSortNotice, LOG_WARNING, "No spool folder known; hold folders not set for %s.",
                   dataPath.c_str());
        return 0;
    }
    p.holdBase = ::spool::SpamHoldBaseOf(spool);
    p.charsetFolder = ::spool::CharsetFolderOf(spool);
    EnsureHoldFolder(p.charsetFolder);
    p.spamHoldData = platform::JoinPath(p.holdBase, p.dataFileName);
    p.spamHoldEnvelope = platform::JoinPath(p.holdBase, p.envelopeFileName);
    // Without a virus folder there is no virus hold target (not the file-system root).
    if (!p.VIRDIR.empty()) {
        p.virusHoldData = platform::JoinPath(p.VIRDIR, p.dataFileName);
        p.virusHoldEnvelope = platform::JoinPath(p.VIRDIR, p.envelopeFileName);
    } else {
        p.virusHoldData.clear();
        p.virusHoldEnvelope.clear();
    }
    p.charsetHoldData = platform::JoinPath(p.charsetFolder, p.dataFileName);
    p.charsetHoldEnvelope = platform::JoinPath(p.charsetFolder, p.envelopeFileName);

    LogMessage(kLogSpam | kSortLine, LOG_DEBUG, "Setting HOLD directory to: %s.", p.holdBase.c_str());
    EnsureHoldFolder(p.holdBase);

    auto& ms = MailServer();
    // The fallback is stored process-wide, so once it is set later messages skip this warning.
    if (ms.DnsServer.Empty()) {
        std::string fallback = ms.FallbackDnsServer.Get();
        ms.DnsServer.Set(fallback);
        LogMessage(kLogSpam | kSortNotice, LOG_WARNING, "WARNING: No DNS server listed in IMail settings -- using very slow %s!",
                   fallback.c_str());
    }
    return 1;
}

int BeforeHoldMove() { return 0; }
