/*
 * Reads wall-clock and monotonic time from the POSIX clocks, with overrides for both. A fixed fake
 * time, guarded by a mutex, replaces the wall clock in NowLocal, NowUtc and UnixSeconds. The tick
 * count is shifted separately by an atomic offset, so setting one leaves the other alone;
 * PerformanceCounter and SleepMs heed neither.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

namespace platform {

namespace {

std::mutex g_fakeMutex;
std::optional<LocalTime> g_fake;
std::atomic<std::int64_t> g_tickOffset{0};

// struct tm counts years from 1900 and months from 0; weekday (0 is Sunday) and yearday (0 is 1
// January) are taken over unchanged.
LocalTime FromTm(const struct tm& tm, long nsec) {
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    t.millisecond = static_cast<int>(nsec / 1000000);
    t.weekday = tm.tm_wday;
    t.yearday = tm.tm_yday;
    return t;
}

std::optional<LocalTime> Fake() {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return g_fake;
}

}  // namespace

LocalTime NowLocal() {
    if (auto f = Fake()) return *f;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    localtime_r(&ts.tv_sec, &tm);
    return FromTm(tm, ts.tv_nsec);
}

LocalTime NowUtc() {
    if (auto f = Fake()) return *f;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    return FromTm(tm, ts.tv_nsec);
}

std::int64_t UnixSeconds() {
    if (auto f = Fake()) {
        // The fake fields are read as UTC, in line with UtcOffsetMinutes giving 0 under a fake
        // clock; timegm ignores the process's time zone.
        struct tm tm {};
        tm.tm_year = f->year - 1900;
        tm.tm_mon = f->month - 1;
        tm.tm_mday = f->day;
        tm.tm_hour = f->hour;
        tm.tm_min = f->minute;
        tm.tm_sec = f->second;
        return static_cast<std::int64_t>(timegm(&tm));
    }
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec);
}

std::int64_t TickMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000 + g_tickOffset.load();
}

std::uint64_t PerformanceCounter() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000000000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

void SleepMs(std::int64_t ms) {
    if (ms <= 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(ms / 1000);
    ts.tv_nsec = static_cast<long>((ms % 1000) * 1000000);
    // An interrupted nanosleep writes the time left into ts, so the loop goes on with the
    // remainder instead of starting the whole wait again.
    while (nanosleep(&ts, &ts) != 0) {
    }
}

int UtcOffsetMinutes() {
    if (Fake()) return 0;
    time_t now = time(nullptr);
    struct tm tm;
    localtime_r(&now, &tm);
    return static_cast<int>(tm.tm_gmtoff / 60);
}

void SetFakeClock(std::optional<LocalTime> fixed) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    g_fake = fixed;
}

void AdvanceFakeTicks(std::int64_t ms) { g_tickOffset += ms; }
void ResetFakeTicks() { g_tickOffset = 0; }

}  // namespace platform
