#pragma once
// The English month and weekday abbreviations of mail dates, log stamps and
// file names.
#include <string_view>

// "Jan" for 1 to "Dec" for 12; other numbers count on around the year
// (0 is "Dec", 13 is "Jan").
const char* MonthName(int month);
// "Sun" for 0 to "Sat" for 6; other numbers count on around the week.
const char* WeekdayName(int weekday);
// 1 to 12 for a month abbreviation in any case, 0 for any other text.
int MonthNumber(std::string_view name);
