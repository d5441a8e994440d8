/*
 * Supplies the calendar time, the time zone offset, tick counts and sleeping, with a clock that
 * tests can pin. While a fake time is set, the local, UTC and Unix times are all taken from it and
 * the offset is 0, so they agree with each other. The tick count is separate: it keeps running and
 * is shifted by an offset of its own. A mutex guards the fake time and an atomic holds the offset,
 * so threads may read while a test changes them.
 */
#include "platform/clock.h"

#include <time.h>

#include <atomic>
#include <mutex>

#include "platform/win32/win32_util.h"

namespace platform {

namespace {

std::mutex g_fakeMutex;
std::optional<LocalTime> g_fake;
std::atomic<std::int64_t> g_tickOffset{0};

std::optional<LocalTime> Fake() {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    return g_fake;
}

// Counts from 0, for months 1 to 12. 1 March 2024 is 59 + 1 - 1 + 1 = 60, and in 2023 it is 59.
int YearDay(int year, int month, int day) {
    static const int kBefore[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return kBefore[month - 1] + day - 1 + (leap && month > 2 ? 1 : 0);
}

LocalTime FromSystemTime(const SYSTEMTIME& st) {
    LocalTime t;
    t.year = st.wYear;
    t.month = st.wMonth;
    t.day = st.wDay;
    t.hour = st.wHour;
    t.minute = st.wMinute;
    t.second = st.wSecond;
    t.millisecond = st.wMilliseconds;
    t.weekday = st.wDayOfWeek;
    t.yearday = YearDay(t.year, t.month, t.day);
    return t;
}

}  // namespace

LocalTime NowLocal() {
    if (auto f = Fake()) return *f;
    SYSTEMTIME st;
    ::GetLocalTime(&st);
    return FromSystemTime(st);
}

LocalTime NowUtc() {
    if (auto f = Fake()) return *f;
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    return FromSystemTime(st);
}

std::int64_t UnixSeconds() {
    if (auto f = Fake()) {
        struct tm tm {};
        tm.tm_year = f->year - 1900;
        tm.tm_mon = f->month - 1;
        tm.tm_mday = f->day;
        tm.tm_hour = f->hour;
        tm.tm_min = f->minute;
        tm.tm_sec = f->second;
        return static_cast<std::int64_t>(::_mkgmtime64(&tm));
    }
    FILETIME ft;
    ::GetSystemTimeAsFileTime(&ft);
    return win32::UnixSecondsFromFileTime(ft);
}

std::int64_t TickMs() { return static_cast<std::int64_t>(::GetTickCount64()) + g_tickOffset.load(); }

std::uint64_t PerformanceCounter() {
    static const std::uint64_t frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        // The fallback of 1 keeps the divisions below from dividing by zero.
        return static_cast<std::uint64_t>(f.QuadPart > 0 ? f.QuadPart : 1);
    }();
    LARGE_INTEGER c;
    ::QueryPerformanceCounter(&c);
    const auto count = static_cast<std::uint64_t>(c.QuadPart);
    // Nanoseconds, with whole seconds and remainder scaled apart. At 10 MHz a count of 25000000
    // gives 2000000000 + 500000000. Multiplying the whole count first would overflow 64 bits after
    // about half an hour.
    return count / frequency * 1000000000u + count % frequency * 1000000000u / frequency;
}

void SleepMs(std::int64_t ms) {
    while (ms > 0) {
        // Sleep takes 32 bits and reads 0xFFFFFFFF as forever, so long waits go in slices below
        // that.
        const DWORD slice = ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<DWORD>(ms);
        ::Sleep(slice);
        ms -= slice;
    }
}

int UtcOffsetMinutes() {
    if (Fake()) return 0;
    TIME_ZONE_INFORMATION tz;
    const DWORD mode = ::GetTimeZoneInformation(&tz);
    long bias = tz.Bias;
    if (mode == TIME_ZONE_ID_DAYLIGHT)
        bias += tz.DaylightBias;
    else if (mode == TIME_ZONE_ID_STANDARD)
        bias += tz.StandardBias;
    // Windows counts the bias as UTC minus local time: -60 with a daylight bias of -60 gives +120.
    return static_cast<int>(-bias);
}

void SetFakeClock(std::optional<LocalTime> fixed) {
    std::lock_guard<std::mutex> lock(g_fakeMutex);
    g_fake = fixed;
}

void AdvanceFakeTicks(std::int64_t ms) { g_tickOffset += ms; }

void ResetFakeTicks() { g_tickOffset = 0; }

}  // namespace platform
