#pragma once
// What the test stages take from global.CFG besides their tests: the DNS
// server it names, and the warning about a file a test names that cannot be
// opened, which points at the test's line of the file.
#include <string>

#include "spamtests/test_run_state.h"

// <install>/Mailvet/global.CFG.
std::string GlobalCfgPath();

// A file named by a test that cannot be opened: `text` with the path as
// resolved, naming the test's line of global.CFG, in the spam-test log.
void ReportTestFile(const TestDefinition& t, int level, const std::string& text, const std::string& path);

// The DNS server the message's look-ups use: global.CFG's, else the mail server's.
std::string MessageDnsServer(const SpamTestSettings& spam);
