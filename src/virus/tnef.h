#pragma once
// Attachments packed in a TNEF stream (winmail.dat): each is written as a
// numbered file of the scan folder (or kept in memory when the scan keeps its
// parts there), entered into the part table and the attachment-name list,
// and checked like a MIME part.
#include <cstdint>
#include <string_view>

#include "virus/part_reader.h"
#include "virus/scan_findings.h"

void ReadTnef(const MimeWalk& m, std::string_view path);

// One attribute after its level byte.
void ReadTnefAttribute(const MimeWalk& m, PartReader& file);
// One attachment, after its rendering-data attribute.
void ExtractTnefAttachments(const MimeWalk& m, PartReader& file);
