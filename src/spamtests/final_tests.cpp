// The final stage of the test run: the dnsbl batch, one pass over the test
// table that dispatches on each test's type word, then the ipnotinmx tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "message/log.h"
#include "message/strings.h"
#include "message/worker.h"
#include "platform/clock.h"
#include "platform/textfile.h"
#include "spamtests/commtouch.h"
#include "spamtests/final_tests.h"
#include "spamtests/relay_testers.h"
#include "spamtests/spam_run.h"
#include "spamtests/test_config.h"

namespace {

constexpr LogKind kLine = kLogSpam | kSortLine;

constexpr std::string_view kHabeasLine = "X-Habeas-SWE-3: like Habeas SWE (tm)";
// The body must open with this many digits and line ends for codes to fire.
constexpr std::size_t kCodesPrefix = 30;
// The decoding of a codes body stops this far past the body start.
constexpr std::size_t kCodesDecodeSpan = 1000;
// Characters on either side of the base64 encoding header that are searched for a text part.
constexpr std::size_t kBase64Window = 200;
constexpr int kMaxLoggedComments = 10;
constexpr std::size_t kSpamDomainsLineMax = 1023;

// Every pass reads this record without a lock, which is why it may be replaced only while no
// worker runs. Default construction fills it with the real calls.
FinalStageCalls g_calls;

// Values shared by the tests of one pass.
struct Pass {
    // Pass stores references into the SpamRun instead of copies, so it must not outlive that
    // object, and writes through run change the message's own state.
    explicit Pass(const SpamRun& spamRun) : s(spamRun), env(spamRun.core.env), run(spamRun.run), hops(spamRun.hops) {}
    // The whole run, for the calls into other stages and engines.
    const SpamRun& s;
    // The message the tests look at: the envelope, the run (the spf tests
    // keep the message's SPF result in it) and the hops' HeaderCode.
    const EnvelopeInfo& env;
    TestRunState& run;
    const HopState& hops;
    // 0 doubles as "not scored yet". A message whose score really is 0 is therefore scored again
    // by the next heuristics test.
    float probability = 0;
    // Stays set for the rest of the pass: the scorer is not asked again and the remaining
    // heuristics tests do not fire.
    bool scorerFailed = false;
    bool snfDone = false;
    // The engine began a scan of the message.
    bool snfScanned = false;
    std::int32_t snfScan = -1;
    std::int32_t snfIp = -1;
    double snfReputation = 0;
    // Kept here and not in the test function because a SNFIPRep test whose code does not start
    // with a digit reuses the value worked out by the SNFIPRep test before it, or 0 when there was
    // none.
    double snfIpRepValue = 0;
    // The message's one SPF evaluation; its log is copied for every spf test that fires.
    SpfContext spf;
};

// What RunFinalTests does after a test: kFinished writes the closing log line, kSilent goes on
// without it, and kEndStage leaves the stage at once, so the later tests and the ipnotinmx tests
// are skipped.
enum class Step { kFinished, kSilent, kEndStage };

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool StartsWithDigit(std::string_view s) { return !s.empty() && IsDigit(s[0]); }

void Fire(TestDefinition& t) { t.triggered = 1; }

void Fire(TestDefinition& t, const std::string& text) {
    t.triggered = 1;
    t.resultText = Cut(text, kResultTextMax);
}

// Fires the test with its result text and writes that text as a log line.
void FireLogged(TestDefinition& t, const std::string& text) {
    Fire(t, text);
    // The text can hold characters taken from the message, such as a percent sign, so it is passed
    // as an argument and never as the format. What is logged is the text after the cut to
    // kResultTextMax.
    LogMessage(kLine, LOG_DEBUG, "%s", t.resultText.c_str());
}

// The header is everything before bodyStart. The offset is capped at the text size, so a bodyStart
// past the end gives the whole text as header and an empty body. The view points into
// env.headerText and is valid only while that string is unchanged.
std::string_view HeaderPart(const EnvelopeInfo& env) {
    return std::string_view(env.headerText).substr(0, std::min(env.bodyStart, env.headerText.size()));
}

// Despite its name, headerText holds the body too. The cap matters here because substr throws when
// its start lies past the end of the text.
std::string_view BodyPart(const EnvelopeInfo& env) {
    return std::string_view(env.headerText).substr(std::min(env.bodyStart, env.headerText.size()));
}

// The code selects what fires: "nonzero" accepts the spam or the bulk bit, while a number picks
// exactly one class. With code 3, only a mask holding kCommtouchBulk fires the test. The
// classification is requested before the code is looked at.
Step Commtouch(Pass& p, TestDefinition& t, int) {
    const CommtouchResultMask mask = ClassifyMessageOnce(p.s.commtouch, p.env, p.s.core.paths.dataPath);
    if (StartsWithNoCase(t.code, "nonzero")) {
        if (mask & (kCommtouchSpam | kCommtouchBulk)) Fire(t, Format("COMMTOUCH spam triggered 0x%x", mask));
        return Step::kFinished;
    }
    // A code such as -1 starts with no digit and ends here silently, as code 0 does below. A
    // number without a class, such as 7, reaches the log line at the end.
    if (!StartsWithDigit(t.code)) return Step::kFinished;
    struct Class {
        int code;
        CommtouchResultMask bit;
        const char* text;
    };
    static constexpr Class kClasses[] = {{1, kCommtouchUnknown, "COMMTOUCH unknown triggered"},
                                         {2, kCommtouchSuspect, "COMMTOUCH suspect triggered"},
                                         {3, kCommtouchBulk, "COMMTOUCH bulk triggered"},
                                         {4, kCommtouchSpam, "COMMTOUCH spam triggered"}};
    const int code = ReadSignedInt(t.code);
    if (code == 0) return Step::kFinished;
    for (const Class& k : kClasses) {
        if (k.code != code) continue;
        if (mask & k.bit) Fire(t, k.text);
        return Step::kFinished;
    }
    LogMessage(kLine, LOG_DEBUG, "Undefine match type");
    return Step::kFinished;
}

// The SNF engine examines the message once per pass, for the first SNF test.
// A scan the engine could not begin leaves the SNF tests as inert as a
// stopped engine does.
bool SnfExamine(Pass& p) {
    if (!Dispatch().SnfStarted) return false;
    if (!p.snfDone) {
        const EnvelopeInfo& env = p.env;
        p.snfScanned = g_calls.snifertest(p.s, env.headerText, env.headerText.size(), env.remoteip, p.snfScan, p.snfIp,
                                          p.snfReputation);
        // Set whatever the call returned, so a scan that could not begin is not tried again for
        // the next SNF test.
        p.snfDone = true;
    }
    return p.snfScanned;
}

// "nonzero" fires for negative scan values too. A specific value can be named only by a code that
// starts with a digit; a code such as -1 is never compared.
Step Snf(Pass& p, TestDefinition& t, int) {
    if (!SnfExamine(p)) return Step::kFinished;
    if (StartsWithNoCase(t.code, "nonzero")) {
        if (p.snfScan != 0) {
            LogMessage(kLine, LOG_DEBUG, "SNF: SNF triggered. Value = %d", p.snfScan);
            Fire(t);
        }
    } else if (StartsWithDigit(t.code) && p.snfScan == ReadSignedInt(t.code)) {
        LogMessage(kLine, LOG_DEBUG, "SNF: SNF test is triggered. Value = %d", p.snfScan);
        Fire(t);
    }
    return Step::kFinished;
}

Step SnfIp(Pass& p, TestDefinition& t, int) {
    if (!SnfExamine(p)) return Step::kFinished;
    if (StartsWithDigit(t.code) && p.snfIp == ReadSignedInt(t.code)) {
        LogMessage(kLine, LOG_DEBUG, "SNF: SNFIP test is triggered. Value = %d", p.snfIp);
        Fire(t);
    }
    return Step::kFinished;
}

// The reputation is scaled to tenths, rounded up and reduced by the code. With reputation 0.73 and
// code 5, ceil(7.3) - 5 = 3, so the test fires. With reputation -0.42 the result is -4 - 5 = -9,
// and the test does not fire.
Step SnfIpRep(Pass& p, TestDefinition& t, int) {
    if (!SnfExamine(p)) return Step::kFinished;
    LogMessage(kLine, LOG_DEBUG, "SNFIPRep the Value of Result = %f", p.snfReputation);
    if (StartsWithDigit(t.code)) {
        int c = ReadSignedInt(t.code);
        // A code above 10 falls back to 5 and is not capped at 10, so 12 acts as 5.
        if (c > 10) c = 5;
        p.snfIpRepValue = p.snfReputation != 0 ? std::ceil(p.snfReputation * 10) - c : 0;
    }
    if (p.snfIpRepValue > 0) {
        LogMessage(kLine, LOG_DEBUG, "SNF: SNFIPRep test is triggered. Value = %f", p.snfIpRepValue);
        Fire(t);
    } else if (p.snfIpRepValue == 0) {
        // A result of exactly 0 is neutral: the test does not fire and its antiweight is cleared
        // in the table entry. A negative result leaves antiweight as it was.
        t.antiweight = 0;
        LogMessage(kLine, LOG_DEBUG, "SNF: SNFIPRep Not triggered wight changed to 0.");
    } else {
        LogMessage(kLine, LOG_DEBUG, "SNF: SNFIPRep test is not triggered. Value = %f", p.snfIpRepValue);
    }
    return Step::kFinished;
}

// Low is included and high is not, so neighbouring bands can share an edge: 0.5 belongs to level
// 6, not to level 5.
struct Band {
    double low;
    double high;
};
// The probability bands of levels 1 to 10; a probability lies in one band at most.
constexpr double kInf = std::numeric_limits<double>::infinity();
// The outer bands are open to infinity, so a score below 0 still falls in level 1 and one above 1
// in level 10.
constexpr Band kBands[10] = {{-kInf, 0.0001}, {0.0001, 0.005}, {0.005, 0.05}, {0.05, 0.2},     {0.2, 0.5},
                             {0.5, 0.8},      {0.8, 0.95},     {0.95, 0.995}, {0.995, 0.9999}, {0.9999, kInf}};

// A level names one band and is not a threshold. A score of 0.97 lies in 0.95 to 0.995, so only
// tests of level 8 fire and those of level 7 do not. The message is scored for the first
// heuristics test, and later ones reuse the stored probability.
Step Heuristics(Pass& p, TestDefinition& t, int) {
    if (p.probability == 0 && !p.scorerFailed) {
        if (std::optional<float> score = g_calls.scoreMessage(p.run.messageText)) {
            p.probability = *score;
        } else {
            // Without a probability no band is known; firing level 1 would call the message clean.
            p.scorerFailed = true;
            LogMessage(kLine, LOG_ERROR,
                       "ERROR: No heuristic scorer could be created; no heuristics test fires for this message");
        }
    }
    if (p.scorerFailed) return Step::kFinished;
    int level = ReadSignedInt(t.argument);
    if (level == 0) level = 9;
    LogMessage(kLine, LOG_DEBUG, "TEST: %d  heur=%f t[]domain=%s", level, static_cast<double>(p.probability),
               t.argument.c_str());
    // Keeps the index into kBands within its ten entries, since the level comes from the
    // configuration.
    if (level < 1 || level > 10) return Step::kFinished;
    const Band& band = kBands[level - 1];
    const double value = p.probability;
    if (value >= band.low && value < band.high)
        Fire(t, Format("Heuristic spam detection level %d [%f]", level, value));
    return Step::kFinished;
}

// No result comes back here. The called stage gets the test's index in the table, so the order of
// the table must not change during the pass.
Step External(Pass& p, TestDefinition&, int i) {
    g_calls.runExternalTest(p.s, i);
    return Step::kFinished;
}

Step Bitmask(Pass& p, TestDefinition& t, int i) {
    // Members are fired by their master.
    if (ReadSignedInt(t.code) != 0) return Step::kSilent;
    g_calls.runBitmaskMaster(p.s, i);
    return Step::kFinished;
}

// A nonzero result ends the whole stage, so the position of an rhsbl test in the table decides
// which other tests still run.
Step Rhsbl(Pass& p, TestDefinition&, int i) { return g_calls.runRhsblTest(p.s, i) ? Step::kEndStage : Step::kFinished; }

Step EnvFrom(Pass& p, TestDefinition& t, int i) {
    const EnvelopeInfo& env = p.env;
    const std::size_t at = env.mailFrom.find('@');
    const std::string domain = at != std::string::npos ? env.mailFrom.substr(at + 1) : env.senderHost;
    LogMessage(kLine, LOG_DEBUG, "Doing envfrom type test on %s.", domain.c_str());
    if (at != std::string::npos) {
        if (!p.run.whitelisted) g_calls.checkMxOrA(p.s, domain, i);
    } else if (env.mailFrom != "<>") {
        // The null sender "<>" has no domain by design, as SMTP uses it for bounces, so it does
        // not fire.
        Fire(t, Format("This E-mail was sent from a user %s with no domain.", env.mailFrom.c_str()));
    }
    return Step::kFinished;
}

Step HeloValid(Pass& p, TestDefinition& t, int i) {
    const EnvelopeInfo& env = p.env;
    // The HELO check runs for local senders as well; the kEnvLocalSender flag only keeps its
    // result of 0 from firing the test here.
    if (g_calls.checkHeloValid(p.s, env.helo, i) == 0 && !(env.flags & kEnvLocalSender)) {
        LogMessage(kLine, LOG_DEBUG, "Invalid HELO text of %s.", env.helo.c_str());
        Fire(t);
    }
    return Step::kFinished;
}

// A fired header-flag test keeps its result text only: ARG and CODE are emptied.
bool HeaderFlagSet(TestDefinition& t, std::uint32_t headerCode, std::uint32_t bit) {
    if (!(headerCode & bit)) return false;
    // This changes the table entry, and only when the bit is set; a test that does not fire keeps
    // both words.
    t.argument.clear();
    t.code.clear();
    return true;
}

// This test and the next two each look at one of the three highest bits of HeaderCode but print
// the whole value. A code of 0xa0000000 fires badheaders and spamrouting, and both texts show
// [a0000000].
Step BadHeaders(Pass& p, TestDefinition& t, int) {
    if (HeaderFlagSet(t, p.hops.HeaderCode, 0x80000000u))
        FireLogged(t, Format("This E-mail was sent from a broken mail client [%x].", p.hops.HeaderCode));
    return Step::kFinished;
}
Step SpamHeaders(Pass& p, TestDefinition& t, int) {
    if (HeaderFlagSet(t, p.hops.HeaderCode, 0x40000000u))
        FireLogged(t, Format("This E-mail has headers consistent with spam [%x].", p.hops.HeaderCode));
    return Step::kFinished;
}
Step SpamRouting(Pass& p, TestDefinition& t, int) {
    if (HeaderFlagSet(t, p.hops.HeaderCode, 0x20000000u))
        FireLogged(t, Format("This E-mail was routed in a poor manner consistent with spam [%x].",
                             p.hops.HeaderCode));
    return Step::kFinished;
}

Step CatchAll(Pass&, TestDefinition& t, int) {
    Fire(t);
    return Step::kFinished;
}

Step RevDnsExists(Pass& p, TestDefinition& t, int) {
    const EnvelopeInfo& env = p.env;
    LogMessage(kLine, LOG_DEBUG, "env.remoteip  = %s", env.remoteip.c_str());
    LogMessage(kLine, LOG_DEBUG, "env.remotedns = %s", env.remotedns.c_str());
    // A leading bracket in remotedns is what marks a missing name here. An empty remotedns does
    // not fire.
    if (!env.remotedns.empty() && env.remotedns[0] == '[')
        Fire(t, Format("This E-mail was sent from a MUA/MTA %s with no reverse DNS entry.", env.remoteip.c_str()));
    return Step::kFinished;
}

Step Probes(Pass& p, TestDefinition& t, int) {
    if (IsRelayTester(p.env)) Fire(t);
    return Step::kFinished;
}

Step Habeas(Pass& p, TestDefinition& t, int) {
    // The search covers the whole of headerText, so the line counts in the body as well as in the
    // header.
    if (FindNoCase(p.env.headerText, kHabeasLine) != std::string::npos) Fire(t);
    return Step::kFinished;
}

Step Percent(Pass& p, TestDefinition& t, int) {
    // A double quote counts only in localAddress. The loop does not stop at the first hit, so each
    // matching recipient adds a log line, while firing again changes nothing.
    for (const RecipientEntry& r : p.env.recipients) {
        if (r.address.find_first_of("%:") != std::string::npos ||
            r.localAddress.find_first_of("%:\"") != std::string::npos) {
            LogMessage(kLine, LOG_DEBUG, "Found %% or :");
            Fire(t);
        }
    }
    return Step::kFinished;
}

// For types with nothing to decide during the pass. Their rows keep the words known to
// IsTestTypeWord and give them the closing log line.
Step Never(Pass&, TestDefinition&, int) { return Step::kFinished; }

Step CmdSpace(Pass& p, TestDefinition& t, int) {
    if (p.env.cmdspace) FireLogged(t, "Space found in RCPT TO: command.");
    return Step::kFinished;
}

Step FromNoMatch(Pass& p, TestDefinition& t, int) {
    const EnvelopeInfo& env = p.env;
    // The full strings are compared without regard to case and with no exemptions: a null sender
    // "<>" differs from an ordinary From address and fires.
    if (!EqualsNoCase(env.mailFrom, env.fromHeaderAddress))
        FireLogged(t, Format("Env sender (%s) From: (%s) mismatch.", env.mailFrom.c_str(),
                             env.fromHeaderAddress.c_str()));
    return Step::kFinished;
}

// Counts the recipients whose address appears nowhere in the header part; an address found only in
// the body still counts as Bcc. An argument of 0 fires even when the count is 0.
Step Bcc(Pass& p, TestDefinition& t, int) {
    const std::string_view header = HeaderPart(p.env);
    int count = 0;
    for (const RecipientEntry& r : p.env.recipients)
        if (FindNoCase(header, r.address) == std::string_view::npos) ++count;
    if (count >= ReadSignedInt(t.argument))
        FireLogged(t, Format("%d Bcc:%s detected.", count, count > 1 ? "'s" : ""));
    return Step::kFinished;
}

Step Codes(Pass& p, TestDefinition& t, int) {
    LogMessage(kLine, LOG_DEBUG, "Starting CODE test");
    const TestRunState& run = p.run;
    const std::string_view text = run.messageText;
    // The offset in run belongs to run.messageText, just as the one in env belongs to
    // env.headerText. The two pairs must not be mixed.
    const std::string_view body = text.substr(std::min(run.bodyStart, text.size()));
    // A body shorter than the prefix fails at its end, so the decoding below can rely on at least
    // kCodesPrefix characters.
    for (std::size_t j = 0; j < kCodesPrefix; ++j) {
        if (j < body.size() && (IsDigit(body[j]) || body[j] == '\r' || body[j] == '\n')) continue;
        // The end of the text shows as an empty character.
        const std::string shown = j < body.size() ? std::string(1, body[j]) : std::string();
        LogMessage(kLine, LOG_DEBUG, "Passed CODES test: j=%d c=%s", static_cast<int>(j), shown.c_str());
        return Step::kFinished;
    }
    // The prefix alone decides the test. The decoding that follows only feeds the log.
    Fire(t);
    std::string decoded = "CODE:";
    std::size_t pos = 0;
    // Each group of three digits is one decimal character code: 072101 gives "He". Only the prefix
    // was checked, so later characters may not be digits; the range test drops the odd numbers
    // they produce and keeps 32 to 127.
    while (pos + 3 <= body.size() && pos < kCodesDecodeSpan) {
        const int n = (body[pos] - '0') * 100 + (body[pos + 1] - '0') * 10 + (body[pos + 2] - '0');
        if (n > 31 && n < 128) decoded += static_cast<char>(n);
        pos += 3;
        // Skips at most one CRLF, and only between groups. A line end inside a group is read as
        // part of its number.
        for (int k = 0; k < 2 && pos < body.size() && (body[pos] == '\r' || body[pos] == '\n'); ++k) ++pos;
    }
    LogMessage(kLine, LOG_LOW, "%s", decoded.c_str());
    return Step::kFinished;
}

Step Base64(Pass& p, TestDefinition& t, int) {
    const std::string_view header = p.env.headerText;
    const std::size_t at = FindNoCase(header, "\r\nContent-Transfer-Encoding: base64");
    if (at == std::string_view::npos) return Step::kFinished;
    // MIME headers come in any order, so the type is looked for on both sides. With at = 50 the
    // window starts at 0 and is 250 characters long; substr shortens it at the end of the text.
    // Only the first encoding header is examined.
    const std::size_t from = at > kBase64Window ? at - kBase64Window : 0;
    const std::string_view window = header.substr(from, at + kBase64Window - from);
    if (FindNoCase(window, "\r\nContent-Type: text/html") != std::string_view::npos ||
        FindNoCase(window, "\r\nContent-Type: text/plain") != std::string_view::npos)
        Fire(t, "A binary encoded text or HTML section was found in this E-mail.");
    return Step::kFinished;
}

// A character that may stand next to a word-splitting comment.
bool IsWordSide(char c, char excluded) { return c >= '0' && c <= 'z' && c != excluded; }

Step Comments(Pass& p, TestDefinition& t, int) {
    const std::string_view text = p.env.headerText;
    const std::size_t start = std::min(p.env.bodyStart, text.size());
    int count = 0;
    for (std::size_t lt = text.find('<', start); lt != std::string_view::npos; lt = text.find('<', lt + 1)) {
        // Anything that opens with "<!" is a candidate, not just "<!--".
        if (lt + 1 >= text.size() || text[lt + 1] != '!') continue;
        // The test against start comes first so that text[lt - 1] stays inside the body. The range
        // of IsWordSide includes both angle brackets, so a '>' is excluded here: "via<!-- x
        // -->gra" counts, but a comment directly after a tag does not.
        if (lt == start || !IsWordSide(text[lt - 1], '>')) continue;
        // The first '>' ends the comment, even one inside its text. A '<' right after it means
        // that a tag follows, so no word was split.
        const std::size_t gt = text.find('>', lt);
        if (gt == std::string_view::npos || gt + 1 >= text.size() || !IsWordSide(text[gt + 1], '<')) continue;
        // The limit applies to the log lines only; counting goes on, because the total sets the
        // weight or is compared with the argument.
        if (++count <= kMaxLoggedComments)
            LogMessage(kLine, LOG_DEBUG, "Anti-Filtering Comment found: %s", Cut(text.substr(lt - 1), 10).c_str());
    }
    if (count == 0) return Step::kFinished;
    if (EqualsNoCase(t.argument, "weight")) {
        Fire(t, Format("%d HTML comments found that are used to bypass filtering", count));
        // The count is added to the weight in the table entry: weight 5 with 3 comments becomes 8.
        // With any other argument the count is compared with that number and the weight stays.
        t.weight += count;
        LogMessage(kLine, LOG_DEBUG, "%d HTML Comments found; using weight of %d", count, t.weight);
    } else if (count >= ReadSignedInt(t.argument)) {
        Fire(t, Format("%d HTML comments found that are used to bypass filtering", count));
        LogMessage(kLine, LOG_DEBUG, "%d HTML Comments found; no weight change", count);
    }
    return Step::kFinished;
}

// Names are compared as prefixes. In an encoded word a '?' ends the charset, so entries with a '?'
// match only the complete name and the others also match longer ones. Of the ISO-8859 family,
// parts 1 and 2 pass and higher ones, such as 15, are foreign.
bool IsForeignCharset(std::string_view charset) {
    static constexpr std::string_view kForeign[] = {"big5?",       "gb2312?", "iso-2022-jp?", "ks_c_5601-1987?",
                                                    "EUC-KR?",     "iso-2022-kr", "utf-8",    "windows-1251",
                                                    "koi8-r?"};
    for (std::string_view name : kForeign)
        if (StartsWithNoCase(charset, name)) return true;
    constexpr std::string_view kIso = "ISO-8859-";
    return StartsWithNoCase(charset, kIso) && ReadDigits(charset.substr(kIso.size())) > 2;
}

Step NonEnglish(Pass& p, TestDefinition& t, int) {
    const std::string& subject = p.env.subject;
    // Only the first encoded word of the subject is examined.
    const std::size_t word = subject.find("=?");
    if (word != std::string::npos && IsForeignCharset(std::string_view(subject).substr(word + 2)))
        FireLogged(t, "Non-English text found in E-mail.");
    int high = 0;
    // Bytes are counted, not letters: two letters of two UTF-8 bytes each make 4 and fire. The
    // cast is needed because a signed char would never reach 128. When both checks fire, this text
    // replaces the one above.
    for (char ch : subject)
        if (static_cast<unsigned char>(ch) >= 128) ++high;
    if (high > 3) FireLogged(t, "Non-English characters found in E-mail.");
    return Step::kFinished;
}

Step SubjectChars(Pass& p, TestDefinition& t, int) {
    // Compared as unsigned numbers: a negative count never fires.
    const auto least = static_cast<std::uint64_t>(static_cast<std::uint32_t>(ReadSignedInt(t.argument)));
    // An argument of -1 turns into 4294967295 and is out of reach for a subject. The length is in
    // bytes.
    if (p.env.subject.size() >= least)
        FireLogged(t, Format("Subject with at least %s characters found.", t.argument.c_str()));
    return Step::kFinished;
}

Step MsgSize(Pass& p, TestDefinition& t, int) {
    // Widened before the multiplication: 3000000 KB is 3072000000 bytes, more than 32 bits can
    // hold with a sign.
    const std::int64_t least = static_cast<std::int64_t>(ReadSignedInt(t.argument)) * 1024;
    // The cap keeps a huge unsigned size from turning negative in the conversion.
    const auto size = static_cast<std::int64_t>(std::min<std::uint64_t>(p.env.dataFileSize, INT64_MAX));
    if (size >= least) FireLogged(t, Format("Message size is equal to or greater than %s KB.", t.argument.c_str()));
    return Step::kFinished;
}

Step SubjectSpaces(Pass& p, TestDefinition& t, int) {
    const std::string& subject = p.env.subject;
    // Only the space character counts, not tabs. An argument of 0 or less fires for an empty
    // subject too.
    const auto blanks = static_cast<std::int64_t>(std::count(subject.begin(), subject.end(), ' '));
    if (blanks >= ReadSignedInt(t.argument))
        FireLogged(t, Format("Subject with at least %s spaces found.", t.argument.c_str()));
    return Step::kFinished;
}

Step ContSpaces(Pass& p, TestDefinition& t, int) {
    std::int64_t longest = 0, run = 0;
    for (char ch : p.env.subject) {
        // Any other character ends the run, so blanks in runs of 2 and 3 give a longest run of 3,
        // not 5.
        run = ch == ' ' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    if (longest >= ReadSignedInt(t.argument))
        FireLogged(t, Format("Subject with at least %s continuous spaces found.", t.argument.c_str()));
    else
        LogMessage(kLine, LOG_DEBUG, "subjectcontinuousspaces not triggered");
    return Step::kFinished;
}

// Each line holds a domain and, optionally, a second accepted name. The test fires when the sender
// address contains the domain but remotedns contains neither word. These are substring searches,
// so a word also matches inside a longer name.
Step SpamDomains(Pass& p, TestDefinition& t, int) {
    const EnvelopeInfo& env = p.env;
    platform::TextReader reader;
    const std::string path = ConfiguredPath(t.argument);
    if (!reader.Open(path)) {
        ReportTestFile(t, LOG_DEBUG, Format("Could not find spamdomains file: %s.", t.argument.c_str()), path);
        return Step::kFinished;
    }
    while (auto raw = reader.ReadLine(kSpamDomainsLineMax + 1)) {
        std::string line = std::move(*raw);
        ChompLine(line);
        if (line.empty() || line[0] == '#') continue;
        const std::vector<std::string> words = SplitWords(line, 2);
        if (words.empty()) continue;
        const std::string& domain = words[0];
        const bool named = FindNoCase(env.remotedns, domain) != std::string::npos ||
                           (words.size() > 1 && FindNoCase(env.remotedns, words[1]) != std::string::npos);
        // A '(' in remotedns exempts every line of the file. The loop goes on after a hit, so the
        // result text is that of the last matching line.
        if (FindNoCase(env.mailFrom, domain) == std::string::npos || named ||
            env.remotedns.find('(') != std::string::npos)
            continue;
        FireLogged(t, Format("Spamdomain '%s' found: Address of %s sent from invalid %s.", domain.c_str(),
                             env.mailFrom.c_str(), env.remotedns.c_str()));
    }
    return Step::kFinished;
}

// A single sign is enough to keep the test from firing. The first group is matched with exact case
// anywhere in the header; the reply header and the body phrases are matched in any case.
Step NoLegitContent(Pass& p, TestDefinition& t, int) {
    const std::string_view header = HeaderPart(p.env);
    const std::string_view body = BodyPart(p.env);
    for (std::string_view sign : {"Organization: ", "Precedence: ", "References: ", "[10.", "[192.168.",
                                  "Resent-Date:", "format="})
        if (header.find(sign) != std::string_view::npos) return Step::kFinished;
    if (FindNoCase(header, "In-Reply-TO: ") != std::string_view::npos) return Step::kFinished;
    for (std::string_view sign : {"Original Message", " wrote:"})
        if (FindNoCase(body, sign) != std::string_view::npos) return Step::kFinished;
    FireLogged(t, "No content unique to legitimate E-mail detected.");
    return Step::kFinished;
}

Step Spf(Pass& p, TestDefinition& t, int) {
    // kSpfZero means not evaluated yet. The result is kept in the run but the context in the pass,
    // so the log and reason are present only when this pass made the evaluation.
    if (p.run.spfResult == kSpfZero) {
        p.spf = SpfContext{};
        p.spf.HELO = p.env.helo;
        p.spf.clientIp = p.env.remoteip;
        p.spf.mailFrom = p.env.mailFrom;
        p.spf.dnsServer = MessageDnsServer(p.s.spam);
        p.run.spfResult = g_calls.checkSpf(p.spf);
    }
    static constexpr struct {
        int result;
        const char* word;
        const char* text;
    } kOutcomes[] = {{kSpfPass, "pass", "SPF returned PASS for this E-mail."},
                     {kSpfFail, "fail", "SPF returned FAIL for this E-mail."},
                     {kSpfUnknown, "unknown", "SPF returned UNKNOWN for this E-mail."}};
    // Both the result and the test's argument must name the same outcome. A result outside these
    // three fires no spf test.
    for (const auto& o : kOutcomes) {
        if (p.run.spfResult != o.result || !EqualsNoCase(t.argument, o.word)) continue;
        FireLogged(t, o.text);
        LogMessage(kLine, LOG_DEBUG, "SPF details follow");
        std::string_view log = p.spf.evaluationLog;
        // Writes one log line per CRLF-separated piece; the last piece needs no CRLF.
        while (!log.empty()) {
            const std::size_t end = log.find("\r\n");
            LogMessage(kLine, LOG_DEBUG, "%s", std::string(log.substr(0, end)).c_str());
            log = end == std::string_view::npos ? std::string_view() : log.substr(end + 2);
        }
        LogMessage(kLine, LOG_DEBUG, "SPF errstr: %s.", p.spf.reason.c_str());
    }
    return Step::kFinished;
}

// Both ends are included and the range does not wrap past midnight: 22 to 5 fits no hour, so a
// night span takes two tests, 22 to 23 and 0 to 5. The local time of the run counts, not a date in
// the message.
Step Hour(Pass&, TestDefinition& t, int) {
    const int first = ReadSignedInt(t.argument), last = ReadSignedInt(t.code);
    const int hour = platform::NowLocal().hour;
    if (first <= hour && hour <= last) FireLogged(t, Format("Hour was between %d:00 and %d:59.", first, last));
    return Step::kFinished;
}

// Like Hour, this range does not wrap past the end of the week.
Step Dow(Pass&, TestDefinition& t, int) {
    const int first = ReadSignedInt(t.argument), last = ReadSignedInt(t.code);
    const int day = platform::NowLocal().weekday;
    if (first <= day && day <= last) FireLogged(t, Format("Day of week was between %d and %d.", first, last));
    return Step::kFinished;
}

Step DynHelo(Pass& p, TestDefinition& t, int) {
    if (IsDynamicHelo(p.env.helo)) FireLogged(t, "Dynamic HELO found.");
    return Step::kFinished;
}

// RunFinalTests calls the function without checking it, so each row in the table needs one; a type
// with no work in the pass uses Never.
struct TypeRule {
    const char* word;
    Step (*rule)(Pass&, TestDefinition&, int);  // null: another stage handles the type
};

// The pass compares the type words in this order.
constexpr TypeRule kTypes[] = {
    {"COMMTOUCH", Commtouch},
    {"SNF", Snf},
    {"SNFIP", SnfIp},
    {"SNFIPRep", SnfIpRep},
    {"heuristics", Heuristics},
    {"external", External},
    {"externalplus", External},
    {"bitmask", Bitmask},
    {"badheaders", BadHeaders},
    {"spamheaders", SpamHeaders},
    {"spamrouting", SpamRouting},
    {"catchallmails", CatchAll},
    {"rhsbl", Rhsbl},
    {"revdnsexists", RevDnsExists},
    {"probes", Probes},
    {"habeas", Habeas},
    {"percent", Percent},
    {"envfrom", EnvFrom},
    {"envfromstrict", EnvFrom},
    {"helovalid", HeloValid},
    {"tofrommatch", Never},
    {"codes", Codes},
    {"base64", Base64},
    {"comments", Comments},
    {"nonenglish", NonEnglish},
    {"subjectchars", SubjectChars},
    {"fromnomatch", FromNoMatch},
    {"msgsize", MsgSize},
    {"subjectspaces", SubjectSpaces},
    {"contspaces", ContSpaces},
    {"spamdomains", SpamDomains},
    {"bcc", Bcc},
    {"nolegitcontent", NoLegitContent},
    {"spf", Spf},
    {"cmdspace", CmdSpace},
    {"hour", Hour},
    {"dow", Dow},
    {"dynhelo", DynHelo},
    // Nothing collects the message's URLs, so no URL is ever found listed.
    {"urlbl", Never},
    // Settled after the pass.
    {"ipnotinmx", Never},
};

// Whole words are compared, so SNF does not catch SNFIP. Null makes the pass skip a test, whether
// its type belongs to another stage or is unknown.
const TypeRule* FindType(std::string_view word) {
    for (const TypeRule& row : kTypes)
        if (EqualsNoCase(word, row.word)) return &row;
    return nullptr;
}

// Four integers separated by dots, as sscanf's "%d.%d.%d.%d" reads them.
bool HoldsFourIntegers(std::string_view s) {
    std::size_t i = 0;
    // Text after the fourth number is ignored, which lets IsDynamicHelo pass the closing bracket
    // along. The values have no range check, so 999 is accepted.
    for (int k = 0; k < 4; ++k) {
        if (k > 0) {
            if (i >= s.size() || s[i] != '.') return false;
            ++i;
        }
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t digits = i;
        while (i < s.size() && IsDigit(s[i])) ++i;
        if (i == digits) return false;
    }
    return true;
}

}  // namespace

void SetFinalStageCalls(const FinalStageCalls& calls) { g_calls = calls; }

// The words of this stage come from kTypes. A type added to another stage must also be listed
// here, or its word is not recognised.
bool IsTestTypeWord(std::string_view word) {
    // The types the other stages run.
    static constexpr std::string_view kOtherStages[] = {
        "ip4r",   "dnsbl",       "ipfile",      "fromfile",        "filter",
        "weight", "weightmatch", "weightrange", "bypasswhitelist", "supertest"};
    if (FindType(word) != nullptr) return true;
    for (std::string_view other : kOtherStages)
        if (EqualsNoCase(word, other)) return true;
    return false;
}

int IsDynamicHelo(std::string_view helo) {
    if (helo.size() >= 2 && helo.front() == '[' && helo.back() == ']' && HoldsFourIntegers(helo.substr(1))) return 0;
    int groups = 0, digits = 0;
    // Counts groups of one to three digits joined by dots or hyphens. In "1-2-3-4.host" the three
    // hyphens close three groups and the dot closes the fourth, which returns 1. In "mx12.host"
    // the dot closes one group, but a letter follows it, so the count starts over.
    for (std::size_t i = 0; i < helo.size(); ++i) {
        const char ch = helo[i];
        if (IsDigit(ch)) {
            // Four or more digits in a row are no group.
            if (++digits == 4) groups = digits = 0;
        } else if (ch == '.' || ch == '-') {
            if (digits > 0 && ++groups == 4) return 1;
            if (i + 1 < helo.size() && IsDigit(helo[i + 1])) {
                digits = 0;
            } else {
                groups = digits = 0;
            }
        } else if (groups >= 3 && digits > 0) {
            // Three closed groups followed by digits and then a letter also count as four, as in
            // "1-2-3-4host".
            return 1;
        }
    }
    if (digits > 0) ++groups;
    return groups == 4 ? 1 : 0;
}

// One Pass lives for the whole loop, so costly results such as the SNF scan, the heuristic score
// and the SPF evaluation are shared between tests. Rules change the table entries in place and
// also get the index, which the calls into other stages use to find the entry.
void RunFinalTests(const SpamRun& s) {
    g_calls.runDnsblTests(s);
    Pass pass(s);
    auto& tests = s.run.table.tests;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        TestDefinition& t = tests[i];
        const TypeRule* row = FindType(t.type);
        if (row == nullptr) continue;
        const Step step = row->rule(pass, t, static_cast<int>(i));
        if (step == Step::kEndStage) return;
        if (step == Step::kFinished)
            LogMessage(kLine, LOG_DEBUG, "Finished Final Test #%d: %s [%s]", static_cast<int>(i), t.name.c_str(),
                       t.type.c_str());
    }
    // Read only after the pass, so a value set while the tests ran still counts. If the connecting
    // IP was seen, no ipnotinmx test fires.
    if (s.run.connectingIpSeen) return;
    for (TestDefinition& t : tests)
        if (EqualsNoCase(t.type, "ipnotinmx")) Fire(t);
}
