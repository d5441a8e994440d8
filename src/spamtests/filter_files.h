#pragma once
// Filter files: the tests of type filter, each a file of rules that compare
// one text of the message with a pattern and add a weight when it matches.
#include <optional>
#include <string>
#include <string_view>

struct SpamRun;
struct TestDefinition;

// One rule line split into its words. The pattern is the rest of the line
// after the third word, leading blanks and tabs removed; an empty pattern is
// kEmptyFilterPattern.
struct FilterLine {
    std::string field;
    std::string weightWord;
    std::string op;
    std::string pattern;
    int weight = 0;
};
inline constexpr const char* kEmptyFilterPattern =
    "THIS_STRING_SHOULD_NEVER_BE_IN_AN_EMAIL_OR_IT_WILL_BE_MARKED_AS_SPAM";
// Lines are read up to this length; a longer line's rest is skipped.
inline constexpr std::size_t kFilterLineMax = 1023;
// A line this long or shorter (its line end counted) is no rule.
inline constexpr std::size_t kFilterLineMin = 7;

// The rule of one line as read from the file (with its line end); nullopt
// for a comment or a line too short to be a rule.
std::optional<FilterLine> ParseFilterLine(std::string_view line);

// PCRE matches run with these limits; reaching one is a matching error.
inline constexpr unsigned int kPcreMatchLimit = 1000000;
inline constexpr unsigned int kPcreHeapLimitKib = 64 * 1024;

// How an operator compared a text with a pattern.
enum class FilterMatch { kNoMatch, kMatch, kFault };
struct FilterOutcome {
    FilterMatch result = FilterMatch::kNoMatch;
    std::string matched;  // PCRE: the matched part of the text
};
// Compares text and pattern with the operator (any case); an unknown or
// missing operator never matches. PCRE errors are logged with the line
// number; kFault when the PCRE calls raised an exception.
FilterOutcome MatchFilterRule(std::string_view op, std::string_view text, std::string_view pattern, int lineNumber);

// Runs the decoding step (once per message, DECODE on) and every filter
// test in table order.
void RunFilterFiles(const SpamRun& s);

// Reads the filter file of a filter test as the start-up check does: a file
// that cannot be opened, an unknown field word or operator and a PCRE
// pattern that does not compile are reported.
void CheckFilterFile(const TestDefinition& t);
