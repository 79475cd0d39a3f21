// The TCP/IP stack's interface "WL" over the link's WifiData channel: one
// Ethernet frame per message both ways, MTU 1005, the default route, and
// its addressing by DHCP or from the stored static configuration.
#include "wifi_i.h"

#include "intercom.h"

#include <usb_network.h>

#include "lwip/dhcp.h"
#include "lwip/etharp.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstring>

#define TAG WIFI_TAG

namespace {

constexpr uint32_t kFrameTxTimeoutMs = 500;
// The largest frame the interface sends or takes: the MTU behind the
// 14-byte Ethernet header.
constexpr size_t kFrameMax = WIFI_NETIF_MTU + 14;

Wifi* s_wifi = nullptr;  // the frame callbacks' owner
struct netif s_netif;

// TCP/IP thread: one contiguous buffer is one frame (the stack hands them
// so); a chain is flattened first.
err_t link_output(struct netif*, struct pbuf* p) {
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_OK;
    uint8_t flat[kFrameMax];
    const void* data = p->payload;
    const size_t size = p->tot_len;
    if(p->next != nullptr) {
        if(size > sizeof(flat)) {
            result = ERR_IF;
        } else {
            pbuf_copy_partial(p, flat, (u16_t)size, 0);
            data = flat;
        }
    }
    if(result == ERR_OK && intercom_tx(s_wifi->data_channel, data, size, kFrameTxTimeoutMs) < size) {
        ZELK_LOG_W(TAG, "intercom_tx timeout or incomplete send");
        result = ERR_IF;
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

err_t wl_netif_init(struct netif* netif) {
    netif->name[0] = 'W';
    netif->name[1] = 'L';
    netif->mtu = WIFI_NETIF_MTU;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->output = etharp_output;
    netif->linkoutput = link_output;
    return ERR_OK;
}

// Link receive thread: the frame goes into pool buffers behind the stack's
// Ethernet padding.
void frame_rx(const uint8_t* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
    if(p == nullptr) {
        ZELK_LOG_E(TAG, "cannot receive frame, pbuf_alloc failed");
        return;
    }
    pbuf_take_at(p, data, (u16_t)size, ETH_PAD_SIZE);
    const err_t err = wifi->netif->input(p, wifi->netif);
    if(err != ERR_OK) {
        ZELK_LOG_W(TAG, "netif->input failed with error: %d", (int)err);
        pbuf_free(p);
    }
}

// TCP/IP thread: the address DHCP supplied ends the wait.
void status_callback(struct netif* netif) {
    if(!dhcp_supplied_address(netif)) return;
    netif_set_status_callback(netif, nullptr);
    zelk_check(zelk_semaphore_release(s_wifi->dhcp_semaphore) == ZelkStatusOk);
}

ip4_addr_t to_lwip(const WifiIpv4& ip) {
    ip4_addr_t out;
    out.addr = ip.addr;
    return out;
}

}  // namespace

void wifi_net_init(Wifi* wifi, const uint8_t hw_addr[6]) {
    // The USB interface comes first.
    zelk_record_open(RECORD_USB_NETWORK);
    zelk_record_close(RECORD_USB_NETWORK);
    s_wifi = wifi;
    wifi->netif = &s_netif;
    const ip4_addr_t any = {0};
    LOCK_TCPIP_CORE();
    zelk_check(netif_add(&s_netif, &any, &any, &any, nullptr, wl_netif_init, tcpip_input) != nullptr);
    netif_set_default(&s_netif);
    s_netif.hwaddr_len = ETH_HWADDR_LEN;
    memcpy(s_netif.hwaddr, hw_addr, ETH_HWADDR_LEN);
    UNLOCK_TCPIP_CORE();
    wifi->data_channel = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiData, frame_rx, wifi);
}

bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config) {
    const bool dynamic = ip_config->mgmt == WifiIpManagementDynamic;
    // A release left from an earlier wait must not end this one.
    while(zelk_semaphore_acquire(wifi->dhcp_semaphore, 0) == ZelkStatusOk) {
    }
    LOCK_TCPIP_CORE();
    if(!dynamic) {
        const ip4_addr_t address = to_lwip(ip_config->ip4.address), mask = to_lwip(ip_config->ip4.mask),
                         gateway = to_lwip(ip_config->ip4.gateway);
        netif_set_addr(wifi->netif, &address, &mask, &gateway);
    }
    netif_set_link_up(wifi->netif);
    netif_set_up(wifi->netif);
    if(dynamic) {
        // Installed before the client starts, so that no answer can come
        // between the two.
        netif_set_status_callback(wifi->netif, status_callback);
        zelk_check(dhcp_start(wifi->netif) == ERR_OK);
    }
    UNLOCK_TCPIP_CORE();
    if(!dynamic) return true;

    ZELK_LOG_I(TAG, "Waiting for IP configuration");
    if(zelk_semaphore_acquire(wifi->dhcp_semaphore, zelk_ms_to_ticks(WIFI_DHCP_TIMEOUT_MS)) == ZelkStatusOk) {
        return true;
    }
    LOCK_TCPIP_CORE();
    netif_set_status_callback(wifi->netif, nullptr);
    UNLOCK_TCPIP_CORE();
    ZELK_LOG_E(TAG, "Failed to receive IP configuration");
    return false;
}

void wifi_net_down(Wifi* wifi) {
    const ip4_addr_t any = {0};
    LOCK_TCPIP_CORE();
    netif_set_status_callback(wifi->netif, nullptr);
    dhcp_release_and_stop(wifi->netif);
    netif_set_down(wifi->netif);
    netif_set_link_down(wifi->netif);
    // No address of the left network stays behind for the next one.
    netif_set_addr(wifi->netif, &any, &any, &any);
    UNLOCK_TCPIP_CORE();
}

void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* ip_config) {
    memset(ip_config, 0, sizeof(*ip_config));
    ip_config->type = WifiIpTypeV4;
    LOCK_TCPIP_CORE();
    ip_config->mgmt = dhcp_supplied_address(wifi->netif) ? WifiIpManagementDynamic : WifiIpManagementStatic;
    ip_config->ip4.address.addr = ip4_addr_get_u32(netif_ip4_addr(wifi->netif));
    ip_config->ip4.mask.addr = ip4_addr_get_u32(netif_ip4_netmask(wifi->netif));
    ip_config->ip4.gateway.addr = ip4_addr_get_u32(netif_ip4_gw(wifi->netif));
    UNLOCK_TCPIP_CORE();
}
