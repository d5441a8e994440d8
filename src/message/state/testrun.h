#pragma once
#include <string>

// Results of the message's spam-test run that the envelope and whitelist
// routines read and write.
struct TestRunState {
    int totalWeight = 0;
    int whitelisted = 0;
    std::string whitelistReason;
    int whitelistBypassed = 0;  // a bypasswhitelist test fired
};
