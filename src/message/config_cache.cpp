/*
 * Passes the day a log file name was expanded with to the configuration cache, through a
 * thread-local slot that is cleared when taken.
 */
#include "message/config_cache.h"

#include "platform/clock.h"

namespace {

thread_local int t_expandedDay = 0;

}  // namespace

void NoteLogDateExpanded(int day) { t_expandedDay = day; }

namespace config_cache_detail {

int TakeExpandedLogDay() {
    const int day = t_expandedDay;
    t_expandedDay = 0;
    return day;
}

int Today() {
    const platform::LocalTime now = platform::NowLocal();
    return now.year * 10000 + now.month * 100 + now.day;
}

}  // namespace config_cache_detail
