#pragma once
// The stages and look-ups that the test run calls besides its own header
// pass: the final-stage tests, the filter files, the supertest, the sender
// list files, the Received-hop walk and the country database, and the work
// clock that keeps DNS waits out of a message's work time.
#include <string>
#include <string_view>

#include "message/state/testrun.h"

void RunFinalTests();
void RunFilterFiles();
void RunSupertests();
void RunFromFileTests();
// Handles one unfolded header; only Received: headers do anything.
void ReceivedLineCheck(std::string_view header);
// Applies the IPBYPASS entries to the message's Received hops.
void CheckForIPBypass();

// The country of a dotted address; an empty address only loads the database.
CountryResult LookupCountry(std::string_view address, const std::string& databasePath);
// Records of the calling thread's country database: 0 before it is loaded,
// -1 when it could not be loaded or is empty.
int CountryRecordCount();

void ResumeWorkClock();
void PauseWorkClock();

// The message's Commtouch reference id into destination (empty when no
// classification ran); returns 0.
int GetCommtouchRefId(std::string& destination);
// The header text that the SNF engine left for the message (empty when it did not scan it).
std::string SnfHeaderText();
