#pragma once
// Text files as Windows text mode sees them: CR LF is read as LF, and LF is
// written as CR LF.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

class TextReader {
public:
    TextReader() = default;
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    bool Open(std::string_view path);
    bool IsOpen() const { return f_ != nullptr; }
    // Like fgets in text mode: at most maxLen bytes of the line, including its
    // LF when the line ends within them. Nothing at end of file.
    std::optional<std::string> ReadLine(std::size_t maxLen = 1 << 20);
    void Close();

private:
    std::FILE* f_ = nullptr;
};

class TextWriter {
public:
    TextWriter() = default;
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // mode: "w" replaces, "a" appends.
    bool Open(std::string_view path, const char* mode);
    bool IsOpen() const { return f_ != nullptr; }
    // Every LF not already preceded by CR becomes CR LF.
    bool Write(std::string_view text);
    // Bytes as they are.
    bool WriteRaw(std::string_view bytes);
    bool Flush();
    bool Close();

private:
    std::FILE* f_ = nullptr;
    bool lastWasCr_ = false;
};

// LF -> CR LF (an LF already preceded by CR is kept).
std::string ToCrLf(std::string_view text);

}  // namespace platform
