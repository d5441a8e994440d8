#pragma once
// The levels of a log line: a line is written when its level is at most the
// level its log is set to.

enum LogLevel : int {
    LOG_NONE = 0,
    LOG_ERROR = 10,
    LOG_WARNING = 20,
    LOG_LOW = 30,
    LOG_MID = 40,
    LOG_HIGH = 50,
    LOG_DEBUG = 100,
};
