/*
 * Builds Ethernet frames byte by byte and takes received ones apart, and does the same for DHCP
 * client payloads. The frame builders append to one growing vector in wire order: Ethernet header,
 * IPv4 header, then the transport part. Checksum fields go in as zero and are patched once the
 * bytes they cover are in place. The DHCP functions deal only in UDP payloads, so their bytes fit
 * the payload of udp_frame and of a Parsed. The IPv4 identification counter is the only state kept
 * between calls.
 */
#include <sim_net/packets.h>

#include <cstdio>
#include <cstring>

namespace sim_net {

namespace {

// Network byte order, high byte first: 0x0800 is stored as 08 00.
void put16(Bytes& b, uint16_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
uint16_t get16(const uint8_t* p) { return (uint16_t)((p[0] << 8) | p[1]); }

// Takes the source first, but the wire has the destination first.
Bytes ethernet(const Mac& src, const Mac& dst, uint16_t type) {
    Bytes b(dst.begin(), dst.end());
    b.insert(b.end(), src.begin(), src.end());
    put16(b, type);
    return b;
}

// Appends an IPv4 header (no options) for `payload_size` bytes of `protocol`.
void ip4_header(Bytes& b, const Ip4& src, const Ip4& dst, uint8_t protocol, size_t payload_size) {
    // Shared by UDP and ICMP frames, so consecutive datagrams get different identifications; it
    // wraps after 65535.
    static uint16_t s_id = 1;
    const size_t start = b.size();
    b.push_back(0x45);
    b.push_back(0);
    put16(b, (uint16_t)(20 + payload_size));
    put16(b, s_id++);
    put16(b, 0);
    b.push_back(64);
    b.push_back(protocol);
    // The checksum must be zero while the header is summed; the sum then goes into bytes 10 and
    // 11, counted from `start` because the Ethernet header is already in `b`.
    put16(b, 0);
    b.insert(b.end(), src.begin(), src.end());
    b.insert(b.end(), dst.begin(), dst.end());
    const uint16_t sum = internet_checksum(b.data() + start, 20);
    b[start + 10] = (uint8_t)(sum >> 8);
    b[start + 11] = (uint8_t)sum;
}

constexpr uint8_t kCookie[4] = {99, 130, 83, 99};

// Options of a BOOTP payload (after the 240 fixed bytes): code -> data.
bool find_option(const Bytes& payload, uint8_t code, Bytes* out) {
    size_t at = 240;
    while(at < payload.size()) {
        const uint8_t here = payload[at];
        if(here == 255) return false;
        // Padding is a single byte without a length, so it can't be skipped like the other
        // options.
        if(here == 0) {
            ++at;
            continue;
        }
        if(at + 1 >= payload.size()) return false;
        const size_t len = payload[at + 1];
        // An option whose data would run past the payload ends the search, which keeps the copy
        // below in bounds.
        if(at + 2 + len > payload.size()) return false;
        if(here == code) {
            out->assign(payload.begin() + (long)at + 2, payload.begin() + (long)(at + 2 + len));
            return true;
        }
        at += 2 + len;
    }
    return false;
}

}  // namespace

std::string to_string(const Ip4& ip) {
    char text[16];
    snprintf(text, sizeof(text), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
    return text;
}

std::string to_string(const Mac& mac) {
    char text[18];
    snprintf(text, sizeof(text), "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

std::optional<Ip4> parse_ip4(const std::string& text) {
    unsigned a, b, c, d;
    char tail;
    if(sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 || c > 255 || d > 255) {
        return std::nullopt;
    }
    return Ip4{(uint8_t)a, (uint8_t)b, (uint8_t)c, (uint8_t)d};
}

// `sum` may start with words already added up, as udp_frame does with its pseudo-header. Bytes 45
// 00 FF add up to 0x4500 + 0xFF00 = 0x14400, fold to 0x4401 and return 0xBBFE.
uint16_t internet_checksum(const uint8_t* data, size_t size, uint32_t sum) {
    for(size_t i = 0; i + 1 < size; i += 2) sum += get16(data + i);
    // An odd last byte counts as the high half of a word padded with zero.
    if(size & 1) sum += (uint32_t)data[size - 1] << 8;
    while(sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return (uint16_t)~sum;
}

Bytes udp_frame(const Mac& src_mac, const Mac& dst_mac, const Ip4& src, const Ip4& dst, uint16_t src_port,
                uint16_t dst_port, const Bytes& payload) {
    Bytes b = ethernet(src_mac, dst_mac, kEtherTypeIp4);
    ip4_header(b, src, dst, 17, 8 + payload.size());
    const size_t udp = b.size();
    put16(b, src_port);
    put16(b, dst_port);
    put16(b, (uint16_t)(8 + payload.size()));
    put16(b, 0);
    b.insert(b.end(), payload.begin(), payload.end());
    // Pseudo-header: addresses, protocol, length.
    uint32_t pseudo = 0;
    pseudo += (uint32_t)((src[0] << 8) | src[1]) + (uint32_t)((src[2] << 8) | src[3]);
    pseudo += (uint32_t)((dst[0] << 8) | dst[1]) + (uint32_t)((dst[2] << 8) | dst[3]);
    pseudo += 17 + (uint32_t)(8 + payload.size());
    uint16_t sum = internet_checksum(b.data() + udp, b.size() - udp, pseudo);
    // In UDP over IPv4 a zero checksum means that none was computed, so a computed zero is sent as
    // its one's-complement equal, 0xFFFF.
    if(sum == 0) sum = 0xFFFF;
    b[udp + 6] = (uint8_t)(sum >> 8);
    b[udp + 7] = (uint8_t)sum;
    return b;
}

Bytes icmp_echo_frame(const Mac& src_mac, const Mac& dst_mac, const Ip4& src, const Ip4& dst, uint16_t id,
                      uint16_t sequence, const Bytes& payload) {
    Bytes b = ethernet(src_mac, dst_mac, kEtherTypeIp4);
    ip4_header(b, src, dst, 1, 8 + payload.size());
    const size_t icmp = b.size();
    b.push_back(8);  // echo request
    b.push_back(0);
    put16(b, 0);
    put16(b, id);
    put16(b, sequence);
    b.insert(b.end(), payload.begin(), payload.end());
    const uint16_t sum = internet_checksum(b.data() + icmp, b.size() - icmp);
    b[icmp + 2] = (uint8_t)(sum >> 8);
    b[icmp + 3] = (uint8_t)sum;
    return b;
}

// Returns nothing only for a frame too short for an Ethernet header. Otherwise the fields read so
// far are returned and the rest keep their defaults, so check `ip_valid` before using the IPv4
// ones.
std::optional<Parsed> parse_frame(const uint8_t* frame, size_t size) {
    if(size < 14) return std::nullopt;
    Parsed p;
    memcpy(p.dst_mac.data(), frame, 6);
    memcpy(p.src_mac.data(), frame + 6, 6);
    p.ether_type = get16(frame + 12);
    if(p.ether_type != kEtherTypeIp4 || size < 34) return p;
    const uint8_t* ip = frame + 14;
    const size_t header = (size_t)(ip[0] & 0x0F) * 4;
    const size_t total = get16(ip + 2);
    if((ip[0] >> 4) != 4 || header < 20 || total < header || 14 + total > size) return p;
    // Summing a header together with its own correct checksum gives 0xFFFF, whose complement is 0.
    if(internet_checksum(ip, header) != 0) return p;
    p.ip_valid = true;
    // The mask leaves out the don't-fragment bit, 0x4000, which doesn't make a datagram a
    // fragment.
    p.fragment = (get16(ip + 6) & 0x3FFF) != 0;  // more fragments, or an offset
    p.protocol = ip[9];
    memcpy(p.src.data(), ip + 12, 4);
    memcpy(p.dst.data(), ip + 16, 4);
    const uint8_t* body = ip + header;
    // Measured from the IPv4 length rather than `size`, so Ethernet padding stays out: a 60-byte
    // frame with a total of 32 has a 12-byte body, not 26.
    const size_t body_size = total - header;
    if(p.fragment && (get16(ip + 6) & 0x1FFF) != 0) return p;  // no transport header here
    if(p.protocol == 17 && body_size >= 8) {
        p.src_port = get16(body);
        p.dst_port = get16(body + 2);
        // A first fragment carries the UDP length of the whole datagram, so it is capped at what
        // is here: length 3008 in a 1480-byte body yields 1472 payload bytes.
        const size_t udp_size = std::min<size_t>(get16(body + 4), body_size);
        if(udp_size >= 8) p.payload.assign(body + 8, body + udp_size);
    } else if(p.protocol == 6 && body_size >= 20) {
        p.src_port = get16(body);
        p.dst_port = get16(body + 2);
    } else if(p.protocol == 1 && body_size >= 8) {
        p.icmp_type = body[0];
        p.icmp_id = get16(body + 4);
        p.icmp_sequence = get16(body + 6);
        p.payload.assign(body + 8, body + body_size);
    }
    return p;
}

Bytes dhcp_client_message(uint8_t type, uint32_t xid, const Mac& mac, const Ip4* requested, const Ip4* server) {
    Bytes b(240, 0);
    b[0] = 1;  // request
    b[1] = 1;  // Ethernet
    b[2] = 6;
    b[4] = (uint8_t)(xid >> 24);
    b[5] = (uint8_t)(xid >> 16);
    b[6] = (uint8_t)(xid >> 8);
    b[7] = (uint8_t)xid;
    b[10] = 0x80;  // answers by broadcast: the client has no address yet
    memcpy(&b[28], mac.data(), 6);
    memcpy(&b[236], kCookie, 4);
    b.insert(b.end(), {53, 1, type});
    if(requested) b.insert(b.end(), {50, 4, (*requested)[0], (*requested)[1], (*requested)[2], (*requested)[3]});
    if(server) b.insert(b.end(), {54, 4, (*server)[0], (*server)[1], (*server)[2], (*server)[3]});
    // Asks for netmask, router, DNS server and domain name, which dhcp_read_answer looks for.
    b.insert(b.end(), {55, 4, 1, 3, 6, 15});  // parameter request list
    b.push_back(255);
    // Only ever pads: with both optional addresses the message is 262 bytes long.
    b.resize(300, 0);  // the minimum a BOOTP message has
    return b;
}

std::optional<std::pair<uint8_t, DhcpLease>> dhcp_read_answer(const Bytes& payload, uint32_t xid, const Mac& mac) {
    // 240 bytes cover every fixed offset read below; an operation code of 2 marks a reply.
    if(payload.size() < 240 || payload[0] != 2) return std::nullopt;
    const uint32_t their =
        (uint32_t)payload[4] << 24 | (uint32_t)payload[5] << 16 | (uint32_t)payload[6] << 8 | payload[7];
    if(their != xid || memcmp(&payload[28], mac.data(), 6) != 0 || memcmp(&payload[236], kCookie, 4) != 0) {
        return std::nullopt;
    }
    Bytes value;
    if(!find_option(payload, 53, &value) || value.size() != 1) return std::nullopt;
    const uint8_t type = value[0];
    DhcpLease lease;
    memcpy(lease.address.data(), &payload[16], 4);
    // A missing or wrongly sized option leaves its lease field at the default, so an answer with
    // only a message type is still accepted.
    if(find_option(payload, 1, &value) && value.size() == 4) memcpy(lease.netmask.data(), value.data(), 4);
    if(find_option(payload, 54, &value) && value.size() == 4) memcpy(lease.server.data(), value.data(), 4);
    if(find_option(payload, 51, &value) && value.size() == 4) {
        lease.lease_seconds = (uint32_t)value[0] << 24 | (uint32_t)value[1] << 16 | (uint32_t)value[2] << 8 | value[3];
    }
    if(find_option(payload, 15, &value)) lease.domain.assign(value.begin(), value.end());
    // Routers and DNS servers come as lists of addresses; the first one is taken.
    if(find_option(payload, 3, &value) && value.size() >= 4) lease.router = Ip4{value[0], value[1], value[2], value[3]};
    if(find_option(payload, 6, &value) && value.size() >= 4) lease.dns = Ip4{value[0], value[1], value[2], value[3]};
    return std::make_pair(type, lease);
}

}  // namespace sim_net
