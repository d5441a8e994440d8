#pragma once
// The sample spam and non-spam messages that Debian's spamassassin package
// installs: messages written by others, for the spam tests to read.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/textfile.h"

inline const char* const kSpamSample = "/usr/share/doc/spamassassin/examples/sample-spam.txt";
inline const char* const kNonSpamSample = "/usr/share/doc/spamassassin/examples/sample-nonspam.txt";

// The sample with CR LF line ends, as the mail server stores messages.
inline ::testing::AssertionResult ReadSample(const char* path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ::testing::AssertionFailure()
               << "sample message " << path << " is missing: install Debian's spamassassin package";
    std::ostringstream ss;
    ss << in.rdbuf();
    text = platform::ToCrLf(ss.str());
    return ::testing::AssertionSuccess();
}
