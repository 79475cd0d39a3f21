/*
 * Converts between calendar fields and seconds since 1970 by walking whole years, then whole
 * months, and checks that a set of fields forms a date in the accepted range. Both directions
 * share one leap-year rule and one month table, which keeps them inverse for valid dates. The
 * millisecond functions wrap the second-based ones and add only the remainder. Conversion to a
 * timestamp does not validate its input first.
 */
#include "datetime.h"

#include <zelk/core/check.h>

const uint16_t datetime_days_per_year[2] = {365, 366};
const uint8_t datetime_days_per_month[2][12] = {
    {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
    {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31},
};

namespace {
constexpr int64_t kSecondsPerDay = 86400;
constexpr uint16_t kEpochYear = 1970;
}  // namespace

bool datetime_is_leap_year(uint16_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint16_t datetime_get_days_per_year(uint16_t year) { return datetime_days_per_year[datetime_is_leap_year(year)]; }

// The table counts from 0, so month 0 would index before the row and month 13 past it.
uint8_t datetime_get_days_per_month(bool leap_year, uint8_t month) {
    return datetime_days_per_month[leap_year ? 1 : 0][month - 1];
}

bool datetime_validate_datetime(DateTime* datetime) {
    zelk_check(datetime);
    const DateTime& d = *datetime;
    if(d.second > 59 || d.millis > 999 || d.minute > 59 || d.hour > 23) return false;
    if(d.year < 2000 || d.year > 2099) return false;
    if(d.month < 1 || d.month > 12) return false;
    // The day must exist in its month: a calendar value of 31 April or of
    // 29 February in a common year would be stored by the clock as given
    // and read back as a day that never was.
    if(d.day < 1 || d.day > datetime_get_days_per_month(datetime_is_leap_year(d.year), d.month)) return false;
    if(d.weekday < 1 || d.weekday > 7) return false;
    return true;
}

time_t datetime_datetime_to_timestamp(DateTime* datetime) {
    zelk_check(datetime);
    const DateTime& d = *datetime;
    int64_t leap_years = 0;
    int64_t common_years = 0;
    // Counts the years completed before d.year. For 1 March 2000 that is 7 leap and 23 common
    // years, 10957 days; January and February add 31 + 29, giving day 11017, or 951868800 seconds.
    for(uint16_t year = kEpochYear; year < d.year; ++year) {
        if(datetime_is_leap_year(year)) {
            ++leap_years;
        } else {
            ++common_years;
        }
    }
    int64_t days = leap_years * datetime_days_per_year[1] + common_years * datetime_days_per_year[0];
    bool leap = datetime_is_leap_year(d.year);
    // The bound of 12 keeps the table index in range for a month that was not validated.
    for(uint8_t month = 1; month < d.month && month <= 12; ++month) days += datetime_get_days_per_month(leap, month);
    days += (int64_t)d.day - 1;
    return (time_t)(days * kSecondsPerDay + (int64_t)d.hour * 3600 + (int64_t)d.minute * 60 + (int64_t)d.second);
}

time_t datetime_datetime_to_timestamp_ms(DateTime* datetime) {
    return datetime_datetime_to_timestamp(datetime) * 1000 + datetime->millis;
}

void datetime_timestamp_to_datetime(time_t seconds, DateTime* datetime) {
    zelk_check(datetime);
    // Before 1970 the year walk below would never end and the remainders
    // would be negative.
    zelk_check(seconds >= 0);
    int64_t days = (int64_t)seconds / kSecondsPerDay;
    int64_t rest = (int64_t)seconds % kSecondsPerDay;
    // Day 0 was a Thursday: (0 + 3) % 7 + 1 = 4.
    datetime->weekday = (uint8_t)(((days + 3) % 7) + 1);
    uint16_t year = kEpochYear;
    while(days >= datetime_get_days_per_year(year)) {
        days -= datetime_get_days_per_year(year);
        ++year;
    }
    bool leap = datetime_is_leap_year(year);
    uint8_t month = 1;
    // With 60 days left in 2000, January takes 31 and February 29, which leaves 0: 1 March.
    while(month < 12 && days >= datetime_get_days_per_month(leap, month)) {
        days -= datetime_get_days_per_month(leap, month);
        ++month;
    }
    datetime->year = year;
    datetime->month = month;
    datetime->day = (uint8_t)(days + 1);
    datetime->hour = (uint8_t)(rest / 3600);
    datetime->minute = (uint8_t)((rest % 3600) / 60);
    datetime->second = (uint8_t)(rest % 60);
    datetime->millis = 0;
}

void datetime_timestamp_ms_to_datetime(time_t milliseconds, DateTime* datetime) {
    zelk_check(milliseconds >= 0);
    datetime_timestamp_to_datetime(milliseconds / 1000, datetime);
    // Must follow the call above, which sets millis to 0.
    datetime->millis = (uint16_t)(milliseconds % 1000);
}
