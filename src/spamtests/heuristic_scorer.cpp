// The heuristic scorer. One scorer is made for one message's score and
// released as soon as the probability is known; the feature table it reads
// is shared by every worker and never written.
#include "spamtests/heuristic_scorer.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "message/strings.h"

namespace {

bool IsUpperLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Contains(std::string_view text, std::string_view pattern) { return text.find(pattern) != std::string_view::npos; }

struct HeaderName {
    std::string_view name;  // upper case, as the copy is
    HeuristicScorer::Field field;
};
constexpr HeaderName kHeaderNames[] = {
    {"SUBJECT:", HeuristicScorer::kSubject},       {"FROM:", HeuristicScorer::kFrom},
    {"REPLY-TO:", HeuristicScorer::kReplyTo},      {"TO:", HeuristicScorer::kTo},
    {"BCC:", HeuristicScorer::kBcc},               {"DATE:", HeuristicScorer::kDate},
    {"MESSAGE-ID:", HeuristicScorer::kMessageId},  {"X-MAILER:", HeuristicScorer::kXMailer},
    {"CONTENT-TYPE:", HeuristicScorer::kContentType},
};
constexpr std::string_view kReceivedName = "RECEIVED:";

// Address blocks whose relays sent much of the unsolicited mail seen on the
// networks this sign was written for.
constexpr std::string_view kSuspectBlocks[] = {"[61.",  "[62.",  "[193.", "[194.", "[195.", "[200.", "[201.",
                                               "[202.", "[203.", "[210.", "[211.", "[212.", "[213.", "[217."};

struct ZoneName {
    std::string_view name;
    int hours;
};
constexpr ZoneName kZoneNames[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5},
                                   {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};

// A host name that ends in a two-letter top-level domain: ".XX ".
bool HasCountryDomain(std::string_view text) {
    for (std::size_t i = 0; i + 3 < text.size(); ++i)
        if (text[i] == '.' && IsUpperLetter(text[i + 1]) && IsUpperLetter(text[i + 2]) && text[i + 3] == ' ')
            return true;
    return false;
}

// The zone of a date text: the offset that starts four characters after its
// last colon (past the seconds and the blank).
int ZoneAfterLastColon(std::string_view text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos || text.size() - colon - 1 < 4) return 0;
    return HeuristicScorer::ParseZoneOffset(text.substr(colon + 4));
}

}  // namespace

HeuristicScorer::HeuristicScorer(HeuristicFeatureTable table) : table_(table) {
    Reset();
    IndexTextRows();
}

namespace {

constexpr std::size_t kBuckets = 4096;

// Upper-case letters, digits and punctuation keep apart in the low six bits.
std::size_t BucketOf(unsigned char first, unsigned char second) {
    return (static_cast<std::size_t>(first & 63u) << 6) | (second & 63u);
}

bool LooksAtText(std::int32_t type) {
    return type == kRowWholeHas || type == kRowWholeLacks || type == kRowBodyHas || type == kRowBodyLacks;
}

}  // namespace

void HeuristicScorer::IndexTextRows() {
    indexed_.assign(rowCount_, false);
    startsARow_.assign(256, false);
    bucketStart_.assign(kBuckets + 1, 0);
    // Shorter patterns are looked for one by one.
    for (std::size_t i = 0; i < rowCount_; ++i) {
        const HeuristicFeatureRow& row = table_[i];
        if (!LooksAtText(row.type) || row.pattern.size() < 2) continue;
        indexed_[i] = true;
        const auto first = static_cast<unsigned char>(row.pattern[0]);
        startsARow_[first] = true;
        ++bucketStart_[BucketOf(first, static_cast<unsigned char>(row.pattern[1])) + 1];
    }
    for (std::size_t b = 0; b < kBuckets; ++b) bucketStart_[b + 1] += bucketStart_[b];
    bucketRows_.assign(bucketStart_[kBuckets], 0);
    std::vector<std::uint32_t> filled(bucketStart_.begin(), bucketStart_.end() - 1);
    for (std::size_t i = 0; i < rowCount_; ++i) {
        if (!indexed_[i]) continue;
        const std::string_view p = table_[i].pattern;
        const std::size_t b = BucketOf(static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]));
        bucketRows_[filled[b]++] = static_cast<std::uint32_t>(i);
    }
}

void HeuristicScorer::FindTextRows() {
    inWhole_.assign(rowCount_, false);
    inBody_.assign(rowCount_, false);
    if (bucketRows_.empty()) return;
    const std::string_view text = copy_;
    const std::size_t bodyStart = text.size() - body_.size();
    for (std::size_t at = 0; at + 1 < text.size(); ++at) {
        const auto first = static_cast<unsigned char>(text[at]);
        if (!startsARow_[first]) continue;
        const std::size_t b = BucketOf(first, static_cast<unsigned char>(text[at + 1]));
        for (std::uint32_t k = bucketStart_[b]; k < bucketStart_[b + 1]; ++k) {
            const std::uint32_t row = bucketRows_[k];
            if (inWhole_[row] && (inBody_[row] || at < bodyStart)) continue;
            if (text.compare(at, table_[row].pattern.size(), table_[row].pattern) != 0) continue;
            inWhole_[row] = true;
            if (at >= bodyStart) inBody_[row] = true;
        }
    }
}

void HeuristicScorer::Reset() {
    rowCount_ = table_.size();
    present_.assign(rowCount_, 0);
    received_.clear();
    for (auto& f : fields_) f.reset();
    copy_.clear();
    body_ = {};
}

float HeuristicScorer::ScoreMessage(std::string_view messageText) {
    present_.assign(rowCount_, 0);
    SplitMessageParts(messageText);
    ExtractFeatures();
    return static_cast<float>(ComputeSpamOdds());
}

void HeuristicScorer::SplitMessageParts(std::string_view messageText) {
    for (auto& f : fields_) f.reset();
    received_.clear();
    copy_.assign(messageText.substr(0, kScoredTextMax));
    for (char& c : copy_)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const std::string_view text = copy_;
    body_ = text.substr(text.size());

    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t end = text.find_first_of("\r\n", pos);
        std::size_t next;
        if (end == std::string_view::npos) {
            end = text.size();
            next = end;
        } else {
            next = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        }
        const std::string_view line = text.substr(pos, end - pos);
        pos = next;
        if (line.empty()) {
            body_ = text.substr(next);
            break;
        }
        if (line.starts_with(kReceivedName)) {
            received_.append(line.substr(kReceivedName.size()));
            received_.push_back('\n');
            if (received_.size() > kReceivedTextMax) received_.resize(kReceivedTextMax);
            continue;
        }
        for (const HeaderName& h : kHeaderNames) {
            if (line.starts_with(h.name)) {
                fields_[h.field] = line.substr(h.name.size());
                break;
            }
        }
    }
}

bool HeuristicScorer::RowPresent(std::size_t index) const {
    const HeuristicFeatureRow& row = table_[index];
    const std::string_view p = row.pattern;
    if (indexed_[index]) {
        switch (row.type) {
            case kRowWholeHas:
                return inWhole_[index];
            case kRowWholeLacks:
                return !inWhole_[index];
            case kRowBodyHas:
                return inBody_[index];
            default:  // kRowBodyLacks
                return !inBody_[index];
        }
    }
    const auto& subject = fields_[kSubject];
    const auto& to = fields_[kTo];
    const auto& date = fields_[kDate];
    switch (row.type) {
        case kRowWholeHas:
            return Contains(copy_, p);
        case kRowWholeLacks:
            return !Contains(copy_, p);
        case kRowSubjectHas:
            return subject && Contains(*subject, p);
        case kRowSubjectStarts:
            // The first character is the blank after the colon.
            return subject && !subject->empty() && StartsWithNoCase(subject->substr(1), p);
        case kRowToHas:
            return to && Contains(*to, p);
        case kRowBccHas:
            return fields_[kBcc] && Contains(*fields_[kBcc], p);
        case kRowBodyHas:
            return Contains(body_, p);
        case kRowBodyLacks:
            return !Contains(body_, p);
        case kRowReceivedWord:
            if (EqualsNoCase(p, "IP")) {
                for (std::string_view block : kSuspectBlocks)
                    if (Contains(received_, block)) return true;
                return false;
            }
            if (EqualsNoCase(p, "COUNTRY")) return HasCountryDomain(received_);
            return false;
        case kRowDateWord:
            if (p == "NULL") return !date;
            if (!date) return false;
            if (p == "NOAZ") return date->size() < 2 || !IsUpperLetter((*date)[1]);
            if (p == "YEAR") return Contains(*date, " 00 ") || Contains(*date, " 199");
            if (p == "AMPM") return Contains(*date, "AM") || Contains(*date, "PM");
            return false;
        case kRowReplyToBare:
            return fields_[kReplyTo] && !Contains(*fields_[kReplyTo], "<");
        case kRowToWord:
            if (EqualsNoCase(p, "NULL")) return !to || to->size() < 3;
            if (EqualsNoCase(p, "NO<")) return to && !Contains(*to, "<");
            if (EqualsNoCase(p, "NO'")) return to && !Contains(*to, "'") && !Contains(*to, "\"");
            return false;
        case kRowFromWord: {
            const auto& from = fields_[kFrom];
            if (!EqualsNoCase(p, "SPACES") || !from) return false;
            // A bare address: no blank past the first three characters, or
            // nothing worth a name after it.
            if (from->size() <= 3) return true;
            const std::size_t blank = from->find(' ', 3);
            return blank == std::string_view::npos || from->size() - blank < 2;
        }
        case kRowMessageIdBare:
            return !fields_[kMessageId] || !Contains(*fields_[kMessageId], "@");
        case kRowReceivedEst:
            return p == "EST" && Contains(received_, "0600 (EST)");
        case kRowZoneMismatch: {
            if (!date) return false;
            const int dateZone = ZoneAfterLastColon(*date);
            const int receivedZone = ZoneAfterLastColon(received_);
            return dateZone != 0 && receivedZone != 0 && std::abs(dateZone - receivedZone) > 3;
        }
        default:
            return false;
    }
}

void HeuristicScorer::ExtractFeatures() {
    FindTextRows();
    for (std::size_t i = 0; i < rowCount_; ++i)
        if (RowPresent(i)) present_[i] = 1;
}

double HeuristicScorer::ComputeSpamOdds() const {
    if (rowCount_ < 2) return 0.5;
    double odds = 1;
    for (std::size_t i = 1; i < rowCount_; ++i)
        odds *= present_[i] ? static_cast<double>(table_[i].presentRatio) : static_cast<double>(table_[i].absentRatio);
    // Only a table of its own can carry the product past the double range;
    // its evidence then reads as certain rather than as no number.
    if (std::isinf(odds)) return 1.0;
    return odds / (odds + 1);
}

int HeuristicScorer::ParseZoneOffset(std::string_view text) {
    if (text.size() >= 3) {
        for (const ZoneName& z : kZoneNames)
            if (EqualsNoCase(text.substr(0, 3), z.name)) return z.hours;
        if ((text[0] == '+' || text[0] == '-') && IsDigit(text[1]) && IsDigit(text[2])) {
            const int hours = (text[1] - '0') * 10 + (text[2] - '0');
            return text[0] == '+' ? hours : -hours;
        }
    }
    return 0;
}

std::optional<std::string_view> HeuristicScorer::FieldValue(Field field) const { return fields_[field]; }

std::optional<float> ScoreMessage(std::string_view messageText) {
    try {
        std::unique_ptr<HeuristicScorer> scorer(new (std::nothrow) HeuristicScorer());
        if (!scorer) return std::nullopt;
        return scorer->ScoreMessage(messageText);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}
