#pragma once
// Checks of one file of the scan folder (or of the part kept in memory under
// its path, read through PartReader) by its name, extension and content,
// and the post-scan checks of every part. They read Virus.CFG's values and
// record into the findings they are given (virus/virus_state.h): the result,
// the virus name and infected attachment, BanText and BouncedExt; the HTML
// prescan also into the scan note.
#include <string>
#include <string_view>

#include "virus/scan_findings.h"
#include "virus/virus_state.h"

// Runs once for each file just after it is written; the part index names its
// MimePart entry. 0 the file stays, 1 the file was removed (SKIPEXT, harmless
// HTML), 2 banned, 4 the message is to be bounced; a non-zero result of
// CheckRarEntries is handed on. An empty path: the part has no file, and
// only the checks by name and extension run.
int CheckAttachment(const VirusSettings& settings, ScanFindings& scan, std::string& scanNote,
                     std::string_view extension, std::string_view path, std::string_view name);

// CheckAttachment for a part the walk has just written. Without files on disk
// only the checks by name and extension run: nothing is opened or removed.
int CheckWalkPart(const MimeWalk& m, std::string_view extension, std::string_view path, std::string_view name);

// 1 when the HTML file holds none of the dangerous markers and may go unscanned.
// With the scan given, a part it keeps in memory is read from there.
int PrescanHtml(const VirusSettings& settings, std::string& scanNote, std::string_view path,
                const ScanFindings* scan = nullptr);

// The post-scan checks of every part below the part index (encrypted
// archives, executables in disguise, content that does not fit its
// extension). Returns 1.
int CheckArchivesAndTypes(const VirusSettings& settings, ScanFindings& scan);
inline int CheckArchivesAndTypes(VirusState& v) { return CheckArchivesAndTypes(v.settings, v.scan); }

// 1 when the part's first bytes do not fit its extension (or an invalid .pif
// or .zip was found); fills the part's info text when they fit.
int IsBogusForExtension(ScanFindings& scan, int partIndex);

// The archive walks over local headers: 2 when an inner extension banned the
// file, else 0. They also set the message's encryption flags.
int CheckZipEntries(const VirusSettings& settings, ScanFindings& scan, std::string_view path);
int CheckRarEntries(const VirusSettings& settings, ScanFindings& scan, std::string_view path);

// Content checks of risky file types; they record vulnerabilities.
void CheckScrFile(ScanFindings& scan, std::string_view path);
void CheckCplFile(ScanFindings& scan, std::string_view path);
void CheckBatFile(ScanFindings& scan, std::string_view path);
void CheckComFile(ScanFindings& scan, std::string_view path);
void CheckJpegFile(ScanFindings& scan, std::string_view path);
