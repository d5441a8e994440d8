#pragma once
// What a test that owns its message context still shares with the thread's
// core: the log writers read the levels, the LOG_OK switches, the virus
// log's path and the message id of a line's prefix through Core(), not from
// the context the code was handed, as they are called from everywhere.
// (The event text is collected there too; no test here looks at it.)
#include "message/context.h"

// Gives the thread's core the log settings and message id of `own`.
// Called again whenever a test changes one of them.
inline void ShareWithThreadCore(const MessageCore& own) {
    MessageCore& t = Core();
    t.log.spamLevel = own.log.spamLevel;
    t.log.virusLevel = own.log.virusLevel;
    t.log.spamLogOk = own.log.spamLogOk;
    t.log.virusLogOk = own.log.virusLogOk;
    t.log.hijackLogOk = own.log.hijackLogOk;
    t.log.virusLogPath = own.log.virusLogPath;
    t.paths.messageId = own.paths.messageId;
}
