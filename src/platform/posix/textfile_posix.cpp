#include "platform/textfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/write_fault.h"

namespace platform {

namespace {

// The write hook of tests, by the file's path: true when the write failed as
// on a full disk (half of it stored).
bool HookFailsWrite(std::FILE* f, std::string_view bytes) {
    if (!WriteHookActive()) return false;
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", ::fileno(f));
    const ssize_t n = ::readlink(link, target, sizeof target);
    if (n <= 0 || !WriteHookSaysFail(std::string_view(target, static_cast<std::size_t>(n)))) return false;
    std::fwrite(bytes.data(), 1, bytes.size() / 2, f);
    errno = ENOSPC;
    return true;
}

}  // namespace

TextReader::~TextReader() { Close(); }

bool TextReader::Open(std::string_view path, Links links) {
    Close();
    File file;
    if (!file.Open(path, links)) return false;
    int fd = file.ReleaseFd();
    f_ = ::fdopen(fd, "rb");
    if (!f_) ::close(fd);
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
    lastWasCr_ = false;
    failed_ = false;
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    const char* fmode = "wb";
    if (std::strchr(mode, 'a')) {
        flags |= O_APPEND;
        fmode = "ab";
    } else if (std::strchr(mode, 'x')) {
        flags |= O_EXCL;
    } else {
        flags |= O_TRUNC;
    }
    // An exclusive create resolves only its folder: the name itself must be new,
    // and looking it up would list the whole folder for every part file.
    // Otherwise an existing file keeps its case.
    std::string p = (flags & O_EXCL) ? JoinPath(Resolve(DirName(path)), BaseName(path)) : Resolve(path);
    int fd = ::open(p.c_str(), flags, 0644);
    if (fd < 0) return false;
    f_ = ::fdopen(fd, fmode);
    if (!f_) ::close(fd);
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
    bool ok = !HookFailsWrite(f_, out) && std::fwrite(out.data(), 1, out.size(), f_) == out.size();
    if (!ok) failed_ = true;
    return ok;
}

bool TextWriter::WriteRaw(std::string_view bytes) {
    if (!f_) return false;
    if (!bytes.empty()) lastWasCr_ = bytes.back() == '\r';
    bool ok = !HookFailsWrite(f_, bytes) && std::fwrite(bytes.data(), 1, bytes.size(), f_) == bytes.size();
    if (!ok) failed_ = true;
    return ok;
}

bool TextWriter::Flush() {
    if (!f_) return false;
    if (std::fflush(f_) == 0) return true;
    failed_ = true;
    return false;
}

bool TextWriter::Sync() {
    if (!Flush()) return false;
    if (::fsync(::fileno(f_)) == 0) return true;
    failed_ = true;
    return false;
}

bool TextWriter::Close() {
    if (!f_) return !failed_;
    if (std::fclose(f_) != 0) failed_ = true;
    f_ = nullptr;
    return !failed_;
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
