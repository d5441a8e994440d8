#pragma once
// The list-file test types: ipfile (a hop's address against a file of
// addresses and ranges) and fromfile (the envelope sender against a file of
// addresses and domains).

void RunFromFileTests();
// Every ipfile test against the current hop's address (HopState::hopIpText).
void RunIpFileTests();
