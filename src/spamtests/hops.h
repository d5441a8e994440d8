#pragma once
// The Received hops of a message: counted from the newest Received line; at
// hop HOP the connecting IP, the HELO name, the remote country and the
// reverse DNS name are taken; hops HOP to HOPHIGH that IPBYPASS does not name
// go to the ipfile and ip4r tests.
#include <cstddef>
#include <string>
#include <string_view>

// remotedns holds at most this many characters.
inline constexpr std::size_t kRemoteDnsMax = 63;
// The HELO name taken from the Received line at hop HOP.
inline constexpr std::size_t kHopHeloMax = 63;

// Walks the header lines of the data file (the road taken when IPBYPASS
// entries exist; without them the test run's header pass walks them).
void CheckForIPBypass();
// Handles one unfolded header; only Received: headers do anything.
void ReceivedLineCheck(std::string_view header);
// Sets remoteip and remoteIpNum from the text and looks up remotedns.
void LookupReverseDns(const std::string& ipText);
// A PTR name as remotedns keeps it: every byte outside printable ASCII
// written as a backslash and three decimal digits, cut to kRemoteDnsMax
// characters, without a final ".".
std::string RemoteDnsName(std::string_view ptrName);
