// The USB network service: the USB stack's task on "USBSrv", the lwIP
// interface "EX" over the NCM function, the DHCP server, mDNS and iperf.
#include "usb_network.h"

#include "usb_network_i.h"
#include "usb_network_settings.h"

#include <dhserver.h>
#include <lwip_glue.h>
#include <network.h>
#include <zelk_hal_usb.h>

#include "lwip/apps/lwiperf.h"
#include "lwip/apps/mdns.h"
#include "lwip/etharp.h"
#include "lwip/igmp.h"
#include "lwip/pbuf.h"
#include "lwip/tcpip.h"

#include "tusb.h"
#include "tusb_os_custom.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "UsbNet"

constexpr int kPoolSize = kUsbNetworkPoolSize;
constexpr uint32_t kLeaseSeconds = 86400;

struct UsbNetwork {
    struct netif netif_data;
    struct netif* netif;
    dhcp_config_t dhcp_config;
    dhcp_entry_t dhcp_entries[kPoolSize];
};

namespace {

UsbNetwork* s_usb_network = nullptr;

// The NCM function's transmit side is driven from two threads: the TCP/IP
// thread hands it frames, the USB thread finishes its transfers. Both hold
// this lock while they touch it.
ZelkMutex* s_ncm_lock = nullptr;

ip4_addr_t to_lwip(const UsbNetworkIp& ip) {
    ip4_addr_t out;
    IP4_ADDR(&out, ip.a, ip.b, ip.c, ip.d);
    return out;
}

// Frames go out through the NCM function, which copies them whole.
err_t linkoutput_fn(struct netif*, struct pbuf* p) {
    pbuf_remove_header(p, ETH_PAD_SIZE);
    err_t result = ERR_USE;
    {
        ZelkMutexLock lock(s_ncm_lock);
        if(tud_mounted() && !tud_suspended() && tud_network_can_xmit(p->tot_len)) {
            tud_network_xmit(p, 0);
            result = ERR_OK;
        }
    }
    pbuf_add_header(p, ETH_PAD_SIZE);
    return result;
}

err_t netif_init_fn(struct netif* netif) {
    netif->name[0] = 'E';
    netif->name[1] = 'X';
    // Frames of at most 1514 bytes, the segment size the descriptor gives:
    // 1500 bytes of IP behind the 14-byte Ethernet header.
    netif->mtu = 1514 - 14;
    netif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_LINK_UP | NETIF_FLAG_ETHARP | NETIF_FLAG_IGMP;
    netif->linkoutput = linkoutput_fn;
    netif->output = etharp_output;
    return ERR_OK;
}

void mdns_txt(struct mdns_service* service, void*) {
    if(mdns_resp_add_service_txtitem(service, "path=/", 6) != ERR_OK) {
        ZELK_LOG_E(TAG, "mdns add service txt failed");
    }
}

// Runs on the TCP/IP thread.
void interface_setup(void* context) {
    UsbNetwork* usb = static_cast<UsbNetwork*>(context);
    const UsbNetworkAddress* address = usb_network_settings_get_address();

    struct netif* netif = &usb->netif_data;
    netif->hwaddr_len = ETH_HWADDR_LEN;
    memcpy(netif->hwaddr, usb_network_settings_get_mac_address(), ETH_HWADDR_LEN);
    netif->hwaddr[5] ^= 0x01;  // the computer's side keeps the identity's address
    const ip4_addr_t ip = to_lwip(address->ip), mask = to_lwip(address->netmask), gw = to_lwip(address->gateway);
    netif_add(netif, &ip, &mask, &gw, nullptr, netif_init_fn, tcpip_input);
    netif_set_up(netif);
    zelk_check(netif_is_up(netif));
    usb->netif = netif;

    uint8_t last[kPoolSize];
    usb_network_pool(address->ip, last);
    for(int i = 0; i < kPoolSize; ++i) {
        dhcp_entry_t& entry = usb->dhcp_entries[i];
        entry = {};
        IP4_ADDR(&entry.addr, address->ip.a, address->ip.b, address->ip.c, last[i]);
        entry.lease = kLeaseSeconds;
    }
    usb->dhcp_config = {};
    usb->dhcp_config.netif = netif;
    usb->dhcp_config.port = 67;
    usb->dhcp_config.domain = "usb";
    usb->dhcp_config.num_entry = kPoolSize;
    usb->dhcp_config.entries = usb->dhcp_entries;
    while(dhserv_init(&usb->dhcp_config) != ERR_OK) {
    }

    mdns_resp_init();
    mdns_resp_add_netif(netif, usb_network_settings_get_hostname());
    mdns_resp_add_service(netif, "httpd", "_http", DNSSD_PROTO_TCP, 80, mdns_txt, nullptr);
    mdns_resp_announce(netif);

    lwiperf_start_tcp_server_default(nullptr, nullptr);
}

void usb_isr(void*) { tud_int_handler(0); }

}  // namespace

void usb_network_pool(const UsbNetworkIp& device, uint8_t last[kUsbNetworkPoolSize]) {
    uint8_t value = device.d;
    for(int i = 0; i < kUsbNetworkPoolSize; ++i) {
        // A loop, not one step: after .255 comes .0, which is no host's.
        while(value == device.d || value == 0) ++value;
        last[i] = value++;
    }
}

bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t* address) {
    zelk_check(usb_network);
    zelk_check(address);
    for(const dhcp_entry_t& entry : usb_network->dhcp_entries) {
        if(memcmp(&entry.addr.addr, address, 4) == 0) return true;
    }
    return false;
}

int32_t usb_srv(void*) {
    usb_network_settings_load();

    Network* network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    (void)network;
    s_ncm_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    s_usb_network = static_cast<UsbNetwork*>(malloc(sizeof(UsbNetwork)));
    zelk_check(tcpip_callback(interface_setup, s_usb_network) == ERR_OK);
    zelk_record_create(RECORD_USB_NETWORK, s_usb_network);

    zelk_hal_usb_set_irq(usb_isr, nullptr);
    const tusb_rhport_init_t init = {TUSB_ROLE_DEVICE, TUSB_SPEED_AUTO};
    zelk_check(tusb_rhport_init(0, &init));
    zelk_thread_set_current_priority(ZelkThreadPriorityHigh);
    // The stack's task loop: wait for an event without limit, then handle
    // every queued one under the NCM lock.
    for(;;) {
        tusb_os_wait_for_event(OSAL_TIMEOUT_WAIT_FOREVER);
        ZelkMutexLock lock(s_ncm_lock);
        tud_task_ext(0, false);
    }
}

extern "C" {

// Called by the NCM function on the USB thread for each received frame.
bool tud_network_recv_cb(const uint8_t* src, uint16_t size) {
    if(size > 0) {
        struct pbuf* p = pbuf_alloc(PBUF_RAW, (u16_t)(size + ETH_PAD_SIZE), PBUF_POOL);
        if(!p) {
            ZELK_LOG_T(TAG, "cannot receive frame, pbuf_alloc failed");
        } else {
            pbuf_take_at(p, src, size, ETH_PAD_SIZE);
            struct netif* netif = s_usb_network ? s_usb_network->netif : nullptr;
            if(!netif) {
                ZELK_LOG_E(TAG, "usb_network->netif is NULL in recv_cb");
                pbuf_free(p);
            } else {
                err_t err = netif->input(p, netif);
                if(err != ERR_OK) {
                    ZELK_LOG_W(TAG, "netif->input failed with error: %d", (int)err);
                    pbuf_free(p);
                }
            }
        }
    }
    tud_network_recv_renew();
    return true;
}

// Copies a frame (the whole chain) into the NCM transfer block.
uint16_t tud_network_xmit_cb(uint8_t* dst, void* ref, uint16_t) {
    struct pbuf* p = static_cast<struct pbuf*>(ref);
    return pbuf_copy_partial(p, dst, p->tot_len, 0);
}

// The stack's log: one debug line per call, without its line ends.
int usb_srv_log(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    lwip_glue_vlog("tUSB", format, args);
    va_end(args);
    return n;
}

}  // extern "C"
