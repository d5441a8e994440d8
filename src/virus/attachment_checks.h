#pragma once
// Checks of one file of the scan folder by its name, extension and content,
// and the post-scan checks of every part. They speak through the scan state
// (virus/virus_state.h): the result, the virus name and infected
// attachment, BanText and BouncedExt.
#include <string_view>

#include "virus/virus_state.h"

// Runs once for each file just after it is written; the part index names its
// MimePart entry. 0 the file stays, 1 the file was removed (SKIPEXT, harmless
// HTML), 2 banned, 4 the message is to be bounced; a non-zero result of
// CheckRarEntries is handed on.
int CheckAttachment(VirusState& v, std::string_view extension, std::string_view path, std::string_view name);

// 1 when the HTML file holds none of the dangerous markers and may go unscanned.
int PrescanHtml(VirusState& v, std::string_view path);

// The post-scan checks of every part below the part index (encrypted
// archives, executables in disguise, content that does not fit its
// extension). Returns 1.
int CheckArchivesAndTypes(VirusState& v);

// 1 when the part's first bytes do not fit its extension (or an invalid .pif
// or .zip was found); fills the part's info text when they fit.
int IsBogusForExtension(VirusState& v, int partIndex);

// The archive walks over local headers: 2 when an inner extension banned the
// file, else 0. They also set the message's encryption flags.
int CheckZipEntries(VirusState& v, std::string_view path);
int CheckRarEntries(VirusState& v, std::string_view path);

// Content checks of risky file types; they record vulnerabilities.
void CheckScrFile(VirusState& v, std::string_view path);
void CheckCplFile(VirusState& v, std::string_view path);
void CheckBatFile(VirusState& v, std::string_view path);
void CheckComFile(VirusState& v, std::string_view path);
void CheckJpegFile(VirusState& v, std::string_view path);
