// A device with a settings file: its host name reaches the WebUSB landing
// page and its address moves the DHCP pool, which wraps past .255 without
// handing out .0.
#include "usb_network_test_support.h"

#include <gtest/gtest.h>

namespace {

using usb_host::Bytes;
using usb_host::Ip4;

TEST(UsbNetworkFile, SettingsFileMovesTheNameAndThePool) {
    usb_network_test::Options options;
    options.settings = R"({"hostname":"deskbox","ip":"10.0.9.254","netmask":"255.255.0.0"})";
    usb_network_test::start(options);
    ASSERT_TRUE(usb_network_test::host().wait_link_up(20000)) << usb_network_test::host().error();

    Bytes url = {7 + 9, 3, 0};
    for(char c : std::string("deskbox.local")) url.push_back((uint8_t)c);
    EXPECT_EQ(usb_network_test::host().enumeration().descriptors["webusb_url"], url);

    // The pool follows the device's last byte, 254: 255 comes first, 0 is skipped, then 1 and 2.
    const Ip4 expected[] = {{10, 0, 9, 255}, {10, 0, 9, 1}, {10, 0, 9, 2}};
    for(size_t i = 0; i < 3; ++i) {
        const usb_host::Mac mac = {0x02, 0, 0, 0, 1, (uint8_t)i};
        // A DISCOVER alone takes no entry. The REQUEST below does, so the next MAC is offered the
        // next address instead of this one again.
        auto offer = usb_network_test::dhcp(usb_host::kDhcpDiscover, mac, nullptr);
        ASSERT_TRUE(offer) << i;
        EXPECT_EQ(offer->second.address, expected[i]);
        EXPECT_EQ(offer->second.netmask, (Ip4{255, 255, 0, 0}));
        EXPECT_EQ(offer->second.server, (Ip4{10, 0, 9, 254}));
        auto ack = usb_network_test::dhcp(usb_host::kDhcpRequest, mac, &offer->second.address);
        ASSERT_TRUE(ack && ack->first == usb_host::kDhcpAck) << i;
    }
    EXPECT_TRUE(usb_network_test::wait_log("[D][UsbNetCfg] \x1b[0mHostname: deskbox\r\n", 1000));
}

TEST(UsbNetworkFile, EmptySettingsFileIsReportedAndKeepsTheDefaults) {
    usb_network_test::Options options;
    options.settings = "";
    // Only the first start in a process acts on its options, so these count only when no earlier
    // test there has started the device.
    usb_network_test::start(options);
    ASSERT_TRUE(usb_network_test::host().wait_link_up(20000)) << usb_network_test::host().error();
    EXPECT_TRUE(usb_network_test::wait_log("[W][UsbNetCfg] \x1b[0mSettings file size is 0\r\n", 1000));
    EXPECT_TRUE(usb_network_test::wait_log("[D][UsbNetCfg] \x1b[0mIP: 10.0.4.20\r\n", 1000));
}

}  // namespace
