#pragma once
// The data file as the scan reads it: one buffered reader per message, shared
// by the MIME walk, the part writer, the postamble check and the block
// decoders, so that whichever reads next continues where the last stopped.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "virus/virus_state.h"

// Opens the file for raw byte reading and clears the reader. False when it
// cannot be opened.
bool LineReaderOpen(StreamLineReader& r, std::string_view path);
// Reads the given text as if it were the file; no file is opened.
void LineReaderOpenText(StreamLineReader& r, std::string text);
void LineReaderClose(StreamLineReader& r);

// The next CR LF line, ending in CR LF. A line ends at a CR followed by LF, or
// once it holds size - 3 bytes, when CR LF is appended and the next call goes
// on with the following byte. A lone CR or LF does not end a line; a last
// line without CR LF is never returned. False at the end of the file.
// *length receives the number of file bytes the line took.
bool LineReaderGets(StreamLineReader& r, std::string& line, std::size_t size, std::int64_t* length = nullptr);

// The next piece of the file ending after an LF, of at most maxBytes bytes;
// the last piece of the file is returned without one. False at the end.
bool LineReaderReadLine(StreamLineReader& r, std::string& line, std::size_t maxBytes);

// The offset in the file of the next line.
std::int64_t LineReaderTell(const StreamLineReader& r);
// Makes offset the position of the next line.
bool LineReaderSeek(StreamLineReader& r, std::int64_t offset);
// The size of the open file when it was opened.
std::int64_t LineReaderFileSize(const StreamLineReader& r);
