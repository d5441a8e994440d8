#include "message/envelope.h"

#include <atomic>
#include <cstdarg>
#include <optional>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "message/context.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/strings.h"
#include "message/spool_binding.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

std::atomic<EnvelopeHandoff> g_handoff{nullptr};

std::string WithoutLineEnd(std::string line) {
    std::size_t lf = line.find('\n');
    if (lf != std::string::npos) line.resize(lf);
    return line;
}

std::string WithoutFwd(std::string_view entry) {
    if (StartsWithNoCase(entry, "<fwd>")) entry.remove_prefix(5);
    return std::string(entry);
}

std::string DomainPart(const std::string& address, int offset) {
    return offset >= 0 && static_cast<std::size_t>(offset) <= address.size() ? address.substr(offset) : std::string();
}

// An envelope line as a text-mode read of the file gives it: CR LF becomes
// LF, a lone CR stays, and a line longer than kEnvelopeLineMax comes in pieces.
constexpr std::size_t kEnvelopeLineMax = 1 << 20;

std::optional<std::string> NextEnvelopeLine(std::string_view text, std::size_t& pos) {
    std::string line;
    while (line.size() < kEnvelopeLineMax && pos < text.size()) {
        const char c = text[pos++];
        if (c == '\r') {
            if (pos < text.size() && text[pos] == '\n') {
                ++pos;
                line.push_back('\n');
                break;
            }
            line.push_back('\r');
            continue;
        }
        line.push_back(c);
        if (c == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

// The whole envelope file; false when it cannot be opened. A read that fails
// part way ends the text there.
bool ReadEnvelopeFile(const std::string& path, std::string& text) {
    platform::File file;
    if (!file.Open(path, platform::Links::kNoFollow)) return false;
    char buffer[16384];
    for (;;) {
        const long n = file.Read(buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

void LogNotes(const std::vector<std::string>& notes) {
    for (const std::string& note : notes) LogSpamDebug("%s", note.c_str());
}

// The envelope file for editing; false (after the log line) when it cannot be
// used. forWeight chooses the text of the open failure.
bool LoadQueue(const std::string& path, std::string& out, bool forWeight) {
    platform::File file;
    if (!file.Open(path, platform::Links::kNoFollow)) {
        int code = platform::LastError();
        if (forWeight)
            LogSpamAndVirus(LOG_ERROR, "ERROR: Could not open recip file %s [%d] to add weight", path.c_str(), code);
        else
            LogSpamAndVirus(LOG_ERROR, "ERROR: Could not open recip file %s [%d]", path.c_str(), code);
        return false;
    }
    std::string text;
    char buffer[16384];
    for (;;) {
        long n = file.Read(buffer, sizeof buffer);
        if (n < 0) {
            LogSpamAndVirus(LOG_ERROR, "ERROR: Could not read recip file %s [%d]", path.c_str(), platform::LastError());
            return false;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxQueueFileSize) {
            auto size = platform::FileSize(path);
            LogSpamAndVirus(LOG_ERROR, "ERROR: Could not open recip file %s; too big [%d]", path.c_str(),
                    static_cast<int>(size.value_or(text.size())));
            return false;
        }
    }
    out = std::move(text);
    return true;
}

bool WriteQueue(MessageCore& core, const std::string& path, const std::string& text) {
    int code = 0;
    // The folder is flushed once, when the pair leaves it (spool::FlushPairFolder).
    if (platform::AtomicReplace(path, text, &code, platform::FolderFlush::kByCaller)) return true;
    LogSpamAndVirus(LOG_ERROR, "ERROR: Could not write recip file %s [%d]", path.c_str(), code);
    // The message's envelope is never handed on without its changes.
    if (IsNoRoomError(code)) ReturnForLackOfRoom(core, "the envelope " + path, code);
    return false;
}

// The recipient line (line 3) of an envelope text, split at its commas.
struct RecipientLine {
    std::size_t begin = 0;  // first character of the line
    std::size_t end = 0;    // its line end (CR LF or LF), or the end of the text
    bool terminated = false;
    std::vector<std::string> entries;  // as written, "<fwd>" included; empty ones keep their commas

    bool Find(const std::string& text) {
        std::size_t first = text.find('\n');
        if (first == std::string::npos) return false;
        std::size_t second = text.find('\n', first + 1);
        if (second == std::string::npos) return false;
        begin = second + 1;
        std::size_t lf = text.find('\n', begin);
        terminated = lf != std::string::npos;
        end = terminated ? lf : text.size();
        if (terminated && end > begin && text[end - 1] == '\r') --end;
        entries.clear();
        std::string_view line(text.data() + begin, end - begin);
        for (std::string_view entry : SplitAt(line, ',')) entries.emplace_back(entry);
        return true;
    }
    bool Has(std::string_view address) const {
        for (const std::string& e : entries)
            if (EqualsNoCase(WithoutFwd(e), address)) return true;
        return false;
    }
    // Replaces the address of every entry equal to `address`; the "<fwd>" mark stays.
    int Replace(std::string_view address, std::string_view replacement) {
        int count = 0;
        for (std::string& e : entries) {
            if (!EqualsNoCase(WithoutFwd(e), address)) continue;
            std::string mark = e.substr(0, e.size() - WithoutFwd(e).size());
            e = mark + std::string(replacement);
            ++count;
        }
        return count;
    }
    std::string Joined() const {
        std::string out;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (i) out += ',';
            out += entries[i];
        }
        return out;
    }
    std::string Rebuilt(const std::string& text) const { return text.substr(0, begin) + Joined() + text.substr(end); }
};

// Without the lines after the recipient line that begin with "smarthost:".
std::string WithoutSmarthostLines(const std::string& text, std::size_t from) {
    std::string out = text.substr(0, from);
    std::size_t pos = from;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::size_t next = lf == std::string::npos ? text.size() : lf + 1;
        std::string_view line(text.data() + pos, next - pos);
        if (!StartsWithNoCase(line, "smarthost:")) out.append(line);
        pos = next;
    }
    return out;
}

std::vector<std::string> SplitList(std::string_view list) {
    std::vector<std::string> out;
    for (std::string_view entry : SplitAt(list, ',')) out.emplace_back(entry);
    return out;
}

// Keeps an edit of the queue when it still fits the buffer.
bool Commit(MessageCore& c, std::string&& edited) {
    if (edited.size() > kQueueBufferSize) {
        LogSpamAndVirus(LOG_ERROR, "ERROR: Not altering recip file %s; it would exceed %d bytes", c.paths.envelopePath.c_str(),
                static_cast<int>(kQueueBufferSize));
        return false;
    }
    c.env.queue = std::move(edited);
    return true;
}

}  // namespace

bool IsEnvelopeAddress(std::string_view address) {
    std::size_t at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 >= address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    for (unsigned char ch : address) {
        if (ch <= ' ' || ch == 0x7f || ch == ',') return false;
    }
    return true;
}

bool IsEnvelopeAddressList(std::string_view list) {
    for (const std::string& address : SplitList(list))
        if (!IsEnvelopeAddress(address)) return false;
    return true;
}

void SetEnvelopeHandoff(EnvelopeHandoff handoff) { g_handoff = handoff; }

void DeleteMessageFiles(const MessagePaths& p) {
    int code = 0;
    auto failed = [&](const std::string& path) {
        LogMessage(kLine, LOG_ERROR, "ERROR: Could not delete %s [%d]", path.c_str(), code);
    };
    // Written down first, so that a kill between the two deletions is finished by start-up.
    const platform::PairFiles pair{p.envelopePath, p.dataPath};
    WriteDeleteNote(pair);
    if (platform::DeleteFile(p.dataPath, &code))
        LogSpamDebug("Data File [%s] deleted.", p.dataPath.c_str());
    else
        failed(p.dataPath);
    if (platform::DeleteFile(p.envelopePath, &code))
        LogSpamDebug("Data File [%s] deleted.", p.envelopePath.c_str());
    else
        failed(p.envelopePath);
    if (!platform::Exists(p.dataPath) && !platform::Exists(p.envelopePath)) {
        DropOriginals(pair);
        ClearMoveNote(pair);
    }
    // The origfile path is normally the envelope path, already gone.
    if (p.origfilePath == p.envelopePath || p.origfilePath.empty()) return;
    if (platform::DeleteFile(p.origfilePath, &code))
        LogSpamDebug("Origfile File [%s] deleted.", p.origfilePath.c_str());
    else
        failed(p.origfilePath);
}

void CheckLocality(MessageCore& c) {
    auto& env = c.env;
    const char* copyAll = (!env.recipients.empty() && env.recipients[0].address == "copyall_account") ? "on" : "off";
    LogSpamAndVirus(LOG_DEBUG, "Starting locality check (sender=%s; nr=%d ca=%s).", env.senderHost.c_str(), env.recipCount,
            copyAll);
    std::string canonical;
    if (CheckLocalDomain(c.paths, env.senderHost, canonical)) env.flags |= kEnvLocalSender;
    LogSpamDebug("sm_domain_fwd_incoming = %d", c.mailServer.SMDOMAINFWD);

    for (int i = 0; i < env.recipCount; ++i) {
        RecipientEntry& r = env.recipients[i];
        std::string domain = DomainPart(r.address, r.domainOffset);
        canonical.clear();
        std::string forwarded;
        if (CheckLocalDomain(c.paths, domain, canonical)) {
            r.flags |= kRecipLocal;
            env.flags |= kEnvIncoming;
            env.localHost = domain;
            r.localAddress = r.address.substr(0, r.domainOffset) + canonical;
            r.localDomainOffset = r.domainOffset;
            LogSpamAndVirus(LOG_DEBUG, "%s [%d] is local domain1", r.address.c_str(), i);
        } else if (c.mailServer.SMDOMAINFWD && IsForwardedDomain(domain, forwarded)) {
            r.flags |= kRecipLocal;
            env.flags |= kEnvIncoming;
            env.localHost = domain;
            LogSpamAndVirus(LOG_DEBUG, "%s [%d] is local (forwarded domain)", r.address.c_str(), i);
        }
    }
}

ParsedEnvelope ParseEnvelopeText(std::string_view text) {
    ParsedEnvelope parsed;
    EnvelopeInfo& env = parsed.envelope;
    std::size_t pos = 0;
    std::string status = WithoutLineEnd(NextEnvelopeLine(text, pos).value_or(""));
    if (status.find("Failed") != std::string::npos) {
        parsed.status = EnvelopeStatus::kFailed;
        return parsed;
    }
    if (status.find("Written") == std::string::npos && status.find("Finished") == std::string::npos) {
        parsed.status = EnvelopeStatus::kUnexpected;
        return parsed;
    }
    parsed.status = EnvelopeStatus::kToProcess;

    std::string from = WithoutLineEnd(NextEnvelopeLine(text, pos).value_or(""));
    if (from.size() > kMaxAddressLength) {
        parsed.fromNotes.push_back(Format("MAIL FROM longer than %d characters; taken as the null sender",
                                          static_cast<int>(kMaxAddressLength)));
        from.clear();
    }
    if (from.size() < 3) from = "<>";
    env.mailFrom = from;
    std::size_t at = from.find('@');
    if (at != std::string::npos) {
        env.senderHost = from.substr(at + 1);
    } else if (from.size() > 2) {
        env.senderHost = env.localHost = "localhost";
    } else {
        env.senderHost = "Unknown";
    }

    std::string line = WithoutLineEnd(NextEnvelopeLine(text, pos).value_or(""));
    for (const std::string& token : SplitList(line)) {
        if (token.empty()) continue;
        ++env.tokenCount;
        std::string address = WithoutFwd(token);
        std::size_t sign = address.find('@');
        if (sign == std::string::npos) continue;
        if (address.size() > kMaxAddressLength) {
            parsed.recipientNotes.push_back(Format("Recipient longer than %d characters not kept: %.*s...",
                                                   static_cast<int>(kMaxAddressLength),
                                                   static_cast<int>(kMaxAddressLength), address.c_str()));
            continue;
        }
        if (env.recipCount >= kMaxRecipients) continue;
        RecipientEntry r;
        r.address = r.localAddress = address;
        r.domainOffset = r.localDomainOffset = static_cast<int>(sign + 1);
        env.recipients.push_back(std::move(r));
        ++env.recipCount;
    }
    env.rcptLines = env.recipCount;

    auto& notes = parsed.otherNotes;
    while (auto next = NextEnvelopeLine(text, pos)) {
        std::string entry = *next;
        CutAtLineEnd(entry);
        // Only a line that starts with its keyword counts: a HELO text or
        // another line that merely contains "auth: " names no user.
        if (entry.rfind("auth: ", 0) == 0) {
            notes.push_back("Getting Other Information [Auth]");
            if (entry.find("auth: bypass") == std::string::npos) {
                std::string user = entry.substr(6);
                if (user.size() > kMaxAddressLength)
                    notes.push_back(Format("AUTH user longer than %d characters not taken",
                                           static_cast<int>(kMaxAddressLength)));
                else
                    env.auth = user;
            }
        } else if (entry.rfind("cmdspace: true", 0) == 0 || entry.rfind("cmdspc: true", 0) == 0) {
            notes.push_back("Getting Other Information [comand]");
            env.cmdspace = 1;
        } else if (entry.rfind("helo: ", 0) == 0) {
            notes.push_back("Getting [helo] Information ");
            env.helo = entry.substr(6);
            if (env.helo.size() >= kMaxHeloLength) {
                env.helo.resize(kMaxHeloLength);
                notes.push_back("Message HELO exceeds 512 Characters which violates RFC-821, HELO has been truncated");
            }
        }
    }
    return parsed;
}

EnvelopeResult ReadEnvelope(MessageCore& c) {
    auto& env = c.env;
    const std::string& path = c.paths.envelopePath;
    LogSpamDebug("Getting message envelope");
    LogSpamDebug("Copyall=%s.", MailServer().CopyAllAccount.Get().c_str());

    std::string text;
    if (!ReadEnvelopeFile(path, text)) {
        LogMessage(kLine, LOG_ERROR, "Error: Could not open envelope file %s.", path.c_str());
        MoveToErrorFolder(c.paths);
        return kEndWorker;
    }
    ParsedEnvelope parsed = ParseEnvelopeText(text);
    if (parsed.status == EnvelopeStatus::kFailed) {
        LogMessage(kLine, LOG_ERROR, "Error in envelope file (Failed): %s", path.c_str());
        DeleteMessageFiles(c.paths);
        return kEndWorker;
    }
    if (parsed.status == EnvelopeStatus::kUnexpected) {
        LogMessage(kLine, LOG_ERROR, "Unexpected content in envelope file: %s", path.c_str());
        return kEnvelopeUnexpected;
    }
    EnvelopeInfo& read = parsed.envelope;

    LogSpamDebug("Getting Mail From");
    LogNotes(parsed.fromNotes);
    env.mailFrom = read.mailFrom;
    env.senderHost = read.senderHost;
    if (!read.localHost.empty()) env.localHost = read.localHost;
    std::string canonical;
    if (read.mailFrom.find('@') != std::string::npos && CheckLocalDomain(c.paths, env.senderHost, canonical))
        env.localHost = env.senderHost;

    LogSpamDebug("Getting Recipian");
    LogNotes(parsed.recipientNotes);
    env.tokenCount += read.tokenCount;
    for (RecipientEntry& r : read.recipients) env.recipients.push_back(std::move(r));
    env.recipCount += read.recipCount;
    env.rcptLines = env.recipCount;

    LogSpamDebug("Getting Other Information");
    LogNotes(parsed.otherNotes);
    if (!read.auth.empty()) env.auth = read.auth;
    if (read.cmdspace) env.cmdspace = 1;
    if (!read.helo.empty()) env.helo = read.helo;

    if (env.recipHost.empty() && env.recipCount > 0) {
        const RecipientEntry& last = env.recipients[env.recipCount - 1];
        env.recipHost = last.address.substr(last.domainOffset);
        LogSpamDebug("Setting reciphost to %s", env.recipHost.c_str());
    }

    LogSpamDebug("Recips: %d (%d RCPT TO lines)", env.recipCount, env.rcptLines);
    CheckLocality(c);
    for (int i = 0; i < env.recipCount; ++i) {
        const RecipientEntry& r = env.recipients[i];
        LogSpamDebug("Recip %d: %s = %s. Flags=%d [%s-%s].", i, r.address.c_str(), r.localAddress.c_str(), env.flags,
                 DomainPart(r.address, r.domainOffset).c_str(),
                 DomainPart(r.localAddress, r.localDomainOffset).c_str());
    }

    const std::string hostName = MailServer().HostName.Get();
    if (env.flags & kEnvIncoming) {
        env.remoteHost = env.senderHost;
    } else {
        env.localHost = (env.flags & kEnvLocalSender) ? env.senderHost : hostName;
        env.remoteHost = env.recipHost;
    }
    if (EqualsNoCase(env.localHost, "Unknown")) env.localHost = hostName;

    LogVirusMessage(kLogVirus | kSortLine, LOG_DEBUG, "Local host = %s", env.localHost.c_str());
    for (const RecipientEntry& r : env.recipients)
        LogVirusMessage(kLogVirus | kSortLine, LOG_DEBUG, "Addr=%s Offset=%d Flags=%d", r.address.c_str(),
                        r.domainOffset, r.flags);
    if (EnvelopeHandoff handoff = g_handoff.load()) handoff(env);
    LogSpamDebug("Done getting message envelope");
    return kEnvelopeRead;
}

void AddWeightLine(MessageCore& c, int totalWeight) {
    const std::string& path = c.paths.envelopePath;
    std::string text;
    if (!LoadQueue(path, text, true)) return;
    // Appended to a last line without its line end, it would change that line (a HELO name, an address).
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    text += Format("mailvetWt: %d\r\n", totalWeight);
    WriteQueue(c, path, text);
}

int AlterRecip(MessageCore& c, int operation, std::string& recipient, std::string_view argument) {
    auto& env = c.env;
    auto& paths = c.paths;
    LogSpamDebug("RecipFile( %s );", paths.envelopePath.c_str());
    std::size_t at = recipient.find('@');
    std::string user = recipient.substr(0, at);
    std::string domain = at == std::string::npos ? std::string() : recipient.substr(at + 1);

    if (operation == kAlterSave) {
        // Saved where the pair was claimed to (its worker's folder in work).
        const bool spoolKnown = !MailServer().SpoolDirectory.Get().empty();
        const std::string folder = platform::DirName(paths.envelopePath);
        paths.saveEnvelopePath = spoolKnown ? platform::JoinPath(folder, paths.envelopeFileName) : std::string();
        paths.saveDataPath = spoolKnown ? platform::JoinPath(folder, paths.dataFileName) : std::string();
        LogMessage(kLine, LOG_DEBUG, "QUEUEFILE_SAVEFILE = newhdrfile = [%s]", paths.saveEnvelopePath.c_str());
        LogMessage(kLine, LOG_DEBUG, "QUEUEFILE_SAVEFILE = newemlfile = [%s]", paths.saveDataPath.c_str());
        if (!env.queue) return 0;
        if (paths.saveEnvelopePath.empty())
            LogSpamAndVirus(LOG_ERROR, "ERROR: No spool folder known; changes of recip file %s not saved",
                    paths.envelopePath.c_str());
        bool saved = !paths.saveEnvelopePath.empty() && WriteQueue(c, paths.saveEnvelopePath, *env.queue);
        env.queue.reset();
        return saved ? 1 : 0;
    }
    if (operation < kAlterMailbox || operation > kAlterDeleteRecipient) return 0;

    // COPYTO adds its argument and does not use the recipient.
    if (operation != kAlterCopyTo && (recipient.empty() || at == std::string::npos)) {
        LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Not altering queuefile; no usable recipient [%s]", recipient.c_str());
        return 0;
    }
    if (!env.queue) {
        LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Loading queuefile");
        std::string text;
        if (!LoadQueue(paths.envelopePath, text, false)) return 0;
        env.queue = std::move(text);
    }
    std::string& queue = *env.queue;
    RecipientLine line;
    bool hasLine = line.Find(queue);

    switch (operation) {
        case kAlterMailbox: {
            if (!hasLine || !line.Has(recipient)) {
                LogSpamAndVirus(LOG_DEBUG, "Could not find %s@%s in recip file (already changed it?)", user.c_str(),
                        domain.c_str());
                return 0;
            }
            std::string mailbox = user + "+" + std::string(argument) + "@" + domain;
            if (!IsEnvelopeAddress(mailbox)) {
                LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Not changing mailbox; [%s] is no usable address", mailbox.c_str());
                return 0;
            }
            line.Replace(recipient, mailbox);
            if (!Commit(c, line.Rebuilt(queue))) return 0;
            LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Changing mailbox to %.*s. Altering queuefile.",
                    static_cast<int>(argument.size()), argument.data());
            return 1;
        }
        case kAlterRouteTo: {
            if (!IsEnvelopeAddressList(argument)) {
                LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Not routing E-mail; [%.*s] is no usable address list",
                        static_cast<int>(argument.size()), argument.data());
                return 0;
            }
            std::string found = recipient;
            if (!hasLine || !line.Has(found)) {
                found = env.recipHost.empty() ? std::string() : user + "@" + env.recipHost;
                if (!hasLine || found.empty() || !line.Has(found)) {
                    LogSpamAndVirus(LOG_DEBUG, "RoutTo Fail: Could not find %s@%s in recip file (already changed it?)",
                            user.c_str(), domain.c_str());
                    return 0;
                }
            }
            line.Replace(found, argument);
            std::size_t rest = line.begin + line.Joined().size();
            if (!Commit(c, WithoutSmarthostLines(line.Rebuilt(queue), rest))) return 0;
            recipient = found;
            LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Routing E-mail recipient from %s to %.*s. Altering queuefile.",
                    recipient.c_str(), static_cast<int>(argument.size()), argument.data());
            return 1;
        }
        case kAlterCopyTo: {
            std::string text(argument);
            if (!IsEnvelopeAddressList(argument)) {
                LogSpamAndVirus(LOG_DEBUG, "Not copying E-mail to %s; no usable address list", text.c_str());
                return 0;
            }
            std::vector<std::string> added;
            for (const std::string& address : SplitList(argument)) {
                bool present = hasLine && line.Has(address);
                for (const std::string& a : added) present = present || EqualsNoCase(a, address);
                if (!present) added.push_back(address);
            }
            if (added.empty()) {
                LogSpamAndVirus(LOG_DEBUG, "Not copying E-mail to %s.  Already done.", text.c_str());
                return 0;
            }
            if (!hasLine || !line.terminated) {
                LogSpamAndVirus(LOG_DEBUG, "Not copying E-mail to %s; recip file has no recipient line", text.c_str());
                return 0;
            }
            bool emptyLine = line.entries.size() == 1 && line.entries[0].empty();
            if (emptyLine) line.entries.clear();
            std::string copies;
            for (const std::string& address : added) {
                line.entries.push_back(address);
                copies += (copies.empty() ? "" : ",") + address;
            }
            if (!Commit(c, line.Rebuilt(queue))) return 0;
            LogSpamAndVirus(LOG_DEBUG, "Copying E-mail to %s.  Altering queuefile.", copies.c_str());
            return 1;
        }
        case kAlterDeleteRecipient: {
            if (!hasLine || !line.Has(recipient)) {
                LogSpamAndVirus(LOG_DEBUG, "Could not find %s@%s in recip file (already changed it?)", user.c_str(),
                        domain.c_str());
                return 0;
            }
            // The address goes, the commas around it stay.
            for (std::string& e : line.entries)
                if (EqualsNoCase(WithoutFwd(e), recipient)) e.clear();
            if (!Commit(c, line.Rebuilt(queue))) return 0;
            LogSpamAndVirus(LOG_DEBUG, "AlterRecip: Deleting recipient. Altering queuefile.");
            return 1;
        }
    }
    return 0;
}
