#pragma once
// The action files that let a domain or a user choose other actions for the
// tests than global.CFG does, and the whitelist files they name.
//
// Action files lie in the product folder: <domain>/<user>.<kind> (level 3),
// <domain>/$default$.<kind> (level 2) and $default$.<kind> (level 1); the
// kind is "spamward" for recipients and "sender" for the sender. Lines:
//   REDIRECT <address or @domain> <file>     continue with another file
//   WHITELISTFILE <file>                     check a whitelist file
//   WHITELISTFILE <address part> <file>      ... for matching addresses only
//   <test> <action> [argument]               the test's action for this person
// Whitelist files hold one entry per line: an address, "@domain",
// "all@domain", ".domain", an entry in angle brackets, or the
// WHITELISTEVERYONE text of global.CFG (default "everyone.invalid"), which
// whitelists every sender.
#include <cstddef>
#include <string>

#include "platform/textfile.h"
#include "spamtests/spam_run.h"

inline constexpr std::size_t kActionAddressMax = 127;
inline constexpr std::size_t kActionFileLineMax = 1023;
// REDIRECTs followed from one file before the chain is cut.
inline constexpr int kMaxRedirectDepth = 8;

enum ActionFileLevel : int { kGlobalDefaultLevel = 1, kDomainLevel = 2, kUserLevel = 3 };

// Chooses and loads the action file of a recipient (index into the envelope's
// recipients) or of the sender (index -1) into the recipient-level actions.
// recipientLocal becomes 1 for a local recipient or one with a domain or user
// file, else 0.
void LoadRecipientActions(const SpamRun& s, int& recipientLocal, const std::string& address, int index);

// Loads one open action file. Local: start from IGNORE and read the file;
// otherwise take the global actions and leave the file unread.
void LoadActions(const SpamRun& s, const std::string& path, int level, platform::TextReader& file, int local,
                 const std::string& address, int depth = 0);

// What a recipient without a usable action file gets: IGNORE for every test
// when local, else the global actions.
void LoadDefaultActions(TestTable& table, int local);

// 1 when the action may stay at this level, 0 when it becomes IGNORE.
int CheckActionRestrictions(const std::string& path, const std::string& test, int level, int code);
// Logs one restriction message; returns allowed.
int ReportActionRestriction(int allowed, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whitelists the message when its sender matches an entry of the file.
void DoWhitelistFile(const SpamRun& s, const std::string& path);

// Reads every action file of the product folder and its domain folders
// against the tests of the table, as the start-up check does: a REDIRECT or
// WHITELISTFILE that names no readable file, a test that global.CFG does
// not define and an unknown action word are reported.
void CheckActionFiles(const TestTable& table);
