#pragma once
#include <cstdint>
#include <optional>

namespace platform {

struct LocalTime {
    int year = 1970;   // four digits
    int month = 1;     // 1..12
    int day = 1;       // 1..31
    int hour = 0;
    int minute = 0;
    int second = 0;
    int millisecond = 0;
    int weekday = 4;   // 0 = Sunday
    int yearday = 0;   // 0..365
};

LocalTime NowLocal();
LocalTime NowUtc();
std::int64_t UnixSeconds();
// Monotonic milliseconds, for intervals.
std::int64_t TickMs();
// A free-running high-resolution counter (nanoseconds on POSIX).
std::uint64_t PerformanceCounter();
void SleepMs(std::int64_t ms);
// Offset of local time from UTC in minutes (positive east).
int UtcOffsetMinutes();

// Tests set a fixed time: NowLocal, NowUtc and UnixSeconds then return it
// (UTC offset 0). SleepMs is unaffected.
void SetFakeClock(std::optional<LocalTime> fixed);
// Tests move the tick clock ahead: TickMs adds the sum of all steps so far.
// It keeps running, so waits that count ticks still end.
void AdvanceFakeTicks(std::int64_t ms);
void ResetFakeTicks();

}  // namespace platform
