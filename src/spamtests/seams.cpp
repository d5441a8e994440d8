// The stages whose test types this build does not have yet. Each runs no
// test and says in the spam-test log what it skipped.
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "message/strings.h"
#include "spamtests/stages.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

void SkipTestsOfType(const char* type, const char* what) {
    for (const TestDefinition& t : Ctx().testRun.table.tests)
        if (EqualsNoCase(t.type, type))
            LogMessage(kLine, LOG_LOW, "%s are not available; %s test %s skipped", what, type, t.name.c_str());
}

const char* TestName(int index) {
    const auto& tests = Ctx().testRun.table.tests;
    return index >= 0 && static_cast<std::size_t>(index) < tests.size() ? tests[index].name.c_str() : "";
}

}  // namespace

void RunExternalTest(int index) {
    LogMessage(kLine, LOG_LOW, "External test programs are not available; test %s not run", TestName(index));
}

void RunBitmaskMaster(int index) {
    LogMessage(kLine, LOG_LOW, "External test programs are not available; bitmask master %s not run",
               TestName(index));
}

int RunRhsblTest(int index) {
    LogMessage(kLine, LOG_LOW, "Domain blocklist look-ups are not available; rhsbl test %s not run", TestName(index));
    return 0;
}

int CheckMxOrA(const std::string& domain, int index) {
    LogMessage(kLine, LOG_LOW, "MX and A look-ups are not available; %s not checked for test %s", domain.c_str(),
               TestName(index));
    return 1;
}

int CheckHeloValid(const std::string& helo, int index) {
    LogMessage(kLine, LOG_LOW, "HELO look-ups are not available; %s not checked for test %s", helo.c_str(),
               TestName(index));
    return 1;
}

void SNIFERTEST(std::string_view, std::size_t, const std::string&, std::int32_t& scanResult, std::int32_t& ipResult,
                double& reputation) {
    LogMessage(kLine, LOG_LOW, "The SNF engine is not available; message not examined");
    scanResult = 0;
    ipResult = 0;
    reputation = 0;
}

// Without the Commtouch and SNF engines no message is classified: no
// reference id and no SNF header text.
int GetCommtouchRefId(std::string& destination) {
    destination.clear();
    return 0;
}

std::string SnfHeaderText() { return {}; }
