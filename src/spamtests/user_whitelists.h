#pragma once
// The mail server's own whitelists of one recipient: the user's address book
// and the domain's and user's trusted senders. A match whitelists the
// message's test run.
#include <string>
#include <string_view>

struct MessageCore;
struct TestRunState;

// The address-book and trusted-sender checks of one recipient; a match
// whitelists the message's test run.
void CheckUserWhitelists(MessageCore& core, TestRunState& run, std::string_view user, std::string_view domain);
// One file's check for the sender mailFrom.
void CheckAddressBook(MessageCore& core, TestRunState& run, const std::string& mailFrom, const std::string& path);
void CheckTrustedSenders(MessageCore& core, TestRunState& run, const std::string& mailFrom, const std::string& path);
// Marks the message whitelisted: weight 0, no test but catchallmails fired,
// no SUBJECT action text (of the message whose core is given).
void WhitelistMessage(MessageCore& core, TestRunState& run);

// The SUBJECT action's text lives with the actions, above the spam tests:
// whitelisting clears it for the message whose core it is handed through the
// hook the actions register.
using MessageHook = void (*)(MessageCore& core);
void SetClearSubjectActionHook(MessageHook hook);
