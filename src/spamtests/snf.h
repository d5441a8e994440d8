#pragma once
// The adapter to the SNF engine: its start with snf_engine.xml and its stop
// by the dispatch loop, and the one examination of a message.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "spamtests/commtouch_state.h"

// The header text a scan hands back is kept up to this length.
inline constexpr std::size_t kSnfMaxHeaderText = 1023;
// The option word every scan is begun with.
inline constexpr int kSnfScanSetup = 12;

// <install>/mailvet/scanners/SNF/snf_engine.xml.
std::string SnfConfigPath(const std::string& installFolder);
// True when the engine started with its configuration file.
bool StartSnfEngine(const std::string& installFolder);
void StopSnfEngine();

// The engine calls the adapter makes. Tests put a recording fake in; a
// default-made record holds the linked engine.
struct SnfEngineCalls {
    int (*start)(const char* configPath);
    int (*stop)();
    int (*scanBegin)(const char* text, int length, const char* scanName, int setup);
    int (*scanCheck)(int scan);
    int (*ipTest)(std::uint32_t address);
    double (*ipReputation)(std::uint32_t address);
    int (*scanResult)(int scan, const char** text, int* length);
    int (*scanEnd)(int scan);
    SnfEngineCalls();
};
// Only while no worker runs.
void SetSnfEngineCalls(const SnfEngineCalls& calls);

// One SNF engine examination of a header text and the connecting IP, the
// scan named scanName (the message's id); the header text the engine hands
// back is kept in commtouch.snfHeader. False when the engine could not begin
// a scan (the outputs are then -1, -1 and 0).
bool SNIFERTEST(CommtouchState& commtouch, const std::string& scanName, std::string_view text, std::size_t length,
                const std::string& ip, std::int32_t& scanResult, std::int32_t& ipResult, double& reputation);
// The header text that the SNF engine left for the message (empty when it did not scan it).
std::string SnfHeaderText(const CommtouchState& commtouch);
