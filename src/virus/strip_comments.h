#pragma once
#include <string>

// Removes parenthesised comments from a header text, in place, in one pass.
// Quoted strings are kept whole (no escape character); a quote inside a
// comment is dropped with the comment. Comments nest; a stray ")" is
// dropped and never takes the depth below 0.
std::string& StripComments(std::string& text);
