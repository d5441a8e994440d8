#pragma once
#include <string>

// Per-message values behind the template variables that no other group holds.
struct TemplateState {
    // %RANDOMSTRING%: set by its first expansion in the message, then kept
    // (it also serves as the MIME boundary of the ATTACH rewrite).
    std::string randomString;
    // The local-delivery address of the recipient whose actions run; %USER%
    // shows it up to its first "@".
    std::string currentUser;
    // Set by the spam section once the spam tests have run: from then on
    // %WEIGHT% shows the total weight instead of the sum of the fired tests.
    int spamTestsRun = 0;
};
