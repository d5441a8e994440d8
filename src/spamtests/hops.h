#pragma once
// The Received hops of a message: counted from the newest Received line; at
// hop HOP the connecting IP, the HELO name, the remote country and the
// reverse DNS name are taken; hops HOP to HOPHIGH that IPBYPASS does not name
// go to the ipfile and ip4r tests.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "message/context.h"
#include "spamtests/spam_run.h"
#include "spamtests/test_run_state.h"

// remotedns holds at most this many characters.
inline constexpr std::size_t kRemoteDnsMax = 63;
// The HELO name taken from the Received line at hop HOP.
inline constexpr std::size_t kHopHeloMax = 63;

// Walks the header lines of the data file (the road taken when IPBYPASS
// entries exist; without them the test run's header pass walks them).
void CheckForIPBypass(const SpamRun& s);
// Handles one unfolded header; only Received: headers do anything.
void ReceivedLineCheck(const SpamRun& s, std::string_view header);
// Sets remoteip and remoteIpNum of the envelope from the text and looks up
// remotedns, at the message's DNS server and with the work clock paused.
void LookupReverseDns(MessageCore& core, const SpamTestSettings& spam, const std::string& ipText);
// A PTR name as remotedns keeps it: every byte outside printable ASCII
// written as a backslash and three decimal digits, cut to kRemoteDnsMax
// characters, without a final ".".
std::string RemoteDnsName(std::string_view ptrName);

// The IP text of a Received header (at most kReceivedIpMax characters),
// empty when none.
inline constexpr std::size_t kReceivedIpMax = 17;
std::string GetReceivedIp(std::string_view header);
// HeaderCode bits of one Received hop, given the bits of the hops before it;
// records the hop's country in the chain.
std::uint32_t CheckHopCountry(std::string_view header, std::string_view ipText, std::uint32_t headerCode,
                              std::vector<CountryResult>& chain);
// Records a hop's country: the first hop with a country, then each hop whose
// country differs from the last recorded one (at most 10).
void RecordHopCountry(std::vector<CountryResult>& chain, const CountryResult& country);
// The country chain as text, oldest recorded hop first, e.g. "B->A->destination".
std::string BuildCountryChainText(const std::vector<CountryResult>& chain);

// The connecting IP as a number, each of its four numbers taken modulo 256.
std::uint32_t RemoteIpNumber(std::string_view ipText);
