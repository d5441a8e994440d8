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

}  // namespace

void RunFilterFiles() { SkipTestsOfType("filter", "Filter files"); }

void RunFromFileTests() { SkipTestsOfType("fromfile", "Sender list files"); }

void RunIpFileTests() {
    for (const TestDefinition& t : Ctx().testRun.table.tests)
        if (EqualsNoCase(t.type, "ipfile"))
            LogMessage(kLine, LOG_DEBUG, "IP list files are not available; ipfile test %s skipped for %s",
                       t.name.c_str(), Ctx().hops.hopIpText.c_str());
}

CountryResult LookupCountry(std::string_view address, const std::string&) {
    if (address.empty())
        LogMessage(kLine, LOG_DEBUG, "Country database is not available; countries stay unknown");
    return CountryResult{};
}

int CountryRecordCount() { return -1; }
