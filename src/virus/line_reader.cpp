/*
 * Hands out a message's data file, or a text held in memory, as lines through one buffer. The
 * offset of the next byte is bufferStart + cursor: with 8192 and 10 it is 8202. Both read
 * functions search the bytes between cursor and filled and call Refill when the two meet. They
 * move one shared position, so a caller that must come back saves LineReaderTell and seeks to it.
 */
#include "virus/line_reader.h"

#include <algorithm>
#include <cstring>

#include "virus/virus_state.h"
#include "platform/fs.h"

namespace {

void Clear(StreamLineReader& r) {
    r.fileSize = 0;
    r.cursor = 0;
    r.filled = 0;
    r.bufferStart = 0;
    r.inMemory = false;
}

// Replaces the consumed buffer with the next block of the file.
bool Refill(StreamLineReader& r) {
    // In memory the buffer is the whole text; returning before the counters change keeps the text
    // in reach of a later seek.
    if (r.inMemory) return false;
    // Counts the consumed block before filled is zeroed, so the position after a failed read is
    // still the end of the file.
    r.bufferStart += static_cast<std::int64_t>(r.filled);
    r.cursor = 0;
    r.filled = 0;
    if (!r.file.IsOpen()) return false;
    if (r.buffer.size() != StreamLineReader::kBufferSize) r.buffer.resize(StreamLineReader::kBufferSize);
    long n = r.file.Read(r.buffer.data(), r.buffer.size());
    if (n <= 0) return false;
    r.filled = static_cast<std::size_t>(n);
    return true;
}

}  // namespace

bool LineReaderOpen(StreamLineReader& r, std::string_view path) {
    Clear(r);
    r.buffer.resize(StreamLineReader::kBufferSize);
    if (!r.file.Open(path, platform::Links::kNoFollow)) return false;
    auto size = platform::FileSize(path);
    r.fileSize = size ? static_cast<std::int64_t>(*size) : 0;
    return true;
}

void LineReaderOpenText(StreamLineReader& r, std::string text) {
    LineReaderClose(r);
    r.buffer = std::move(text);
    r.filled = r.buffer.size();
    r.fileSize = static_cast<std::int64_t>(r.filled);
    r.inMemory = true;
}

void LineReaderClose(StreamLineReader& r) {
    r.file.Close();
    Clear(r);
}

std::int64_t LineReaderTell(const StreamLineReader& r) {
    return r.bufferStart + static_cast<std::int64_t>(r.cursor);
}

std::int64_t LineReaderFileSize(const StreamLineReader& r) { return r.fileSize; }

bool LineReaderSeek(StreamLineReader& r, std::int64_t offset) {
    if (r.inMemory) {
        if (offset < 0 || offset > static_cast<std::int64_t>(r.filled)) return false;
        r.cursor = static_cast<std::size_t>(offset);
        return true;
    }
    if (offset < 0 || !r.file.Seek(static_cast<std::uint64_t>(offset))) return false;
    // Emptying the window makes the next read refill from offset; a filled left over would be
    // added to bufferStart there.
    r.cursor = 0;
    r.filled = 0;
    r.bufferStart = offset;
    return true;
}

bool LineReaderGets(StreamLineReader& r, std::string& line, std::size_t size, std::int64_t* length) {
    line.clear();
    // With size 100 a line is cut at 97 bytes and comes out as 99 with the appended CR LF.
    const std::size_t limit = size > 3 ? size - 3 : 1;
    const std::int64_t start = LineReaderTell(r);
    auto done = [&](bool found) {
        if (length) *length = LineReaderTell(r) - start;
        return found;
    };
    for (;;) {
        if (r.cursor == r.filled && !Refill(r)) return done(false);
        // Copy up to the next CR or the length limit in one step.
        const char* from = r.buffer.data() + r.cursor;
        std::size_t avail = std::min(r.filled - r.cursor, limit - line.size());
        const void* cr = std::memchr(from, '\r', avail);
        std::size_t take = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - from) + 1 : avail;
        line.append(from, take);
        r.cursor += take;
        if (cr) {
            // The LF may be the first byte of the next block. A lone CR stays in the line and the
            // loop goes on.
            if (r.cursor == r.filled && !Refill(r)) return done(false);
            if (r.buffer[r.cursor] == '\n') {
                ++r.cursor;
                line.push_back('\n');
                return done(true);
            }
        }
        if (line.size() >= limit) {
            line.append("\r\n");
            return done(true);
        }
    }
}

bool LineReaderReadLine(StreamLineReader& r, std::string& line, std::size_t maxBytes) {
    line.clear();
    while (line.size() < maxBytes) {
        if (r.cursor == r.filled && !Refill(r)) break;
        const char* from = r.buffer.data() + r.cursor;
        std::size_t avail = std::min(r.filled - r.cursor, maxBytes - line.size());
        const void* lf = std::memchr(from, '\n', avail);
        std::size_t take = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - from) + 1 : avail;
        line.append(from, take);
        r.cursor += take;
        if (lf) break;
    }
    return !line.empty();
}
