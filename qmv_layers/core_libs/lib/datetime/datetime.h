// Calendar arithmetic on DateTime: validation, leap years, month lengths and
// conversion to and from seconds or milliseconds since 1970-01-01 00:00:00.
// No time zones: the real-time clock keeps UTC; callers that show local time
// add their offset before converting.
//
// Pure functions, callable from any context.
#pragma once

#include <cstdint>
#include <ctime>

typedef struct {
    uint8_t hour;     // 0-23
    uint8_t minute;   // 0-59
    uint8_t second;   // 0-59
    uint16_t millis;  // 0-999
    uint8_t day;      // 1 to the month's length
    uint8_t month;    // 1-12
    uint16_t year;    // full year, 2000-2099 for a valid value
    uint8_t weekday;  // 1 = Monday to 7 = Sunday
} DateTime;

extern const uint16_t datetime_days_per_year[2];
extern const uint8_t datetime_days_per_month[2][12];

// True for a value the real-time clock can hold: every field in range and
// the day within its month (February 29 only in leap years). The weekday
// is range-checked only, not matched against the date.
bool datetime_validate_datetime(DateTime* datetime);

bool datetime_is_leap_year(uint16_t year);
uint16_t datetime_get_days_per_year(uint16_t year);
// `month` 1 to 12; the caller keeps it in range.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month);

// Seconds (or milliseconds) since 1970-01-01 00:00:00. Weekday is ignored,
// and millis too for the seconds variant. NULL is a crash.
time_t datetime_datetime_to_timestamp(DateTime* datetime);
time_t datetime_datetime_to_timestamp_ms(DateTime* datetime);

// Fills `datetime` from a timestamp of 0 or more; a negative timestamp (a
// moment before 1970) is a crash. NULL is a crash.
void datetime_timestamp_to_datetime(time_t seconds, DateTime* datetime);
void datetime_timestamp_ms_to_datetime(time_t milliseconds, DateTime* datetime);
