#pragma once
// The fixed time the tests run at: Thursday 7 March 2024, 09:05:04.
#include "platform/clock.h"

inline platform::LocalTime TestTime(int millisecond = 0) {
    platform::LocalTime t;
    t.year = 2024;
    t.month = 3;
    t.day = 7;
    t.hour = 9;
    t.minute = 5;
    t.second = 4;
    t.millisecond = millisecond;
    t.weekday = 4;
    t.yearday = 66;
    return t;
}
