#pragma once
// The DNS blocklist tests: ip4r asks a list about the current Received hop's
// address, dnsbl about a name built from the test's argument. All tests of a
// type go out at once as one batch of A queries, one query per distinct name.

#include "spamtests/spam_run.h"

// Every ip4r test against the current hop (HopState).
void RunIp4rTests(const SpamRun& s);
// Every dnsbl test of the message; the arguments are kept expanded.
void RunDnsblTests(const SpamRun& s);
