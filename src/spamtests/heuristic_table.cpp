// The project's heuristic feature table, in plain form.
//
// How the rows were chosen: each sign is one that mail administrators meet
// again and again in unsolicited mail (calls to act, removal offers, money,
// health and prize texts, bulk-mail headers, HTML bodies, mail software that
// leaves out headers) or in wanted mail (replies, quoting, signatures, work
// words, list mail, signed mail). The texts were written for this table; none
// comes from another filter's rule files.
//
// How the ratios were chosen: for every pattern row two shares were
// estimated by hand, in percent: of unsolicited messages, and of wanted
// messages, that show the feature. The odds factors follow from them as
// likelihood ratios:
//     present ratio = unsolicited share / wanted share
//     absent ratio  = (1 - unsolicited share) / (1 - wanted share)
// The shares are judgement, not counts of a corpus, so the two counts that
// every row carries are 0. The three rows that look at no pattern (a bare
// Reply-To, a Message-Id without "@", a Date zone far from the Received zone)
// keep the ratios fixed for them. All patterns of the exact-compare rows are
// upper case, because the scorer compares with an upper-cased copy of the
// message. The checks at the end of the file hold the table to its shape.
#include <array>
#include <cstddef>
#include <string_view>

#include "spamtests/heuristic_scorer.h"

namespace {

constexpr HeuristicFeatureRow Row(HeuristicRowType type, std::string_view pattern, double unsolicitedPercent,
                                  double wantedPercent) {
    const double s = unsolicitedPercent / 100, w = wantedPercent / 100;
    return {type, pattern, 0, 0, static_cast<float>(s / w), static_cast<float>((1 - s) / (1 - w))};
}

constexpr HeuristicFeatureRow Fixed(HeuristicRowType type, float present, float absent) {
    return {type, "", 0, 0, present, absent};
}

constexpr std::array<HeuristicFeatureRow, 141> kTable = {{
    {},  // row 0 takes no part

    // Anywhere in the message.
    Row(kRowWholeHas, "PRECEDENCE: BULK", 8, 5),
    Row(kRowWholeHas, "PRECEDENCE: JUNK", 3, 0.5),
    Row(kRowWholeHas, "PRECEDENCE: LIST", 1, 12),
    Row(kRowWholeHas, "X-PRIORITY: 1", 8, 1),
    Row(kRowWholeHas, "X-MSMAIL-PRIORITY: HIGH", 5, 0.5),
    Row(kRowWholeHas, "IN-REPLY-TO:", 2, 35),
    Row(kRowWholeHas, "REFERENCES:", 3, 35),
    Row(kRowWholeHas, "GB2312", 4, 0.3),
    Row(kRowWholeLacks, "USER-AGENT:", 97, 75),
    Row(kRowWholeLacks, "X-MAILER:", 55, 50),
    Row(kRowWholeLacks, "MIME-VERSION:", 10, 15),

    // The Subject.
    Row(kRowSubjectHas, "FREE", 12, 1),
    Row(kRowSubjectHas, "!!", 6, 0.3),
    Row(kRowSubjectHas, "$", 5, 0.3),
    Row(kRowSubjectHas, "%", 4, 0.4),
    Row(kRowSubjectHas, "URGENT", 3, 0.3),
    Row(kRowSubjectHas, "ADV:", 2, 0.1),
    Row(kRowSubjectHas, "    ", 4, 0.2),
    Row(kRowSubjectStarts, "Re:", 8, 38),
    Row(kRowSubjectStarts, "Fw", 2, 8),
    Row(kRowSubjectStarts, "[", 2, 15),

    // The addressees.
    Row(kRowToHas, "UNDISCLOSED", 5, 0.5),
    Row(kRowBccHas, "@", 3, 0.3),
    Row(kRowToWord, "NULL", 10, 1),
    Row(kRowToWord, "NO<", 55, 35),
    Row(kRowToWord, "NO'", 85, 60),
    Row(kRowFromWord, "SPACES", 45, 25),
    Fixed(kRowReplyToBare, 10.32341f, 0.762964f),
    Fixed(kRowMessageIdBare, 13.68454f, 0.786815f),

    // The Date and the relays.
    Row(kRowDateWord, "NULL", 5, 0.5),
    Row(kRowDateWord, "NOAZ", 10, 5),
    Row(kRowDateWord, "YEAR", 2, 0.1),
    Row(kRowDateWord, "AMPM", 3, 0.2),
    Fixed(kRowZoneMismatch, 28.08922f, 0.774256f),
    Row(kRowReceivedWord, "IP", 20, 5),
    Row(kRowReceivedWord, "COUNTRY", 25, 10),
    Row(kRowReceivedEst, "EST", 1, 0.1),

    // The body: calls to act and removal offers.
    Row(kRowBodyHas, "CLICK HERE", 20, 1),
    Row(kRowBodyHas, "CLICK BELOW", 4, 0.2),
    Row(kRowBodyHas, "TO BE REMOVED", 6, 0.2),
    Row(kRowBodyHas, "REMOVE YOUR", 4, 0.3),
    Row(kRowBodyHas, "REMOVE ME", 3, 0.2),
    Row(kRowBodyHas, "UNSUBSCRIBE", 25, 12),
    Row(kRowBodyHas, "OPT-IN", 6, 0.5),
    Row(kRowBodyHas, "OPT OUT", 4, 0.3),
    Row(kRowBodyHas, "NOT SPAM", 4, 0.2),
    Row(kRowBodyHas, "ONE TIME MAILING", 1.5, 0.05),
    Row(kRowBodyHas, "THIS MESSAGE IS SENT", 3, 0.3),
    Row(kRowBodyHas, "ACT NOW", 4, 0.15),
    Row(kRowBodyHas, "LIMITED TIME", 6, 0.4),
    Row(kRowBodyHas, "ORDER NOW", 4, 0.15),
    Row(kRowBodyHas, "ORDER TODAY", 3, 0.1),
    Row(kRowBodyHas, "CALL NOW", 3, 0.2),
    Row(kRowBodyHas, "TOLL FREE", 4, 0.4),
    Row(kRowBodyHas, "1-800-", 5, 0.8),
    Row(kRowBodyHas, "1-888-", 3, 0.2),

    // The body: offers and money.
    Row(kRowBodyHas, "100% FREE", 3, 0.1),
    Row(kRowBodyHas, "100%", 12, 2),
    Row(kRowBodyHas, "FREE!", 6, 0.3),
    Row(kRowBodyHas, "FOR FREE", 7, 1),
    Row(kRowBodyHas, "GUARANTEE", 12, 1.5),
    Row(kRowBodyHas, "RISK FREE", 3, 0.1),
    Row(kRowBodyHas, "NO OBLIGATION", 4, 0.2),
    Row(kRowBodyHas, "SPECIAL OFFER", 5, 0.5),
    Row(kRowBodyHas, "DISCOUNT", 8, 2),
    Row(kRowBodyHas, "SAVE UP TO", 3, 0.2),
    Row(kRowBodyHas, "LOWEST PRICE", 3, 0.2),
    Row(kRowBodyHas, "BEST PRICE", 3, 0.4),
    Row(kRowBodyHas, "CHEAP", 5, 0.6),
    Row(kRowBodyHas, "SATISFACTION", 4, 0.5),
    Row(kRowBodyHas, "MONEY BACK", 3, 0.2),
    Row(kRowBodyHas, "NO COST", 2, 0.2),
    Row(kRowBodyHas, "AMAZING", 5, 0.8),
    Row(kRowBodyHas, "MIRACLE", 1.5, 0.1),
    Row(kRowBodyHas, "CREDIT CARD", 9, 2),
    Row(kRowBodyHas, "$$$", 3, 0.1),
    Row(kRowBodyHas, "EARN $", 3, 0.1),
    Row(kRowBodyHas, "MAKE MONEY", 4, 0.2),
    Row(kRowBodyHas, "EXTRA INCOME", 2, 0.1),
    Row(kRowBodyHas, "WORK FROM HOME", 2.5, 0.2),
    Row(kRowBodyHas, "FINANCIAL FREEDOM", 1.5, 0.05),
    Row(kRowBodyHas, "MILLION", 9, 2),
    Row(kRowBodyHas, "INVESTMENT", 7, 2),
    Row(kRowBodyHas, "STOCK", 8, 4),
    Row(kRowBodyHas, "MORTGAGE", 4, 0.5),
    Row(kRowBodyHas, "INTEREST RATE", 3, 0.6),
    Row(kRowBodyHas, "DEBT", 5, 1),
    Row(kRowBodyHas, "LOAN", 5, 1),

    // The body: health, prizes, bank scams and adult offers.
    Row(kRowBodyHas, "LOSE WEIGHT", 2, 0.1),
    Row(kRowBodyHas, "WEIGHT LOSS", 2.5, 0.15),
    Row(kRowBodyHas, "VIAGRA", 5, 0.2),
    Row(kRowBodyHas, "PHARMACY", 3, 0.2),
    Row(kRowBodyHas, "PRESCRIPTION", 3, 0.4),
    Row(kRowBodyHas, "CASINO", 2, 0.1),
    Row(kRowBodyHas, "LOTTERY", 2, 0.1),
    Row(kRowBodyHas, "WINNER", 4, 0.5),
    Row(kRowBodyHas, "CONGRATULATIONS", 5, 1),
    Row(kRowBodyHas, "YOU HAVE BEEN SELECTED", 2, 0.1),
    Row(kRowBodyHas, "DEAR FRIEND", 4, 0.2),
    Row(kRowBodyHas, "DEAR SIR", 3, 0.5),
    Row(kRowBodyHas, "BENEFICIARY", 2, 0.1),
    Row(kRowBodyHas, "NEXT OF KIN", 1, 0.05),
    Row(kRowBodyHas, "STRICTLY CONFIDENTIAL", 1.5, 0.1),
    Row(kRowBodyHas, "BANK ACCOUNT", 4, 0.5),
    Row(kRowBodyHas, "WIRE TRANSFER", 2, 0.3),
    Row(kRowBodyHas, "VERIFY YOUR ACCOUNT", 2, 0.1),
    Row(kRowBodyHas, "ADULT", 3, 0.4),
    Row(kRowBodyHas, "XXX", 2, 0.3),

    // The body: bulk-mail trades and mark-up.
    Row(kRowBodyHas, "BULK EMAIL", 1.6, 0.05),
    Row(kRowBodyHas, "EMAIL ADDRESSES", 4, 0.8),
    Row(kRowBodyHas, "MARKETING", 10, 3),
    Row(kRowBodyHas, "ADVERTISEMENT", 3, 0.4),
    Row(kRowBodyHas, "<HTML", 35, 12),
    Row(kRowBodyHas, "<FONT", 25, 4),
    Row(kRowBodyHas, "<TABLE", 20, 5),
    Row(kRowBodyHas, "<IMG", 15, 3),
    Row(kRowBodyHas, "&NBSP;", 20, 6),
    Row(kRowBodyHas, "=3D", 25, 10),
    Row(kRowBodyHas, "BASE64", 20, 12),

    // The body: signs of wanted mail.
    Row(kRowBodyHas, "-----BEGIN PGP", 0.1, 2),
    Row(kRowBodyHas, "ORIGINAL MESSAGE", 1, 12),
    Row(kRowBodyHas, "ATTACHED", 3, 15),
    Row(kRowBodyHas, "PATCH", 0.5, 6),
    Row(kRowBodyHas, "MEETING", 2, 10),
    Row(kRowBodyHas, "AGENDA", 0.5, 3),
    Row(kRowBodyHas, "YESTERDAY", 1.5, 8),
    Row(kRowBodyHas, "LAST WEEK", 2, 8),
    Row(kRowBodyHas, "LET ME KNOW", 3, 15),
    Row(kRowBodyHas, "CHEERS", 0.5, 6),
    Row(kRowBodyHas, "SEE YOU", 1, 6),
    Row(kRowBodyHas, "LUNCH", 0.5, 3),
    Row(kRowBodyHas, "DRAFT", 1, 5),
    Row(kRowBodyLacks, "\r\n>", 97, 70),
    Row(kRowBodyLacks, "THANKS", 92, 65),
    Row(kRowBodyLacks, "REGARDS", 95, 80),
    Row(kRowBodyLacks, "\r\n-- \r\n", 98, 80),
    Row(kRowBodyLacks, "WROTE:", 99, 75),
    Row(kRowBodyLacks, "?", 50, 40),
    Row(kRowBodyLacks, "HTTP", 20, 45),
    Row(kRowBodyLacks, "TOMORROW", 98, 90),
}};

constexpr int RowsOfType(std::int32_t type) {
    int n = 0;
    for (const HeuristicFeatureRow& r : kTable) n += r.type == type ? 1 : 0;
    return n;
}

constexpr bool IsExactPatternType(std::int32_t type) {
    return type == kRowWholeHas || type == kRowWholeLacks || type == kRowSubjectHas || type == kRowToHas ||
           type == kRowBccHas || type == kRowBodyHas || type == kRowBodyLacks;
}

constexpr bool RowsAreSound() {
    const HeuristicFeatureRow& zero = kTable[0];
    if (zero.type != 0 || !zero.pattern.empty() || zero.presentRatio != 0 || zero.absentRatio != 0) return false;
    for (std::size_t i = 1; i < kTable.size(); ++i) {
        const HeuristicFeatureRow& r = kTable[i];
        if (r.pattern.size() > kHeuristicPatternMax) return false;
        if (r.presentRatio < 0.0343f || r.presentRatio > 33.85f) return false;
        if (r.absentRatio < 0.0218f || r.absentRatio > 1.513f) return false;
        if (IsExactPatternType(r.type)) {
            if (r.pattern.empty()) return false;
            for (char c : r.pattern)
                if (c >= 'a' && c <= 'z') return false;
        }
    }
    return true;
}

static_assert(RowsOfType(kRowWholeHas) == 8 && RowsOfType(kRowSubjectHas) == 7 && RowsOfType(kRowToHas) == 1 &&
              RowsOfType(kRowBodyHas) == 95 && RowsOfType(kRowBccHas) == 1 && RowsOfType(kRowReceivedWord) == 2 &&
              RowsOfType(kRowDateWord) == 4 && RowsOfType(kRowReplyToBare) == 1 && RowsOfType(kRowToWord) == 3 &&
              RowsOfType(kRowFromWord) == 1 && RowsOfType(kRowMessageIdBare) == 1 &&
              RowsOfType(kRowReceivedEst) == 1 && RowsOfType(kRowZoneMismatch) == 1 &&
              RowsOfType(kRowWholeLacks) == 3 && RowsOfType(kRowBodyLacks) == 8 &&
              RowsOfType(kRowSubjectStarts) == 3 && RowsOfType(kRowUnused) == 1);
static_assert(RowsAreSound());

}  // namespace

HeuristicFeatureTable BuiltInHeuristicTable() { return kTable; }
