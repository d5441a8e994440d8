#pragma once
// The spam-test run of one message: the header pass with its HeaderCode
// checks, the test stages, the weight sum, the weight tests, the WHITELIST
// entries and bypasswhitelist, and the country chain of the Received hops.
#include <cstdint>
#include <string>
#include <string_view>

#include "spamtests/spam_run.h"
#include "spamtests/test_run_state.h"

// The whole run for the message.
void RunSpamTests(const SpamRun& s);

// ORs the bits of one unfolded header into HeaderCode and, without IPBYPASS
// entries, hands the header to ReceivedLineCheck.
void CheckOneHeader(const SpamRun& s, std::string_view header);
// The HeaderCode bits of one header (0 when none).
std::uint32_t CheckMessageIdHeader(std::string_view header);
std::uint32_t CheckDateHeader(std::string_view header);
std::uint32_t CheckToHeader(std::string_view header);

// Marks every test but catchallmails as not fired (a whitelisted message).
void ClearTriggeredTests(TestTable& table);

// The summary line of the weight sum is cut at this length.
inline constexpr std::size_t kWeightSummaryMax = 12000;
inline constexpr std::size_t kBodyLineMax = 1023;
