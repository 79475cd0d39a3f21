// A DHCP server for a small private link: a fixed table of addresses, each
// handed to one client (by hardware address) and kept for it, never expired.
// It answers DISCOVER with an OFFER of the client's own entry or the first
// free one, and REQUEST for a free (or the client's own) entry with an ACK;
// everything else gets no answer.
//
// Threading: the server lives on the TCP/IP thread: dhserv_init and
// dhserv_free are called there (or under the core lock), and it answers
// from its UDP callback there. The configuration and its entries stay
// owned by the caller and must outlive the server.
#pragma once

#include "lwip/err.h"
#include "lwip/ip4_addr.h"
#include "lwip/netif.h"

#include <cstddef>
#include <cstdint>

typedef struct {
    uint8_t mac[6];  // all zero: free
    ip4_addr_t addr;
    uint32_t lease;  // seconds
} dhcp_entry_t;

typedef struct {
    struct netif* netif;  // the only interface the server listens on
    ip4_addr_t router;    // 0: none
    uint16_t port;        // the server's UDP port (67)
    ip4_addr_t dns;       // 0: none
    const char* domain;   // NULL: none
    int num_entry;
    dhcp_entry_t* entries;
} dhcp_config_t;

// The BOOTP message: fixed part, magic cookie, 275 option bytes, and the
// structure's one byte of tail padding (516 bytes in all, sent whole).
inline constexpr size_t kDhcpMessageSize = 516;
inline constexpr size_t kDhcpOptionsSize = 275;
typedef struct {
    uint8_t op, htype, hlen, hops;
    uint8_t xid[4];
    uint16_t secs, flags;
    uint8_t ciaddr[4], yiaddr[4], siaddr[4], giaddr[4];
    uint8_t chaddr[16];
    uint8_t legacy[192];  // server name and boot file
    uint8_t magic[4];
    uint8_t options[kDhcpOptionsSize];
} DHCP_TYPE;
static_assert(sizeof(DHCP_TYPE) == kDhcpMessageSize && offsetof(DHCP_TYPE, options) == 240, "the BOOTP layout");

// Starts answering on `config->netif`, UDP port `config->port`: 0, or an
// lwIP error (ERR_MEM when no UDP control block is left, or the bind's).
err_t dhserv_init(const dhcp_config_t* config);
// Stops the server; nothing when it does not run.
void dhserv_free(void);

// Finds option `code` among the `size` option bytes (code, length, data;
// pad and end are single bytes). Returns its data and sets `*length`, or
// NULL when absent or cut off by the end of the area.
const uint8_t* dhserv_find_option(const uint8_t* options, size_t size, uint8_t code, uint8_t* length);
