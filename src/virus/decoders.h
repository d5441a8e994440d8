#pragma once
// The part decoders: raw copy, base64, quoted-printable, and the uuencoded
// and BinHex blocks found inside parts, which get files of their own in the
// scan folder. Lines are given with their line end as read.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/textfile.h"
#include "virus/scan_findings.h"

// A raw line of a part, or of a multipart body or the postamble when out is
// null: counted, added to the part's checksum, written when out is given. A
// "begin " line or a BinHex marker line starts the block decoder instead.
void DecodeNone(const MimeWalk& m, std::string_view line, platform::TextWriter* out,
                bool captureFirstBytes);

// Base64 keeps its quantum from line to line within one part: kNewSegment
// starts a part, kEndSegment writes out what is left.
enum class Base64Step { kData, kNewSegment, kEndSegment };
void DecodeBase64Part(const MimeWalk& m, std::string_view line, platform::TextWriter* out,
                      std::size_t lineLength, Base64Step step = Base64Step::kData);

void DecodeQuotedPrintablePart(const MimeWalk& m, std::string_view line, platform::TextWriter* out);

// A uuencoded block starting at its "begin " line; reads the block's lines.
void DecodeUuencodePart(const MimeWalk& m, std::string_view beginLine);
// 1 when the line was decoded and written, 0 when it was rejected.
int CheckUuLine(const MimeWalk& m, std::string_view line, platform::TextWriter* out);

// A BinHex 4.0 block starting at its marker line; reads the block's lines.
void DecodeBinHexPart(const MimeWalk& m, std::string_view markerLine);
void DecodeBinHexLine(const MimeWalk& m, std::string_view line, platform::TextWriter* stage);
// Expands the decoded stage file and writes its data fork.
void ExpandBinHexFile(const MimeWalk& m, const std::string& stagePath);

// The signed 32-bit value of four bytes, most significant first.
std::int32_t ReadUint32Be(const unsigned char* bytes);

inline constexpr std::string_view kBinHexMarker = "(This file must be converted with BinHex ";
