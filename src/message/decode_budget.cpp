#include "message/decode_budget.h"

#include <algorithm>

#include "message/context.h"
#include "platform/fs.h"

std::int64_t DecodeBudgetLimit(MessageCore& ctx) {
    DecodeBudgetState& b = ctx.decodeBudget;
    if (b.limit >= 0) return b.limit;
    const std::int64_t mb = std::min(ctx.settings.MAXDECODEDMB, kMaxDecodeBudgetMb);
    if (mb > 0) {
        b.limit = mb << 20;
    } else {
        auto size = ctx.paths.dataPath.empty() ? std::nullopt : platform::FileSize(ctx.paths.dataPath);
        const std::int64_t bytes = size ? static_cast<std::int64_t>(std::min<std::uint64_t>(*size, 1ULL << 40)) : 0;
        b.limit = std::max(kDecodeBudgetFloor, kDecodeBudgetPerMessageByte * bytes);
    }
    return b.limit;
}

std::size_t GrantDecodedBytes(DecodeBudgetState& b, std::size_t want) {
    if (b.limit < 0) b.limit = kDecodeBudgetFloor;
    const std::int64_t left = std::max<std::int64_t>(b.limit - b.used, 0);
    const std::size_t granted = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
    b.used += static_cast<std::int64_t>(granted);
    if (granted < want) b.cut = true;
    return granted;
}

bool DecodeBudgetSpent(const DecodeBudgetState& b) { return b.cut; }

bool TakeDecodeBudgetReport(DecodeBudgetState& b) {
    if (!b.cut || b.cutReported) return false;
    b.cutReported = true;
    return true;
}
