/*
 * Checks that month and weekday names wrap for numbers outside their range, and that month names
 * read back to numbers.
 */
#include <gtest/gtest.h>

#include "base/time_names.h"

// Zero and negative numbers wrap too: -25 + 36 = 11 gives Nov, and -25 + 28 = 3 gives Wed.
TEST(TimeNames, NamesCountOnAroundTheYearAndTheWeek) {
    struct Case {
        int number;
        const char* month;
        const char* weekday;
    } cases[] = {
        {1, "Jan", "Mon"}, {12, "Dec", "Fri"}, {0, "Dec", "Sun"},  {13, "Jan", "Sat"},
        {6, "Jun", "Sat"}, {-1, "Nov", "Sat"}, {-25, "Nov", "Wed"}, {7, "Jul", "Sun"},
    };
    for (const auto& c : cases) {
        EXPECT_STREQ(MonthName(c.number), c.month) << c.number;
        EXPECT_STREQ(WeekdayName(c.number), c.weekday) << c.number;
    }
}

TEST(TimeNames, MonthNumberReadsTheAbbreviationInAnyCase) {
    EXPECT_EQ(MonthNumber("Jan"), 1);
    EXPECT_EQ(MonthNumber("dEC"), 12);
    EXPECT_EQ(MonthNumber("may"), 5);
    for (const char* other : {"", "Ja", "January", "Jan ", "Mai", "13"}) EXPECT_EQ(MonthNumber(other), 0) << other;
}
