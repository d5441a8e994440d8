/*
 * Makes encoded mail readable for text filters by decoding the subject and appending decoded
 * copies of the content to the message text. DecodeMessageForFilters leads: it stores the decoded
 * subject, then adds a separator, the first base64 text part and a tag-free copy of the body, in
 * that order. Both base64 users share Base64Stream, which carries an unfinished group from one
 * call to the next. Bytes are decoded but not converted between character sets.
 */
#include "spamtests/content_decode.h"

#include <array>

#include "message/log.h"
#include "message/state/envelope_state.h"
#include "message/strings.h"
#include "spamtests/test_run_state.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
// Lines of the message text are looked at in pieces of at most this size.
constexpr std::size_t kBase64LineMax = 1000;

// base64 digits that may run over several lines; "=" ends the data.
struct Base64Stream {
    unsigned int bits = 0;
    int count = 0;
    bool ended = false;

    // False once the output reached room.
    bool Feed(std::string_view text, std::string& out, std::size_t room) {
        // Characters that are no base64 digits are skipped, so line ends and spaces do no harm.
        // Four digits of 6 bits make three bytes: "TWFu" gives "Man". Room is checked before each
        // byte, so a group may be written in part.
        for (char ch : text) {
            if (ended) return true;
            if (ch == '=') {
                Flush(out, room);
                ended = true;
                return out.size() < room;
            }
            const int v = Base64DigitValue(static_cast<unsigned char>(ch));
            if (v < 0) continue;
            bits = (bits << 6) | static_cast<unsigned int>(v);
            if (++count == 4) {
                for (int shift : {16, 8, 0}) {
                    if (out.size() >= room) return false;
                    out += static_cast<char>((bits >> shift) & 0xff);
                }
                bits = 0;
                count = 0;
            }
        }
        return out.size() < room;
    }
    // A group cut short by the padding still gives the bytes its digits hold.
    void Flush(std::string& out, std::size_t room) {
        // Two digits hold 12 bits, so a shift by 4 gives the one full byte; three hold 18, so
        // shifts by 10 and 2 give two. "TWE=" thus yields "Ma". A single digit has too few bits
        // and is dropped.
        if (count >= 2 && out.size() < room) out += static_cast<char>((bits >> (6 * count - 8)) & 0xff);
        if (count == 3 && out.size() < room) out += static_cast<char>((bits >> 2) & 0xff);
        bits = 0;
        count = 0;
    }
};

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// These are compared as prefixes without regard to case, so "ISO-8859-1" also admits
// "ISO-8859-15".
constexpr std::array<std::string_view, 5> kDecodedCharsets = {"gb2312?", "utf-8", "windows-1251", "ISO-8859-1",
                                                              "ISO-8859-2"};

}  // namespace

void DecodeBase64Word(std::string_view encoded, std::string& output) {
    Base64Stream stream;
    stream.Feed(encoded, output, std::string::npos);
    // This serves words without padding. After an "=" the group is already empty, so nothing is
    // written twice.
    stream.Flush(output, std::string::npos);
}

void DecodeQuotedWord(std::string_view encoded, std::string& output) {
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        if (c == '_') {
            // The bound makes sure both hex digits exist. "=41" gives 4 * 16 + 1 = 65, an "A",
            // while an "=" without two hex digits is copied as it stands.
            output += ' ';
        } else if (c == '=' && i + 2 < encoded.size() && HexValue(encoded[i + 1]) >= 0 &&
                   HexValue(encoded[i + 2]) >= 0) {
            output += static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2]));
            i += 2;
        } else {
            output += c;
        }
    }
}

// Walks the subject once, copying plain characters and replacing encoded words: "=?utf-8?B?SGk=?=
// x" becomes "Hi x". Every step moves i forward, so the loop ends even on broken input. A broken
// or unknown word loses its opening marks, and reading resumes behind them.
std::string DecodeSubjectText(std::string_view s, bool* stepsRanOut) {
    std::string out;
    std::size_t i = 0;
    int steps = 0;
    constexpr auto npos = std::string_view::npos;
    while (i < s.size()) {
        // A plain character costs one step and so does a whole encoded word. When the steps run
        // out, the text decoded so far is returned.
        if (++steps > kDecodeSubjectSteps) {
            if (stepsRanOut) *stepsRanOut = true;
            return out;
        }
        if (s.compare(i, 2, "=?") != 0) {
            out += s[i++];
            continue;
        }
        const std::size_t charset = i + 2;
        bool known = false;
        for (std::string_view name : kDecodedCharsets)
            if (StartsWithNoCase(s.substr(charset), name)) known = true;
        if (!known) {
            i = charset;
            continue;
        }
        // The "?" that ends the charset name; searched from its start, so
        // that "gb2312?" finds its own.
        const std::size_t q = s.find('?', charset);
        if (q == npos) {
            i = charset;
            continue;
        }
        // Exactly one character must stand between the two question marks. Otherwise reading
        // resumes at the first of them, and the charset name is dropped.
        if (q + 2 >= s.size() || s[q + 2] != '?') {
            i = q;
            continue;
        }
        const char encoding = s[q + 1];
        const std::size_t start = q + 3;
        // Searching from start keeps the "?" before a word such as "=41" from being taken as the
        // end mark.
        const std::size_t end = s.find("?=", start);
        if (end == npos) {
            i = start;
            continue;
        }
        const std::string_view word = s.substr(start, end - start);
        if (encoding == 'B' || encoding == 'b')
            DecodeBase64Word(word, out);
        else if (encoding == 'Q' || encoding == 'q')
            DecodeQuotedWord(word, out);
        else
            out += word;
        i = end + 2;
    }
    return out;
}

void DecodeSubject(EnvelopeInfo& env) {
    bool ranOut = false;
    env.decodedSubject = DecodeSubjectText(env.subject, &ranOut);
    if (ranOut) LogMessage(kLine, LOG_WARNING, "WARNING decoding %-.500s", env.subject.c_str());
    LogMessage(kLine, LOG_DEBUG, "Decoded subject = %-.500s", env.decodedSubject.c_str());
}

// Header lines set the two flags, in either order, and the empty line after them starts decoding
// if both are set. The next empty line or a boundary ends it. As started is never reset, only the
// first such part is decoded.
std::string SpamWardBase64(std::string_view text, std::size_t room) {
    LogMessage(kLine, LOG_DEBUG, "SpamWardBase64 Start");
    std::string out;
    bool textPart = false;
    bool base64 = false;
    bool decoding = false;
    bool started = false;
    Base64Stream stream;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t cr = text.find('\r', pos);
        if (cr == std::string_view::npos) cr = text.size();
        // A line of 2500 characters comes as pieces of 1000, 1000 and 500. Only "\r" ends a line
        // here; a lone "\n" doesn't.
        std::size_t end = std::min(cr, pos + kBase64LineMax);
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        // The line end is skipped only when the piece reached it, so a cut line doesn't leave an
        // empty piece that would pass for an empty line.
        if (end == cr && pos < text.size()) {
            ++pos;
            if (pos < text.size() && text[pos] == '\n') ++pos;
        }
        // What follows the separator is appended text, not the message, so the search stops there.
        if (line.find(kDecodeSeparator) != std::string_view::npos) {
            if (decoding) stream.Feed(line.substr(0, line.find(kDecodeSeparator)), out, room);
            break;
        }
        if (line.empty()) {
            if (textPart && base64 && !started) {
                decoding = true;
                started = true;
                out.clear();
            } else {
                textPart = base64 = decoding = false;
            }
            continue;
        }
        if (decoding) {
            // A boundary line ends the part: its dashes are no base64, and
            // the next part's headers must not be taken for data.
            if (line.substr(0, 2) == "--") {
                decoding = false;
                continue;
            }
            if (!stream.Feed(line, out, room)) break;
            continue;
        }
        if (StartsWithNoCase(line, "Content-Type:") && line.find("text/") != std::string_view::npos)
            textPart = true;
        if (StartsWithNoCase(line, "Content-Transfer-Encoding:") && line.find("base64") != std::string_view::npos)
            base64 = true;
    }
    return out;
}

// Brackets count as tag characters, and the space made from "\r" counts as neither kind.
// "<b>Hi</b>\r\n" gives "Hi " with 2 text and 7 tag characters, a ratio of about 0.78. A "<" never
// closed swallows the rest.
DeHtmlResult DeHTML(std::string_view text, std::size_t room) {
    LogMessage(kLine, LOG_DEBUG, "SpamWardBase64 Start");
    DeHtmlResult r;
    bool inTag = false;
    for (char c : text) {
        if (r.text.size() >= room) break;
        if (inTag) {
            ++r.tagChars;
            if (c == '>') inTag = false;
            continue;
        }
        if (c == '<') {
            inTag = true;
            ++r.tagChars;
        } else if (c == '\r') {
            r.text += ' ';
        } else if (c != '\n') {
            r.text += c;
            ++r.textChars;
        }
    }
    const int all = r.textChars + r.tagChars;
    LogMessage(kLine, LOG_DEBUG, "DeHTML End: %d:%d ratio=%f", r.textChars, r.tagChars,
               all ? static_cast<double>(r.tagChars) / all : 0.0);
    return r;
}

void DecodeMessageForFilters(const SpamTestSettings& spam, TestRunState& run, EnvelopeInfo& env) {
    // The decoded mark keeps a second call from appending everything again.
    if (!spam.DECODE || run.decoded) return;
    DecodeSubject(env);
    const std::string base64 = SpamWardBase64(run.messageText, kBase64AppendixMax);
    // Taken before anything is appended, so it is the length of the original text and the place
    // where the separator begins.
    run.decodeSeparator = run.messageText.size();
    run.messageText += kDecodeSeparator;
    run.messageText += base64;
    // Without this limit, a body start beyond the text could make substr throw.
    const std::size_t bodyStart = std::min(run.bodyStart, run.decodeSeparator);
    // The view runs to the end of the text, so the base64 part just appended loses its tags as
    // well. The result is a string of its own, so appending it below can't disturb its source.
    DeHtmlResult plain = DeHTML(std::string_view(run.messageText).substr(bodyStart), kDeHtmlAppendixMax);
    run.deHtmlStart = run.messageText.size();
    run.messageText += plain.text;
    run.decoded = 1;
}
