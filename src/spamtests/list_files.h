#pragma once
// The list-file test types: ipfile (a hop's address against a file of
// addresses and ranges) and fromfile (the envelope sender against a file of
// addresses and domains).

struct EnvelopeInfo;
struct HopState;
struct TestTable;

// Every fromfile test of the table against the envelope sender.
void RunFromFileTests(const EnvelopeInfo& env, TestTable& table);
// Every ipfile test of the table against the current hop's address (HopState::hopIpText).
void RunIpFileTests(const HopState& hops, TestTable& table);
