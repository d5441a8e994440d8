#include "platform/textfile.h"

#include "platform/fs.h"

namespace platform {

TextReader::~TextReader() { Close(); }

bool TextReader::Open(std::string_view path) {
    Close();
    std::string p = Resolve(path);
    if (IsDir(p)) return false;
    f_ = std::fopen(p.c_str(), "rb");
    return f_ != nullptr;
}

std::optional<std::string> TextReader::ReadLine(std::size_t maxLen) {
    if (!f_ || maxLen == 0) return std::nullopt;
    std::string line;
    int c;
    while (line.size() < maxLen && (c = std::getc(f_)) != EOF) {
        if (c == '\r') {
            int n = std::getc(f_);
            if (n == '\n') {
                line.push_back('\n');
                break;
            }
            if (n != EOF) std::ungetc(n, f_);
            line.push_back('\r');
            continue;
        }
        line.push_back(static_cast<char>(c));
        if (c == '\n') break;
    }
    if (line.empty()) return std::nullopt;
    return line;
}

void TextReader::Close() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

TextWriter::~TextWriter() { Close(); }

bool TextWriter::Open(std::string_view path, const char* mode) {
    Close();
    std::string m = mode;
    if (m.find('b') == std::string::npos) m += 'b';
    f_ = std::fopen(Resolve(path).c_str(), m.c_str());
    lastWasCr_ = false;
    return f_ != nullptr;
}

bool TextWriter::Write(std::string_view text) {
    if (!f_) return false;
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n' && !lastWasCr_) out.push_back('\r');
        out.push_back(c);
        lastWasCr_ = (c == '\r');
    }
    return std::fwrite(out.data(), 1, out.size(), f_) == out.size();
}

bool TextWriter::WriteRaw(std::string_view bytes) {
    if (!f_) return false;
    if (!bytes.empty()) lastWasCr_ = bytes.back() == '\r';
    return std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
}

bool TextWriter::Flush() { return f_ && std::fflush(f_) == 0; }

bool TextWriter::Close() {
    bool ok = true;
    if (f_) ok = std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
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
