/*
 * Hands out leases over one lwIP UDP control block, with its state in `s_server`. on_datagram
 * copies a datagram into `s_server.message`, reads the message type and calls handle_discover or
 * handle_request, which pick a table entry; fill_answer then turns that same buffer into the reply
 * and send_answer broadcasts it. The entries' mac fields are the only record of who holds what.
 * Since one buffer serves both directions, one datagram must be finished with before the next is
 * read.
 */
#include "dhserver.h"

#include "lwip/pbuf.h"
#include "lwip/udp.h"

#include <zelk/core/check.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};
constexpr size_t kFixedPart = offsetof(DHCP_TYPE, options);  // everything up to the options

enum : uint8_t {
    OptionPad = 0,
    OptionSubnetMask = 1,
    OptionRouter = 3,
    OptionDns = 6,
    OptionDomainName = 15,
    OptionRequestedAddress = 50,
    OptionLeaseTime = 51,
    OptionMessageType = 53,
    OptionServerId = 54,
    OptionEnd = 255,
};

enum : uint8_t {
    DhcpDiscover = 1,
    DhcpOffer = 2,
    DhcpRequest = 3,
    DhcpAck = 5,
};

struct Server {
    struct udp_pcb* pcb = nullptr;
    const dhcp_config_t* config = nullptr;
    DHCP_TYPE message;
};
Server s_server;

bool is_free(const dhcp_entry_t& entry) {
    static constexpr uint8_t kNone[6] = {};
    return memcmp(entry.mac, kNone, sizeof(kNone)) == 0;
}

dhcp_entry_t* entry_by_mac(const uint8_t* mac) {
    for(int i = 0; i < s_server.config->num_entry; ++i) {
        if(memcmp(s_server.config->entries[i].mac, mac, 6) == 0) return &s_server.config->entries[i];
    }
    return nullptr;
}

// `addr` holds the four bytes as they travel in the packet; lwIP keeps ip4_addr_t in network order
// too, so no swap is needed.
dhcp_entry_t* entry_by_addr(const uint8_t* addr) {
    for(int i = 0; i < s_server.config->num_entry; ++i) {
        if(memcmp(&s_server.config->entries[i].addr.addr, addr, 4) == 0) return &s_server.config->entries[i];
    }
    return nullptr;
}

dhcp_entry_t* vacant_entry() {
    for(int i = 0; i < s_server.config->num_entry; ++i) {
        if(is_free(s_server.config->entries[i])) return &s_server.config->entries[i];
    }
    return nullptr;
}

class OptionWriter {
public:
    // Zeroes are pad options: what the request left here is gone, and the bytes after the end
    // option read as padding.
    explicit OptionWriter(uint8_t* area) : area_(area) { memset(area_, 0, kDhcpOptionsSize); }
    void add(uint8_t code, const void* data, size_t length) {
        // Counts code, length, data and one byte kept back for the end option; an option that does
        // not fit is left out whole. After 27 bytes a 245-byte domain still fits (27 + 2 + 245 + 1
        // = 275), a 246-byte one does not.
        if(at_ + 2 + length + 1 > kDhcpOptionsSize) return;  // the end option always fits
        area_[at_++] = code;
        area_[at_++] = (uint8_t)length;
        memcpy(area_ + at_, data, length);
        at_ += length;
    }
    void end() { area_[at_++] = OptionEnd; }

private:
    uint8_t* area_;
    size_t at_ = 0;
};

// Turns the request in `s_server.message` into the answer for `entry`.
void fill_answer(uint8_t type, const dhcp_entry_t& entry) {
    const dhcp_config_t& config = *s_server.config;
    DHCP_TYPE& m = s_server.message;
    // Fields not written here, such as xid and chaddr, go back as the client sent them, which is
    // how it recognises its answer.
    m.op = 2;  // reply
    m.secs = 0;
    m.flags = 0;
    memcpy(m.yiaddr, &entry.addr.addr, 4);
    memcpy(m.magic, kMagicCookie, sizeof(kMagicCookie));
    OptionWriter options(m.options);
    options.add(OptionMessageType, &type, 1);
    options.add(OptionServerId, &netif_ip4_addr(config.netif)->addr, 4);
    // Most significant byte first, as the wire wants: 86400 seconds is 0x00015180 and becomes 0,
    // 1, 81, 128.
    const uint8_t lease[4] = {(uint8_t)(entry.lease >> 24), (uint8_t)(entry.lease >> 16), (uint8_t)(entry.lease >> 8),
                              (uint8_t)entry.lease};
    options.add(OptionLeaseTime, lease, sizeof(lease));
    options.add(OptionSubnetMask, &netif_ip4_netmask(config.netif)->addr, 4);
    if(!ip4_addr_isany_val(config.router)) options.add(OptionRouter, &config.router.addr, 4);
    if(config.domain) options.add(OptionDomainName, config.domain, std::min<size_t>(strlen(config.domain), 255));
    if(!ip4_addr_isany_val(config.dns)) options.add(OptionDns, &config.dns.addr, 4);
    options.end();
}

// The whole message, to every host on the link, at the client's port.
void send_answer(u16_t port) {
    struct pbuf* p = pbuf_alloc(PBUF_TRANSPORT, sizeof(DHCP_TYPE), PBUF_POOL);
    if(!p) return;
    pbuf_take(p, &s_server.message, sizeof(DHCP_TYPE));
    udp_sendto_if(s_server.pcb, p, IP4_ADDR_BROADCAST, port, s_server.config->netif);
    // udp_sendto_if does not take over the pbuf, so it is released here whether or not sending
    // worked.
    pbuf_free(p);
}

void handle_discover(u16_t port) {
    dhcp_entry_t* entry = entry_by_mac(s_server.message.chaddr);
    if(!entry) entry = vacant_entry();
    if(!entry) return;  // the table is full
    // An offer does not reserve the entry: only the request does.
    fill_answer(DhcpOffer, *entry);
    send_answer(port);
}

void handle_request(u16_t port) {
    uint8_t length = 0;
    const uint8_t* requested =
        dhserv_find_option(s_server.message.options, kDhcpOptionsSize, OptionRequestedAddress, &length);
    if(!requested || length != 4) return;
    uint8_t address[4];
    memcpy(address, requested, 4);
    // A client holds one entry at most: its old one is given up first.
    while(dhcp_entry_t* held = entry_by_mac(s_server.message.chaddr)) memset(held->mac, 0, sizeof(held->mac));
    dhcp_entry_t* entry = entry_by_addr(address);
    // The release above also freed the client's own entry, so asking again for the same address
    // passes; an address outside the table or held by another client gets silence.
    if(!entry || !is_free(*entry)) return;  // no NAK
    fill_answer(DhcpAck, *entry);
    memcpy(entry->mac, s_server.message.chaddr, 6);
    send_answer(port);
}

void on_datagram(void*, struct udp_pcb*, struct pbuf* p, const ip_addr_t*, u16_t port) {
    DHCP_TYPE& m = s_server.message;
    // Matters for short datagrams: option bytes that did not arrive read as padding, not as
    // remains of the previous message.
    memset(&m, 0, sizeof(m));
    const u16_t copied = pbuf_copy_partial(p, &m, (u16_t)std::min<size_t>(p->tot_len, sizeof(m)), 0);
    // The receive callback owns the pbuf; with the copy made, it can go before any early return.
    pbuf_free(p);
    // Shorter than the fixed part and the cookie: not a DHCP message.
    if(copied < kFixedPart) return;
    uint8_t length = 0;
    const uint8_t* type = dhserv_find_option(m.options, kDhcpOptionsSize, OptionMessageType, &length);
    if(!type || length < 1) return;
    switch(*type) {
    case DhcpDiscover: handle_discover(port); break;
    case DhcpRequest: handle_request(port); break;
    default: break;
    }
}

}  // namespace

// Walks from code to code by the length bytes. In {53, 1, 3, 255}, looking for 53 returns a
// pointer to the 3 with length 1; looking for 50 skips 2 + 1 bytes, meets the end option and
// returns null. `*length` is written only on success.
const uint8_t* dhserv_find_option(const uint8_t* options, size_t size, uint8_t code, uint8_t* length) {
    size_t at = 0;
    while(at < size) {
        const uint8_t here = options[at];
        if(here == OptionEnd) return nullptr;
        if(here == OptionPad) {
            ++at;
            continue;
        }
        if(at + 1 >= size) return nullptr;
        const uint8_t len = options[at + 1];
        // Data that would run past the area ends the search, so callers may read all `*length`
        // bytes.
        if(at + 2 + len > size) return nullptr;
        if(here == code) {
            *length = len;
            return options + at + 2;
        }
        at += 2 + len;
    }
    return nullptr;
}

err_t dhserv_init(const dhcp_config_t* config) {
    zelk_check(config && config->netif && config->entries && config->num_entry > 0);
    dhserv_free();
    s_server.pcb = udp_new();
    if(!s_server.pcb) return ERR_MEM;
    ip_set_option(s_server.pcb, SOF_BROADCAST);
    udp_bind_netif(s_server.pcb, config->netif);
    err_t err = udp_bind(s_server.pcb, IP4_ADDR_ANY, config->port);
    if(err != ERR_OK) {
        udp_remove(s_server.pcb);
        s_server.pcb = nullptr;
        return err;
    }
    // Must be set before the callback is registered: the handlers read the table through it
    // without a check.
    s_server.config = config;
    udp_recv(s_server.pcb, on_datagram, nullptr);
    return ERR_OK;
}

void dhserv_free(void) {
    if(!s_server.pcb) return;
    udp_remove(s_server.pcb);
    s_server.pcb = nullptr;
    s_server.config = nullptr;
}
