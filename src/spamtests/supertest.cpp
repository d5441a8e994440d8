// The supertest, the last stage of the test run: it sees which tests the
// earlier stages fired.
#include "spamtests/supertest.h"

#include <charconv>
#include <cstddef>
#include <string>

#include "message/strings.h"

namespace {

struct Marker {
    std::string_view text;
    double found;
    double notFound;
};
// Replies, lists and private networks are signs of wanted mail.
constexpr Marker kMarkers[] = {
    {"In-Reply-TO: ", 0.015, 1.34},   {"Precedence: ", 0.065, 1.04},      {" [10.", 0.029, 1.0},
    {"[192.168.", 0.036, 1.15},       {"Original Message", 0.0058, 1.51}, {"wrote:", 0.0111, 1.097},
};

struct NamedTest {
    std::string_view name;
    float fired;
    float notFired;
};
constexpr NamedTest kNamedTests[] = {
    {"IPNOTINMX", 3.9f, 0.18f},   {"WIREHUB-DNSBL", 76.0f, 0.24f}, {"SPAMCOP", 35.5f, 0.29f},
    {"MONKEYPROXIES", 82.0f, 0.59f}, {"BADHEADERS", 78.0f, 0.61f}, {"BLITZEDALL", 64.0f, 0.68f},
    {"OSSOFT", 54.0f, 0.73f},     {"SPAMHEADERS", 5.0f, 0.78f},    {"OSSRC", 11.5f, 0.78f},
    {"OSPROXY", 26.8f, 0.87f},    {"DSN", 5.2f, 0.91f},            {"BASE64", 10.0f, 0.9f},
    {"COMMENTS", 50.0f, 1.0f},    {"MAILFROM", 13.0f, 1.0f},
};

constexpr float kDefaultThreshold = 0.999f;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The markers are looked for in the message's header block as read from the
// data file and in the decoding appendices that the filter files left behind
// the message text (a reply quoted only inside a base64 or HTML part counts).
bool MarkerFound(const EnvelopeInfo& env, const TestRunState& run, std::string_view marker) {
    if (FindNoCase(env.headerText, marker) != std::string::npos) return true;
    const std::string_view text = run.messageText;
    const std::size_t separator = run.decodeSeparator;
    return separator < text.size() && FindNoCase(text.substr(separator), marker) != std::string::npos;
}

}  // namespace

float SupertestFactor(const TestTable& table, std::string_view name, float firedFactor, float notFiredFactor) {
    for (const TestDefinition& t : table.tests)
        if (EqualsNoCase(t.name, name)) return t.triggered ? firedFactor : notFiredFactor;
    return 1.0f;
}

float SupertestProbability(const EnvelopeInfo& env, const TestRunState& run) {
    float odds = 1.0f;
    for (const Marker& m : kMarkers)
        odds = static_cast<float>(odds * (MarkerFound(env, run, m.text) ? m.found : m.notFound));
    for (const NamedTest& n : kNamedTests) odds = odds * SupertestFactor(run.table, n.name, n.fired, n.notFired);
    return odds / (odds + 1.0f);
}

float SupertestThreshold(std::string_view argument) {
    std::size_t i = 0;
    while (i < argument.size() && (argument[i] == ' ' || argument[i] == '\t')) ++i;
    bool negative = false;
    if (i < argument.size() && (argument[i] == '+' || argument[i] == '-')) negative = argument[i++] == '-';
    // Digits with an optional fraction; anything after them is not read.
    const std::size_t start = i;
    while (i < argument.size() && IsDigit(argument[i])) ++i;
    if (i < argument.size() && argument[i] == '.') {
        ++i;
        while (i < argument.size() && IsDigit(argument[i])) ++i;
    }
    double value = 0;
    const bool hasDigits = i > start && !(i == start + 1 && argument[start] == '.');
    if (hasDigits) std::from_chars(argument.data() + start, argument.data() + i, value, std::chars_format::fixed);
    if (negative) value = -value;
    const float threshold = static_cast<float>(value);
    if (threshold <= 0 || threshold > 1) return kDefaultThreshold;
    return threshold;
}

void RunSupertests(const EnvelopeInfo& env, TestRunState& run) {
    const float probability = SupertestProbability(env, run);
    for (TestDefinition& t : run.table.tests)
        if (EqualsNoCase(t.type, "supertest") && probability > SupertestThreshold(t.argument)) t.triggered = 1;
}
