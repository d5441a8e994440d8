/*
 * Compacts the text onto itself, so the caller's own string is changed and returned by reference.
 */
#include "virus/strip_comments.h"

std::string& StripComments(std::string& text) {
    std::size_t out = 0;
    int depth = 0;
    bool quoted = false;
    for (char c : text) {
        if (quoted) {
            text[out++] = c;
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            if (depth > 0) --depth;
        } else if (depth == 0) {
            // Since out never passes the reading position, this overwrites only characters already
            // read.
            text[out++] = c;
            if (c == '"') quoted = true;
        }
    }
    text.resize(out);
    return text;
}
