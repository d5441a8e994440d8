#pragma once
// The MIME walk: takes the message apart into numbered files of the scan
// folder, and looks for malformed headers that exploit mail readers. It reads
// Virus.CFG's values and the data file through its cursor, and returns what
// it found (the part table, the attachment names, the findings) for the scan
// to merge.
#include <string>
#include <string_view>

#include "virus/scan_findings.h"

// What one layer's header block has said so far.
struct MimeLayer {
    std::string type = "text/plain";
    std::string encoding = "*DEFAULT*";
    std::string name;
    std::string boundary;  // "--" and the boundary parameter; empty when none
    bool rfc822 = false;
};

// Walks the message that the cursor's reader has open: the MIME tree from
// depth 0, then, unless a banned charset stopped it or the scan folder could
// not be made, the postamble and the TNEF streams among the parts. Returns
// `from` with what the walk found added.
MimeWalkResult WalkMessage(const VirusSettings& settings, DecodeBudgetState& budget, MimeWalkCursor& at,
                           MimeWalkResult from);

// The walk over a message given as text, with no file read or written: every
// part is decoded and counted but kept nowhere; the checks by name and
// extension and the header checks run, those that read a part's bytes
// (archives, risky file types, the HTML prescan, TNEF, the BinHex expansion)
// do not. The decoders draw on a budget of the text's own, by the default
// rule for its size.
MimeWalkResult WalkMessageText(const VirusSettings& settings, std::string text);

// Walks one MIME layer of the open data file; the scan starts it at depth 0.
void DOMIME(const MimeWalk& m, int depth);
// Applies one complete header of a layer. 1 for a multipart Content-Type.
int ParseMimeHeaderLine(const MimeWalk& m, const std::string& header, MimeLayer& layer);
// Decodes the body of the leaf part at the part index into its file.
void WriteMimePart(const MimeWalk& m);

