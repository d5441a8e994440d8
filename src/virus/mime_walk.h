#pragma once
// The MIME walk: takes the message apart into numbered files of the scan
// folder, and looks for malformed headers that exploit mail readers.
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

// Walks one MIME layer of the open data file; the scan starts it at depth 0.
void DOMIME(const MessageScan& m, const std::string& scanFolder, int depth);
// Applies one complete header of a layer. 1 for a multipart Content-Type.
int ParseMimeHeaderLine(const MessageScan& m, const std::string& header, MimeLayer& layer);
// Decodes the body of the leaf part at the part index into its file.
void WriteMimePart(const MessageScan& m, const std::string& scanFolder);

