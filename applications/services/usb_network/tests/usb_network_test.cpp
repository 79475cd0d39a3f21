// The USB network as the computer sees it through the simulated host: the
// DHCP pool and its rules, hostile DHCP datagrams, the device's address
// and MAC on the wire, the pool check of the access rules, and what the
// interface does with the computer gone.
#include "usb_network_test_support.h"

#include <usb_network.h>
#include <usb_network_i.h>

#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include "runtime_test_support.h"

#include <chip/usb_otg.h>
#include <zelk/core/record.h>

#include <gtest/gtest.h>

#include <cstring>

namespace {

using usb_host::Bytes;
using usb_host::Ip4;
using usb_host::Mac;

constexpr Mac kClientA = {0x02, 0, 0, 0, 0, 0xA1}, kClientB = {0x02, 0, 0, 0, 0, 0xB2},
              kClientC = {0x02, 0, 0, 0, 0, 0xC3}, kClientD = {0x02, 0, 0, 0, 0, 0xD4};

class UsbNetwork : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        usb_network_test::start();
        ASSERT_TRUE(usb_network_test::host().wait_link_up(20000)) << usb_network_test::host().error();
    }
};

// DISCOVER and REQUEST for one client; the ACK's lease, or nothing.
std::optional<usb_host::DhcpLease> lease_for(const Mac& mac) {
    auto offer = usb_network_test::dhcp(usb_host::kDhcpDiscover, mac, nullptr);
    if(!offer || offer->first != usb_host::kDhcpOffer) return std::nullopt;
    auto ack = usb_network_test::dhcp(usb_host::kDhcpRequest, mac, &offer->second.address);
    if(!ack || ack->first != usb_host::kDhcpAck) return std::nullopt;
    return ack->second;
}

// The suite's cases run in order on one device: the pool fills as they go.
TEST_F(UsbNetwork, PoolServesThreeComputersWithTheirOptions) {
    // Asking twice before requesting gets the same free entry.
    auto first = usb_network_test::dhcp(usb_host::kDhcpDiscover, kClientA, nullptr);
    auto again = usb_network_test::dhcp(usb_host::kDhcpDiscover, kClientA, nullptr);
    ASSERT_TRUE(first && again);
    EXPECT_EQ(first->first, usb_host::kDhcpOffer);
    EXPECT_EQ(first->second.address, (Ip4{10, 0, 4, 21}));
    EXPECT_EQ(again->second.address, first->second.address);

    const auto a = lease_for(kClientA);
    const auto b = lease_for(kClientB);
    const auto c = lease_for(kClientC);
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->address, (Ip4{10, 0, 4, 21}));
    EXPECT_EQ(b->address, (Ip4{10, 0, 4, 22}));
    EXPECT_EQ(c->address, (Ip4{10, 0, 4, 23}));
    EXPECT_EQ(a->server, (Ip4{10, 0, 4, 20}));
    EXPECT_EQ(a->netmask, (Ip4{255, 255, 255, 0}));
    EXPECT_EQ(a->lease_seconds, 86400u);
    EXPECT_EQ(a->domain, "usb");
    EXPECT_FALSE(a->router.has_value());
    EXPECT_FALSE(a->dns.has_value());

    // A fourth computer gets no offer.
    EXPECT_FALSE(usb_network_test::dhcp(usb_host::kDhcpDiscover, kClientD, nullptr, 500).has_value());
    // An address held by another computer gets no answer (and no NAK).
    const Ip4 held = b->address;
    EXPECT_FALSE(usb_network_test::dhcp(usb_host::kDhcpRequest, kClientD, &held, 500).has_value());
    // A computer asking again keeps its own entry.
    EXPECT_EQ(lease_for(kClientB)->address, held);
}

TEST_F(UsbNetwork, AnswersAreWholeMessagesToTheBroadcastAddress) {
    const Bytes message =
        usb_host::dhcp_client_message(usb_host::kDhcpDiscover, 0x11223344, kClientA, nullptr, nullptr);
    // From another client port: the answer goes to it.
    usb_network_test::clear_frames();
    ASSERT_TRUE(usb_network_test::send(
        usb_host::udp_frame(kClientA, usb_host::kBroadcastMac, {0, 0, 0, 0}, {255, 255, 255, 255}, 6868, 67, message)));
    auto answer = usb_network_test::wait_frame(
        [](const usb_host::Parsed& p) { return p.ip_valid && p.protocol == 17 && p.src_port == 67; }, 2000);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->dst_port, 6868);
    EXPECT_EQ(answer->dst, (Ip4{255, 255, 255, 255}));
    EXPECT_EQ(answer->src, (Ip4{10, 0, 4, 20}));
    EXPECT_EQ(answer->dst_mac, usb_host::kBroadcastMac);
    EXPECT_EQ(answer->payload.size(), 516u);
}

TEST_F(UsbNetwork, HostileDatagramsGetNoAnswerAndChangeNothing) {
    Bytes valid = usb_host::dhcp_client_message(usb_host::kDhcpDiscover, 0x55667788, kClientD, nullptr, nullptr);
    Bytes no_type = valid;
    no_type[240] = 12;  // host name option instead of the message type
    Bytes runaway = valid;
    runaway[240] = 53;
    runaway[241] = 250;  // a length past the end of the option area
    Bytes cookie_only(valid.begin(), valid.begin() + 240);
    Bytes request_no_address = usb_host::dhcp_client_message(usb_host::kDhcpRequest, 7, kClientD, nullptr, nullptr);
    Bytes request_short_address = request_no_address;
    // 53,1,3 then 50 with a length of 3.
    request_short_address[243] = 50;
    request_short_address[244] = 3;
    const Bytes cases[] = {Bytes(10, 0x01),    cookie_only,           no_type,         runaway,
                           request_no_address, request_short_address, Bytes(600, 0xFF)};
    for(const Bytes& payload : cases) {
        usb_network_test::clear_frames();
        ASSERT_TRUE(usb_network_test::send(usb_host::udp_frame(kClientD, usb_host::kBroadcastMac, {0, 0, 0, 0},
                                                               {255, 255, 255, 255}, 68, 67, payload)));
        EXPECT_FALSE(usb_network_test::wait_frame(
            [](const usb_host::Parsed& p) { return p.ip_valid && p.protocol == 17 && p.src_port == 67; }, 300))
            << "payload of " << payload.size() << " bytes";
    }
    // The server still answers, with the pool as it was.
    auto b = lease_for(kClientB);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->address, (Ip4{10, 0, 4, 22}));
}

TEST_F(UsbNetwork, DeviceAnswersTheLargestEchoFromItsOwnMacInOneFrame) {
    const Mac host_mac = usb_network_test::host().enumeration().host_mac;
    const Mac device_mac = usb_network_test::device_mac();
    // The device's MAC is the computer's (string 5) with bit 0 of the last byte flipped.
    Mac flipped = host_mac;
    flipped[5] ^= 1;
    EXPECT_EQ(device_mac, flipped);
    usb_network_test::clear_frames();
    ASSERT_TRUE(usb_network_test::send(
        usb_host::icmp_echo_frame(host_mac, device_mac, {10, 0, 4, 21}, {10, 0, 4, 20}, 0x4242, 1, Bytes(1472, 0x61))));
    // The device asks who 10.0.4.21 is before it answers: the computer tells it.
    auto who = usb_network_test::wait_frame([](const usb_host::Parsed& p) { return p.ether_type == 0x0806; }, 3000);
    ASSERT_TRUE(who);
    EXPECT_EQ(who->src_mac, device_mac);
    Bytes arp(device_mac.begin(), device_mac.end());
    arp.insert(arp.end(), host_mac.begin(), host_mac.end());
    arp.insert(arp.end(), {0x08, 0x06, 0, 1, 0x08, 0x00, 6, 4, 0, 2});
    arp.insert(arp.end(), host_mac.begin(), host_mac.end());
    arp.insert(arp.end(), {10, 0, 4, 21});
    arp.insert(arp.end(), device_mac.begin(), device_mac.end());
    arp.insert(arp.end(), {10, 0, 4, 20});
    ASSERT_TRUE(usb_network_test::send(arp));
    auto reply = usb_network_test::wait_frame(
        [](const usb_host::Parsed& p) { return p.ip_valid && p.protocol == 1 && p.icmp_type == 0; }, 3000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->icmp_id, 0x4242);
    EXPECT_EQ(reply->src_mac, device_mac);
    EXPECT_EQ(reply->src, (Ip4{10, 0, 4, 20}));
    // The largest echo fits one 1514-byte frame: 1500 bytes of IP, unfragmented.
    EXPECT_FALSE(reply->fragment);
    EXPECT_EQ(reply->payload, Bytes(1472, 0x61));
}

TEST_F(UsbNetwork, PoolAddressesAreTheDhcpAddresses) {
    struct Case {
        Ip4 address;
        bool pool;
    };
    // clang-format off
    const Case cases[] = {{{10, 0, 4, 21}, true},  {{10, 0, 4, 22}, true},   {{10, 0, 4, 23}, true},
                          {{10, 0, 4, 20}, false}, {{10, 0, 4, 24}, false},  {{127, 0, 0, 1}, false},
                          {{10, 0, 5, 21}, false}, {{21, 4, 0, 10}, false}};
    // clang-format on
    kernel_test::run_in_task([&] {
        ::UsbNetwork* usb = static_cast<::UsbNetwork*>(zelk_record_open(RECORD_USB_NETWORK));
        for(const Case& c : cases) {
            EXPECT_EQ(usb_network_is_dhcp_addr(usb, c.address.data()), c.pool) << usb_host::to_string(c.address);
        }
        zelk_record_close(RECORD_USB_NETWORK);
    });
}

TEST(UsbNetworkPool, FollowsTheDeviceAddressSkippingItAndZero) {
    struct Case {
        uint8_t device;
        uint8_t pool[3];
    };
    const Case cases[] = {{20, {21, 22, 23}}, {1, {2, 3, 4}},   {253, {254, 255, 1}},
                          {254, {255, 1, 2}}, {255, {1, 2, 3}}, {0, {1, 2, 3}}};
    for(const Case& c : cases) {
        uint8_t last[kUsbNetworkPoolSize];
        usb_network_pool({10, 0, 4, c.device}, last);
        EXPECT_EQ(std::vector<uint8_t>(last, last + 3), std::vector<uint8_t>(c.pool, c.pool + 3)) << (int)c.device;
    }
}

// Runs last in the suite: the cable comes out.
TEST_F(UsbNetwork, WithTheComputerGoneSendingReportsInUseAndKeepsTheBuffer) {
    chip_usb_set_suspended(true);
    chip_usb_set_cable(false);
    err_t result = ERR_OK;
    bool unchanged = false;
    kernel_test::run_in_task([&] {
        LOCK_TCPIP_CORE();
        struct netif* ex = nullptr;
        struct netif* n = nullptr;
        NETIF_FOREACH(n) {
            if(n->name[0] == 'E' && n->name[1] == 'X') ex = n;
        }
        ASSERT_NE(ex, nullptr);
        struct pbuf* p = pbuf_alloc(PBUF_RAW, 60 + ETH_PAD_SIZE, PBUF_RAM);
        memset(p->payload, 0x33, p->len);
        void* payload = p->payload;
        const u16_t len = p->len, tot_len = p->tot_len;
        result = ex->linkoutput(ex, p);
        unchanged = p->payload == payload && p->len == len && p->tot_len == tot_len;
        pbuf_free(p);
        UNLOCK_TCPIP_CORE();
    });
    EXPECT_EQ(result, ERR_USE);
    EXPECT_TRUE(unchanged);
}

}  // namespace
