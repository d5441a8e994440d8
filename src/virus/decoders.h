#pragma once
// The part decoders: raw copy, base64, quoted-printable, and the uuencoded
// and BinHex blocks found inside parts.
#include <string>
#include <string_view>

#include "platform/textfile.h"

// A raw line of a part (or of a multipart body or the postamble when out is
// null): counted, added to the part's checksum, written when out is given.
void DecodeNone(std::string_view line, platform::TextWriter* out, const std::string& scanFolder,
                bool captureFirstBytes);
