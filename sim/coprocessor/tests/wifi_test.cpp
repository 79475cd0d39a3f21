// The co-processor's Wi-Fi as the device meets it on the link: answers to
// Scan, Connect and Disconnect from the access-point table, the reports of
// a lost association and of a reset, the table file, the trace that never
// shows a passphrase, and the outbound rule of the network behind it.
#include <sim_net/packets.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "scripted_device.h"
#include "wifi_net.h"

using namespace coproc_test;

namespace {

// Length of each WifiControl message to the device, whatever its type. A scan answer explains the
// size: 4 bytes, 28 entries of 36 bytes up to offset 1012, then 4 bytes that start with the count.
constexpr size_t kResponseSize = 1016;

// Builds a Connect message of 100 bytes: the type at 0, the SSID from 1, the passphrase from 35
// and the security at 99. The zero fill ends both strings. The copies take the full length given,
// so an SSID may have at most 34 bytes and a passphrase at most 64.
std::vector<uint8_t> connect_request(const std::string& ssid, const std::string& passphrase, uint8_t security) {
    std::vector<uint8_t> r(100, 0);
    r[0] = 2;
    memcpy(r.data() + 1, ssid.data(), ssid.size());
    memcpy(r.data() + 35, passphrase.data(), passphrase.size());
    r[99] = security;
    return r;
}

// A message that needs nothing but its type, 1 for Scan or 3 for Disconnect, at the same 100 bytes
// as a Connect.
std::vector<uint8_t> request(uint8_t type) {
    std::vector<uint8_t> r(100, 0);
    r[0] = type;
    return r;
}

// The WifiControl messages that came over the wire (the announcements of a
// new synchronisation aside).
std::vector<std::vector<uint8_t>> answers(ScriptedDevice& device) {
    std::vector<std::vector<uint8_t>> out;
    // take_frames empties the wire, so each call yields only what came since the last one. A frame
    // on a channel other than the two named here fails the test.
    for(const Frame& f : device.take_frames()) {
        if(f[0] == IntercomChannelIdMeta) continue;
        EXPECT_EQ(f[0], IntercomChannelIdWifiControl);
        out.push_back(payload_of(f));
        EXPECT_EQ(out.back().size(), kResponseSize);
    }
    return out;
}

// A device that is past the handshake and has announced both Wi-Fi channels, so a test can begin
// with its first request.
struct WifiDevice {
    explicit WifiDevice(const std::string& table_file = "") : device(config(table_file)) {
        device.sync();
        device.announce(IntercomChannelIdWifiControl);
        device.announce(IntercomChannelIdWifiData);
        // Drops the simulator's own announcements, which sync() leaves on the wire.
        device.take_wire();
    }
    // Static because the constructor calls it to build `device`, before the object is complete.
    static Config config(const std::string& table_file) {
        Config c;
        c.initial_switch = -1;
        c.channels.wifi.access_points_file = table_file;
        return c;
    }
    // Returns what the simulator sends without the clock moving. Anything due later needs
    // advance_ms() and another call of answers().
    std::vector<std::vector<uint8_t>> send(const std::vector<uint8_t>& message) {
        device.send_frame(IntercomChannelIdWifiControl, message);
        return answers(device);
    }
    ScriptedDevice device;
};

// Tries the refused connections first and the one that succeeds last, so that the association it
// leaves is there for the two Disconnects. Home is joined only after those, to check the details
// in the report.
TEST(WifiSim, ConnectAnswersFromTheAccessPointTable) {
    WifiDevice w;
    ASSERT_TRUE(w.device.command("wifi ap add Home wpa2 pass-word-1 rssi=-52 channel=11 bssid=02:aa:00:00:00:01").ok);
    ASSERT_TRUE(w.device.command("wifi ap add Cafe open").ok);
    ASSERT_TRUE(w.device.command("wifi ap add Attic wpa3 pass-word-2").ok);
    ASSERT_TRUE(w.device.command("wifi ap off Attic").ok);
    struct Case {
        const char* ssid;
        const char* passphrase;
        uint8_t security;
        uint8_t status;
    };
    // Attic is asked for with its right passphrase and still gives 6, so being switched off counts
    // like being absent. Home takes security 2, as the later connect shows; the case with 1
    // differs in nothing else.
    const Case cases[] = {
        {"Nowhere", "", 0, 6},           // AccessPointNotFound
        {"Attic", "pass-word-2", 5, 6},  // switched off
        {"Home", "pass-word-2", 2, 7},   // AuthenticationFailed: passphrase
        {"Home", "pass-word-1", 1, 7},   // AuthenticationFailed: security
        {"Hom", "pass-word-1", 2, 6},    // a prefix is another network
        {"Cafe", "anything", 0, 0},      // open: the passphrase does not matter
    };
    for(const Case& c : cases) {
        const auto got = w.send(connect_request(c.ssid, c.passphrase, c.security));
        // Stops the test before got[0] is read from an empty list.
        ASSERT_GE(got.size(), 1u) << c.ssid;
        EXPECT_EQ(got[0][0], 2) << c.ssid;
        EXPECT_EQ(got[0][1], c.status) << c.ssid;
        if(c.status == 0) {
            // The report of the association follows the answer.
            ASSERT_EQ(got.size(), 2u);
            // Type 4 is the report of a change in the association. Its state is at offset 4, while
            // an answer has its status at offset 1.
            EXPECT_EQ(got[1][0], 4);
            EXPECT_EQ(got[1][4], 1);  // Connected
        } else {
            EXPECT_EQ(got.size(), 1u) << c.ssid;
        }
    }
    EXPECT_EQ(w.send(request(3))[0][1], 0);  // Disconnect while associated: Ok
    EXPECT_EQ(w.send(request(3))[0][1], 4);  // then AlreadyDisconnected

    const auto home = w.send(connect_request("Home", "pass-word-1", 2));
    ASSERT_EQ(home.size(), 2u);
    EXPECT_EQ(home[0][1], 0);
    const std::vector<uint8_t> bssid = {0x02, 0xaa, 0, 0, 0, 1};
    // The report holds the BSSID at offsets 5 to 10, the RSSI at 12 to 15 and the channel at 16
    // and 17. Offset 11 lies between them and is not checked.
    EXPECT_EQ(std::vector<uint8_t>(home[1].begin() + 5, home[1].begin() + 11), bssid);
    int32_t rssi;
    uint16_t channel;
    // memcpy reads the numbers in the host's byte order, and signed for the RSSI, so -52 comes
    // back as -52.
    memcpy(&rssi, home[1].data() + 12, 4);
    memcpy(&channel, home[1].data() + 16, 2);
    EXPECT_EQ(rssi, -52);
    EXPECT_EQ(channel, 11);
}

TEST(WifiSim, ConnectFaultsAnswerTimeoutErrorOrNothing) {
    WifiDevice w;
    ASSERT_TRUE(w.device.command("wifi ap add Cafe open").ok);
    // The order matters: "none" comes last, so its status 0 shows that the fault set before it is
    // cleared. The -1 stands for no message at all and is never compared with a status byte.
    const std::pair<const char*, int> cases[] = {{"timeout", 2}, {"error", 1}, {"silent", -1}, {"none", 0}};
    for(const auto& [fault, status] : cases) {
        ASSERT_TRUE(w.device.command(std::string("wifi fault connect ") + fault).ok);
        const auto got = w.send(connect_request("Cafe", "", 0));
        if(status < 0) {
            EXPECT_TRUE(got.empty()) << fault;
        } else {
            // At least one, because a connect that succeeds sends the association report as a
            // second message.
            ASSERT_GE(got.size(), 1u) << fault;
            EXPECT_EQ(got[0][1], status) << fault;
        }
    }
}

TEST(WifiSim, ScanListsTheAccessPointsThatAreOnAtMost28) {
    WifiDevice w;
    // Adds Net0 to Net30 with RSSI -30 to -60. With Net0 off, 30 are on, two more than an answer
    // can hold, so Net29 and Net30 are left out.
    for(int i = 0; i < 31; i++) {
        ASSERT_TRUE(
            w.device.command("wifi ap add Net" + std::to_string(i) + " open rssi=-" + std::to_string(30 + i)).ok);
    }
    ASSERT_TRUE(w.device.command("wifi ap off Net0").ok);
    const auto got = w.send(request(1));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0][1012], 28);
    // Entry i starts at 4 + 36 * i with its SSID, which a zero byte ends. The first entry is Net1,
    // so the switched-off Net0 takes no place.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data() + 4)), "Net1");
    // The last byte of the entry holds the RSSI without its sign: Net1 was added with -31, which
    // gives 31.
    EXPECT_EQ(got[0][4 + 35], 31);  // the RSSI's magnitude
    // The 28th and last entry starts at 4 + 27 * 36 = 976 and ends at 1012, where the count
    // stands.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got[0].data() + 4 + 27 * 36)), "Net28");
}

TEST(WifiSim, LossesAndResetsAreReportedAsTheDeviceExpectsThem) {
    WifiDevice w;
    ASSERT_TRUE(w.device.command("wifi ap add Home open bssid=02:aa:00:00:00:01 channel=6").ok);
    EXPECT_FALSE(w.device.command("wifi drop").ok);  // nothing associated
    ASSERT_EQ(w.send(connect_request("Home", "", 0)).size(), 2u);

    // Moves the clock and returns the states reported since the last take, oldest first. With 0 ms
    // it collects what the command itself has already sent. A message other than a report fails
    // the test.
    auto states = [&](uint64_t ms) {
        w.device.advance_ms(ms);
        std::vector<int> out;
        for(const auto& a : answers(w.device)) {
            EXPECT_EQ(a[0], 4);
            out.push_back(a[4]);
        }
        return out;
    };
    // The argument is the time in milliseconds until the association is back, so the second report
    // comes only once the clock has moved by 100.
    ASSERT_TRUE(w.device.command("wifi drop 100").ok);
    EXPECT_EQ(states(0), std::vector<int>{2});    // Reconnecting at once
    EXPECT_EQ(states(100), std::vector<int>{1});  // Connected again

    // The new BSSID, the new channel 40 and 50 ms without an association. The final report must
    // carry the new values: offset 6 is the BSSID's second byte, 0xbb, and offset 16 the channel's
    // low byte, enough for 40.
    ASSERT_TRUE(w.device.command("wifi roam 02:bb:00:00:00:09 40 50").ok);
    EXPECT_EQ(states(0), std::vector<int>{2});
    w.device.advance_ms(50);
    const auto roamed = answers(w.device);
    ASSERT_EQ(roamed.size(), 1u);
    EXPECT_EQ(roamed[0][4], 1);
    EXPECT_EQ(roamed[0][6], 0xbb);
    EXPECT_EQ(roamed[0][16], 40);

    // A co-processor reset: Reconnecting, then Disconnected, once it runs
    // again; nothing is associated afterwards.
    w.device.line(LinkLineReset, 0);
    // Level 0 holds the co-processor in reset and level 1 lets it run. The handshake has to be
    // done again before frames can pass.
    w.device.line(LinkLineReset, 1);
    w.device.sync();
    // The wire is not emptied between the 200 ms inside sync() and these 400 ms, so the list
    // covers both waits. answers() leaves out the new announcements.
    EXPECT_EQ(states(400), (std::vector<int>{2, 0}));
    // Status 4, AlreadyDisconnected, confirms that the association itself is gone and not only
    // reported so.
    EXPECT_EQ(w.send(request(3))[0][1], 4);
}

TEST(WifiSim, TheTableOutlivesTheSimulatorInItsFile) {
    char folder[] = "/tmp/wifi-sim-test-XXXXXX";
    ASSERT_TRUE(mkdtemp(folder));
    const std::string file = std::string(folder) + "/wifi-access-points.txt";
    {
        std::ofstream seed(file);
        // A line holds SSID, security, passphrase ("-" for none), RSSI, channel, BSSID and on or
        // off. The comment and the broken line are passed over, and the entry after them is still
        // read.
        seed << "# a comment\nHome wpa2 pass-word-1 -52 11 02:aa:00:00:00:01 on\nbroken line\n"
                "Attic open - -70 1 02:aa:00:00:00:02 off\n";
    }
    {
        WifiDevice w(file);
        const Reply listed = w.device.command("wifi ap");
        ASSERT_EQ(listed.lines.size(), 2u);
        // The listing tells that a passphrase is set but does not print it.
        EXPECT_EQ(listed.lines[0], "Home wpa2 rssi -52 channel 11 bssid 02:aa:00:00:00:01 on passphrase set");
        EXPECT_EQ(listed.lines[1], "Attic open rssi -70 channel 1 bssid 02:aa:00:00:00:02 off");
        ASSERT_TRUE(w.device.command("wifi ap on Attic").ok);
        ASSERT_TRUE(w.device.command("wifi ap remove Home").ok);
        EXPECT_FALSE(w.device.command("wifi ap add Bad wpa2").ok);  // a secured network needs a passphrase
    }
    // The first simulator is destroyed at the end of the block above, so this one can know the
    // changes only from the file.
    WifiDevice again(file);
    const Reply listed = again.device.command("wifi ap");
    // A single line shows that Home's removal was kept and that the refused Bad left no entry.
    ASSERT_EQ(listed.lines.size(), 1u);
    EXPECT_EQ(listed.lines[0], "Attic open rssi -70 channel 1 bssid 02:aa:00:00:00:02 on");
    unlink(file.c_str());
    rmdir(folder);
}

// Connects with the right passphrase, then searches each trace line for it, both as text and as a
// hex dump.
TEST(WifiSim, TheTraceNeverShowsTheConnectPassphrase) {
    WifiDevice w;
    ASSERT_TRUE(w.device.command("wifi ap add Home wpa2 sesame-open-1").ok);
    w.send(connect_request("Home", "sesame-open-1", 2));
    const Reply trace = w.device.command("trace show 20");
    bool seen = false;
    for(const std::string& line : trace.lines) {
        EXPECT_EQ(line.find("73 65 73 61 6d 65"), std::string::npos) << line;  // "sesame" in hex
        EXPECT_EQ(line.find("sesame"), std::string::npos) << line;
        // Without this the test would pass on an empty trace; it proves that the Connect was
        // traced, with its SSID and security.
        seen = seen || line.find("wifi: Connect ssid \"Home\" security 2") != std::string::npos;
    }
    EXPECT_TRUE(seen);
}

// ---- the outbound rule

using sim_net::Ip4;
using sim_net::Mac;

const Mac kDeviceMac = {0x02, 0x09, 0x17, 0, 0, 1};
const Mac kGatewayMac = {0x52, 0x55, 10, 0, 5, 2};
const Ip4 kDeviceIp = {10, 0, 5, 15};

// An Ethernet frame with an IPv4 header and a bare TCP header.
std::vector<uint8_t> tcp_frame(const Ip4& dst, uint16_t src_port, uint16_t dst_port) {
    // 14 bytes of Ethernet, 20 of IPv4 and 20 of TCP, with no data. The zero fill supplies each
    // field that is not set below.
    std::vector<uint8_t> f(14 + 20 + 20, 0);
    memcpy(f.data(), kGatewayMac.data(), 6);
    memcpy(f.data() + 6, kDeviceMac.data(), 6);
    f[12] = 0x08;
    uint8_t* ip = f.data() + 14;
    // Version 4 and a header of 5 words, 20 bytes. The total length of 40 leaves out the Ethernet
    // header and fits in the low byte.
    ip[0] = 0x45;
    ip[3] = 40;
    ip[8] = 64;
    ip[9] = 6;
    memcpy(ip + 12, kDeviceIp.data(), 4);
    memcpy(ip + 16, dst.data(), 4);
    // Computed while the checksum's own two bytes are still zero, as IPv4 requires, then stored
    // high byte first.
    const uint16_t sum = sim_net::internet_checksum(ip, 20);
    ip[10] = (uint8_t)(sum >> 8);
    ip[11] = (uint8_t)sum;
    uint8_t* tcp = ip + 20;
    tcp[0] = (uint8_t)(src_port >> 8);
    tcp[1] = (uint8_t)src_port;
    tcp[2] = (uint8_t)(dst_port >> 8);
    tcp[3] = (uint8_t)dst_port;
    tcp[12] = 0x50;
    return f;
}

// A datagram from the device with three bytes of data, sent to the gateway's MAC whatever the IP
// destination.
std::vector<uint8_t> udp(const Ip4& dst, uint16_t src_port, uint16_t dst_port) {
    return sim_net::udp_frame(kDeviceMac, kGatewayMac, kDeviceIp, dst, src_port, dst_port, {1, 2, 3});
}

TEST(WifiNetRule, TheDeviceReachesOnlyTheNamedHostPortsAndAnswersItsForwards) {
    coproc::WifiNetConfig config;
    std::string error;
    ASSERT_TRUE(coproc::wifi_net_option("--wifi-outbound", "1883", &config, &error));
    // The bare 1883 above names a TCP port; UDP needs its prefix. Port 0 and an address of three
    // parts are refused below.
    ASSERT_TRUE(coproc::wifi_net_option("--wifi-outbound", "udp:12345", &config, &error));
    ASSERT_TRUE(coproc::wifi_net_option("--wifi-forward", "0:80", &config, &error));
    EXPECT_FALSE(coproc::wifi_net_option("--wifi-outbound", "tcp:0", &config, &error));
    EXPECT_FALSE(coproc::wifi_net_option("--wifi-name", "x=1.2.3", &config, &error));
    coproc::WifiNet net(config);
    using V = coproc::WifiNet::Verdict;
    const Ip4 host = {10, 0, 5, 2}, outside = {8, 8, 8, 8}, broadcast = {255, 255, 255, 255};
    std::vector<uint8_t> arp(42, 0);
    // Only the EtherType is set: ARP passes on that alone, with an empty body.
    arp[12] = 0x08;
    arp[13] = 0x06;
    std::vector<uint8_t> bad_checksum = tcp_frame(host, 40000, 1883);
    // Flips the checksum's high byte in a frame that would otherwise pass, so the checksum alone
    // accounts for the Drop.
    bad_checksum[14 + 10] ^= 0xFF;
    const std::vector<uint8_t> echo = sim_net::icmp_echo_frame(kDeviceMac, kGatewayMac, kDeviceIp, host, 1, 1, {0});
    const std::vector<uint8_t> echo_out =
        sim_net::icmp_echo_frame(kDeviceMac, kGatewayMac, kDeviceIp, outside, 1, 1, {0});
    struct Case {
        const char* name;
        std::vector<uint8_t> frame;
        V verdict;
    };
    // A named port passes only if protocol, address and port all match: 1883 passes over TCP to
    // the host, but not over UDP or to another address. Port 53 gives Name at either address. Port
    // 80 passes as the source port, which is how the answers of a forwarded server look.
    const Case cases[] = {
        {"ARP", arp, V::Pass},
        {"DHCP", udp(broadcast, 68, 67), V::Pass},
        {"a name query", udp({10, 0, 5, 3}, 40000, 53), V::Name},
        {"a name query to a public resolver", udp(outside, 40000, 53), V::Name},
        {"a named TCP port of the host", tcp_frame(host, 40000, 1883), V::Pass},
        {"a named UDP port of the host", udp(host, 40000, 12345), V::Pass},
        {"another TCP port of the host", tcp_frame(host, 40000, 22), V::Drop},
        {"the named port over UDP", udp(host, 40000, 1883), V::Drop},
        {"the named port elsewhere", tcp_frame(outside, 40000, 1883), V::Drop},
        {"an answer from a forwarded port", tcp_frame(host, 80, 51234), V::Pass},
        {"echo to the gateway", echo, V::Pass},
        {"echo elsewhere", echo_out, V::Drop},
        {"a bad IPv4 header", bad_checksum, V::Drop},
        {"a runt", {1, 2, 3}, V::Drop},
    };
    for(const Case& c : cases) EXPECT_EQ(net.check_outbound(c.frame), c.verdict) << c.name;
    // The same DHCP frame passed in the table above; the switch changes the state of `net`, so it
    // comes after the loop.
    net.set_dhcp_silent(true);
    EXPECT_EQ(net.check_outbound(udp(broadcast, 68, 67)), V::Drop);
}

TEST(WifiNetRule, MappedHostPortsAreMovedBothWaysWithTheirChecksumsKept) {
    coproc::WifiNetConfig config;
    std::string error;
    // The device's port stands before the equals sign and the host's real port after it. UDP and
    // TCP are mapped by separate options.
    ASSERT_TRUE(coproc::wifi_net_option("--wifi-outbound", "udp:443=20443", &config, &error));
    ASSERT_TRUE(coproc::wifi_net_option("--wifi-outbound", "443=20443", &config, &error));
    // In turn: no host port, host port 0, no device port, and a port above 65535.
    for(const char* bad : {"443=", "443=0", "=443", "443=70000"}) {
        EXPECT_FALSE(coproc::wifi_net_option("--wifi-outbound", bad, &config, &error)) << bad;
    }
    coproc::WifiNet net(config);
    const Ip4 host = {10, 0, 5, 2};
    // The rule is asked with the port the device used, 443, before map_ports changes it to 20443.
    EXPECT_EQ(net.check_outbound(udp(host, 40000, 443)), coproc::WifiNet::Verdict::Pass);
    // The UDP header and data (frames differ in their IPv4 id).
    auto datagram = [](const std::vector<uint8_t>& f) { return std::vector<uint8_t>(f.begin() + 34, f.end()); };

    std::vector<uint8_t> out = udp(host, 40000, 443);
    // True is the way out, where the destination port changes. False is the way back, where the
    // source port changes, so the device sees the answer come from the 443 it wrote to.
    net.map_ports(out, true);
    EXPECT_EQ(datagram(out), datagram(udp(host, 40000, 20443)));
    std::vector<uint8_t> back = sim_net::udp_frame(kGatewayMac, kDeviceMac, host, kDeviceIp, 20443, 40000, {9, 8});
    net.map_ports(back, false);
    EXPECT_EQ(datagram(back),
              datagram(sim_net::udp_frame(kGatewayMac, kDeviceMac, host, kDeviceIp, 443, 40000, {9, 8})));
    // Other hosts stay as they are.
    std::vector<uint8_t> other = udp({10, 0, 5, 9}, 40000, 443);
    const std::vector<uint8_t> before = other;
    net.map_ports(other, true);
    EXPECT_EQ(other, before);
    std::vector<uint8_t> tcp = tcp_frame(host, 40000, 443);
    net.map_ports(tcp, true);
    // The destination port is at offsets 36 and 37, high byte first: 0x4F * 256 + 0xDB = 20443.
    EXPECT_EQ((tcp[14 + 20 + 2] << 8) | tcp[14 + 20 + 3], 20443);
}

TEST(WifiNetPeer, TheDotFiftyPeerAnswersArpAndHandsItsDatagramsToALoopbackPort) {
    const int receiver = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(receiver, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(receiver, reinterpret_cast<sockaddr*>(&at), sizeof(at)), 0);
    socklen_t length = sizeof(at);
    // The address was bound with port 0, so the system chose a free port; this reads it back for
    // the option below.
    getsockname(receiver, reinterpret_cast<sockaddr*>(&at), &length);
    timeval wait{10, 0};
    // Makes recv give up after ten seconds, so a lost datagram fails the test instead of hanging
    // it.
    setsockopt(receiver, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));

    coproc::WifiNetConfig config;
    config.mode = coproc::WifiNetConfig::Mode::Slirp;
    std::string error;
    ASSERT_TRUE(
        coproc::wifi_net_option("--wifi-peer-udp", "5000:" + std::to_string(ntohs(at.sin_port)), &config, &error));
    EXPECT_FALSE(coproc::wifi_net_option("--wifi-peer-udp", "5000:x", &config, &error));
    coproc::WifiNet net(config);
    const Ip4 peer = {10, 0, 5, 50};
    using V = coproc::WifiNet::Verdict;
    // The peer takes UDP on its named port alone; the next port and TCP on the same port are
    // dropped.
    EXPECT_EQ(net.check_outbound(udp(peer, 40000, 5000)), V::Peer);
    EXPECT_EQ(net.check_outbound(udp(peer, 40000, 5001)), V::Drop);
    EXPECT_EQ(net.check_outbound(tcp_frame(peer, 40000, 5000)), V::Drop);

    // Who has 10.0.5.50? The answer names the peer's address for the asker.
    std::vector<uint8_t> who(42, 0);
    memset(who.data(), 0xFF, 6);
    memcpy(who.data() + 6, kDeviceMac.data(), 6);
    // EtherType ARP, then Ethernet and IPv4 with address lengths 6 and 4, and operation 1, a
    // request. These ten bytes fill offsets 12 to 21, so the sender's MAC starts at 22.
    const uint8_t arp_head[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    memcpy(who.data() + 12, arp_head, sizeof(arp_head));
    memcpy(who.data() + 22, kDeviceMac.data(), 6);
    memcpy(who.data() + 28, kDeviceIp.data(), 4);
    memcpy(who.data() + 38, peer.data(), 4);
    const std::vector<uint8_t> answer = net.peer_arp_answer(who);
    ASSERT_EQ(answer.size(), 42u);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin(), answer.begin() + 6),
              std::vector<uint8_t>(kDeviceMac.begin(), kDeviceMac.end()));
    // Operation 2 is a reply. Sender and target have changed places: the peer's IP is now at 28
    // and the asker's at 38.
    EXPECT_EQ(answer[21], 2);
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 28, answer.begin() + 32),
              std::vector<uint8_t>(peer.begin(), peer.end()));
    EXPECT_EQ(std::vector<uint8_t>(answer.begin() + 38, answer.begin() + 42),
              std::vector<uint8_t>(kDeviceIp.begin(), kDeviceIp.end()));
    who[41] = 51;
    EXPECT_TRUE(net.peer_arp_answer(who).empty());

    net.start();
    net.set_associated(true);
    std::vector<uint8_t> payload(977);
    // The pattern repeats after 255 bytes, not 256: byte 255 is 0 and byte 256 is 1. Data shifted
    // by 256 bytes would therefore not compare equal.
    for(size_t i = 0; i < payload.size(); i++) payload[i] = (uint8_t)(i % 255);
    net.from_device(sim_net::udp_frame(kDeviceMac, kGatewayMac, kDeviceIp, peer, 40000, 5000, payload));
    // Larger than the payload, so a datagram with extra bytes would show in the length instead of
    // being cut to fit.
    std::vector<uint8_t> got(2000);
    const ssize_t n = recv(receiver, got.data(), got.size(), 0);
    // Must hold before the resize: a timeout returns -1, which the cast would turn into a huge
    // size.
    ASSERT_EQ(n, 977);
    got.resize((size_t)n);
    EXPECT_EQ(got, payload);
    // The status line must begin with the peer's address and port and count one datagram, the one
    // given to from_device. Asking check_outbound about port 5000 earlier did not add to it.
    bool counted = false;
    for(const std::string& line : net.status())
        counted |= line.find("peer udp 10.0.5.50:5000") == 0 && line.find("datagrams 1") != std::string::npos;
    EXPECT_TRUE(counted);
    close(receiver);
}

}  // namespace
