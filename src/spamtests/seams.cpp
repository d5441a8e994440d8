// The stages whose test types this build does not have yet. Each runs no
// test and says in the spam-test log what it skipped.
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "message/strings.h"
#include "spamtests/stages.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

// Types that stages other than the final one handle.
bool IsOtherStageType(const std::string& type) {
    for (const char* t : {"ip4r", "ipfile", "fromfile", "filter", "weight", "weightmatch", "weightrange",
                          "bypasswhitelist", "supertest"})
        if (EqualsNoCase(type, t)) return true;
    return false;
}

void SkipTestsOfType(const char* type, const char* what) {
    for (const TestDefinition& t : Ctx().testRun.table.tests)
        if (EqualsNoCase(t.type, type))
            LogMessage(kLine, LOG_LOW, "%s are not available; %s test %s skipped", what, type, t.name.c_str());
}

}  // namespace

void RunFinalTests() {
    int skipped = 0;
    for (const TestDefinition& t : Ctx().testRun.table.tests)
        if (!IsOtherStageType(t.type)) ++skipped;
    if (skipped > 0)
        LogMessage(kLine, LOG_LOW, "Final-stage tests are not available; %d tests not run", skipped);
}

void RunFilterFiles() { SkipTestsOfType("filter", "Filter files"); }

void RunSupertests() { SkipTestsOfType("supertest", "Supertests"); }

void RunFromFileTests() { SkipTestsOfType("fromfile", "Sender list files"); }

void ReceivedLineCheck(std::string_view header) {
    if (!StartsWithNoCase(header, "Received:")) return;
    LogMessage(kLine, LOG_DEBUG, "Received-hop checks are not available; Received: header not checked");
}

void CheckForIPBypass() {
    LogMessage(kLine, LOG_LOW, "Received-hop checks are not available; IPBYPASS entries not applied");
}

CountryResult LookupCountry(std::string_view address, const std::string&) {
    if (address.empty())
        LogMessage(kLine, LOG_DEBUG, "Country database is not available; countries stay unknown");
    return CountryResult{};
}

int CountryRecordCount() { return -1; }

// Without the Commtouch and SNF engines no message is classified: no
// reference id and no SNF header text.
int GetCommtouchRefId(std::string& destination) {
    destination.clear();
    return 0;
}

std::string SnfHeaderText() { return {}; }
