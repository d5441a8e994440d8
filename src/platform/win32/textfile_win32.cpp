#include "platform/textfile.h"

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>

#include "platform/fs.h"
#include "platform/win32/win32_util.h"
#include "platform/write_fault.h"

namespace platform {

namespace {

HANDLE HandleOf(std::FILE* f) { return reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(f))); }

// The write hook of tests, by the file's path: true when the write failed as
// on a full disk (half of it stored).
bool HookFailsWrite(std::FILE* f, std::string_view bytes) {
    if (!WriteHookActive()) return false;
    wchar_t buf[4096];
    DWORD n = ::GetFinalPathNameByHandleW(HandleOf(f), buf, 4096, FILE_NAME_NORMALIZED);
    if (n == 0 || n >= 4096) return false;
    std::string path = win32::Narrow(std::wstring_view(buf, n));
    if (path.rfind("\\\\?\\", 0) == 0) path.erase(0, 4);
    if (!WriteHookSaysFail(path)) return false;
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
    f_ = ::_fdopen(fd, "rb");
    if (!f_) ::_close(fd);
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
    const std::string p = Resolve(path);
    const std::wstring w = win32::Wide(p);
    DWORD disposition = CREATE_ALWAYS;
    DWORD access = GENERIC_WRITE;
    const char* fmode = "wb";
    if (std::strchr(mode, 'a')) {
        disposition = OPEN_ALWAYS;
        access = FILE_APPEND_DATA;
        fmode = "ab";
    } else if (std::strchr(mode, 'x')) {
        disposition = CREATE_NEW;
    }
    if (disposition != CREATE_NEW) {
        // Never through a symbolic link, never onto a folder.
        DWORD a = ::GetFileAttributesW(w.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && (a & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
            return false;
    }
    HANDLE h = ::CreateFileW(w.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             disposition, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h),
                               _O_BINARY | (access == FILE_APPEND_DATA ? _O_APPEND : 0));
    if (fd < 0) {
        ::CloseHandle(h);
        return false;
    }
    f_ = ::_fdopen(fd, fmode);
    if (!f_) ::_close(fd);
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
    if (::FlushFileBuffers(HandleOf(f_))) return true;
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
