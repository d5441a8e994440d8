#include <gtest/gtest.h>

#include <string>

#include "virus/strip_comments.h"

TEST(StripComments, Table) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"no comments here", "no comments here"},
        {"text/plain (a comment); charset=us-ascii", "text/plain ; charset=us-ascii"},
        {"a(b(c)d)e", "ae"},                                // nested
        {"a)b", "ab"},                                       // stray close, depth stays 0
        {"a))(b)c", "ac"},                                   // never below 0, then a real comment
        {"name=\"x (y) z\"", "name=\"x (y) z\""},            // quoted text kept whole
        {"(a \"quote\" b)c", "c"},                           // quotes inside a comment go
        {"\"open (never closed", "\"open (never closed"},    // no escape; the quote runs to the end
        {"x\\\"(c)y", "x\\\"(c)y"},                           // a backslash does not escape: the quote opens
        {"(unclosed comment", ""},
        {std::string("a\0(b)c", 6), std::string("a\0c", 3)},  // bytes after a NUL are kept
    };
    for (const auto& c : cases) {
        std::string text = c.in;
        EXPECT_EQ(StripComments(text), c.out) << c.in;
    }
}
