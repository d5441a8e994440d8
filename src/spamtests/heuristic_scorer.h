#pragma once
// The built-in heuristic scorer: an upper-cased copy of the message is split
// into its main header fields and body, every row of a feature table is
// marked present or absent, and one likelihood ratio per row is multiplied
// into the odds that the message is spam.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// What a row of the feature table looks at.
enum HeuristicRowType : std::int32_t {
    kRowUnused = 0,
    kRowWholeHas = 1,        // the whole message contains the pattern
    kRowSubjectHas = 2,      // the Subject contains the pattern
    kRowToHas = 3,           // the To contains the pattern
    kRowBodyHas = 4,         // the body contains the pattern
    kRowBccHas = 5,          // the Bcc contains the pattern
    kRowReceivedWord = 6,    // keyword IP or COUNTRY, over the Received text
    kRowDateWord = 10,       // keyword NULL, NOAZ, YEAR or AMPM
    kRowReplyToBare = 11,    // a Reply-To without "<"
    kRowToWord = 12,         // keyword NULL, NO< or NO'
    kRowFromWord = 13,       // keyword SPACES
    kRowMessageIdBare = 14,  // no Message-Id, or one without "@"
    kRowReceivedEst = 15,    // keyword EST
    kRowZoneMismatch = 16,   // the Date's zone far from the Received zone
    kRowWholeLacks = 20,     // the whole message does not contain the pattern
    kRowBodyLacks = 21,      // the body does not contain the pattern
    kRowSubjectStarts = 100, // the Subject starts with the pattern, any case
};

// A pattern is at most this long (the table's field holds 64 bytes with its terminator).
inline constexpr std::size_t kHeuristicPatternMax = 63;

struct HeuristicFeatureRow {
    std::int32_t type = kRowUnused;
    std::string_view pattern;
    // How many messages showed the feature, of how many examined; kept with
    // the row, never used in scoring.
    std::int32_t presentCount = 0;
    std::int32_t examinedCount = 0;
    float presentRatio = 0;  // odds factor when the feature is present
    float absentRatio = 0;   // odds factor when it is not
};

// A feature table: row 0 is unused, rows 1 on are scored in order.
using HeuristicFeatureTable = std::span<const HeuristicFeatureRow>;

// The project's own table, 141 rows; read-only for the life of the process.
HeuristicFeatureTable BuiltInHeuristicTable();

class HeuristicScorer {
public:
    // Texts longer than this are scored on their first kScoredTextMax characters.
    static constexpr std::size_t kScoredTextMax = 32767;
    // The Received text holds at most this many characters; the rest is left out.
    static constexpr std::size_t kReceivedTextMax = 8191;

    // The header fields whose values the split finds.
    enum Field { kSubject, kFrom, kReplyTo, kTo, kBcc, kDate, kMessageId, kXMailer, kContentType, kFieldCount };

    // The scorer reads the table's rows where they are: they must outlive it.
    explicit HeuristicScorer(HeuristicFeatureTable table = BuiltInHeuristicTable());
    HeuristicScorer(std::vector<HeuristicFeatureRow>&&) = delete;
    // The positions point into the scorer's own copy.
    HeuristicScorer(const HeuristicScorer&) = delete;
    HeuristicScorer& operator=(const HeuristicScorer&) = delete;

    // Clears the presence flags, the Received text and all positions.
    void Reset();
    // The probability, between 0 and 1, that the message text is spam.
    float ScoreMessage(std::string_view messageText);
    // Fills the upper-cased copy, the Received text and the field positions.
    void SplitMessageParts(std::string_view messageText);
    // Sets the presence flags from the positions and the Received text.
    void ExtractFeatures();
    // The probability from the presence flags, in double precision.
    double ComputeSpamOdds() const;
    // A time-zone offset in whole hours from the start of text; 0 when none is recognised.
    static int ParseZoneOffset(std::string_view text);

    // What the last split and extraction found.
    std::optional<std::string_view> FieldValue(Field field) const;
    std::string_view Body() const { return body_; }
    std::string_view Whole() const { return copy_; }
    const std::string& ReceivedText() const { return received_; }
    bool Present(std::size_t row) const { return row < present_.size() && present_[row] != 0; }
    std::size_t RowCount() const { return rowCount_; }

private:
    bool RowPresent(std::size_t index) const;
    // Indexes the patterns of the whole-message and body rows by their first
    // two bytes, so that one pass over the copy answers all of them.
    void IndexTextRows();
    void FindTextRows();

    HeuristicFeatureTable table_;
    std::size_t rowCount_ = 0;
    std::vector<std::int32_t> present_;
    // Rows of the index in buckets of their patterns' first two bytes;
    // bucketStart_[b] .. bucketStart_[b + 1] are bucket b's.
    std::vector<std::uint32_t> bucketStart_;
    std::vector<std::uint32_t> bucketRows_;
    std::vector<bool> startsARow_;  // per byte: some indexed pattern starts with it
    std::vector<bool> indexed_;
    std::vector<bool> inWhole_;  // per indexed row: its pattern is in the copy
    std::vector<bool> inBody_;   // ... in the body
    std::string received_;
    std::string copy_;  // the upper-cased message text; fields and body are views into it
    std::optional<std::string_view> fields_[kFieldCount];
    std::string_view body_;
};

// The heuristic spam probability of the message text, from a scorer made for
// this one score; nullopt when no scorer could be created.
std::optional<float> ScoreMessage(std::string_view messageText);
