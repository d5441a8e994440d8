// The spam tests' calls that the final stage and the virus scan still make
// without the message's state: each takes the calling thread's message and
// hands its parts to the call that takes them.
#include "pipeline/message_context.h"
#include "spamtests/commtouch.h"
#include "spamtests/dnsbl.h"
#include "spamtests/domain_lookups.h"
#include "spamtests/external_tests.h"
#include "spamtests/snf.h"
#include "spamtests/test_config.h"

namespace {

SpamRun ThreadRun() {
    MessageContext& c = Ctx();
    return SpamRun{c, c.testRun, c.spam, c.hops, c.commtouch};
}

}  // namespace

std::string MessageDnsServer() { return MessageDnsServer(Ctx().spam); }

void RunDnsblTests() { RunDnsblTests(ThreadRun()); }

void RunExternalTest(int index) {
    MessageContext& c = Ctx();
    RunExternalTest(c.testRun, c.paths.dataPath, index);
}

void RunBitmaskMaster(int index) {
    MessageContext& c = Ctx();
    RunBitmaskMaster(c.testRun.table, c.paths.dataPath, index);
}

int RunRhsblTest(int index) { return RunRhsblTest(ThreadRun(), index); }

int CheckMxOrA(const std::string& domain, int index) { return CheckMxOrA(ThreadRun(), domain, index); }

int CheckHeloValid(const std::string& helo, int index) { return CheckHeloValid(ThreadRun(), helo, index); }

bool SNIFERTEST(std::string_view text, std::size_t length, const std::string& ip, std::int32_t& scanResult,
                std::int32_t& ipResult, double& reputation) {
    MessageContext& c = Ctx();
    return SNIFERTEST(c.commtouch, c.paths.messageId, text, length, ip, scanResult, ipResult, reputation);
}

CommtouchResultMask ClassifyMessageOnce() {
    MessageContext& c = Ctx();
    return ClassifyMessageOnce(c.commtouch, c.env, c.paths.dataPath);
}
