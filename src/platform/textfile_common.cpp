// The parts of the text files that are the same on every system: line
// reading, line-end conversion and the write bookkeeping over the C stream.
#include "platform/textfile.h"

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/file_cache.h"
#include "platform/textfile_hook.h"

namespace platform {

namespace {

// A reader belongs to one thread: its stream needs no lock per character.
inline int NextChar(std::FILE* f) {
#if defined(_WIN32)
    return std::getc(f);
#else
    return getc_unlocked(f);
#endif
}

}  // namespace

TextReader::~TextReader() { Close(); }

// A null text still closes the reader, so a failed open leaves no earlier source behind.
bool TextReader::OpenText(std::shared_ptr<const std::string> text) {
    Close();
    if (!text) return false;
    text_ = std::move(text);
    at_ = 0;
    return true;
}

bool TextReader::OpenCached(std::string_view path) { return OpenText(CachedFileText(path).value); }

// Takes from the stream if there is one, else from the text. The cast keeps byte 0xFF apart from
// EOF. Callers must have checked IsOpen, as text_ is used unchecked.
int TextReader::Next() {
    if (f_) return NextChar(f_);
    if (at_ >= text_->size()) return EOF;
    return static_cast<unsigned char>((*text_)[at_++]);
}

// For text in memory the byte itself is ignored: stepping back makes Next return it again. So only
// the byte just read may be put back, never EOF, which moved nothing.
void TextReader::Unget(int c) {
    if (f_)
        std::ungetc(c, f_);
    else
        --at_;
}

std::optional<std::string> TextReader::ReadLine(std::size_t maxLen) {
    if (!IsOpen() || maxLen == 0) return std::nullopt;
    std::string line;
    int c;
    // The length is tested before Next, so a full piece takes no further byte: "abc\n" with maxLen
    // 2 comes as "ab", then "c\n".
    while (line.size() < maxLen && (c = Next()) != EOF) {
        if (c == '\r') {
            int n = Next();
            if (n == '\n') {
                line.push_back('\n');
                break;
            }
            if (n != EOF) Unget(n);
            line.push_back('\r');
            continue;
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    // An empty line still carries its LF, so nothing collected means end of file.
    if (line.empty()) return std::nullopt;
    return line;
}

void TextReader::Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
    text_.reset();
    at_ = 0;
}

TextWriter::~TextWriter() { Close(); }

void TextWriter::OpenDiscarding() {
    Close();
    lastWasCr_ = false;
    failed_ = false;
    error_ = 0;
    discarding_ = true;
    discarded_ = 0;
    memory_ = nullptr;
}

void TextWriter::OpenMemory(std::string* bytes) {
    OpenDiscarding();
    discarding_ = false;
    memory_ = bytes;
}

// lastWasCr_ lives on between calls, so "a\r" followed by "\nb" in the next call gets no second
// CR.
bool TextWriter::Write(std::string_view text) {
    if (!f_ && !discarding_ && !memory_) return false;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n' && !lastWasCr_) out.push_back('\r');
        out.push_back(c);
        lastWasCr_ = (c == '\r');
    }
    return Put(out);
}

bool TextWriter::WriteRaw(std::string_view bytes) {
    if (!f_ && !discarding_ && !memory_) return false;
    if (!bytes.empty()) lastWasCr_ = bytes.back() == '\r';
    return Put(bytes);
}

bool TextWriter::Put(std::string_view bytes) {
    if (memory_) {
        memory_->append(bytes);
        return true;
    }
    // The callers have ruled out a writer that was never opened, so no stream means discarding
    // here.
    if (!f_) {
        discarded_ += bytes.size();
        return true;
    }
    bool ok = !HookFailsWrite(f_, bytes) && std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
    if (!ok) Fail();
    return ok;
}

bool TextWriter::Flush() {
    if (!f_) return false;
    if (std::fflush(f_) == 0) return true;
    Fail();
    return false;
}

bool TextWriter::Close() {
    if (!f_) return !failed_;
    // Closing writes out what the stream still buffers, so a full disk may show only now.
    if (std::fclose(f_) != 0) Fail();
    f_ = nullptr;
    return !failed_;
}

void TextWriter::Fail() {
    if (!failed_) error_ = errno;
    failed_ = true;
}

std::string ToCrLf(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16 + 2);
    char prev = 0;
    for (char c : text) {
        if (c == '\n' && prev != '\r') out.push_back('\r');
        out.push_back(c);
        prev = c;
    }
    return out;
}

}  // namespace platform
