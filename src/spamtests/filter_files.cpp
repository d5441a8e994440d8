// Scores a message against the rule files of the tests whose type is "filter". RunFilterFiles
// takes those tests in table order; for each line of a file the rule is parsed, the text it names
// is fetched and compared, and a match adds to a running sum that ends up in the test's weight.
// The tests share one TestRunState, so a file can look at what earlier tests did, and can end the
// stage through whitelisted or STOPALLTESTS. Compiled patterns sit in a map shared by the threads.
// CheckFilterFile reads a file the same way but only reports mistakes.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "spamtests/filter_files.h"

#include <pcre2.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/format.h"
#include "message/config_file.h"
#include "message/log.h"
#include "message/strings.h"
#include "platform/textfile.h"
#include "spamtests/content_decode.h"
#include "spamtests/spam_run.h"
#include "spamtests/test_config.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;
// Limits the PCRE log line before the weight is appended, so a long match cannot push the weight
// out of the line.
constexpr std::size_t kTriggeredTextMax = 1024;
constexpr std::size_t kAllRecipsMax = 8000;

bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }

// The next word of a line (blanks and tabs separate words); pos moves past it.
std::string_view NextWord(std::string_view line, std::size_t& pos) {
    while (pos < line.size() && IsBlankOrTab(line[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < line.size() && !IsBlankOrTab(line[pos])) ++pos;
    // At the end of the line start equals line.size(), which substr accepts, so a missing word
    // comes back as an empty view and not as an error.
    return line.substr(start, pos - start);
}

// Weights are added in 64 bits and brought back here, so a sum beyond the int range stops at the
// limit and does not wrap to the other sign.
int ClampToInt(std::int64_t v) {
    return static_cast<int>(
        std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Reads "a.b.c.d" or, with a slash, "a.b.c.d/n" as sscanf would: numbers
// with optional sign, the separators in between.
int ScanDotted(std::string_view s, bool withPrefix, std::int64_t (&n)[5]) {
    // The separators set how many numbers are wanted: three dots give four, the added slash a
    // fifth. The result is the count read before the first misfit, so "10.0.0" gives 3 and callers
    // must compare it with 4 or 5.
    const std::string_view seps = withPrefix ? ".../" : "...";
    std::size_t pos = 0;
    int read = 0;
    for (int k = 0; k <= static_cast<int>(seps.size()); ++k) {
        if (k > 0) {
            // The separator must follow its number directly, while blanks after it are skipped:
            // "10. 1" goes on to the second number, "10 .1" stops with one.
            if (pos >= s.size() || s[pos] != seps[static_cast<std::size_t>(k - 1)]) break;
            ++pos;
        }
        while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos;
        bool negative = false;
        if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) negative = s[pos++] == '-';
        if (pos >= s.size() || s[pos] < '0' || s[pos] > '9') break;
        std::int64_t v = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Once v has reached 2^40 further digits are passed over without being added, so a
            // very long number cannot overflow, yet pos still ends up behind it.
            if (v < (std::int64_t{1} << 40)) v = v * 10 + (s[pos] - '0');
            ++pos;
        }
        n[k] = negative ? -v : v;
        ++read;
    }
    return read;
}

std::uint32_t Compose(const std::int64_t (&n)[5]) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v * 256u + static_cast<std::uint32_t>(n[k]);
    return v;
}

// Prefix 0 and 32 both compare the whole address.
std::uint32_t CidrMask(int prefix) {
    // Prefix 0 has to leave here, since shifting a 32-bit value by 32 is undefined. For /24 the
    // next line shifts 1 by 8, giving 256, takes 1 off for 0xff and inverts that to 0xffffff00.
    if (prefix <= 0 || prefix >= 32) return 0xffffffffu;
    return ~((std::uint32_t{1} << (32 - prefix)) - 1);
}

// The const_cast is needed because the kept patterns are held as pointers to const, while the
// library's free function wants a plain pointer.
struct CodeFree {
    void operator()(const pcre2_code* p) const { pcre2_code_free(const_cast<pcre2_code*>(p)); }
};
struct CompileContextFree {
    void operator()(pcre2_compile_context* p) const { pcre2_compile_context_free(p); }
};
struct MatchContextFree {
    void operator()(pcre2_match_context* p) const { pcre2_match_context_free(p); }
};
struct MatchDataFree {
    void operator()(pcre2_match_data* p) const { pcre2_match_data_free(p); }
};

using PcreCode = std::unique_ptr<pcre2_code, CodeFree>;

// The compiled pattern; null (and a warning naming the rule) when it does not compile.
PcreCode CompilePcre(std::string_view pattern) {
    std::unique_ptr<pcre2_compile_context, CompileContextFree> cctx(pcre2_compile_context_create(nullptr));
    if (!cctx) throw std::bad_alloc();
    // Fixes the line end for patterns to LF, whatever default the library was built with; a CR is
    // then an ordinary character that a dot matches.
    pcre2_set_newline(cctx.get(), PCRE2_NEWLINE_LF);
    // Newer PCRE2 releases refuse \K inside a lookaround unless this is set. With it a match may
    // report a start behind its end, which MatchPcre checks for before it cuts out the matched
    // text.
    pcre2_set_compile_extra_options(cctx.get(), PCRE2_EXTRA_ALLOW_LOOKAROUND_BSK);
    int error = 0;
    PCRE2_SIZE offset = 0;
    // No option bits are passed, so a pattern is case-sensitive and works on bytes unless it says
    // otherwise itself, for example with (?i).
    PcreCode code(
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), 0, &error, &offset, cctx.get()));
    if (!code) {
        PCRE2_UCHAR message[256];
        // The call gives a negative value for an unknown error number or a buffer that is too
        // small; the warning then goes out with an empty error text.
        if (pcre2_get_error_message(error, message, sizeof message) < 0) message[0] = 0;
        const std::string patternText(pattern);
        ConfigWarning(ConfigLogWriter::kLog, kLine, LOG_MID, "PCRE compile failed. Pattern: %s Offset: %d Error: %s",
                      patternText.c_str(), static_cast<int>(offset), reinterpret_cast<const char*>(message));
    }
    return code;
}

// Compiled patterns are kept by their text: the filter files are read
// again for every message and their rules are matched as often. A compiled
// pattern is only read by a match, so the workers share it. A pattern that
// does not compile is compiled (and warned about) again each time.
constexpr std::size_t kKeptPatternsMax = 4096;
// Guards g_kept. It is held for the look-up and for the insertion but not while compiling or
// matching, so a slow pattern does not hold up the other threads.
std::mutex g_keptMutex;
std::unordered_map<std::string, std::shared_ptr<const pcre2_code>> g_kept;

// Since compiling happens between the two locked parts, two threads may compile the same new
// pattern at once. The first to insert wins; the other drops its own copy and uses the kept one.
std::shared_ptr<const pcre2_code> KeptPcre(std::string_view pattern) {
    const std::string key(pattern);
    {
        std::lock_guard<std::mutex> lock(g_keptMutex);
        if (auto it = g_kept.find(key); it != g_kept.end()) return it->second;
    }
    PcreCode code = CompilePcre(pattern);
    if (!code) return nullptr;
    // Machine code for the pattern where the library can make it; without
    // it the pattern is interpreted, as before.
    pcre2_jit_compile(code.get(), PCRE2_JIT_COMPLETE);
    // The JIT step above changes the code block, so it has to come before the pattern is shared.
    // If the shared_ptr constructor throws, it calls the deleter itself, so release() does not
    // lose the block.
    std::shared_ptr<const pcre2_code> shared(code.release(), CodeFree());
    std::lock_guard<std::mutex> lock(g_keptMutex);
    // At 4096 patterns the whole map is emptied rather than one entry picked out. Matches still
    // running are not disturbed, as each holds its own shared_ptr to its pattern.
    if (g_kept.size() >= kKeptPatternsMax) g_kept.clear();
    return g_kept.try_emplace(key, std::move(shared)).first->second;
}

// Gives the matched text along with the result, for the log. The context and match data are made
// anew for each call, because a compiled pattern can be shared between threads but match data
// cannot.
FilterOutcome MatchPcre(std::string_view text, std::string_view pattern, int lineNumber) {
    FilterOutcome outcome;
    const std::shared_ptr<const pcre2_code> code = KeptPcre(pattern);
    if (!code) return outcome;
    std::unique_ptr<pcre2_match_context, MatchContextFree> mctx(pcre2_match_context_create(nullptr));
    std::unique_ptr<pcre2_match_data, MatchDataFree> data(pcre2_match_data_create(15, nullptr));
    if (!mctx || !data) throw std::bad_alloc();
    pcre2_set_match_limit(mctx.get(), kPcreMatchLimit);
    pcre2_set_heap_limit(mctx.get(), kPcreHeapLimitKib);
    // An empty text still needs a valid pointer.
    const char* subject = text.data() ? text.data() : "";
    int rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, 0, data.get(),
                         mctx.get());
    // The machine code counts its limits its own way and has a stack of its
    // own: where it gives up, the interpreter decides, with the limits above.
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH)
        rc = pcre2_match(code.get(), reinterpret_cast<PCRE2_SPTR>(subject), text.size(), 0, PCRE2_NO_JIT,
                         data.get(), mctx.get());
    // A result of 0 is a match too: it means that the pattern has more groups than the 15 pairs of
    // the match data can hold. Only the first pair, the whole match, is read here.
    if (rc >= 0) {
        const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
        // When \K has moved the start behind the end, matched stays empty but the rule still
        // counts as matched; the subtraction would otherwise wrap.
        if (ov[0] <= ov[1] && ov[1] <= text.size()) outcome.matched = std::string(text.substr(ov[0], ov[1] - ov[0]));
        outcome.result = FilterMatch::kMatch;
    } else if (rc != PCRE2_ERROR_NOMATCH) {
        const std::string patternText(pattern);
        // Reached when the interpreter gave up as well, for example at the match limit. It is
        // logged and not thrown, so RunFilterFile goes on with the next line.
        LogMessage(kLine, LOG_MID, "PCRE Error %d line %d while matching %s", rc, lineNumber, patternText.c_str());
    }
    return outcome;
}

bool MatchCidr(std::string_view text, std::string_view pattern, bool& knownForm) {
    std::int64_t p[5] = {};
    knownForm = ScanDotted(pattern, true, p) == 5 && p[4] >= 0 && p[4] <= 32;
    if (!knownForm) return false;
    std::int64_t t[5] = {};
    // An empty text, or one that is not four dotted numbers, is no match rather than an error.
    if (ScanDotted(text, false, t) != 4) return false;
    const std::uint32_t mask = CidrMask(static_cast<int>(p[4]));
    return (Compose(p) & mask) == (Compose(t) & mask);
}

// The texts the field words name: the message's, the envelope's and the
// test run's so far. The run also remembers the countries it logged.
struct FieldSource {
    // Not const, because FieldText notes in it which countries were logged.
    TestRunState& run;
    const EnvelopeInfo& env;
};

// Each name is followed by a blank, the last one too, so a pattern for IS or ENDSWITH has to end
// in a blank to meet the end of this text.
std::string TestsFailedText(const TestTable& table) {
    std::string text;
    for (const TestDefinition& t : table.tests)
        if (t.triggered) text += t.name + " ";
    return text;
}

std::string AllRecipsText(const EnvelopeInfo& env) {
    std::string text;
    for (const RecipientEntry& r : env.recipients) {
        for (const std::string* address : {&r.address, &r.localAddress}) {
            // An address that would bring the text to the limit is left out, but the loop goes on,
            // so a shorter one after it can still get in.
            if (text.size() + address->size() >= kAllRecipsMax) continue;
            text += "<" + *address + ">, ";
        }
    }
    // Takes off the ", " behind the last address; without recipients there is nothing to take off.
    if (text.size() >= 2) text.resize(text.size() - 2);
    return text;
}

std::string CountriesText(const TestRunState& run) {
    std::string text;
    for (const CountryResult& c : run.countryChain) text += c.code + " ";
    return text;
}

// When the decoded Subject differs, both forms are joined by two blanks so that one rule can hit
// either. STARTSWITH then sees the raw form, ENDSWITH the decoded one, and IS the two together.
std::string SubjectText(const EnvelopeInfo& env) {
    // Before the decoding step (DECODE off) there is no decoded Subject to add.
    if (env.decodedSubject.empty() || env.decodedSubject == env.subject) return env.subject;
    return env.subject + "  " + env.decodedSubject;
}

// The text of a field word; false for an unknown word.
bool FieldText(const FieldSource& source, std::string_view field, std::string& text) {
    TestRunState& run = source.run;
    const EnvelopeInfo& env = source.env;
    const std::string_view message = run.messageText;
    // substr throws when its start lies beyond the end, so bodyStart is held to the message's
    // size. HEADERS ends exactly where BODY begins, and a bodyStart at the end gives an empty
    // body.
    const std::size_t bodyStart = std::min(run.bodyStart, message.size());
    if (EqualsNoCase(field, "SUBJECT")) {
        text = SubjectText(env);
    } else if (EqualsNoCase(field, "HELO")) {
        text = env.helo;
    } else if (EqualsNoCase(field, "BODY")) {
        text = message.substr(bodyStart);
    } else if (EqualsNoCase(field, "ANYWHERE")) {
        text = message;
    } else if (EqualsNoCase(field, "HEADERS")) {
        text = message.substr(0, bodyStart);
    } else if (EqualsNoCase(field, "MAILFROM")) {
        text = env.mailFrom;
    } else if (EqualsNoCase(field, "REMOTEIP")) {
        text = env.remoteip;
    } else if (EqualsNoCase(field, "REVDNS")) {
        text = env.remotedns;
    } else if (EqualsNoCase(field, "COUNTRY")) {
        const CountryResult& country = env.remoteCountry;
        text = country.code;
        // Many rules may ask for the same country, so the line is logged only when the value
        // differs from the one logged last.
        if (text != run.filterCountryLogged) {
            LogMessage(kLine, LOG_DEBUG, "Checking country %s [%s %s/%d].", country.code.c_str(),
                       env.remoteip.c_str(), country.rangeStartText.c_str(), country.prefix);
            run.filterCountryLogged = text;
        }
    } else if (EqualsNoCase(field, "COUNTRIES")) {
        text = CountriesText(run);
        if (text != run.filterCountriesLogged) {
            LogMessage(kLine, LOG_DEBUG, "Checking countries:  %s.", text.c_str());
            run.filterCountriesLogged = text;
        }
    } else if (EqualsNoCase(field, "ALLRECIPS")) {
        text = AllRecipsText(env);
    } else if (EqualsNoCase(field, "TESTSFAILED")) {
        // Built afresh for each rule, since the list grows as tests fire; a filter that has
        // already matched finds its own name in it.
        text = TestsFailedText(run.table);
        LogMessage(kLine, LOG_DEBUG, "Checking TESTSFAILED:  %.500s.", text.c_str());
    } else {
        text.clear();
        return false;
    }
    return true;
}

// Counts only tests that have fired. The running filter adds its sum to its weight at the end of
// the file, so until then it counts here with its starting weight at most.
int CurrentMessageWeight(const TestTable& table) {
    std::int64_t sum = 0;
    for (const TestDefinition& t : table.tests)
        if (t.triggered) sum += t.weight;
    return ClampToInt(sum);
}

std::string TriggeredLine(const FilterLine& rule, const TestDefinition& t, const FilterOutcome& outcome,
                          std::string_view text, int weight) {
    const char* field = rule.field.c_str();
    const char* name = t.name.c_str();
    const char* pattern = rule.pattern.c_str();
    const std::string_view op = rule.op;
    if (EqualsNoCase(op, "PCRE")) {
        std::string line = Format("Triggered %s PCRE filter %s: ", field, name) + EscapeLogText(outcome.matched);
        return Cut(line, kTriggeredTextMax) + Format(" [weight -> %d] ", weight);
    }
    if (EqualsNoCase(op, "CIDR")) {
        // Shows up to 30 characters of the text, from where the pattern stands in it or else from
        // its beginning.
        std::size_t at = text.find(rule.pattern);
        const std::string from(text.substr(at == std::string_view::npos ? 0 : at, 30));
        return Format("Triggered %s CIDR filter %s on %s [weight->%d; %.30s].", field, name, pattern, weight,
                      from.c_str());
    }
    if (EqualsNoCase(op, "ISBLANK")) return Format("Triggered %s ISBLANK filter %s [weight->%d].", field, name, weight);
    std::string shown = ToUpperAscii(op);
    if (shown == "NOTENDSWITH") shown = "!ENDSWITH";
    return Format("Triggered %s %s filter %s on %s [weight->%d].", field, shown.c_str(), name, pattern, weight);
}

std::string_view WithoutLineEnd(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

bool IsFilterOption(std::string_view field) {
    for (std::string_view option : {"MAXWEIGHT", "MINWEIGHT", "MINWEIGHTTOFAIL", "SKIPIFWEIGHT", "STOPATFIRSTHIT"})
        if (EqualsNoCase(field, option)) return true;
    return false;
}

bool IsFilterOperator(std::string_view op) {
    for (std::string_view known :
         {"PCRE", "CIDR", "CONTAINS", "NOTCONTAINS", "STARTSWITH", "ENDSWITH", "NOTENDSWITH", "IS", "NOTIS", "ISBLANK"})
        if (EqualsNoCase(op, known)) return true;
    return false;
}

// kDone covers each ordinary end, a file that could not be opened included; kStopStage keeps the
// filters after this one from running.
enum class FileEnd { kDone, kStopStage };

// Runs one filter file for the test; kStopStage when the PCRE calls failed.
FileEnd RunFilterFile(const FieldSource& source, TestDefinition& t) {
    TestRunState& run = source.run;
    const std::string path = ConfiguredPath(t.argument);
    LogMessage(kLine, LOG_MID, "Doing filter file %s.", t.argument.c_str());
    platform::TextReader file;
    if (path.empty() || !file.Open(path)) {
        ReportTestFile(t, LOG_WARNING, Format("Could not load filter file %s.", t.argument.c_str()), path);
        return FileEnd::kDone;
    }
    // Holds the weights of the rules matched in this file only. The test's own weight stays
    // untouched until the end, so the limits below apply to the file's share and not to the total.
    std::int64_t sum = 0;
    int maxWeight = 99999999;
    int minWeight = -99999999;
    int minWeightToFail = -99999999;
    bool stopAtFirstHit = false;
    int lineNumber = 0;
    // Lines take effect as they are read, so an option governs only from its own line on. Comments
    // and short lines are counted too, which keeps lineNumber equal to the line in the file.
    while (auto raw = ReadFileLine(file, kFilterLineMax)) {
        ++lineNumber;
        std::optional<FilterLine> parsed = ParseFilterLine(*raw);
        if (!parsed) continue;
        ConfigPlace place(path, lineNumber, WithoutLineEnd(*raw));
        FilterLine& rule = *parsed;
        bool endAfterLine = false;
        std::string text;
        const std::string_view field = rule.field;
        bool option = true;
        if (EqualsNoCase(field, "MAXWEIGHT")) {
            maxWeight = rule.weight;
            LogMessage(kLine, LOG_DEBUG, "Filter: Set max weight to %d.", maxWeight);
        } else if (EqualsNoCase(field, "MINWEIGHT")) {
            minWeight = rule.weight;
            LogMessage(kLine, LOG_DEBUG, "Filter: Set min weight to %d.", minWeight);
        } else if (EqualsNoCase(field, "MINWEIGHTTOFAIL")) {
            minWeightToFail = rule.weight;
            LogMessage(kLine, LOG_DEBUG, "Filter: Set min weight to fail to %d.", minWeightToFail);
        } else if (EqualsNoCase(field, "SKIPIFWEIGHT")) {
            // Looks at the whole message's weight, not at this file's sum. Rules above this line
            // have already been scored and stay scored; only the rest of the file is skipped.
            const int current = CurrentMessageWeight(run.table);
            if (current >= rule.weight) {
                LogMessage(kLine, LOG_DEBUG, "Filter %s: Skipping E-mail with a current weight of %d (>=%d)",
                           t.name.c_str(), current, rule.weight);
                endAfterLine = true;
            } else {
                LogMessage(kLine, LOG_DEBUG, "Filter %s: Not skipping E-mail due to current weight of %d.",
                           t.name.c_str(), current);
            }
        } else if (EqualsNoCase(field, "STOPATFIRSTHIT")) {
            stopAtFirstHit = true;
            LogMessage(kLine, LOG_DEBUG, "Filter: Will stop at first hit.");
        } else {
            option = false;
            if (!FieldText(source, field, text)) {
                std::string shown = *raw;
                ChompLine(shown);
                ConfigWarning(ConfigLogWriter::kLog, kLine, LOG_MID, "WARNING: Unknown filter type %.500s. [%s] [%s]",
                              rule.field.c_str(), shown.c_str(), t.argument.c_str());
            } else if (!IsFilterOperator(rule.op)) {
                ConfigMistake("Unknown filter operator %s; the rule never matches", rule.op.c_str());
            }
        }
        // Option lines go through the same matching step with an empty text. Without an operator
        // word no comparison applies, so they score nothing, but the limit checks further down
        // still run for them.
        if (option) rule.pattern.clear();

        FilterOutcome outcome;
        try {
            outcome = MatchFilterRule(rule.op, text, rule.pattern, lineNumber);
        } catch (...) {
            // Whatever is thrown while matching, such as bad_alloc when PCRE2 gets no memory, is
            // turned into a result here so that it does not leave the stage as an exception.
            outcome.result = FilterMatch::kFault;
        }
        if (outcome.result == FilterMatch::kFault) {
            LogMessage(kLine, LOG_ERROR, "PCRE, DLL Failed: %s", rule.pattern.c_str());
            return FileEnd::kStopStage;
        }
        if (outcome.result == FilterMatch::kMatch) {
            // The total as it stands after this rule, for the texts only. With a test weight of 5,
            // a sum of 4 so far and a rule of 3 it shows 12; sum itself takes in the rule a few
            // lines down.
            const int weight = ClampToInt(std::int64_t{t.weight} + rule.weight + sum);
            // Each match overwrites the text, so the last matching line is the one reported.
            t.resultText = Cut(Format("Message failed %s test (line %d, weight %d)", t.name.c_str(), lineNumber,
                                      weight),
                               kResultTextMax);
            t.triggered = 1;
            sum = std::clamp<std::int64_t>(sum + rule.weight, std::numeric_limits<int>::min(),
                                           std::numeric_limits<int>::max());
            LogMessage(kLine, LOG_MID, "%s", TriggeredLine(rule, t, outcome, text, weight).c_str());
            // The second word of a rule is either its weight or one of three commands. Each
            // command clears triggered, even when earlier rules had fired the test, and leaves the
            // loop before the limits are checked.
            const std::string_view command = rule.weightWord;
            if (EqualsNoCase(command, "END")) {
                LogMessage(kLine, LOG_DEBUG, "Filter: END command conditions met; ending this filter.");
                t.triggered = 0;
                break;
            }
            if (EqualsNoCase(command, "STOPALLTESTS")) {
                LogMessage(kLine, LOG_DEBUG,
                           "Filter: STOPALLTESTS command conditions met; ending this filter and stopping further "
                           "testing.");
                t.triggered = 0;
                // Ends this file through the break; RunFilterFiles sees the flag before it starts
                // the next test.
                run.STOPALLTESTS = 1;
                break;
            }
            if (EqualsNoCase(command, "WHITELIST")) {
                LogMessage(kLine, LOG_DEBUG, "Filter: WHITELIST command conditions met; ending this filter.");
                t.triggered = 0;
                run.whitelisted = 1;
                run.whitelistReason = Cut(Format("Filter %s matched WHITELIST entry on line %d (%s %s %.10s)",
                                                 t.name.c_str(), lineNumber, rule.field.c_str(), rule.op.c_str(),
                                                 rule.pattern.c_str()),
                                          kWhitelistReasonMax);
                break;
            }
        }
        // Checked after each parsed line, matching or not. With MAXWEIGHT 10 and matches of 6 and
        // 7 the sum reaches 13, is set back to 10, and 10 is what the test's weight gains.
        if (sum >= maxWeight) {
            LogMessage(kLine, LOG_DEBUG, "Filter: Maximum weight of %d reached (with %d); ending this filter.",
                       maxWeight, ClampToInt(sum));
            t.resultText = Cut(t.resultText + Format(" (weight capped at %d)", maxWeight), kResultTextMax);
            sum = maxWeight;
            break;
        }
        // The same limit downwards, for rules with negative weights: with MINWEIGHT -5 a sum of -8
        // becomes -5.
        if (sum <= minWeight) {
            LogMessage(kLine, LOG_DEBUG, "Filter: Minimum weight of %d reached (with %d); ending this filter.",
                       minWeight, ClampToInt(sum));
            t.resultText = Cut(t.resultText + Format(" (weight capped at %d)", minWeight), kResultTextMax);
            sum = minWeight;
            break;
        }
        // Comes after the limits so that the hit which ends the file is capped as well. If a rule
        // above has already fired the test, the STOPATFIRSTHIT line itself ends the file.
        if (t.triggered && stopAtFirstHit) {
            LogMessage(kLine, LOG_DEBUG, "Filter: Test was triggered, and STOPATFIRSTHIT found; ending.");
            break;
        }
        if (endAfterLine) break;
    }
    // Judged once, on the final capped sum. With MINWEIGHTTOFAIL 10 a sum of 7 takes back the
    // firing and leaves the weight alone, while a sum of 10 is enough.
    if (sum < minWeightToFail) {
        LogMessage(kLine, LOG_DEBUG, "MINWEIGHTTOFAIL not reached (%d vs %d); not failing %s test.", ClampToInt(sum),
                   minWeightToFail, t.name.c_str());
        t.triggered = 0;
    } else {
        t.weight = ClampToInt(std::int64_t{t.weight} + sum);
    }
    return FileEnd::kDone;
}

}  // namespace

std::optional<FilterLine> ParseFilterLine(std::string_view line) {
    // The length is tested first, so line[0] is not read on an empty line. It is the length with
    // the line end still on.
    if (line.size() <= kFilterLineMin || line[0] == '#') return std::nullopt;
    std::string_view body = line;
    while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
    FilterLine rule;
    std::size_t pos = 0;
    rule.field = NextWord(body, pos);
    rule.weightWord = NextWord(body, pos);
    rule.op = NextWord(body, pos);
    while (pos < body.size() && IsBlankOrTab(body[pos])) ++pos;
    // All that remains is the pattern, inner and trailing blanks included: "SUBJECT 10 CONTAINS
    // free money" gives the field SUBJECT, the weight word 10, the operator CONTAINS and the
    // pattern "free money".
    rule.pattern = body.substr(pos);
    if (rule.pattern.empty()) rule.pattern = kEmptyFilterPattern;
    rule.weight = ReadSignedInt(rule.weightWord);
    return rule;
}

// PCRE returns on its own because it also carries the matched text; the other operators give only
// yes or no. An operator that is not listed leaves match false, so such a rule never fires.
FilterOutcome MatchFilterRule(std::string_view op, std::string_view text, std::string_view pattern, int lineNumber) {
    FilterOutcome outcome;
    bool match = false;
    if (EqualsNoCase(op, "PCRE")) return MatchPcre(text, pattern, lineNumber);
    if (EqualsNoCase(op, "CIDR")) {
        bool knownForm = false;
        match = MatchCidr(text, pattern, knownForm);
    } else if (EqualsNoCase(op, "CONTAINS")) {
        match = ContainsNoCase(text, pattern);
    } else if (EqualsNoCase(op, "NOTCONTAINS")) {
        match = !ContainsNoCase(text, pattern);
    } else if (EqualsNoCase(op, "STARTSWITH")) {
        match = StartsWithNoCase(text, pattern);
    } else if (EqualsNoCase(op, "ENDSWITH")) {
        match = EndsWithNoCase(text, pattern);
    } else if (EqualsNoCase(op, "NOTENDSWITH")) {
        // The sizes are compared first because the subtraction would wrap for a text shorter than
        // the pattern; such a text cannot end with it and so matches.
        match = !(text.size() >= pattern.size() && text.substr(text.size() - pattern.size()) == pattern);
    } else if (EqualsNoCase(op, "IS")) {
        match = EqualsNoCase(text, pattern);
    } else if (EqualsNoCase(op, "NOTIS")) {
        match = !EqualsNoCase(text, pattern);
    } else if (EqualsNoCase(op, "ISBLANK")) {
        // Means no characters at all; a text of blanks does not count.
        match = text.empty();
    }
    outcome.result = match ? FilterMatch::kMatch : FilterMatch::kNoMatch;
    return outcome;
}

void CheckFilterFile(const TestDefinition& t) {
    const std::string path = ConfiguredPath(t.argument);
    platform::TextReader file;
    if (path.empty() || !file.Open(path)) {
        ReportTestFile(t, LOG_WARNING, Format("Could not load filter file %s.", t.argument.c_str()), path);
        return;
    }
    // The check asks only whether a field word is known; an empty message
    // answers that as well as any.
    TestRunState emptyRun;
    const EnvelopeInfo emptyEnvelope;
    const FieldSource source{emptyRun, emptyEnvelope};
    int lineNumber = 0;
    while (auto raw = ReadFileLine(file, kFilterLineMax)) {
        ++lineNumber;
        const std::optional<FilterLine> rule = ParseFilterLine(*raw);
        // FieldText does not know the option words and would have them reported as unknown fields,
        // so they are passed over first.
        if (!rule || IsFilterOption(rule->field)) continue;
        ConfigPlace place(path, lineNumber, WithoutLineEnd(*raw));
        std::string text;
        if (!FieldText(source, rule->field, text)) {
            ConfigWarning(ConfigLogWriter::kLog, kLine, LOG_MID, "WARNING: Unknown filter type %.500s. [%s] [%s]",
                          rule->field.c_str(), std::string(WithoutLineEnd(*raw)).c_str(), t.argument.c_str());
        } else if (!IsFilterOperator(rule->op)) {
            ConfigMistake("Unknown filter operator %s; the rule never matches", rule->op.c_str());
        } else if (EqualsNoCase(rule->op, "PCRE")) {
            // Compiled only for the warning that a bad pattern gives; the result is freed at once
            // and does not enter the kept patterns.
            CompilePcre(rule->pattern);
        }
    }
}

void RunFilterFiles(const SpamRun& s) {
    TestRunState& run = s.run;
    // Has to come before the first file is read, so that the rules find the decoded texts in run
    // and env.
    DecodeMessageForFilters(s.spam, run, s.core.env);
    const FieldSource source{run, s.core.env};
    for (TestDefinition& t : run.table.tests) {
        // Tested before each filter, so a flag set by the filter just run, or set before this
        // stage, keeps the remaining files from being opened.
        if (run.whitelisted || run.STOPALLTESTS) break;
        if (!EqualsNoCase(t.type, "filter")) continue;
        if (RunFilterFile(source, t) == FileEnd::kStopStage) return;
    }
}
