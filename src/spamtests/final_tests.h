#pragma once
// The final stage of the test run: the dnsbl batch, one pass over the
// TestTable, then the ipnotinmx tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "spamtests/dnsbl.h"
#include "spamtests/domain_lookups.h"
#include "spamtests/external_tests.h"
#include "spamtests/heuristic_scorer.h"
#include "spamtests/snf.h"
#include "spamtests/spam_run.h"
#include "spamtests/spf.h"

void RunFinalTests(const SpamRun& s);
// 1 when the HELO name looks made from an address, else 0.
int IsDynamicHelo(std::string_view helo);

// The calls the final stage makes into other stages and engines. Tests put
// fakes in; a default-made record holds the real ones.
struct FinalStageCalls {
    void (*runDnsblTests)(const SpamRun&) = RunDnsblTests;
    int (*checkSpf)(SpfContext&) = CheckSpf;
    void (*runExternalTest)(const SpamRun&, int) = [](const SpamRun& s, int index) {
        RunExternalTest(s.core, s.run, s.core.paths.dataPath, index);
    };
    void (*runBitmaskMaster)(const SpamRun&, int) = [](const SpamRun& s, int index) {
        RunBitmaskMaster(s.core, s.run.table, s.core.paths.dataPath, index);
    };
    int (*runRhsblTest)(const SpamRun&, int) = RunRhsblTest;
    int (*checkMxOrA)(const SpamRun&, const std::string&, int) = CheckMxOrA;
    int (*checkHeloValid)(const SpamRun&, const std::string&, int) = CheckHeloValid;
    std::optional<float> (*scoreMessage)(std::string_view) = ScoreMessage;
    bool (*snifertest)(const SpamRun&, std::string_view, std::size_t, const std::string&, std::int32_t&, std::int32_t&,
                       double&) = [](const SpamRun& s, std::string_view text, std::size_t length, const std::string& ip,
                                     std::int32_t& scan, std::int32_t& ipResult, double& reputation) {
        return SNIFERTEST(s.commtouch, s.core.paths.messageId, text, length, ip, scan, ipResult, reputation);
    };
};
// True for the fifty test type words (without regard to case); a test of
// any other type never fires.
bool IsTestTypeWord(std::string_view word);

// Only while no worker runs.
void SetFinalStageCalls(const FinalStageCalls& calls);
