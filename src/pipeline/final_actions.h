#pragma once
// The final actions of a message: the BLKLST line, the added headers, the
// rewrite of the data file, and the one action that the final action code
// asks of the whole message (digest, alert, bounce, copy with headers,
// delete, hold). Also the folder creation of the spam hold.
#include <cstddef>
#include <string>

#include "spool/retry_policy.h"

struct MessageContext;

// The subject tag (virus-scan tag and SUBJECT text) holds at most this many characters.
inline constexpr std::size_t kSubjectTagMax = 511;

// The data file of a banned-charset or virus hold is moved again every
// retryDelayMs until timeoutMs have passed since the first attempt (the mail
// server or a scanner may hold it for a while).
struct HoldTiming {
    int retryDelayMs = spool::kHoldRetry.pauseMs;
    int timeoutMs = spool::kHoldRetry.timeoutMs;
};
inline constexpr HoldTiming kDefaultHoldTiming{};
// Tests shorten the timing; the default is restored by passing kDefaultHoldTiming.
void SetHoldTiming(HoldTiming timing);

// Completes the header block, has AlterMessage rewrite the data file and
// carries out the final action. Holding, deleting and bouncing clear keepGoing.
void DoFinalActions(MessageContext& c, int finalAction);

// Creates the folder of a hold target with its missing parents.
void CreateHoldFolder(const std::string& filePath);

// The banned-character-set folder for a hold base: the base with its last
// component replaced by "charset" when that component is "spam" (any case),
// else the base itself.
std::string CharsetHoldFolder(const std::string& holdBase);

// The built-in template written when <test>alert.eml (ALERT) or
// <test>bounce.eml (BOUNCEONLYIFYOUMUST) is missing.
std::string BuiltInAlertTemplate(const std::string& testName);
std::string BuiltInBounceTemplate(const std::string& testName);

// What one DIGEST entry appends for the data file's (rewritten) content.
std::string DigestEntry(const std::string& subject, const std::string& mailFrom, const std::string& dataContent);
