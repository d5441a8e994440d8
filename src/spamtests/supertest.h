#pragma once
// The supertest: fixed factors for a few content markers of the message and
// for the outcome of tests that administrators name by convention, turned
// into one probability that fires the tests of type supertest.
#include <string_view>

#include "message/state/envelope_state.h"
#include "spamtests/test_run_state.h"

// The odds factor of the first test named name (without regard to case):
// firedFactor when it fired, notFiredFactor when not; 1 when no test has that name.
float SupertestFactor(const TestTable& table, std::string_view name, float firedFactor, float notFiredFactor);
// The supertest probability of the message as it stands.
float SupertestProbability(const EnvelopeInfo& env, const TestRunState& run);
// The threshold of a supertest test's argument: the decimal number it starts
// with; 0 or less, or above 1, becomes 0.999.
float SupertestThreshold(std::string_view argument);

void RunSupertests(const EnvelopeInfo& env, TestRunState& run);
