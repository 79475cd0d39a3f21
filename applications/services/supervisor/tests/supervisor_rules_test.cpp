// The supervisor's rules without the device: which warning shows over which, the events a
// change of the reported battery conditions gives, and the critical-battery countdown.
#include "supervisor_i.h"

#include <gtest/gtest.h>

namespace {

uint32_t bit(SupervisorWarningType type) { return 1u << type; }

}  // namespace

TEST(SupervisorRules, TheMostUrgentActiveWarningIsShown) {
    EXPECT_EQ(supervisor_shown_warning(0), SupervisorWarningTypeCount);
    EXPECT_EQ(supervisor_shown_warning(bit(SupervisorWarningTypeIntercomError)), SupervisorWarningTypeIntercomError);
    EXPECT_EQ(supervisor_shown_warning(bit(SupervisorWarningTypeBatteryLow) | bit(SupervisorWarningTypeIntercomError)),
              SupervisorWarningTypeBatteryLow);
    EXPECT_EQ(supervisor_shown_warning(bit(SupervisorWarningTypeStorageNoExternal) |
                                       bit(SupervisorWarningTypeBatteryCritical)),
              SupervisorWarningTypeBatteryCritical);
    EXPECT_EQ(supervisor_shown_warning(0x7F), SupervisorWarningTypeBatteryNotReady);
    // Which warnings leave the keys to the application: only the battery's countdown and the
    // low-battery notice; the storage warnings take Ok for their formatting.
    for(uint8_t type = 0; type < SupervisorWarningTypeCount; type++) {
        const SupervisorWarning& row = supervisor_warnings[type];
        const bool free = type == SupervisorWarningTypeBatteryCritical || type == SupervisorWarningTypeBatteryLow;
        EXPECT_EQ(row.input_locked, !free) << int(type);
        const bool storage =
            type >= SupervisorWarningTypeStorageNoPartitions && type <= SupervisorWarningTypeStorageNoExternal;
        EXPECT_EQ(row.ok_callback != nullptr, storage) << int(type);
    }
}

TEST(SupervisorRules, ChangedBatteryConditionsGiveTheirEventsInOrder) {
    SupervisorEventType out[3];
    EXPECT_EQ(supervisor_power_level_events(0, 0, out), 0u);
    EXPECT_EQ(supervisor_power_level_events(SupervisorPowerLevelLow, SupervisorPowerLevelLow, out), 0u)
        << "a condition reported again is not acted on again";

    ASSERT_EQ(supervisor_power_level_events(
                  0, SupervisorPowerLevelLow | SupervisorPowerLevelCritical | SupervisorPowerLevelNotPresent, out),
              3u);
    EXPECT_EQ(out[0], SupervisorEventTypeBatteryNotPresent);
    EXPECT_EQ(out[1], SupervisorEventTypeBatteryCriticalStart);
    EXPECT_EQ(out[2], SupervisorEventTypeBatteryLowStart);

    // A burst that went critical and back to low before the supervisor looked: the last word on
    // each condition counts.
    ASSERT_EQ(supervisor_power_level_events(SupervisorPowerLevelCritical, SupervisorPowerLevelLow, out), 2u);
    EXPECT_EQ(out[0], SupervisorEventTypeBatteryCriticalStop);
    EXPECT_EQ(out[1], SupervisorEventTypeBatteryLowStart);

    ASSERT_EQ(supervisor_power_level_events(SupervisorPowerLevelNotPresent, 0, out), 1u);
    EXPECT_EQ(out[0], SupervisorEventTypeBatteryPresent);
}

TEST(SupervisorRules, CountdownRunsFrom30ToZeroAndStaysThere) {
    EXPECT_EQ(supervisor_seconds_left(0), 30u);
    EXPECT_EQ(supervisor_seconds_left(1), 29u);
    EXPECT_EQ(supervisor_seconds_left(30), 0u);
    EXPECT_EQ(supervisor_seconds_left(31), 0u) << "USB power refuses the power-off: it counts on at 0";
}
