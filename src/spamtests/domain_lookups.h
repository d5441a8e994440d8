#pragma once
// The look-ups of the rhsbl, envfrom, envfromstrict and helovalid tests.
#include <string>

#include "spamtests/spam_run.h"

// The rhsbl test at the index; 1 when no DNS client could be created, which
// ends the final stage, else 0.
int RunRhsblTest(const SpamRun& s, int index);
// Checks that the domain has MX or A records for the test at the index; 1
// when the test has not fired, 0 when it fired or no DNS client could be created.
int CheckMxOrA(const SpamRun& s, const std::string& domain, int index);
// 1 when the HELO name is acceptable or not checked, 0 when it is not valid.
int CheckHeloValid(const SpamRun& s, const std::string& helo, int index);

