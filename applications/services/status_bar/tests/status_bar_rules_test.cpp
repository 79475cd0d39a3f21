// What the status bar makes of the Wi-Fi service's states and of the charger's report.
#include "status_bar.h"

#include <gtest/gtest.h>

TEST(StatusBarRules, WifiStatesMapToTheIconAndUnknownOnesHideIt) {
    struct Case {
        uint8_t wifi_state;
        uint8_t icon;
    };
    // Unknown, disconnected, connected, connecting, disconnecting, reconnecting; then values
    // the service does not send, which hide the icon instead of halting the device.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 2}, {4, 2}, {5, 2}, {6, 0}, {200, 0}, {255, 0}};
    for(const Case& c : cases) EXPECT_EQ(status_bar_wifi_icon_state(c.wifi_state), c.icon) << int(c.wifi_state);
}

TEST(StatusBarRules, ChargeShownIsClampedAndFullWhenTheChargerIsDone) {
    EXPECT_EQ(status_bar_shown_charge(false, 0), 0);
    EXPECT_EQ(status_bar_shown_charge(false, 57), 57);
    EXPECT_EQ(status_bar_shown_charge(false, 100), 100);
    EXPECT_EQ(status_bar_shown_charge(false, 101), 100);
    EXPECT_EQ(status_bar_shown_charge(false, 255), 100);
    EXPECT_EQ(status_bar_shown_charge(true, 93), 100) << "charging done reads full whatever the voltage says";
}
