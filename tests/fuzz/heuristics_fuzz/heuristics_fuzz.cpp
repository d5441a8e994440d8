// Scores arbitrary message texts with the built-in table and with a small
// table of every row type, and reads the input as a supertest threshold.
// Besides the sanitizers' checks it stops on a probability outside 0 to 1,
// a field outside the scorer's copy, a Received text over its size, a zone
// offset no two digits can give, or a threshold outside its range.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "spamtests/heuristic_scorer.h"
#include "spamtests/supertest.h"

namespace {

const std::vector<HeuristicFeatureRow>& EveryType() {
    static const std::vector<HeuristicFeatureRow> rows = {
        {},
        {kRowWholeHas, "FREE", 0, 0, 3.0f, 0.5f},
        {kRowSubjectHas, "!", 0, 0, 3.0f, 0.5f},
        {kRowToHas, "<", 0, 0, 0.5f, 1.5f},
        {kRowBodyHas, "CLICK", 0, 0, 3.0f, 0.5f},
        {kRowBccHas, "@", 0, 0, 3.0f, 0.5f},
        {kRowReceivedWord, "IP", 0, 0, 3.0f, 0.5f},
        {kRowReceivedWord, "COUNTRY", 0, 0, 3.0f, 0.5f},
        {kRowDateWord, "NULL", 0, 0, 3.0f, 0.5f},
        {kRowDateWord, "NOAZ", 0, 0, 3.0f, 0.5f},
        {kRowDateWord, "YEAR", 0, 0, 3.0f, 0.5f},
        {kRowDateWord, "AMPM", 0, 0, 3.0f, 0.5f},
        {kRowReplyToBare, "", 0, 0, 3.0f, 0.5f},
        {kRowToWord, "NULL", 0, 0, 3.0f, 0.5f},
        {kRowToWord, "NO<", 0, 0, 3.0f, 0.5f},
        {kRowToWord, "NO'", 0, 0, 3.0f, 0.5f},
        {kRowFromWord, "SPACES", 0, 0, 3.0f, 0.5f},
        {kRowMessageIdBare, "", 0, 0, 3.0f, 0.5f},
        {kRowReceivedEst, "EST", 0, 0, 3.0f, 0.5f},
        {kRowZoneMismatch, "", 0, 0, 3.0f, 0.5f},
        {kRowWholeLacks, "USER-AGENT:", 0, 0, 3.0f, 0.5f},
        {kRowBodyLacks, "THANKS", 0, 0, 3.0f, 0.5f},
        {kRowSubjectStarts, "re:", 0, 0, 0.5f, 1.5f},
    };
    return rows;
}

void CheckScorer(const HeuristicScorer& scorer, float p) {
    if (!(p >= 0.0f && p <= 1.0f)) __builtin_trap();
    const std::string_view whole = scorer.Whole();
    if (whole.size() > HeuristicScorer::kScoredTextMax) __builtin_trap();
    if (scorer.ReceivedText().size() > HeuristicScorer::kReceivedTextMax) __builtin_trap();
    auto inside = [&](std::string_view part) {
        const char* end = whole.data() + whole.size();
        return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= end);
    };
    if (!inside(scorer.Body())) __builtin_trap();
    for (int f = 0; f < HeuristicScorer::kFieldCount; ++f) {
        const auto value = scorer.FieldValue(static_cast<HeuristicScorer::Field>(f));
        if (value && !inside(*value)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const std::optional<float> p = ScoreMessage(text);
    if (!p || !(*p >= 0.0f && *p <= 1.0f)) __builtin_trap();

    HeuristicScorer scorer(EveryType());
    CheckScorer(scorer, scorer.ScoreMessage(text));

    const int zone = HeuristicScorer::ParseZoneOffset(text);
    if (zone < -99 || zone > 99) __builtin_trap();

    const float threshold = SupertestThreshold(text);
    if (!(threshold > 0.0f && threshold <= 1.0f)) __builtin_trap();
    return 0;
}
