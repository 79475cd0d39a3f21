// Ethernet frames as the simulated peers build and read them: IPv4, UDP,
// ICMP echo and a DHCP client's messages. This is the simulation's own
// code, apart from the firmware's stack, so that a fault on one side does
// not hide in the other.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim_net {

using Mac = std::array<uint8_t, 6>;
using Ip4 = std::array<uint8_t, 4>;
using Bytes = std::vector<uint8_t>;

inline constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
inline constexpr uint16_t kEtherTypeIp4 = 0x0800;
inline constexpr uint16_t kEtherTypeArp = 0x0806;

std::string to_string(const Ip4& ip);
std::string to_string(const Mac& mac);
std::optional<Ip4> parse_ip4(const std::string& text);

// The one's-complement sum of RFC 1071 over `size` bytes, folded.
uint16_t internet_checksum(const uint8_t* data, size_t size, uint32_t initial = 0);

// An Ethernet frame carrying an IPv4 datagram with a UDP payload.
Bytes udp_frame(const Mac& src_mac, const Mac& dst_mac, const Ip4& src, const Ip4& dst, uint16_t src_port,
                uint16_t dst_port, const Bytes& payload);
// An Ethernet frame carrying an ICMP echo request.
Bytes icmp_echo_frame(const Mac& src_mac, const Mac& dst_mac, const Ip4& src, const Ip4& dst, uint16_t id,
                      uint16_t sequence, const Bytes& payload);

// The parts of a received frame that the computer looks at.
struct Parsed {
    Mac dst_mac{}, src_mac{};
    uint16_t ether_type = 0;
    bool ip_valid = false;  // IPv4 with a good header checksum
    bool fragment = false;  // a piece of a fragmented datagram (more follow, or not the first)
    Ip4 src{}, dst{};
    uint8_t protocol = 0;
    uint16_t src_port = 0, dst_port = 0;  // UDP and TCP
    uint8_t icmp_type = 0;
    uint16_t icmp_id = 0, icmp_sequence = 0;
    Bytes payload;  // UDP or ICMP data
};
std::optional<Parsed> parse_frame(const uint8_t* frame, size_t size);

// A DHCP client's messages and what it reads from the server's answers.
struct DhcpLease {
    Ip4 address{};
    Ip4 netmask{};
    Ip4 server{};
    uint32_t lease_seconds = 0;
    std::string domain;
    std::optional<Ip4> router;
    std::optional<Ip4> dns;
};
inline constexpr uint8_t kDhcpDiscover = 1, kDhcpOffer = 2, kDhcpRequest = 3, kDhcpAck = 5, kDhcpNak = 6;
// The BOOTP payload of a DISCOVER or REQUEST (a REQUEST names `requested`
// and the server).
Bytes dhcp_client_message(uint8_t type, uint32_t xid, const Mac& mac, const Ip4* requested, const Ip4* server);
// The message type of a server's answer to `xid` for `mac`, with its lease;
// nothing when the payload is not such an answer.
std::optional<std::pair<uint8_t, DhcpLease>> dhcp_read_answer(const Bytes& payload, uint32_t xid, const Mac& mac);

}  // namespace sim_net
