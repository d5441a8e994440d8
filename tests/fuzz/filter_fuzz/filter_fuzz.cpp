// Rule lines and the decoding step on arbitrary input. The input's first
// line is the Subject; the lines up to the first empty line are filter rules,
// each parsed and matched against the message; the rest is the message
// text, decoded as the filter stage does. Besides the sanitizers' checks it
// stops when an appendix passes its room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "message/state/envelope_state.h"
#include "spamtests/content_decode.h"
#include "spamtests/filter_files.h"
#include "spamtests/test_run_state.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    // A fresh message for each input.
    SpamTestSettings spam;
    TestRunState run;
    EnvelopeInfo env;

    std::size_t end = input.find('\n');
    env.subject = std::string(input.substr(0, std::min<std::size_t>(end, 255)));
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);

    std::string_view rules = input;
    std::size_t blank = input.find("\n\n");
    if (blank != std::string_view::npos) {
        rules = input.substr(0, blank + 1);
        input.remove_prefix(blank + 2);
    } else {
        input = {};
    }
    run.messageText = std::string(input);
    const std::size_t bodyStart = run.messageText.find("\r\n\r\n");
    run.bodyStart = bodyStart == std::string::npos ? 0 : bodyStart + 4;

    DecodeMessageForFilters(spam, run, env);
    if (run.decoded != 1 || run.decodeSeparator != input.size() || run.deHtmlStart < run.decodeSeparator + 1 ||
        run.deHtmlStart - run.decodeSeparator - 1 > kBase64AppendixMax ||
        run.messageText.size() - run.deHtmlStart > kDeHtmlAppendixMax)
        std::abort();

    int line = 0;
    while (!rules.empty()) {
        std::size_t eol = rules.find('\n');
        std::string_view text = rules.substr(0, eol == std::string_view::npos ? rules.size() : eol + 1);
        rules.remove_prefix(text.size());
        if (auto rule = ParseFilterLine(text.substr(0, kFilterLineMax)))
            MatchFilterRule(rule->op, run.messageText, rule->pattern, ++line);
    }
    return 0;
}
