/*
 * Rewrites a mail message's data file so that it carries a subject tag, extra header lines, a text
 * above the body and a footer. AlterMessage hands the claimed file to AlterDataFile, which reads
 * it whole, walks it once through AlterMimeLayer and renames a finished temporary file over the
 * original. AlterMimeLayer reads one header section and then treats the body as a leaf or as a
 * multipart, which calls it again for its parts. An AlterWalk travels through the recursion with
 * the texts, the boundaries in force, the flags for what has been added and the first write error.
 * Output gathers in one string in message order, and body bytes spill from it to the file once it
 * grows large.
 */
#include "pipeline/alter_message.h"

#include <cerrno>
#include <algorithm>
#include <cstdarg>
#include <vector>

#include "base/errors.h"
#include "base/format.h"
#include "message/context.h"
#include "message/envelope.h"
#include "message/log.h"
#include "message/spool_binding.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "platform/file_stamp.h"
#include "platform/fs.h"
#include "platform/syserr.h"
#include "virus/strip_comments.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
constexpr LogKind kVirusLine = kLogVirus | kSortLine;
// This program never changes its priority; its lines report the normal one.
constexpr int kNormalPriority = 0;
// 76 characters is MIME's limit for an encoded line in both encodings, not counting the line
// break.
constexpr std::size_t kBase64LineLength = 76;
constexpr std::size_t kQuotedPrintableLineLength = 76;

// The log calls take printf-style arguments, and a view need not end in a null character, so they
// get a copy that does.
std::string CString(std::string_view text) { return std::string(text); }

// A prefix match that ignores case, so "--abc" finds both the separator line and the closing
// "--abc--". An empty boundary matches no line; without that test it would match each of them.
bool StartsWithBoundary(std::string_view line, const std::string& boundary) {
    return !boundary.empty() && StartsWithNoCase(line, boundary);
}

// Text that goes in front of more lines must end a line of its own, or the
// next line (a boundary, say) would be glued to it.
std::string WithLineEnd(std::string text) {
    // Empty text stays empty, so a missing text does not turn into a blank line.
    if (!text.empty() && text.back() != '\n') text += "\r\n";
    return text;
}

// A line of a header section as python's and most mail readers' parsers see
// it: a field name and colon, a folded continuation, or an mbox "From " line.
bool LooksLikeHeaderLine(std::string_view line) {
    if (line.empty()) return false;
    if (line[0] == ' ' || line[0] == '\t' || line.substr(0, 5) == "From ") return true;
    for (char c : line) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == ':') return true;
        // A field name has no blanks or control characters, so "Hello world: x" stops at the space
        // and is not taken for a header, while "X-Test: x" reaches its colon.
        if (u < 33 || u > 126) return false;
    }
    return false;
}

enum class BodyEncoding { kPlain, kQuotedPrintable, kBase64, kOther };

// An empty value, which is also what a part without the header has, counts as plain, as do 7bit,
// 8bit and binary: text can be put into such a body without encoding it.
BodyEncoding ClassifyEncoding(const std::string& value) {
    std::string v = value;
    NormalizeConfigLine(v);
    if (v.empty() || EqualsNoCase(v, "7bit") || EqualsNoCase(v, "8bit") || EqualsNoCase(v, "binary"))
        return BodyEncoding::kPlain;
    if (EqualsNoCase(v, "quoted-printable")) return BodyEncoding::kQuotedPrintable;
    if (EqualsNoCase(v, "base64")) return BodyEncoding::kBase64;
    return BodyEncoding::kOther;
}

// Builds one output line at a time in `line` and moves it to `out` at a hard or soft break. Both
// LF and CRLF come out as CRLF; a CR without LF is data and becomes =0D.
std::string EncodeQuotedPrintable(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    std::string line;
    auto flushSoft = [&] {
        out += line;
        out += "=\r\n";
        line.clear();
    };
    auto add = [&](std::string_view piece) {
        // One column is kept for the "=" of a soft break, so a line holds 75 characters of
        // content. A piece moves to the next line whole: with 73 characters in the line, "=E9"
        // would make 76, so the break comes first and the escape is not split.
        if (line.size() + piece.size() > kQuotedPrintableLineLength - 1) flushSoft();
        line += piece;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        bool lineEnd = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
        if (lineEnd) {
            if (c == '\r') ++i;
            // Blanks at the end of a line would be lost in transport.
            if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
                char last = line.back();
                // The blank is taken off before its escape is added, because the escape is two
                // characters longer and may itself need a soft break.
                line.pop_back();
                add(last == ' ' ? "=20" : "=09");
            }
            out += line;
            out += "\r\n";
            line.clear();
            continue;
        }
        if ((c >= 33 && c <= 126 && c != '=') || c == ' ' || c == '\t') {
            char one[1] = {static_cast<char>(c)};
            add(std::string_view(one, 1));
        } else {
            char esc[3] = {'=', kHex[c >> 4], kHex[c & 15]};
            add(std::string_view(esc, 3));
        }
    }
    // The text may end without a line break, and a blank left last there needs the same escape.
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
        char last = line.back();
        line.pop_back();
        add(last == ' ' ? "=20" : "=09");
    }
    out += line;
    return out;
}

// Strict enough that re-encoding never changes what a reader decodes: line
// breaks and blanks are skipped, anything else outside the alphabet, or
// data after the padding, makes it fail.
std::optional<std::string> DecodeBase64(std::string_view text) {
    std::string out;
    unsigned value = 0;
    int bits = 0;
    std::size_t symbols = 0;
    bool padding = false;
    // Each symbol adds 6 bits, and a byte leaves as soon as 8 are waiting. "TWE=" gives 19, 22 and
    // 4: after two symbols 12 bits hold 1238, and 1238 >> 4 is 77, 'M'; after the third 10 bits
    // are waiting, and the next byte is 97, 'a'. The 2 bits left over are dropped. Older bits
    // shifted out at the top of `value` have been used already.
    for (char ch : text) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\r' || c == '\n' || c == ' ' || c == '\t') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        int v = Base64DigitValue(c);
        if (v < 0 || padding) return std::nullopt;
        ++symbols;
        value = (value << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
        }
    }
    // A single symbol left over carries 6 bits, too few for a byte, so the data is cut short. Two
    // or three are accepted even when the padding is missing.
    if (symbols % 4 == 1) return std::nullopt;
    return out;
}

std::string EncodeBase64(std::string_view data) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for data shorter than two bytes.
    for (; i + 2 < data.size(); i += 3) {
        unsigned n = (static_cast<unsigned char>(data[i]) << 16) | (static_cast<unsigned char>(data[i + 1]) << 8) |
                     static_cast<unsigned char>(data[i + 2]);
        flat += kAlphabet[(n >> 18) & 63];
        flat += kAlphabet[(n >> 12) & 63];
        flat += kAlphabet[(n >> 6) & 63];
        flat += kAlphabet[n & 63];
    }
    // One byte left gives two symbols and "==", two bytes give three symbols and "=". For "M", 77
    // splits into 19 and 16, which makes "TQ==".
    if (i < data.size()) {
        unsigned n = static_cast<unsigned char>(data[i]) << 16;
        if (i + 1 < data.size()) n |= static_cast<unsigned char>(data[i + 1]) << 8;
        flat += kAlphabet[(n >> 18) & 63];
        flat += kAlphabet[(n >> 12) & 63];
        flat += i + 1 < data.size() ? kAlphabet[(n >> 6) & 63] : '=';
        flat += '=';
    }
    std::string out;
    // 76 symbols are 19 groups of four, so a full line stands for 57 bytes and no group is split.
    // The last line gets its CRLF too; empty data gives no line.
    for (std::size_t at = 0; at < flat.size(); at += kBase64LineLength) {
        out.append(flat, at, kBase64LineLength);
        out += "\r\n";
    }
    return out;
}

// What the walk holds back before it writes on to the file.
constexpr std::size_t kSpillBytes = 1 << 20;

// The first failure is remembered and later writes are skipped, so fileError keeps the cause. The
// walk itself goes on; AlterDataFile looks at the result after it.
void WriteOn(std::string_view bytes, AlterWalk& walk) {
    if (bytes.empty() || walk.fileFailed) return;
    if (!walk.file->WriteRaw(bytes)) {
        walk.fileFailed = true;
        walk.fileError = platform::LastError();
    }
}

// Body bytes of the rewrite. Only body bytes go on to the file early: the
// header section of a layer is kept whole in `out`, because headers are
// still inserted into it at positions taken before.
void Emit(std::string& out, std::string_view bytes, AlterWalk& walk) {
    // Without a file the whole rewrite stays in `out`.
    if (walk.file == nullptr) {
        out.append(bytes);
        return;
    }
    // A large block skips the buffer, but what is waiting in `out` comes before it in the message
    // and must be written first.
    if (bytes.size() >= kSpillBytes) {
        WriteOn(out, walk);
        out.clear();
        WriteOn(bytes, walk);
        return;
    }
    out.append(bytes);
    if (out.size() >= kSpillBytes) {
        WriteOn(out, walk);
        out.clear();
    }
}

// Copies lines until one that starts with the boundary (left to be read
// again) or the end of the input.
void CopyUntilBoundary(MimeInput& in, std::string& out, const std::string& boundary, AlterWalk& walk) {
    // With an empty boundary no line matches, and the copy runs to the end of the input.
    for (;;) {
        std::size_t at = in.Tell();
        auto line = in.ReadLine();
        if (!line) return;
        if (StartsWithBoundary(*line, boundary)) {
            in.Seek(at);
            return;
        }
        Emit(out, *line, walk);
    }
}

// The tag is expanded at the moment it is inserted; without an expand function it goes in as it
// stands.
std::string ExpandedTag(AlterWalk& walk) {
    const std::string& tag = walk.texts.subjectTag;
    return walk.expand ? walk.expand(tag, "Alter-Subject") : tag;
}

// State of one layer's header section.
struct LayerHeaders {
    std::string current;  // the header being read, folded lines joined
    std::string contentType;
    std::string boundary;
    std::string partName;
    std::string encoding;
    // Set by the first Content-Transfer-Encoding header, even one with an empty value, so that a
    // second one in the same section cannot replace it.
    bool encodingSeen = false;
    // Counts the Content-Type headers that name a multipart type; above zero, the layer is treated
    // as a multipart.
    int multipart = 0;
    // The section ran to the end of the input without a blank line, so there is no body.
    bool endedAtEof = false;
};

// Runs when the next header or the blank line arrives, since only then are the folded lines of the
// previous one joined. A boundary parameter often stands on such a folded line.
void CompleteHeader(LayerHeaders& layer, AlterWalk& walk) {
    if (layer.current.empty()) return;
    std::string header = layer.current.substr(0, kMaxParsedHeader);
    StripComments(header);
    std::string before = layer.boundary;
    layer.multipart += ParseContentHeaders(header, layer.contentType, layer.boundary, layer.partName);
    // The boundary in force changes only when this header brought a new one. A part without its
    // own keeps its parent's, which is where its body has to stop.
    if (layer.boundary != before) walk.currentBoundary = layer.boundary;
    static constexpr std::string_view kEncodingHeader = "Content-Transfer-Encoding:";
    if (!layer.encodingSeen && StartsWithNoCase(header, kEncodingHeader)) {
        std::string value(SkipBlanks(std::string_view(header).substr(kEncodingHeader.size())));
        layer.encoding = value.substr(0, value.find(';'));
        layer.encodingSeen = true;
    }
}

// Inserts at `at` what the top header section lacks, the subject before the header block. The done
// flags keep a second call from adding them again. The header block goes in as given, so it must
// end with its own line break.
void AddMissingTopHeaders(std::string& out, std::size_t at, AlterWalk& walk) {
    std::string add;
    if (!walk.subjectDone && !walk.texts.subjectTag.empty()) {
        LogSpamDebug("No subject found; adding subject");
        add += "Subject: " + ExpandedTag(walk) + "\r\n";
        walk.subjectDone = true;
    }
    if (!walk.headerBlockDone && !walk.texts.headerBlock.empty()) {
        LogSpamDebug("Adding warning [%s]", walk.texts.headerBlock.c_str());
        add += walk.texts.headerBlock;
        walk.headerBlockDone = true;
    }
    out.insert(at, add);
}

void ReadHeaderSection(MimeInput& in, std::string& out, int depth, LayerHeaders& layer, AlterWalk& walk) {
    // Where a top-level header section that runs to the end of the input
    // ends for a reader: before its first line that is no header line.
    std::optional<std::size_t> headerEnd;
    for (;;) {
        auto read = in.ReadLine();
        if (!read) {
            layer.endedAtEof = true;
            if (depth == 0) {
                std::size_t at = out.size();
                // New headers go before the first line that is no header; behind it, a reader
                // would take them for body text.
                if (headerEnd) {
                    at = *headerEnd;
                } else if (!out.empty() && out.back() != '\n') {
                    out += "\r\n";
                    at = out.size();
                }
                AddMissingTopHeaders(out, at, walk);
            }
            return;
        }
        std::string line(*read);
        // Decisions are made on the copy without its line end, while `line` keeps its original
        // bytes for the output.
        std::string logic = line;
        ChompLine(logic);
        // The line is not in `out` yet, so the size is the position where it will start. After
        // "From: a\r\n" a line "Hello world" sets 9, and the missing headers go between the two.
        if (depth == 0 && !headerEnd && !logic.empty() && !LooksLikeHeaderLine(logic)) headerEnd = out.size();
        if (!logic.empty() && (logic[0] == ' ' || logic[0] == '\t')) {
            // Joins from index 1, dropping one leading blank: "multipart/mixed;" and a tab with
            // "boundary=x" become "multipart/mixed;boundary=x". A continuation that would reach
            // the limit is left out of the parsed copy but still written out in full.
            if (layer.current.size() + logic.size() - 1 < kMaxJoinedHeader) layer.current.append(logic, 1);
            out += line;
            continue;
        }
        // Must come before `current` is replaced. On the blank line it completes the section's
        // last header, whose boundary and encoding the body needs.
        CompleteHeader(layer, walk);
        layer.current = logic;
        const std::string& tag = walk.texts.subjectTag;
        if (!walk.subjectDone && !tag.empty() && StartsWithNoCase(logic, "Subject:")) {
            // A subject that already holds the tag, as after an earlier rewrite, is not tagged
            // twice.
            if (line.find(tag) != std::string::npos) {
                LogSpamDebug("Already changed subject [%-40.40s].", logic.c_str());
            } else {
                // 8 is the length of "Subject:". With the tag "[SPAM] ", "Subject: Hello" becomes
                // "Subject: [SPAM] Hello"; the tag has to bring its own space, since one blank is
                // removed and none is put back. Folded lines of the subject follow unchanged.
                std::string rest = line.substr(8);
                if (!rest.empty() && rest[0] == ' ') rest.erase(0, 1);
                line = "Subject: " + ExpandedTag(walk) + rest;
                std::string shown = line;
                ChompLine(shown);
                LogSpamDebug("Subject changed to: %-40.40s.", shown.c_str());
            }
            // Set in both cases, so later Subject lines, such as those of an attached message, are
            // left alone and no second subject is added.
            walk.subjectDone = true;
        }
        if (logic.empty()) {
            // The additions go in front of the blank line to stay within the headers. Nested
            // sections get here too, but the top section has by then added whatever there was to
            // add.
            AddMissingTopHeaders(out, out.size(), walk);
            out += line;
            return;
        }
        out += line;
    }
}

// A leaf: its body copied up to the current boundary, with the body-top text
// and the footer where they belong, encoded as the body is.
void AlterLeafBody(MimeInput& in, std::string& out, const LayerHeaders& layer, AlterWalk& walk) {
    // partsEntered is raised before each descent into a part, so it is zero only for a message
    // whose whole body is one leaf. Such a body gets both texts. Elsewhere the top text goes into
    // the parts inside an alternative, because a reader shows just one of them.
    const bool topLevel = walk.partsEntered == 0;
    const bool wantTop = topLevel || walk.insideAlternative;
    // The first pass only measures the body: the places for the footer and the end must be known
    // before the first byte is written, and a base64 body has to be decoded in one piece.
    const std::size_t start = in.Tell();
    std::size_t stop = in.Size();
    std::vector<std::size_t> footerBefore;  // body lines that start with the alternative boundary
    for (;;) {
        std::size_t at = in.Tell();
        auto line = in.ReadLine();
        if (!line) break;
        // Noted before the test that ends the loop, because for a part directly inside an
        // alternative the same line does both: the footer belongs just before it.
        if (StartsWithBoundary(*line, walk.alternativeBoundary)) footerBefore.push_back(at);
        if (StartsWithBoundary(*line, walk.currentBoundary)) {
            in.Seek(at);
            stop = at;
            break;
        }
    }

    std::string top;
    if (wantTop) InsertBodyText(walk.texts.bodyTop, kInsertBodyTop, layer.contentType, top);
    std::string footer;
    if (!footerBefore.empty() || topLevel) InsertBodyText(walk.texts.footer, kInsertFooter, layer.contentType, footer);
    const std::string_view body = in.Slice(start, stop);
    // Nothing to add, so the body is copied byte for byte whatever its encoding. Types other than
    // text/plain and text/html end here.
    if (top.empty() && footer.empty()) {
        Emit(out, body, walk);
        return;
    }

    switch (ClassifyEncoding(layer.encoding)) {
        case BodyEncoding::kPlain:
        case BodyEncoding::kQuotedPrintable: {
            const bool qp = ClassifyEncoding(layer.encoding) == BodyEncoding::kQuotedPrintable;
            auto encode = [qp](const std::string& text) { return qp ? EncodeQuotedPrintable(text) : text; };
            // The added text is encoded like the body around it, otherwise a reader would decode a
            // raw "=" in it as an escape.
            if (!top.empty()) out += encode(WithLineEnd(top));
            std::size_t from = start;
            // Each piece of body up to a noted boundary line is followed by the footer, which
            // needs a line end so that the boundary still starts a line. When that line is also
            // the end of the leaf, the last copy below is empty.
            for (std::size_t at : footerBefore) {
                Emit(out, in.Slice(from, at), walk);
                out += encode(WithLineEnd(footer));
                from = at;
            }
            Emit(out, in.Slice(from, stop), walk);
            if (topLevel && !footer.empty()) out += encode(footer);
            return;
        }
        // Text cannot be placed beside base64 data, so the body is decoded, joined with the texts
        // and encoded again as one stream. If decoding fails, the body is kept as it was.
        case BodyEncoding::kBase64: {
            auto decoded = DecodeBase64(body);
            if (!decoded) break;
            std::string text;
            if (!top.empty()) text += WithLineEnd(top);
            text += *decoded;
            text += footer;
            out += EncodeBase64(text);
            return;
        }
        case BodyEncoding::kOther:
            break;
    }
    LogSpamDebug("Encoded text part kept without added text [%.60s]", layer.encoding.c_str());
    Emit(out, body, walk);
}

void AlterMultipartBody(MimeInput& in, std::string& out, int depth, const LayerHeaders& layer,
                        const std::string& parentBoundary, AlterWalk& walk) {
    const std::string& boundary = layer.boundary;
    const std::size_t bodyStart = in.Tell();
    if (boundary.empty()) {
        LogMessage(kLine, LOG_WARNING, "Multipart without boundary; body kept as it was [%.60s]",
                   layer.contentType.c_str());
        // Without a boundary the parts cannot be told apart, so the bytes are copied up to the
        // parent's next boundary, or to the end when there is no parent.
        CopyUntilBoundary(in, out, parentBoundary, walk);
        return;
    }
    // A layer whose boundary never comes is copied as it is, and then
    // leaves the alternative state as it found it.
    const std::string outerAlternative = walk.alternativeBoundary;
    const bool outerInside = walk.insideAlternative;
    // Copies from the start of the body, which is right only while no line of it has been written,
    // that is, before the first boundary is seen.
    auto keepBody = [&](std::size_t end) {
        LogMessage(kLine, LOG_WARNING, "Boundary not found; body kept as it was [%.60s]", boundary.c_str());
        Emit(out, in.Slice(bodyStart, end), walk);
        walk.alternativeBoundary = outerAlternative;
        walk.insideAlternative = outerInside;
    };
    if (StartsWithNoCase(layer.contentType, "multipart/alternative")) {
        walk.alternativeBoundary = boundary;
        walk.insideAlternative = true;
    }
    bool seen = false;
    for (;;) {
        std::size_t at = in.Tell();
        auto line = in.ReadLine();
        if (!line) {
            if (!seen) keepBody(at);
            LogMessage(kLine, LOG_WARNING, "WARNING: EOF in multipart processing");
            return;
        }
        if (StartsWithBoundary(*line, boundary)) {
            seen = true;
            out.append(*line);
            // A "-" right after the boundary marks the closing line: for "--abc" that is index 5
            // of "--abc--".
            if (line->size() > boundary.size() && (*line)[boundary.size()] == '-') {
                --walk.layer;
                LogSpamDebug("Hit end of layer, MIMELAYER layer-- = %d", walk.layer);
                // Parts that follow a closed alternative are outside it and no longer get the top
                // text.
                if (StartsWithBoundary(*line, walk.alternativeBoundary)) walk.insideAlternative = false;
                return;
            }
            LogSpamDebug("Hit boundary... Recursing...");
            if (depth < kMaxMimeDepth) {
                ++walk.partsEntered;
                AlterMimeLayer(in, out, depth + 1, walk);
            } else {
                // Beyond the depth limit the part is copied unparsed up to this layer's next
                // boundary, so a deeply nested message cannot exhaust the stack and the sibling
                // parts are still handled.
                LogMessage(kLine, LOG_WARNING, "%d is too many MIME levels to recurse", depth);
                CopyUntilBoundary(in, out, boundary, walk);
            }
            LogSpamDebug("Done Recursing");
            // A nested multipart leaves its own boundary in force; without this the next sibling
            // leaf would not stop at this layer's boundary.
            walk.currentBoundary = boundary;
            continue;
        }
        // The parent's boundary came before this layer's own. The body is kept as it is, and the
        // line is left for the parent to read.
        if (!seen && StartsWithBoundary(*line, parentBoundary)) {
            keepBody(at);
            in.Seek(at);
            return;
        }
        // The preamble and what a nested layer leaves after its closing
        // boundary are not copied.
    }
}

// A file that is already gone counts as deleted. The pause comes only between attempts, for a file
// that another program still holds.
bool DeleteTempFile(const std::string& temp, const AlterTiming& timing) {
    LogSpamDebug("TempFile = [%s]", temp.c_str());
    for (int attempt = 0; attempt < timing.deleteAttempts; ++attempt) {
        if (attempt > 0) platform::SleepMs(timing.delayMs);
        if (platform::DeleteFile(temp) || !platform::Exists(temp)) {
            LogSpamDebug("TempFile = [%s] was deleted", temp.c_str());
            return true;
        }
        LogSpamDebug("TempFile = [%s] was not deleted. trying again", temp.c_str());
    }
    return false;
}

}  // namespace

std::optional<std::string_view> MimeInput::ReadLine() {
    // A line keeps its '\n' and the CR before it, so writing the lines out again gives the same
    // bytes; the last line may have neither. The view points into the input's data and must not
    // outlive it.
    if (pos_ >= data_.size()) return std::nullopt;
    std::size_t end = data_.find('\n', pos_);
    end = end == std::string_view::npos ? data_.size() : end + 1;
    std::string_view line = data_.substr(pos_, end - pos_);
    pos_ = end;
    return line;
}

// Expects one header with its folded lines joined. It changes an output only when the header
// supplies a value, and returns 1 when the type is a multipart, else 0.
int ParseContentHeaders(std::string_view header, std::string& contentType, std::string& boundary,
                        std::string& partName) {
    auto takeName = [&](std::string_view key) {
        std::size_t at = FindNoCase(header, key);
        // The first name found in a section is kept, so a later filename= does not replace the
        // name= of the Content-Type.
        if (at == std::string_view::npos || !partName.empty()) return;
        std::string_view value = header.substr(at + key.size());
        std::string name;
        if (!value.empty() && value[0] == '"') {
            value.remove_prefix(1);
            name = std::string(value.substr(0, value.find('"')));
        } else {
            name = std::string(value.substr(0, value.find(';')));
        }
        if (name.empty()) return;
        partName = name;
        LogVirusMessage(kVirusLine, LOG_DEBUG, "Setting MimeName to %.100s [%d].", partName.c_str(),
                        static_cast<int>(partName.size()));
    };

    if (StartsWithNoCase(header, "Content-Type:")) {
        LogVirusMessage(kVirusLine, LOG_DEBUG, "ContentType: %.60s", CString(header).c_str());
        std::string_view value = SkipBlanks(header.substr(13));
        value = value.substr(0, kMaxContentType);
        contentType = std::string(value.substr(0, value.find(';')));
        std::size_t at = FindNoCase(header, "boundary=");
        if (at != std::string_view::npos) {
            std::string_view raw = header.substr(at + 9);
            std::string found;
            if (!raw.empty() && raw[0] == '"') {
                raw.remove_prefix(1);
                found = std::string(raw.substr(0, raw.find('"')));
            } else {
                found = std::string(raw);
            }
            found = found.substr(0, found.find(';'));
            NormalizeConfigLine(found);
            // An empty boundary is ignored, since "--" alone would match the "-- " line above a
            // signature.
            if (!found.empty()) {
                LogVirusMessage(kVirusLine, LOG_DEBUG, "Got boundary; =%.60s.", found.c_str());
                // Stored with the leading dashes, ready for comparing with whole lines:
                // boundary="abc" becomes "--abc".
                boundary = "--" + found;
            }
        }
        takeName("name=");
        return StartsWithNoCase(contentType, "multipart") ? 1 : 0;
    }
    if (StartsWithNoCase(header, "Content-Disposition:")) takeName("filename=");
    return 0;
}

void InsertBodyText(std::string_view text, int kind, std::string_view contentType, std::string& out) {
    out.clear();
    // A part without a Content-Type gets no text, although MIME would read it as plain text.
    if (text.empty() || contentType.empty()) return;
    if (StartsWithNoCase(contentType, "text/html")) {
        out = kind == kInsertBodyTop ? "<html><body><br>" : "<html><body><br>---<br>";
        out.append(text);
        out += "<br><br></body></html>\r\n";
    } else if (StartsWithNoCase(contentType, "text/plain")) {
        if (kind == kInsertBodyTop) {
            LogSpamDebug("FORMATE TYPE IS NOT FOUND (TEXT/PALIN)");
            out = std::string(text);
        } else {
            out = "\r\n\r\n---\r\n" + std::string(text);
        }
    }
}

void AlterMimeLayer(MimeInput& in, std::string& out, int depth, AlterWalk& walk) {
    ++walk.layer;
    // Taken before the headers are read, because they may replace the boundary in force with this
    // layer's own.
    const std::string parentBoundary = walk.currentBoundary;
    LayerHeaders layer;
    ReadHeaderSection(in, out, depth, layer, walk);
    // A header section that runs to the end leaves no body to add text to.
    if (layer.endedAtEof) return;
    if (layer.multipart > 0) {
        AlterMultipartBody(in, out, depth, layer, parentBoundary, walk);
        return;
    }
    AlterLeafBody(in, out, layer, walk);
    // Only a leaf counts itself out here; a multipart does so at its closing boundary.
    --walk.layer;
}

namespace {

// Whether the name still leads to the file claimed: a link, a FIFO, a folder
// or another file put there meanwhile is not the message.
bool IsClaimedFile(const std::string& dataPath, const std::optional<platform::FileIdentity>* identity) {
    // Without a recorded identity there is nothing to compare with, and being a regular file is
    // enough.
    if (identity == nullptr || !identity->has_value()) return platform::IsRegularFile(dataPath);
    const auto now = platform::RegularFileIdentity(dataPath);
    return now && *now == **identity;
}

}  // namespace

// The data file is replaced only at the final rename, so results other than kDone leave it as it
// was. On kDone the caller's identity is set to that of the new file.
AlterResult AlterDataFile(const std::string& dataPath, const AlterTexts& texts, const AlterTiming& timing,
                          const ExpandFunction& expand, std::optional<platform::FileIdentity>* identity) {
    LogSpamDebug("AlterMessage");
    LogSpamDebug("Subject = [%s]", texts.subjectTag.c_str());
    LogSpamDebug("Warning = [%s]", texts.headerBlock.c_str());
    LogSpamDebug("Header = [%s]", texts.bodyTop.c_str());
    LogSpamDebug("Footer = [%s]", texts.footer.c_str());
    if (dataPath.empty()) return AlterResult::kGone;

    // The reads are tried again while the file is held by another program,
    // never while the name leads to something that is not the message.
    std::optional<std::string> original;
    bool claimed = true;
    // retries counts the attempts after the first one. The loop stops early once the name no
    // longer leads to the claimed file, as waiting would not bring it back.
    for (int attempt = 0; attempt <= timing.retries && claimed; ++attempt) {
        if (attempt > 0) platform::SleepMs(timing.delayMs);
        if (!platform::Exists(dataPath)) return AlterResult::kGone;
        claimed = IsClaimedFile(dataPath, identity);
        if (claimed) original = platform::ReadFile(dataPath, platform::Links::kNoFollow);
        // Checked again after the read: a file put there between the first check and the read
        // would otherwise be rewritten as the message.
        if (original) claimed = IsClaimedFile(dataPath, identity);
        if (original && claimed) break;
    }
    if (!original || !claimed) {
        LogSpamAndVirus(LOG_WARNING, "Warning: Could not add warning [in] to %s.", dataPath.c_str());
        return claimed ? AlterResult::kFailed : AlterResult::kNotTheMessage;
    }

    // The new content is written under a fresh name and then renamed over
    // the data file in one step, so the data file is always whole. A name
    // someone planted is passed by for the next one.
    platform::TextWriter file;
    std::string temp;
    int code = 0;
    for (int attempt = 0; attempt < kFreshNameAttempts && !file.IsOpen(); ++attempt) {
        temp = FreshTempName(dataPath);
        if (temp.empty()) {
            code = EIO;
            break;
        }
        if (attempt == 0)
            LogSpamDebug("MoveFile in AlterMessage - datafile = [%s] TempFile = [%s]", dataPath.c_str(), temp.c_str());
        // Mode "x" creates the file and fails with EEXIST when the name is taken, links included.
        // Only that error is worth another name; others would come back with it.
        if (file.Open(temp, "x")) break;
        code = platform::LastError();
        if (code != EEXIST) break;
    }
    if (!file.IsOpen()) {
        LogSpamAndVirus(LOG_WARNING, "Error: %d opening new datafile [out] to %s [temp=%s]. Priority back to %d. Error String: [%s]",
                code, dataPath.c_str(), temp.c_str(), kNormalPriority, platform::ErrorText(code).c_str());
        // A name held by anything else (a planted link included) is not ours to remove.
        if (code != EEXIST && !temp.empty()) DeleteTempFile(temp, timing);
        return IsNoRoomError(code) ? AlterResult::kNoSpace : AlterResult::kFailed;
    }
    // The input is a view of `original`, which has to stay alive and unchanged until the walk is
    // over.
    MimeInput in(*original);
    AlterWalk walk;
    std::string rest;
    try {
        walk.texts = texts;
        walk.expand = expand;
        walk.file = &file;
        rest.reserve(std::min(original->size(), kSpillBytes) + texts.headerBlock.size() + 4096);
        AlterMimeLayer(in, rest, 0, walk);
    } catch (const WorkerEnd&) {
        // Caught apart from the rest so that it still reaches the caller; the handler below would
        // turn it into kFailed. The temporary file goes first, as nobody would remove it later.
        file.Close();
        DeleteTempFile(temp, timing);
        throw;
    } catch (...) {
        LogSpamAndVirus(LOG_ERROR, "AlterMessage Exception: fpin=%x [&%x] ", static_cast<unsigned>(in.Tell()),
                static_cast<unsigned>(in.Size()));
        file.Close();
        DeleteTempFile(temp, timing);
        return AlterResult::kFailed;
    }

    // Writes what the walk still holds back, which for a small message is all of it.
    WriteOn(rest, walk);
    code = walk.fileError;
    // The content is forced to disk before the rename; otherwise a crash could leave the data
    // file's name on an incomplete file.
    if (!walk.fileFailed && !file.Sync()) code = platform::LastError();
    const bool closed = file.Close();
    // A failed close is a failed write too, but an earlier error is kept as the more exact cause.
    if (code == 0 && !closed) code = platform::LastError();
    if (walk.fileFailed || code != 0 || !closed) {
        // A failure that left no error code is reported as EIO instead of 0.
        if (code == 0) code = EIO;
        LogSpamAndVirus(LOG_WARNING, "Error: %d opening new datafile [out] to %s [temp=%s]. Priority back to %d. Error String: [%s]",
                code, dataPath.c_str(), temp.c_str(), kNormalPriority, platform::ErrorText(code).c_str());
        DeleteTempFile(temp, timing);
        return IsNoRoomError(code) ? AlterResult::kNoSpace : AlterResult::kFailed;
    }
    // Read while the temporary name still leads to the new file.
    const std::optional<platform::FileIdentity> rewritten = platform::RegularFileIdentity(temp);
    for (int attempt = 0; attempt <= timing.retries; ++attempt) {
        if (attempt > 0) platform::SleepMs(timing.delayMs);
        // The folder is flushed once, when the pair leaves it (spool::FlushPairFolder).
        if (platform::ReplaceFile(temp, dataPath, &code)) {
            // The file behind the name is now a different one. With the old identity, the next
            // rewrite would take it for a foreign file and refuse it.
            if (identity != nullptr) *identity = rewritten;
            return AlterResult::kDone;
        }
    }
    LogSpamAndVirus(LOG_WARNING, "Couldn't rename EM$ back to EML [%d]. [%s][%s] Error String: [%s]", code, temp.c_str(),
            dataPath.c_str(), platform::ErrorText(code).c_str());
    DeleteTempFile(temp, timing);
    return AlterResult::kFailed;
}

void AlterMessage(MessageCore& c, const std::string& headerBlock, const std::string& subjectTag,
                  const std::string& bodyTop, const std::string& footer, const ExpandFunction& expand) {
    // The four texts are plain strings filled in by position, so a changed order would compile and
    // put them in the wrong places.
    const AlterResult result = AlterDataFile(c.paths.dataPath, AlterTexts{headerBlock, subjectTag, bodyTop, footer},
                                             AlterTiming{}, expand, &c.paths.dataIdentity);
    if (result == AlterResult::kNoSpace) ReturnForLackOfRoom(c, "the rewrite of " + c.paths.dataPath, ENOSPC);
    // When the file is gone or the rewrite failed, the message goes on without the added texts;
    // only a foreign file in its place stops it.
    if (result != AlterResult::kNotTheMessage) return;
    // Someone put another file in the message's place after the claim: it
    // is neither rewritten nor handed on.
    LogSpamAndVirus(LOG_ERROR, "%s is no longer the data file that was claimed; the pair goes to the error folder.",
                    c.paths.dataPath.c_str());
    MoveToErrorFolder(c.paths);
    c.worker.keepGoing = 0;
    EndMessageEarly(c);
}
