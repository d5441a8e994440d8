/*
 * Takes the message's header fields from the first block of the data file by plain text search,
 * without a full header parse. ReadMessageHeaders has to run first: GetRemoteIpFromHeaders opens
 * no file and works on the header text and body start left in the envelope. A text field that
 * isn't found keeps its earlier value, while the remote IP falls back to 127.0.0.1. The check
 * function is the one state shared between messages.
 */
#include "pipeline/header_fields.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "message/context.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/fs.h"

namespace {

constexpr LogKind kSpamLine = kLogSpam | kSortLine;
constexpr LogKind kVirusLine = kLogVirus | kSortLine;
constexpr LogKind kHijackLine = kLogHijack | kSortLine;

std::atomic<HeaderEndCheck> g_headerEndCheck{nullptr};

// Without a line end the search gives npos, and substr then returns the whole text.
std::string UpToLineEnd(std::string_view text) {
    std::size_t end = text.find_first_of("\r\n");
    return std::string(text.substr(0, end));
}

}  // namespace

void SetHeaderEndCheck(HeaderEndCheck check) { g_headerEndCheck = check; }

// Octets past the end of the text count as 0, so "1.2" gives 0x01020000. The mask wraps a larger
// number: 300 becomes 44.
std::uint32_t IpToNumber(std::string_view dottedIp) {
    std::uint32_t result = 0;
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        std::int64_t value = 0;
        if (pos < dottedIp.size()) value = ReadSigned(dottedIp.substr(pos));
        result = (result << 8) | static_cast<std::uint32_t>(static_cast<std::uint8_t>(value & 0xff));
        std::size_t dot = dottedIp.find('.', pos);
        pos = dot == std::string_view::npos ? dottedIp.size() : dot + 1;
    }
    return result;
}

void ReadMessageHeaders(MessageCore& core) {
    auto& env = core.env;
    env.bodyStart = 0;
    LogMessage(kSpamLine, LOG_DEBUG, "Getting headers from Data File");
    const std::string dataPath = core.paths.dataPath;
    auto head = platform::ReadFileHead(dataPath, kHeaderBlockSize, platform::Links::kNoFollow);
    // On failure bodyStart stays 0, the other fields keep what they had, and the header end check
    // isn't called.
    if (!head) {
        LogMessage(kVirusLine, LOG_WARNING,
                   "Couldn't open headers datafile (are you running an on-access virus scanner?)");
        return;
    }
    env.dataFileSize = platform::FileSize(dataPath).value_or(head->size());
    env.headerText = std::move(*head);
    const std::string& h = env.headerText;

    if (std::size_t from = FindNoCase(h, "\nFrom:"); from != std::string::npos) {
        std::string line = UpToLineEnd(std::string_view(h).substr(from + 1));
        if (line.size() >= kMaxFromHeaderLength) {
            line.resize(kMaxFromHeaderLength);
            LogMessage(kSpamLine, LOG_DEBUG, "The From:line has been truncated");
        }
        if (std::size_t gt = line.find('>'); gt != std::string::npos) {
            line.resize(gt);
            if (std::size_t lt = line.find('<'); lt != std::string::npos)
                env.fromHeaderAddress = line.size() - lt >= 3 ? line.substr(lt + 1) : "<>";
        } else if (std::size_t colon = line.find(':'); colon != std::string::npos) {
            env.fromHeaderAddress = std::string(SkipBlanks(std::string_view(line).substr(colon + 1)));
        }
    }

    if (std::size_t rec = FindNoCase(h, "Received:", 1); rec != std::string::npos) {
        if (std::size_t id = h.find(" id ", rec); id != std::string::npos) {
            std::string text = h.substr(id + 4, kMaxReceivedIdLength);
            env.receivedId = text.substr(0, text.find_first_of(" \t;"));
        }
    }
    if (std::size_t mid = FindNoCase(h, "Message-ID: "); mid != std::string::npos) {
        std::string text = h.substr(mid + 12, kMaxMessageIdLength);
        env.messageIdHeader = CutAtLineEnd(text);
    }
    // The offset 10 covers the line feed, "Subject:" and one more character, normally the blank.
    // The size test is needed because substr throws when it starts past the end.
    if (std::size_t subj = FindNoCase(h, "\nSubject:"); subj != std::string::npos && subj + 10 <= h.size()) {
        std::string text = h.substr(subj + 10, kMaxSubjectLength);
        std::size_t fold = text.find("\r\n");
        if (fold != std::string::npos && fold + 2 < text.size() && (text[fold + 2] == ' ' || text[fold + 2] == '\t'))
            text.erase(fold, 3);
        env.subject = CutAtLineEnd(text);
    }
    std::size_t body = std::string::npos;
    for (const char* end : {"\r\n\r\n", "\n\r\n", "\n\n"}) {
        // The earliest end wins. For CRLF text the first two patterns agree: a match at 100 gives
        // 100 + 4, and the shorter one, found at 101, gives 101 + 3.
        std::size_t at = h.find(end);
        if (at != std::string::npos) body = std::min(body, at + std::char_traits<char>::length(end));
    }
    env.bodyStart = body == std::string::npos ? 0 : body;

    // The pointer is loaded once, so the function tested is the one called even if
    // SetHeaderEndCheck runs in between.
    if (HeaderEndCheck check = g_headerEndCheck.load()) check(core, dataPath);
    LogMessage(kVirusLine, LOG_DEBUG, "Msgid: %.100s", env.messageIdHeader.c_str());
    LogMessage(kVirusLine, LOG_DEBUG, "Subject: %.100s", env.subject.c_str());
}

void GetRemoteIpFromHeaders(EnvelopeInfo& env) {
    const std::string& h = env.headerText;
    env.remoteIpNum = 0;
    // Without a header end within the block, the whole block is the header.
    std::size_t limit = env.bodyStart ? env.bodyStart : h.size();
    std::size_t open = h.find('[');
    if (open == std::string::npos || open >= limit) {
        LogMessage(kHijackLine, LOG_DEBUG, "Could not find IP on first line of datafile (web messaging?)");
        env.remoteip = "127.0.0.1";
        return;
    }
    std::size_t close = h.find(']', open + 1);
    if (close == std::string::npos) {
        LogMessage(kHijackLine, LOG_DEBUG, "Could not find IP2 end on first line of datafile (web messaging)?");
        env.remoteip = "127.0.0.1";
        return;
    }
    std::string inside = h.substr(open + 1, close - open - 1);
    // Only a dotted IPv4 address fits the field; anything else is not an address.
    auto isDottedIpv4 = [](const std::string& t) {
        if (t.empty() || t.size() > kMaxRemoteIpLength) return false;
        int dots = 0;
        for (char c : t) {
            if (c == '.') ++dots;
            else if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        }
        return dots == 3;
    };
    if (inside.empty() || !std::isdigit(static_cast<unsigned char>(inside[0])) || !isDottedIpv4(inside)) {
        LogMessage(kHijackLine, LOG_DEBUG, "Warning: Could not find IP3 end on first line of datafile (bound)?");
        inside = "127.0.0.1";
    }
    env.remoteip = inside;
    env.remoteIpNum = IpToNumber(inside);
}
