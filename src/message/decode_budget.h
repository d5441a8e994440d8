#pragma once
// One budget of decoded bytes per message, shared by every decoder that
// writes what it decodes (the part decoders, and archives and TNEF when they
// unpack), so that a small hostile message cannot fill the disk: past the
// budget nothing more is written for the message, while its parts are still
// walked, named and checked.
#include <cstddef>
#include <cstdint>

#include "message/state/decode_budget_state.h"

struct MessageCore;

// Without MAXDECODEDMB in Mailvet.CFG the budget is the larger of 50 MB and
// ten times the message's size.
inline constexpr std::int64_t kDecodeBudgetFloor = std::int64_t{50} << 20;
inline constexpr std::int64_t kDecodeBudgetPerMessageByte = 10;
// MAXDECODEDMB values above this many megabytes are taken as this.
inline constexpr std::int64_t kMaxDecodeBudgetMb = std::int64_t{1} << 20;

// The budget of the core's message in bytes, fixed (in core.decodeBudget)
// at the first call: MAXDECODEDMB megabytes when set, else the default
// above (the size is the data file's). The scan fixes it before its walk.
std::int64_t DecodeBudgetLimit(MessageCore& core);
// How many of `want` bytes a decoder may write now; they are counted as
// written. Fewer than want once the budget is spent. A budget never fixed
// is the floor.
std::size_t GrantDecodedBytes(DecodeBudgetState& budget, std::size_t want);
// True once a decoder of this message has been refused bytes.
bool DecodeBudgetSpent(const DecodeBudgetState& budget);
// True the first time it is called after bytes were refused: the caller
// then writes the message's one log line about it.
bool TakeDecodeBudgetReport(DecodeBudgetState& budget);
