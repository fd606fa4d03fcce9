// File times, DOS date and time words, the clocks and Sleep.
#include "kernel.h"

#include <cerrno>
#include <chrono>

#include <time.h>

namespace vornplat {

namespace {

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr int64_t kEpochDelta = 116444736000000000LL;
constexpr int64_t kTicksPerSecond = 10000000LL;

using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

} // namespace

// The high word is widened before the shift, because shifting a 32-bit value by 32 is undefined.
uint64_t filetime_value(const FILETIME &ft) {
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

FILETIME filetime_from_value(uint64_t value) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(value);
    ft.dwHighDateTime = static_cast<DWORD>(value >> 32);
    return ft;
}

// Fractions below 100 ns are dropped: 1 s and 250 ns become 10000002 ticks plus the epoch offset.
// A time before 1601 would be negative and becomes 0.
FILETIME filetime_from_timespec(const struct timespec &ts) {
    int64_t ticks = static_cast<int64_t>(ts.tv_sec) * kTicksPerSecond +
                    ts.tv_nsec / 100 + kEpochDelta;
    return filetime_from_value(ticks < 0 ? 0 : static_cast<uint64_t>(ticks));
}

struct timespec timespec_from_filetime(const FILETIME &ft) {
    // FILETIME values beyond INT64_MAX are not times any system keeps.
    int64_t ticks = static_cast<int64_t>(filetime_value(ft) & INT64_MAX) - kEpochDelta;
    // Division truncates toward zero, so times before 1970 can leave a negative remainder, while
    // tv_nsec must not be negative. For -1 tick, sec 0 and rest -1 become sec -1 and rest 9999999,
    // which is 999999900 ns.
    int64_t sec = ticks / kTicksPerSecond;
    int64_t rest = ticks % kTicksPerSecond;
    if (rest < 0) {
        rest += kTicksPerSecond;
        --sec;
    }
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(rest * 100);
    return ts;
}

} // namespace vornplat

using namespace vornplat;

namespace {

// struct tm counts years from 1900 and months from 0, SYSTEMTIME from year 0 and month 1.
void fill_systemtime(SYSTEMTIME *out, const struct tm &tm, long nsec) {
    out->wYear = static_cast<WORD>(tm.tm_year + 1900);
    out->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    out->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    out->wDay = static_cast<WORD>(tm.tm_mday);
    out->wHour = static_cast<WORD>(tm.tm_hour);
    out->wMinute = static_cast<WORD>(tm.tm_min);
    // struct tm allows second 60 for a leap second; it is reported as 59.
    out->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    out->wMilliseconds = static_cast<WORD>(nsec / 1000000);
}

} // namespace

extern "C" {

BOOL FileTimeToDosDateTime(const FILETIME *time, LPWORD dos_date, LPWORD dos_time) {
    if (!time || !dos_date || !dos_time) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Universal time as it stands: no time-zone conversion.
    const int64_t seconds = static_cast<int64_t>(filetime_value(*time) / kTicksPerSecond) -
                            kEpochDelta / kTicksPerSecond;
    // Rounds down to whole days as above: second -1 becomes day -1, second 86399.
    int64_t day = seconds / 86400;
    int64_t second_of_day = seconds % 86400;
    if (second_of_day < 0) {
        second_of_day += 86400;
        --day;
    }
    const year_month_day ymd{sys_days{days{day}}};
    const int year = static_cast<int>(ymd.year());
    // The DOS date has seven bits for the year, 0 to 127 counted from 1980.
    if (year < 1980 || year > 2107) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The date word holds the day in bits 0-4, the month in bits 5-8 and the year above:
    // 2000-02-29 is 20 << 9 | 2 << 5 | 29 = 10333.
    const unsigned month = static_cast<unsigned>(ymd.month());
    const unsigned mday = static_cast<unsigned>(ymd.day());
    const unsigned hour = static_cast<unsigned>(second_of_day / 3600);
    const unsigned minute = static_cast<unsigned>(second_of_day / 60 % 60);
    // DOS time counts in steps of two seconds, so an odd second is rounded down: 59 is stored as
    // 29 and reads back as 58.
    const unsigned sec = static_cast<unsigned>(second_of_day % 60);
    *dos_date = static_cast<WORD>((year - 1980) << 9 | month << 5 | mday);
    *dos_time = static_cast<WORD>(hour << 11 | minute << 5 | sec / 2);
    return TRUE;
}

// Undoes the packing above: 10333 gives year 20, month 2 and day 29. A zero date word is refused,
// since its month and day are 0.
BOOL DosDateTimeToFileTime(WORD dos_date, WORD dos_time, FILETIME *time) {
    const int year = 1980 + (dos_date >> 9);
    const unsigned month = (dos_date >> 5) & 0x0F;
    const unsigned mday = dos_date & 0x1F;
    const unsigned hour = dos_time >> 11;
    const unsigned minute = (dos_time >> 5) & 0x3F;
    // Five bits can hold 30 and 31, which would mean 60 or 62 seconds; the check below refuses
    // them.
    const unsigned half_seconds = dos_time & 0x1F;
    const year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                             std::chrono::day{mday}};
    // ok() also refuses days a month does not have (February 30th).
    if (!time || !ymd.ok() || hour > 23 || minute > 59 || half_seconds > 29) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Days since 1970. The year is at least 1980, so this is positive and the unsigned cast below
    // loses nothing.
    const int64_t day = sys_days{ymd}.time_since_epoch().count();
    const int64_t seconds = day * 86400 + hour * 3600 + minute * 60 + half_seconds * 2;
    *time = filetime_from_value(static_cast<uint64_t>(seconds * kTicksPerSecond + kEpochDelta));
    return TRUE;
}

void GetLocalTime(SYSTEMTIME *out) {
    if (!out)
        return;
    // One clock reading supplies both the seconds and the milliseconds, so they belong together.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    localtime_r(&now.tv_sec, &tm);
    fill_systemtime(out, tm, now.tv_nsec);
}

// Like GetLocalTime, but gmtime_r applies no time zone.
void GetSystemTime(SYSTEMTIME *out) {
    if (!out)
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm tm {};
    gmtime_r(&now.tv_sec, &tm);
    fill_systemtime(out, tm, now.tv_nsec);
}

void Sleep(DWORD ms) {
    struct timespec left;
    // tv_nsec must stay below one second, hence the split: 1500 ms is 1 s and 500000000 ns.
    left.tv_sec = static_cast<time_t>(ms / 1000);
    left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
    // When a signal interrupts the sleep, nanosleep stores the time remaining in `left`, so the
    // next round sleeps for the rest and not the full time again.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

} // extern "C"
