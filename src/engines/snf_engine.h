#pragma once
// The SNF engine that this build links: a stand-in that rates a message's
// header text and the connecting address from its configuration file
// (snf_engine.xml). Scans run on separate handles and may run from several
// threads at once. The numbers in the comments are the engine's export
// ordinals.
//
// The configuration file is XML; these elements are read, anything else is
// skipped:
//   <rule match="TEXT" result="N"/>      the first rule whose text occurs in a
//                                        scanned text gives its scan result (else 0)
//   <range first="A.B.C.D" last="A.B.C.D" result="N" reputation="R"/>
//                                        the first range holding an address gives
//                                        its IP result and reputation (else 0 and 0)
//   <header line="TEXT"/>                one line of the header text a scan
//                                        hands back, "{result}" and "{name}"
//                                        replaced by the scan result and the scan name
// Attribute values take the entities &lt; &gt; &amp; &quot; &apos; and &#N;.
#include <cstdint>

// Starts the engine with its configuration file: 1, or 0 when the file
// cannot be read or holds a bad element (the engine stays stopped).
int SnfStartEngine(const char* configPath);
// 10: stops the engine; 1 when it was running. Scans begun before stay
// readable until they end.
int SnfStopEngine();
// 7: begins a scan of length bytes of text; setup is the caller's option word
// (the stand-in accepts any). The scan handle, 0 when the engine is not
// running or the arguments are unusable.
int SnfScanBegin(const char* text, int length, const char* scanName, int setup);
// 4: the scan's result so far, -1 for an unknown handle.
int SnfScanCheck(int scan);
// 13: the IP test result of an IPv4 address (first octet most significant).
int SnfIpTest(std::uint32_t address);
// 2: the reputation of the address, 0 when unknown.
double SnfIpReputation(std::uint32_t address);
// 5: the scan result; *text and *length give the header text, which stays
// valid until the scan ends. -1 with an empty text for an unknown handle.
int SnfScanResult(int scan, const char** text, int* length);
// 1: ends the scan; 1 when the handle was open.
int SnfScanEnd(int scan);
// Scans begun and not yet ended.
int SnfOpenScans();
