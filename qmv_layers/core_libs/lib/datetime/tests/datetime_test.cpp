// Calendar conversions, weekdays, leap years and the validity rules.
#include <datetime.h>

#include <gtest/gtest.h>

namespace {

// The defaults are midnight and a weekday in range, so a validity case fails only through the
// field it sets wrong. The weekday stays 1 whatever the date is.
DateTime make(uint16_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0, uint8_t second = 0,
              uint16_t millis = 0, uint8_t weekday = 1) {
    DateTime d{};
    d.year = year;
    d.month = month;
    d.day = day;
    d.hour = hour;
    d.minute = minute;
    d.second = second;
    d.millis = millis;
    d.weekday = weekday;
    return d;
}

// The expected weekday is kept apart from `when`, whose own weekday is just the default of make()
// and plays no part in the conversion to seconds.
struct Moment {
    DateTime when;
    time_t seconds;
    uint8_t weekday;
};

class Conversion : public ::testing::TestWithParam<Moment> {};

// Checks one moment in both directions, so an error in either walk shows even if the other would
// cancel it out.
TEST_P(Conversion, CalendarAndSecondsMeetBothWays) {
    Moment m = GetParam();
    EXPECT_EQ(datetime_datetime_to_timestamp(&m.when), m.seconds);
    DateTime back{};
    // A nonzero start value proves that the conversion writes the field; with 0 here a missing
    // reset would go unnoticed.
    back.millis = 777;  // must be reset by the conversion
    datetime_timestamp_to_datetime(m.seconds, &back);
    EXPECT_EQ(back.year, m.when.year);
    EXPECT_EQ(back.month, m.when.month);
    EXPECT_EQ(back.day, m.when.day);
    EXPECT_EQ(back.hour, m.when.hour);
    EXPECT_EQ(back.minute, m.when.minute);
    EXPECT_EQ(back.second, m.when.second);
    EXPECT_EQ(back.millis, 0);
    EXPECT_EQ(back.weekday, m.weekday);
}

// The moments sit on edges. 1735689599 and 1735689600 are neighbouring seconds across a new year,
// so the year, month, day and weekday all roll over between them. The last one, 4102444799, is
// above the signed 32-bit maximum of 2147483647. The timestamp makes the test name, so it must be
// unique and not negative, as a minus sign is not allowed in a name.
INSTANTIATE_TEST_SUITE_P(
    Moments, Conversion,
    ::testing::Values(Moment{make(1970, 1, 1), 0, 4},                            // a Thursday
                      Moment{make(2025, 1, 1), 1735689600, 3},                   // Wednesday
                      Moment{make(2000, 2, 29, 12), 951825600, 2},               // 2000 is a leap year
                      Moment{make(2000, 3, 1), 951868800, 3},                    // the day after it
                      Moment{make(2024, 2, 29, 23, 59, 59), 1709251199, 4},      // last second of a leap day
                      Moment{make(2024, 12, 31, 23, 59, 59), 1735689599, 2},     // day 366 of a leap year
                      Moment{make(2099, 12, 31, 23, 59, 59), 4102444799LL, 4}),  // beyond 32 bits
    [](const auto& info) { return "at_" + std::to_string((long long)info.param.seconds); });

TEST(DatetimeMillis, MillisecondVariantsCarryTheMillis) {
    DateTime d{};
    // 1735689600123 splits into 1735689600 seconds, the start of 2025, and a remainder of 123; the
    // way back must join them without loss.
    datetime_timestamp_ms_to_datetime(1735689600123LL, &d);
    EXPECT_EQ(d.year, 2025);
    EXPECT_EQ(d.month, 1);
    EXPECT_EQ(d.day, 1);
    EXPECT_EQ(d.second, 0);
    EXPECT_EQ(d.millis, 123);
    EXPECT_EQ(datetime_datetime_to_timestamp_ms(&d), 1735689600123LL);
}

TEST(DatetimeLeapYears, GregorianRule) {
    struct Row {
        uint16_t year;
        bool leap;
    };
    // Covers each branch of the rule: 2024 divides by 4, 2100 and 1900 by 100 but not 400, and
    // 2000 and 2400 by 400.
    for(Row row :
        {Row{2000, true}, Row{2024, true}, Row{2025, false}, Row{2100, false}, Row{1900, false}, Row{2400, true}}) {
        EXPECT_EQ(datetime_is_leap_year(row.year), row.leap) << row.year;
        EXPECT_EQ(datetime_get_days_per_year(row.year), row.leap ? 366 : 365) << row.year;
    }
    EXPECT_EQ(datetime_get_days_per_month(true, 2), 29);
    EXPECT_EQ(datetime_get_days_per_month(false, 2), 28);
    EXPECT_EQ(datetime_get_days_per_month(false, 4), 30);
    EXPECT_EQ(datetime_get_days_per_month(false, 12), 31);
}

// The name becomes part of the test name, so it must be unique and hold only letters, digits and
// underscores.
struct Validity {
    const char* name;
    DateTime when;
    bool valid;
};

class Validation : public ::testing::TestWithParam<Validity> {};

TEST_P(Validation, AcceptsOnlyDaysTheCalendarHas) {
    Validity v = GetParam();
    EXPECT_EQ(datetime_validate_datetime(&v.when), v.valid);
}

// Rejected rows break one field each and sit just past a limit, such as hour 24 or millis 1000.
// The leap day of 2024 passes with weekday 1 although it was a Thursday, since the weekday is
// checked for range only.
INSTANTIATE_TEST_SUITE_P(
    Cases, Validation,
    ::testing::Values(Validity{"first_day", make(2000, 1, 1, 0, 0, 0, 0, 6), true},
                      Validity{"last_moment", make(2099, 12, 31, 23, 59, 59, 999, 4), true},
                      Validity{"leap_day_2024", make(2024, 2, 29), true},
                      Validity{"leap_day_2000", make(2000, 2, 29), true},
                      Validity{"no_leap_day_2025", make(2025, 2, 29), false},
                      Validity{"april_31", make(2025, 4, 31), false}, Validity{"april_30", make(2025, 4, 30), true},
                      Validity{"day_0", make(2025, 1, 0), false}, Validity{"month_13", make(2025, 13, 1), false},
                      Validity{"month_0", make(2025, 0, 1), false}, Validity{"year_1999", make(1999, 12, 31), false},
                      Validity{"year_2100", make(2100, 1, 1), false}, Validity{"hour_24", make(2025, 1, 1, 24), false},
                      Validity{"minute_60", make(2025, 1, 1, 0, 60), false},
                      Validity{"second_60", make(2025, 1, 1, 0, 0, 60), false},
                      Validity{"millis_1000", make(2025, 1, 1, 0, 0, 0, 1000), false},
                      Validity{"weekday_0", make(2025, 1, 1, 0, 0, 0, 0, 0), false},
                      Validity{"weekday_8", make(2025, 1, 1, 0, 0, 0, 0, 8), false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
