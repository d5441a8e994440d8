#pragma once
// What the actions of a message prepare: the texts for the rewrite of its
// data file, the hold targets, and the state of the recipient whose actions
// run. The final actions and AlterMessage act on these.
#include <cstddef>
#include <string>

// WARN adds a line only while the header block and the line stay below this.
inline constexpr std::size_t kHeaderBlockLimit = 4096;
// HEADER adds its text only while the body-top text and it stay below this.
inline constexpr std::size_t kBodyTopLimit = 4000;
// Longest header block, footer, body-top and SUBJECT texts kept.
inline constexpr std::size_t kHeaderBlockMax = 8191;
inline constexpr std::size_t kFooterMax = 8191;
inline constexpr std::size_t kBodyTopMax = 8191;
inline constexpr std::size_t kSubjectActionMax = 1023;
// The addresses handled so far are kept while they stay below this length.
inline constexpr std::size_t kProcessedRecipientsLimit = 512;

struct ActionState {
    std::string headerBlock;  // header lines to add, each ending in CR LF
    std::string footer;
    std::string bodyTop;
    // The SUBJECT action's text; the final actions put the virus-scan tag in front of it.
    std::string subject;
    int attachDone = 0;
    int deletedRecipients = 0;

    // Spam hold: the folder and the two targets. Empty until the spam section
    // starts or a HOLD action chooses them (PresetHoldTargets copies the
    // message's spam hold paths in).
    std::string holdFolder;
    std::string holdData;
    std::string holdEnvelope;

    // The final action as the spam section found it (the virus section may
    // have set it first): whitelisting never takes the message below it.
    int finalActionBeforeSpam = 0;
    // The test whose action raised the final action code; ALERT and
    // BOUNCEONLYIFYOUMUST send its template. -1 while no test did.
    int finalActionTest = -1;

    // The recipient being handled: its addresses so far, each followed by a
    // blank; how many recipients were handled; whether it counts as local
    // (its entry is local or it has a user or domain action file).
    std::string processedRecipients;
    int recipientsHandled = 0;
    int recipientLocal = 0;
};
