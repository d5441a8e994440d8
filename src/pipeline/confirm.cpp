#include "pipeline/confirm.h"

#include <atomic>
#include <cctype>
#include <optional>
#include <vector>

#include "base/format.h"
#include "message/config_cache.h"
#include "message/config_file.h"
#include "pipeline/message_context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/mailserver.h"
#include "message/spool_binding.h"
#include "message/process_wide.h"
#include "message/strings.h"
#include "pipeline/templates.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "platform/random.h"
#include "platform/syserr.h"
#include "platform/textfile.h"
#include "spool/spool_moves.h"
#include "spool/spool_names.h"

namespace {

constexpr LogKind kConfirmLine = kLogConfirm | kSortLine;
constexpr LogKind kConfirmNotice = kLogConfirm | kSortNotice;

// The data file is read in pieces of this many characters for the request text.
constexpr std::size_t kRequestPieceMax = 1019;
// Bytes of confirm.eml taken as the mail body.
constexpr std::size_t kConfirmBodyMax = 4096;
constexpr const char* kDefaultConfirmBody = "Please respond to this E-mail to confirm your action.\r\n";
constexpr const char* kListServerPrefix = "imailsrv@";

// The held pair's names: D<id>.eml and q<id>.eml with a 16-character <id>.
constexpr std::size_t kHeldIdLength = 16;
constexpr std::size_t kShortIdLength = 7;
constexpr const char* kHeldExtension = "eml";
// Fresh names tried before the hold gives up (a clash is all but impossible).
constexpr int kNameAttempts = 8;

std::atomic<int> g_moveRetries{kDefaultConfirmMoveTiming.retries};
std::atomic<int> g_moveDelayMs{kDefaultConfirmMoveTiming.pauseMs};

spool::RetryPolicy MovePolicy() { return {g_moveRetries.load(), g_moveDelayMs.load()}; }

bool IsAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool AllAlnum(std::string_view text) {
    for (char c : text)
        if (!IsAlnum(c)) return false;
    return true;
}

// A new file of the spool: created exclusively, flushed, never through a link.
bool WriteNewFile(const std::string& path, std::string_view content) {
    return platform::WriteFileSynced(path, content);
}

std::string RecipientAddress(const EnvelopeInfo& env, int index) {
    return index < env.recipCount ? env.recipients[static_cast<std::size_t>(index)].address : std::string();
}

bool IsListServer(const EnvelopeInfo& env, int index) {
    if (index >= env.recipCount) return false;
    const RecipientEntry& r = env.recipients[static_cast<std::size_t>(index)];
    return StartsWithNoCase(r.address, kListServerPrefix) || StartsWithNoCase(r.localAddress, kListServerPrefix);
}

std::string MessageBody(const EnvelopeInfo& env) {
    if (env.bodyStart == 0 || env.bodyStart >= env.headerText.size()) return {};
    return env.headerText.substr(env.bodyStart);
}

// 16 letters and digits from the platform's random source; empty when it fails.
std::string RandomId() {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    constexpr unsigned kAlphabetSize = sizeof kAlphabet - 1;
    // Bytes at or above this are redrawn so every character is equally likely.
    constexpr unsigned kLimit = 256 - 256 % kAlphabetSize;
    std::string id;
    while (id.size() < kHeldIdLength) {
        unsigned char bytes[32];
        if (!platform::RandomBytes(bytes, sizeof bytes)) return {};
        for (unsigned char b : bytes)
            if (b < kLimit && id.size() < kHeldIdLength) id.push_back(kAlphabet[b % kAlphabetSize]);
    }
    return id;
}

// The subscribe message's body lines for %CONFIRMREQUEST%; false when the
// held data file cannot be read.
bool ReadRequestText(const std::string& heldData, std::string& request) {
    platform::TextReader reader;
    if (!reader.Open(heldData, platform::Links::kNoFollow)) return false;
    request.clear();
    // The header ends at the first whole line of at most two characters; a
    // long header line read in pieces never ends it early.
    bool atLineStart = true;
    while (auto piece = reader.ReadLine(kRequestPieceMax)) {
        const bool wholeLine = atLineStart && piece->back() == '\n';
        atLineStart = piece->back() == '\n';
        if (wholeLine && piece->size() <= 2) break;
    }
    while (request.size() < kConfirmRequestMax) {
        auto piece = reader.ReadLine(kRequestPieceMax);
        if (!piece) break;
        std::string line = *piece;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // A line that does not fit is left out; a later, shorter one may.
        if (request.size() + line.size() + 2 > kConfirmRequestMax) continue;
        request += line;
        request += "\r\n";
    }
    return true;
}

// The request's envelope from the held one: the sender line becomes the list
// server, the recipient line the subscriber; every line ends with CR LF.
std::string RequestEnvelope(const std::string& held, const std::string& listServer, const std::string& subscriber) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos < held.size()) {
        std::size_t lf = held.find('\n', pos);
        std::size_t end = lf == std::string::npos ? held.size() : lf;
        std::string line = held.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(std::move(line));
        pos = lf == std::string::npos ? held.size() : lf + 1;
    }
    if (lines.size() < 3) lines.resize(3);
    for (auto [index, address] : {std::pair<std::size_t, const std::string*>{1, &listServer}, {2, &subscriber}}) {
        LogMessage(kConfirmLine, LOG_DEBUG, "Changing from %s to %s>.", lines[index].c_str(), address->c_str());
        lines[index] = *address;
    }
    std::string out;
    for (const std::string& line : lines) out += line + "\r\n";
    return out;
}

}  // namespace

void SetConfirmMoveTiming(ConfirmMoveTiming timing) {
    g_moveRetries = timing.retries;
    g_moveDelayMs = timing.pauseMs;
}

namespace {

// What the rows fill: the values read so far, and the thread's log
// settings, in which the file's log path and level hold for its later lines.
struct ConfirmCfgRead {
    ConfirmCfgValues values;
    LoggingState& log;
};

void SetLogLevel(ConfirmCfgRead& r, const ConfigLine& l) {
    const LogLevelWord* level = FindLogLevel(kLogLevelWords, l.Word(1));
    r.values.confirmLevel = level ? level->level : LOG_DEBUG;
    r.log.reading.confirmLevel = r.values.confirmLevel;
    if (level) return;
    ConfigWarning(ConfigLogWriter::kLog, kConfirmNotice, LOG_WARNING,
                  "Warning: Log Level in CFG file invalid; setting to debug level.");
}

void SetConfirm(ConfirmCfgRead& r, const ConfigLine& l) {
    auto& v = r.values;
    const std::string value = l.Word(1);
    if (EqualsNoCase(value, "ON")) {
        v.CONFIRM = 1;
    } else if (EqualsNoCase(value, "OFF")) {
        v.CONFIRM = 0;
    } else {
        ConfigWarning(ConfigLogWriter::kLog, kConfirmLine, LOG_DEBUG,
                      "Confirm setting %s not ON or OFF; setting to OFF", value.c_str());
        v.CONFIRM = 0;
    }
}

using K = ConfigKind;

constexpr ConfigRow<ConfirmCfgRead> kConfirmCfgRows[] = {
    {"CONFIRM", K::kOwn, SetConfirm, "ON OFF", "OFF", "CONFIRM of the message",
     "Subscribe requests to imailsrv@ are held until the sender confirms; any other word turns it off."},
    {"LOGFILE", K::kPath,
     [](ConfirmCfgRead& r, const ConfigLine& l) {
         const std::string path = ConfiguredLogPath(l.Word(1), false);
         r.values.confirmLogPath = r.log.reading.confirmLogPath = path;
         LogMessage(kConfirmNotice, LOG_DEBUG, "Setting log file to %s.", path.c_str());
         ConsolePrint("           Log File: %s - Path is %s.\n\n", path.c_str(),
                      IsLogPathValid(path) ? "Valid" : "** Invalid **");
     },
     "path; #### gives month and day, further # stay", "none (no confirmation log)",
     "the confirmation log path (process-wide); a line without a value empties it", "The confirmation log."},
    {"LOGLEVEL", K::kOwn, SetLogLevel, "NONE, ERROR, WARNING, LOW, MID, MEDIUM, HIGH or DEBUG",
     "LOW (set before every read)", "the confirmation log level (process-wide)",
     "How much the confirmation log is told; any other word gives DEBUG."},
    {"WEBADDRESS", K::kText,
     [](ConfirmCfgRead& r, const ConfigLine& l) {
         if (!l.Word(1).empty()) r.values.webAddress = l.Word(1);
     },
     "web address", kDefaultConfirmWebAddress, "the X-Confirmation line's address",
     "Shown in the X-Confirmation line of every confirmation request."},
};

constexpr ConfigFile<ConfirmCfgRead> kConfirmCfg{.name = "Confirm.CFG",
                                                   .rows = kConfirmCfgRows,
                                                   .maxWords = 2,
                                                   .numbers = NumberForm::kDigits,
                                                   .kind = kConfirmLine};

}  // namespace

ConfigTable ConfirmCfgTable() { return TableOf(kConfirmCfg); }

void ParseConfirmConfigLine(ConfirmCfgValues& values, const std::string& line) {
    const ConfigReadLog readLog(Core().log);
    ConfirmCfgRead r{std::move(values), Core().log};
    ApplyConfigLine(kConfirmCfg, r, line);
    values = std::move(r.values);
}

ConfirmCfgValues ReadConfirmConfig(const std::string& path, LoggingState& log) {
    const ConfigReadLog readLog(log);
    ConfirmCfgRead r{{}, log};
    log.reading.confirmLevel = r.values.confirmLevel;
    platform::TextReader reader;
    if (!reader.OpenCached(path)) {
        ConsolePrint("Confirm:   Not installed (no %s file).\n\n", path.c_str());
        return std::move(r.values);
    }
    ConsolePrint("Confirm:   Config file found (%s).\n", path.c_str());
    ReadConfigLines(kConfirmCfg, r, reader, path);
    r.values.read = true;
    return std::move(r.values);
}

int StoreConfirmConfig(ConfirmState& confirm, ConfirmCfgValues&& values) {
    LogSettings().confirmLevel = values.confirmLevel;
    if (values.confirmLogPath) LogSettings().confirmLogPath.Set(*values.confirmLogPath);
    if (values.CONFIRM) confirm.CONFIRM = *values.CONFIRM;
    if (values.webAddress) confirm.webAddress = std::move(*values.webAddress);
    return values.read ? 1 : 0;
}

int LoadConfirmConfig(ConfirmState& confirm) {
    static ConfigValuesCache<ConfirmCfgValues>* cache = new ConfigValuesCache<ConfirmCfgValues>();
    LoggingState& log = Core().log;
    return StoreConfirmConfig(
        confirm,
        cache->Get(ProductPath("Confirm.CFG"), [&log](const std::string& p) { return ReadConfirmConfig(p, log); }));
}

void CheckConfirmation(MessageContext& c) {
    auto& confirm = c.confirm;
    if (!confirm.CONFIRM) return;
    // A held, deleted or bounced message has left the work folder.
    if (!c.worker.keepGoing) return;
    const std::string first = RecipientAddress(c.env, 0);
    const std::string second = RecipientAddress(c.env, 1);
    if (!(c.env.flags & kEnvIncoming)) {
        LogMessage(kConfirmLine, LOG_HIGH, "Outgoing mail; not processing E-mail to %s [%s]", first.c_str(),
                   second.c_str());
        return;
    }
    confirm.listServerIndex = IsListServer(c.env, 0) ? 0 : IsListServer(c.env, 1) ? 1 : -1;
    if (confirm.listServerIndex < 0) {
        LogMessage(kConfirmLine, LOG_HIGH, "Not to imailsrv; not processing E-mail to %s [%s]", first.c_str(),
                   second.c_str());
        return;
    }
    LogMessage(kConfirmLine, LOG_DEBUG, "IMailSRV message received!");
    const std::string& subject = c.env.subject;
    std::size_t at = FindNoCase(subject, "confirmation #");
    std::size_t length = 14;
    if (at == std::string::npos) {
        at = FindNoCase(subject, "confirmation#");
        length = 13;
    }
    if (at != std::string::npos) {
        // One filler character follows the mark.
        const std::size_t start = std::min(subject.size(), at + length + 1);
        const std::string code = subject.substr(start);
        LogMessage(kConfirmLine, LOG_DEBUG, "Processing Confirmation #%s", code.c_str());
        ReleaseConfirmedRequest(c, code);
        return;
    }
    LogMessage(kConfirmLine, LOG_DEBUG, "NPC: %s", subject.c_str());
    if (ContainsNoCase(subject, "subscribe") || ContainsNoCase(MessageBody(c.env), "subscribe"))
        HoldSubscribeRequest(c);
    else
        LogMessage(kConfirmLine, LOG_DEBUG, "No subscribe found in subject/body; passing it on.");
}

void HoldSubscribeRequest(MessageContext& c) {
    auto& confirm = c.confirm;
    const auto& paths = c.paths;
    const std::string& sender = c.env.mailFrom;
    const std::string listServer = RecipientAddress(c.env, confirm.listServerIndex);
    LogMessage(kConfirmLine, LOG_LOW, "Handling a subscribe request from %s", sender.c_str());
    // Both addresses become envelope lines and header fields of the request.
    if (!IsEnvelopeAddress(sender) || !IsEnvelopeAddress(listServer)) {
        LogMessage(kConfirmLine, LOG_WARNING, "Subscribe request from %s to %s not held: not a single address; "
                   "passing it on.", sender.c_str(), listServer.c_str());
        return;
    }
    const std::string spool = MailServer().SpoolDirectory.Get();
    confirm.folder = ::spool::ConfirmFolderOf(spool);
    if (confirm.folder.empty() || !EnsureHoldFolder(confirm.folder)) {
        LogMessage(kConfirmLine, LOG_ERROR, "Cannot create the confirm folder %s; passing the request on.",
                   confirm.folder.c_str());
        return;
    }

    // The held names are settled before anything moves.
    std::string id, heldData, heldEnvelope;
    for (int attempt = 0; attempt < kNameAttempts && heldData.empty(); ++attempt) {
        id = RandomId();
        if (id.empty()) break;
        const std::string data = platform::JoinPath(confirm.folder, "D" + id + "." + kHeldExtension);
        const std::string envelope = platform::JoinPath(confirm.folder, "q" + id + "." + kHeldExtension);
        if (!platform::Exists(data) && !platform::Exists(envelope)) {
            heldData = data;
            heldEnvelope = envelope;
        }
    }
    if (heldData.empty()) {
        LogMessage(kConfirmLine, LOG_ERROR, "Cannot choose a name for the held request; passing it on.");
        return;
    }
    // Data file first, then the envelope; a kill in between is finished by start-up.
    const platform::PairMoveResult moved =
        MovePairOutOfWork(c, {paths.envelopePath, paths.dataPath}, {heldEnvelope, heldData}, MovePolicy());
    if (!moved.ok) {
        const std::string text = SystemErrorText(moved.err);
        if (moved.failedMove == 1)
            LogMessage(kConfirmLine, LOG_DEBUG, "Couldn't move data file %s (%d). Error String: [%s]",
                       moved.failedFrom.c_str(), moved.err, text.c_str());
        else
            LogMessage(kConfirmLine, LOG_DEBUG, "Couldn't move recip file %s (%d). Error String: [%s]",
                       moved.failedFrom.c_str(), moved.err, text.c_str());
        // A pair that could not be put back together is left to start-up.
        if (moved.split) c.worker.keepGoing = 0;
        return;
    }
    // From here on the request waits in the confirm folder; whatever fails
    // below leaves nothing of this message to hand back.
    c.worker.keepGoing = 0;

    if (!ReadRequestText(heldData, confirm.request)) {
        int code = platform::LastError();
        LogMessage(kConfirmLine, LOG_DEBUG, "Couldn't open recip file %s to read (%d). Error String: [%s]",
                   heldData.c_str(), code, SystemErrorText(code).c_str());
        return;
    }

    const std::string templatePath = ProductPath("confirm.eml");
    LogMessage(kConfirmLine, LOG_DEBUG, "Confirmation mail body from %s", templatePath.c_str());
    std::string body = platform::ReadFileHead(templatePath, kConfirmBodyMax).value_or(kDefaultConfirmBody);
    ExpandVariables(c, body, "Confirm");
    body += "\r\n";

    std::string data = Format("From: <%s>\r\nTo: <%s>\r\n", listServer.c_str(), sender.c_str());
    data += "Subject: Confirmation Required (confirmation #0" + id;
    for (char ch : std::string_view(kHeldExtension)) data += Format("%2x", static_cast<unsigned char>(ch));
    data += ")\r\n";
    data += "X-Confirmation: Provided by Mailvet " + confirm.webAddress + "\r\n\r\n";
    data += body;

    auto heldEnvelopeText = platform::ReadFile(heldEnvelope, platform::Links::kNoFollow);
    if (!heldEnvelopeText) {
        LogMessage(kConfirmLine, LOG_ERROR, "Recipfile open err");
        return;
    }
    const std::string envelope = RequestEnvelope(*heldEnvelopeText, listServer, sender);
    if (!WriteNewFile(paths.envelopePath, envelope)) {
        LogMessage(kConfirmLine, LOG_ERROR, "Recipfile2 open err");
        return;
    }
    if (!WriteNewFile(paths.dataPath, data)) {
        LogMessage(kConfirmLine, LOG_ERROR, "Datafile open err");
        platform::DeleteFile(paths.envelopePath);
        return;
    }
    c.worker.keepGoing = 1;
    LogMessage(kConfirmLine, LOG_DEBUG, "Done sending confirmation.");
}

void ReleaseConfirmedRequest(MessageContext& c, std::string_view code) {
    auto& confirm = c.confirm;
    const auto& paths = c.paths;
    const std::string codeText(code);
    const std::size_t paren = code.find(')');
    const bool shortId = paren == std::string_view::npos || paren < kHeldIdLength;
    const std::size_t idLength = shortId ? kShortIdLength : kHeldIdLength;
    if (shortId)
        LogMessage(kConfirmLine, LOG_LOW, "Handling confirm request %-14.14s from %s", codeText.c_str(),
                   c.env.mailFrom.c_str());
    else
        LogMessage(kConfirmLine, LOG_LOW, "Handling confirm request %-23.23s from %s", codeText.c_str(),
                   c.env.mailFrom.c_str());

    // Only letters and digits ever reach a path: the <id> and the three
    // characters the hexadecimal pairs stand for.
    std::string extension;
    bool valid = code.size() >= idLength + 6 && AllAlnum(code.substr(0, idLength));
    for (std::size_t i = 0; valid && i < 3; ++i) {
        std::string_view hex = code.substr(idLength + 2 * i, 2);
        valid = std::isxdigit(static_cast<unsigned char>(hex[0])) && std::isxdigit(static_cast<unsigned char>(hex[1]));
        if (!valid) break;
        const char ch = static_cast<char>(std::stoi(std::string(hex), nullptr, 16));
        valid = IsAlnum(ch);
        extension.push_back(ch);
    }
    if (!valid) {
        LogMessage(kConfirmLine, LOG_DEBUG, "Confirmation %s not valid", codeText.c_str());
        return;
    }
    const std::string id(code.substr(0, idLength));
    const std::string spool = MailServer().SpoolDirectory.Get();
    if (spool.empty()) return;
    confirm.folder = ::spool::ConfirmFolderOf(spool);
    const std::string heldData = platform::JoinPath(confirm.folder, "D" + id + "." + extension);
    const std::string heldEnvelope = platform::JoinPath(confirm.folder, "q" + id + "." + extension);
    LogMessage(kConfirmLine, LOG_DEBUG, "Held data file: %s", heldData.c_str());
    LogMessage(kConfirmLine, LOG_DEBUG, "Held envelope file: %s", heldEnvelope.c_str());

    // The reply is dropped in every case from here on: the held request
    // takes its names, or there is none to take them.
    DeleteMessageFiles(paths);
    if (platform::Exists(paths.dataPath) || platform::Exists(paths.envelopePath)) return;
    c.worker.keepGoing = 0;
    // Should a kill interrupt the moves, start-up takes what arrived back to
    // the confirm folder, so the held pair stays whole there.
    const platform::PairFiles reply{paths.envelopePath, paths.dataPath};
    // Without the note such a kill would leave the pair split where start-up
    // cannot join it: then nothing moves and the held pair waits, whole, for
    // another reply.
    if (!WriteMoveNote(reply, {heldEnvelope, heldData})) {
        LogMessage(kConfirmLine, LOG_ERROR, "Could not release confirmation %s: no room for its move note",
                   codeText.c_str());
        return;
    }
    const platform::PairMoveResult moved = spool::MoveForMailServer({heldEnvelope, heldData}, reply, MovePolicy());
    if (!moved.split) ClearMoveNote(reply);
    if (!moved.ok) {
        LogMessage(kConfirmLine, LOG_DEBUG, "Could not rename %s to %s (%d) Error String: [%s]",
                   moved.failedFrom.c_str(), moved.failedTo.c_str(), moved.err, SystemErrorText(moved.err).c_str());
        return;
    }
    c.worker.keepGoing = 1;
    // The envelope names no data file in this spool (the pair shares its base
    // name), so the restored one comes back byte for byte.
    LogMessage(kConfirmLine, LOG_DEBUG, "Confirmation %s OK; passing on subscription to IMailSRV.", codeText.c_str());
}
