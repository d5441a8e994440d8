/*
 * Fixed English names are looked up by wrapped number, and month names are matched back to
 * numbers, independent of the locale.
 */
#include "base/time_names.h"

#include "base/text.h"

namespace {

const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

}  // namespace

// The remainder keeps the sign in C++, hence the added 12: month 0 gives -1, then 11, "Dec".
const char* MonthName(int month) { return kMonths[((month - 1) % 12 + 12) % 12]; }

const char* WeekdayName(int weekday) { return kWeekdays[(weekday % 7 + 7) % 7]; }

int MonthNumber(std::string_view name) {
    for (int m = 0; m < 12; ++m)
        if (EqualsNoCase(name, kMonths[m])) return m + 1;
    return 0;
}
