#pragma once
// The spam-test run of one message: the header pass with its HeaderCode
// checks, the test stages, the weight sum, the weight tests, the WHITELIST
// entries and bypasswhitelist, and the country chain of the Received hops.
#include <cstdint>
#include <string>
#include <string_view>

#include "message/state/testrun.h"

// The whole run for the calling thread's message.
void RunSpamTests();

// ORs the bits of one unfolded header into HeaderCode and, without IPBYPASS
// entries, hands the header to ReceivedLineCheck.
void CheckOneHeader(std::string_view header);
// The HeaderCode bits of one header (0 when none).
std::uint32_t CheckMessageIdHeader(std::string_view header);
std::uint32_t CheckDateHeader(std::string_view header);
std::uint32_t CheckToHeader(std::string_view header);

// The IP text of a Received header (at most 17 characters), empty when none.
std::string GetReceivedIp(std::string_view header);
// HeaderCode bits of one Received hop; records the hop's country in the chain.
std::uint32_t CheckHopCountry(std::string_view header, std::string_view ipText);
// Records a hop's country: the first hop with a country, then each hop whose
// country differs from the last recorded one (at most 10).
void RecordHopCountry(const CountryResult& country);
// The country chain as text, oldest recorded hop first, e.g. "B->A->destination".
std::string BuildCountryChainText();

// Marks every test but catchallmails as not fired (a whitelisted message).
void ClearTriggeredTests();

// The connecting IP as a number, each of its four numbers taken modulo 256.
std::uint32_t RemoteIpNumber(std::string_view ipText);

// The summary line of the weight sum is cut at this length.
inline constexpr std::size_t kWeightSummaryMax = 12000;
// Header lines are read whole; this much of one is kept, and the rest of a
// longer line is skipped, never taken for a header of its own.
inline constexpr std::size_t kHeaderLineMax = 4095;
inline constexpr std::size_t kUnfoldedHeaderMax = 8189;
inline constexpr std::size_t kBodyLineMax = 1023;
inline constexpr std::size_t kReceivedIpMax = 17;
