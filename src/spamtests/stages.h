#pragma once
// The stages and look-ups that the test run calls besides its own header
// pass: the final-stage tests, the filter files, the supertest, the sender
// list files, the Received-hop walk and the country database, and the work
// clock that keeps DNS waits out of a message's work time.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message/state/testrun.h"
#include "spamtests/dnsbl.h"
#include "spamtests/hops.h"
#include "spamtests/spf.h"

// The final stage: the dnsbl batch, one pass over the TestTable, then the
// ipnotinmx tests.
void RunFinalTests();
// 1 when the HELO name looks made from an address, else 0.
int IsDynamicHelo(std::string_view helo);
// 1 when the message comes from a known open-relay testing service, else 0.
int IsRelayTester();

// The look-ups below that wait on DNS pause the work clock before each query
// and resume it after the answer or the time-out; the final stage does not
// pause it around the calls (RunDnsblTests, in dnsbl.h, does the same).

// The rule of the external or externalplus test at the index.
void RunExternalTest(int index);
// The rule of the bitmask master at the index: runs its program, fires its members.
void RunBitmaskMaster(int index);
// The rhsbl test at the index; 1 when no DNS client could be created, which
// ends the final stage, else 0.
int RunRhsblTest(int index);
// Checks that the domain has MX or A records for the test at the index; 1
// when the test has not fired, 0 when it fired or no DNS client could be created.
int CheckMxOrA(const std::string& domain, int index);
// 1 when the HELO name is acceptable or not checked, 0 when it is not valid.
int CheckHeloValid(const std::string& helo, int index);
// The heuristic spam probability of the message text, from a scorer made for
// this one score; nullopt when no scorer could be created.
std::optional<float> ScoreMessage(std::string_view messageText);
// One SNF engine examination of a header text and the connecting IP; false
// when the engine could not begin a scan (the outputs are then -1, -1 and 0).
bool SNIFERTEST(std::string_view text, std::size_t length, const std::string& ip, std::int32_t& scanResult,
                std::int32_t& ipResult, double& reputation);

// The calls the final stage makes into other stages and engines. Tests put
// fakes in; a default-made record holds the real ones.
struct FinalStageCalls {
    void (*runDnsblTests)() = RunDnsblTests;
    int (*checkSpf)(SpfContext&) = CheckSpf;
    void (*runExternalTest)(int) = RunExternalTest;
    void (*runBitmaskMaster)(int) = RunBitmaskMaster;
    int (*runRhsblTest)(int) = RunRhsblTest;
    int (*checkMxOrA)(const std::string&, int) = CheckMxOrA;
    int (*checkHeloValid)(const std::string&, int) = CheckHeloValid;
    std::optional<float> (*scoreMessage)(std::string_view) = ScoreMessage;
    bool (*snifertest)(std::string_view, std::size_t, const std::string&, std::int32_t&, std::int32_t&,
                       double&) = SNIFERTEST;
};
// True for the fifty test type words (without regard to case); a test of
// any other type never fires.
bool IsTestTypeWord(std::string_view word);

// Only while no worker runs.
void SetFinalStageCalls(const FinalStageCalls& calls);
void RunFilterFiles();
void RunSupertests();
void RunFromFileTests();
// Every ipfile test against the current hop's address (HopState::hopIpText).
void RunIpFileTests();

// The country of a dotted address; an empty address only loads the database.
CountryResult LookupCountry(std::string_view address, const std::string& databasePath);
// Records of the calling thread's country database: 0 before it is loaded,
// -1 when it could not be loaded or is empty.
int CountryRecordCount();

void ResumeWorkClock();
void PauseWorkClock();

// The header text that the SNF engine left for the message (empty when it did not scan it).
std::string SnfHeaderText();
