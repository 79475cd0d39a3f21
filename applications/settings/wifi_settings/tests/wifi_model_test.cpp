// What the Wi-Fi service's states and addresses mean on the settings screens.
#include "wifi_model.h"

#include <gtest/gtest.h>

#include <string>

// Walks six service states, four of which read as offline; the service's own Disconnected reads as
// not set up, not as the model's Disconnected.
TEST(WifiSettingsModel, ServiceStatesMapToNotSetUpOfflineAndConnected) {
    struct Case {
        WifiState service;
        WifiModelState model;
    };
    const Case cases[] = {
        {WifiStateUnknown, WifiModelStateDisconnected},       {WifiStateDisconnected, WifiModelStateNotConfigured},
        {WifiStateConnected, WifiModelStateConnected},        {WifiStateConnecting, WifiModelStateDisconnected},
        {WifiStateDisconnecting, WifiModelStateDisconnected}, {WifiStateReconnecting, WifiModelStateDisconnected},
    };
    for(const Case& c : cases) EXPECT_EQ(wifi_model_state_of(c.service), c.model) << int(c.service);
}

// One string and one configuration serve all three cases, so each call must also replace the text
// left by the call before.
TEST(WifiSettingsModel, AddressesReadInNetworkOrderAndIpv6IsNamed) {
    ZelkString* out = zelk_string_alloc();
    WifiIpConfig config{};
    config.type = WifiIpTypeV4;
    const uint8_t address[4] = {10, 0, 5, 15};
    for(int i = 0; i < 4; i++) config.ip4.address.bytes[i] = address[i];
    wifi_model_format_ip(&config, out);
    EXPECT_EQ(std::string(zelk_string_get_cstr(out)), "10.0.5.15");
    // Every byte unsigned: 255 is not -1.
    for(int i = 0; i < 4; i++) config.ip4.address.bytes[i] = 255;
    wifi_model_format_ip(&config, out);
    EXPECT_EQ(std::string(zelk_string_get_cstr(out)), "255.255.255.255");
    // The bytes stay at 255: the type alone decides that the name is shown in place of an address.
    config.type = WifiIpTypeV6;
    wifi_model_format_ip(&config, out);
    EXPECT_EQ(std::string(zelk_string_get_cstr(out)), "IP v6");
    zelk_string_free(out);
}
