#pragma once
// The words a LOGLEVEL line of the spam-test and confirmation configurations
// may give, and the level each stands for.
#include "message/log.h"

struct LogLevelWord {
    const char* word;
    int level;
};
inline constexpr LogLevelWord kLogLevelWords[] = {{"NONE", LOG_NONE}, {"ERROR", LOG_ERROR}, {"WARNING", LOG_WARNING},
                                                  {"LOW", LOG_LOW},   {"MID", LOG_MID},     {"MEDIUM", LOG_MID},
                                                  {"HIGH", LOG_HIGH}, {"DEBUG", LOG_DEBUG}};
