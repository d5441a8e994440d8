#pragma once
// The actions of the fired spam tests for one recipient (DoAction), the
// action names and the summary line, the POPUP lines of a message.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "message/state/action_codes.h"
#include "spamtests/test_run_state.h"

struct ActionState;
struct MessageContext;
struct MessagePaths;

// A set of ActionCode values, bit (1 << code).
using ActionSet = std::uint32_t;

// The code's name, or "NO ACTION DEFINE" outside 0 to 20.
std::string GetActionName(int code);
// Sets the code's bit; codes outside 0 to 20 leave the set unchanged.
void SetActionBit(ActionSet& set, int code);
// The summary line: the prefix, the word of every set bit, and the last action.
std::string ActionSummaryText(std::string_view prefix, ActionSet set);
// Writes the summary line to the spam-test log at LOW.
void LogActionSummary(std::string_view prefix, ActionSet set);

// Performs the recipient-level actions of the fired tests for one recipient
// (or, without goOn, for the sender) and raises the message's final action.
// headerDone and messageSet belong to the message; goOn is cleared by DELETE.
// Returns 1, the caller's new keepGoing.
int DoAction(MessageContext& c, const std::string& label, int& headerDone, ActionSet& messageSet, int* goOn);

// Fills the spam hold folder and targets from the message's paths while no
// HOLD action has chosen them.
void PresetHoldTargets(ActionState& a, const MessagePaths& paths);

// Copies the message's data and envelope files into the folder `argument`
// names (COPYFILE), neither over an existing file; false when it names none.
bool CopyMessagePair(const MessagePaths& paths, const TestDefinition& test, const std::string& argument,
                     bool envelopeFirst);

// One line per fired test whose recipient-level action is POPUP.
void LogPopupLines(const MessageContext& c);

// BEEP's frequency (Hz) and duration (ms); 1000 and 100 when missing.
struct BeepArguments {
    int frequency = 1000;
    int duration = 100;
};
BeepArguments ParseBeepArgument(std::string_view argument);
// The longest tone BEEP sounds; the worker waits while it sounds.
inline constexpr int kMaxBeepMs = 3000;

// A ROUTETO or COPYTO argument with its variables expanded address by
// address: nothing (and a log line) when an address does not come out as
// one envelope address, so inserted text never adds recipients or lines.
std::optional<std::string> ExpandAddressArgument(MessageContext& c, std::string_view argument, std::string_view label,
                                                 std::string_view action);

// The ATTACH rewrite of the data file: DoAttach; tests put another in its
// place, and a null rewrite restores DoAttach.
using AttachRewrite = void (*)(MessageContext& c);
void SetAttachRewrite(AttachRewrite rewrite);
