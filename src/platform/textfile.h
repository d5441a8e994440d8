#pragma once
// Text files as Windows text mode sees them: CR LF is read as LF, and LF is
// written as CR LF.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace platform {

class TextReader {
public:
    TextReader() = default;
    ~TextReader();
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Regular files only (see platform::Links).
    bool Open(std::string_view path, Links links = Links::kFollow);
    // Reads the lines of a file's text already in memory (a cached file's)
    // as Open and ReadLine would read the file. False for null.
    bool OpenText(std::shared_ptr<const std::string> text);
    // Open for the files read again for every message (configuration,
    // action and list files): the text is kept per file stamp
    // (platform/file_cache.h), so an unchanged file is not read again. The
    // text is kept, not what a reader makes of it: the readers log their
    // warnings and set the log settings for each message, and an action
    // file's lines mean something else for each recipient.
    bool OpenCached(std::string_view path);
    bool IsOpen() const { return f_ != nullptr || text_ != nullptr; }
    // Like fgets in text mode: at most maxLen bytes of the line, including its
    // LF when the line ends within them. Nothing at end of file.
    std::optional<std::string> ReadLine(std::size_t maxLen = 1 << 20);
    void Close();

private:
    int Next();
    void Unget(int c);

    std::FILE* f_ = nullptr;
    std::shared_ptr<const std::string> text_;
    std::size_t at_ = 0;
};

class TextWriter {
public:
    TextWriter() = default;
    ~TextWriter();
    TextWriter(const TextWriter&) = delete;
    TextWriter& operator=(const TextWriter&) = delete;

    // mode: "w" truncates or creates, "a" appends or creates, "x" creates a
    // new file and fails when anything holds the name. A symbolic link in
    // the last component is never followed.
    bool Open(std::string_view path, const char* mode);
    bool IsOpen() const { return f_ != nullptr; }
    // Opens no file: writes succeed and keep nothing, only their size is
    // counted (what the file would hold). Stays so until the next Open.
    void OpenDiscarding();
    bool Discarding() const { return discarding_; }
    std::uint64_t DiscardedBytes() const { return discarded_; }
    // Opens no file: writes append their bytes to *bytes, which must outlive
    // the writing, and never fail. Stays so until the next Open.
    void OpenMemory(std::string* bytes);
    bool InMemory() const { return memory_ != nullptr; }
    // Every LF not already preceded by CR becomes CR LF.
    bool Write(std::string_view text);
    // Bytes as they are.
    bool WriteRaw(std::string_view bytes);
    bool Flush();
    // Flushes and forces the written bytes to disk (before a rename that
    // puts the file in place).
    bool Sync();
    // False when any write since Open fell short, or the close failed: a
    // file cut short by a full disk is never taken for a whole one.
    bool Close();
    bool Failed() const { return failed_; }
    // The system's reason for the first failure since Open (0 when none).
    int FailedError() const { return error_; }

private:
    // The bytes to the file or memory, or only counted while discarding.
    bool Put(std::string_view bytes);
    // Notes a failure and its reason (the first one counts).
    void Fail();

    std::FILE* f_ = nullptr;
    bool lastWasCr_ = false;
    bool failed_ = false;
    int error_ = 0;
    bool discarding_ = false;
    std::uint64_t discarded_ = 0;
    std::string* memory_ = nullptr;
};

// LF -> CR LF (an LF already preceded by CR is kept).
std::string ToCrLf(std::string_view text);

}  // namespace platform
