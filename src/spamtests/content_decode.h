#pragma once
// The decoding step that the filter files run once per message: the
// Subject's encoded words, the first base64 text part and a copy of the body
// without HTML tags, so that rules see the plain words. The results stay in
// the message's state (EnvelopeInfo::decodedSubject, and the appendices of
// TestRunState::messageText) for the later stages.
#include <cstddef>
#include <string>
#include <string_view>

struct EnvelopeInfo;
struct SpamTestSettings;
struct TestRunState;

// The B decoding of one encoded word: characters outside the base64 alphabet
// are skipped, "=" ends the data (a partial group still gives its bytes).
void DecodeBase64Word(std::string_view encoded, std::string& output);
// The Q decoding of one encoded word: "_" is a blank, "=XX" the byte of the
// two hexadecimal digits, anything else is copied.
void DecodeQuotedWord(std::string_view encoded, std::string& output);

// The Subject with its encoded words of the charsets gb2312, utf-8,
// windows-1251, ISO-8859-1 and ISO-8859-2 decoded (bytes unconverted);
// "=?" of other charsets is dropped. stepsRanOut is set when the text had
// more than kDecodeSubjectSteps characters and words.
std::string DecodeSubjectText(std::string_view subject, bool* stepsRanOut = nullptr);
inline constexpr int kDecodeSubjectSteps = 9999;
// The envelope Subject into EnvelopeInfo::decodedSubject, logged.
void DecodeSubject(EnvelopeInfo& env);

// The first base64-encoded text part of the text, decoded: at most room
// bytes. Decoding stops at the byte 0x04 in the text.
std::string SpamWardBase64(std::string_view text, std::size_t room);

// The text without HTML tags: CR becomes a blank, LF is dropped; at most
// room characters. textChars and tagChars count what was kept and dropped.
struct DeHtmlResult {
    std::string text;
    int textChars = 0;
    int tagChars = 0;
};
DeHtmlResult DeHTML(std::string_view text, std::size_t room);

// The whole step on the message's state, when DECODE is on and the message
// is not decoded yet: DecodeSubject, then the two appendices added to the
// message text behind the separator byte.
void DecodeMessageForFilters(const SpamTestSettings& spam, TestRunState& run, EnvelopeInfo& env);
