// The stages whose test types this build does not have yet. Each runs no
// test and says in the spam-test log what it skipped.
#include <string>

#include "message/context.h"
#include "message/log.h"
#include "message/strings.h"
#include "spamtests/stages.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

}  // namespace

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
