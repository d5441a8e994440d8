/*
 * Error numbers become log text, with the bare number when the system has none, and running out of
 * space is told apart.
 */
#include "base/errors.h"

#include <cerrno>

#include "base/format.h"
#include "platform/syserr.h"

std::string Reason(int err) {
    std::string text = platform::ErrorText(err);
    return text.empty() ? Format("error %d", err) : text;
}

bool IsNoRoomError(int err) {
#ifdef EDQUOT
    if (err == EDQUOT) return true;
#endif
    return err == ENOSPC;
}
