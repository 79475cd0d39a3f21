#include "ble_http_repeater.h"

#include "ble.h"
#include "ble_services_u5.h"

#include <mongoose_glue.h>
#include <network.h>

#include "lwip/ip4_addr.h"
#include "lwip/netif.h"
#include "lwip/sockets.h"
#include "lwip/tcpip.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/record.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/thread.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>

#define TAG "BleHttp"

namespace {

// The server listens on every address. The bridge reaches it at its own
// address: packets between two addresses of the bridge's interface stay on
// it, the server's refusal included, where a refusal from the loopback
// interface to the bridge's address would be dropped (it may not leave that
// interface for another) and leave the attempt pending until its retries
// ran out, 18 s later.
constexpr const char* kServerUrl = "http://127.0.0.2:80";
constexpr uint32_t kStackSize = 8192;
constexpr int kPollMs = 1000;
constexpr uint32_t kModuleLockMs = 100;
constexpr uint32_t kTxDoneTimeoutMs = 2000;
// How long a phone's write waits for the connection (or for the previous
// write to be handed to it) before it is dropped; the BLE thread waits
// meanwhile.
constexpr uint32_t kConnectionWaitMs = 2000;
// After a connection attempt that failed, before the next one.
constexpr uint32_t kReconnectDelayMs = 1000;
// The id of a wake-up that reaches no connection: it only ends the
// manager's poll.
constexpr unsigned long kStopWakeUpId = ~0ul;

struct BleHttpRepeater {
    struct mg_mgr mgr;
    struct mg_connection* conn;          // bridge thread only
    std::atomic<unsigned long> conn_id;  // 0 while there is no connection
    ZelkThread* thread;
    ZelkSemaphore* wait;            // a TX piece was sent
    ZelkSemaphore* uart_conn_sync;  // the connection takes the next write
    Ble* ble;
    Network* network;
    std::atomic<bool> exit;
    std::atomic<bool> polling;  // the manager and its wake-up exist
    uint32_t reconnect_at;      // tick
};

// What the bridge knows of each of its connections (in its user data).
struct ConnectionState {
    bool bound;      // it comes from the bridge's own address
    bool connected;  // the server took it
};
static_assert(sizeof(ConnectionState) <= MG_DATA_SIZE, "the connection state must fit the user data");

ZelkMutex* s_lock = nullptr;
BleHttpRepeater* s_repeater = nullptr;
Network* s_network = nullptr;
struct netif s_netif;

ConnectionState* state_of(struct mg_connection* c) { return reinterpret_cast<ConnectionState*>(c->data); }

// The bridge's address ------------------------------------------------------------

// Packets to the bridge's address come back in, as on the loopback
// interface.
err_t netif_output(struct netif* netif, struct pbuf* p, const ip4_addr_t*) { return netif_loop_output(netif, p); }

err_t netif_setup(struct netif* netif) {
    netif->name[0] = 'b';
    netif->name[1] = 'l';
    netif->output = netif_output;
    netif->mtu = 0;
    netif->flags = NETIF_FLAG_LINK_UP;
    return ERR_OK;
}

void add_interface() {
    const uint8_t address[4] = BLE_HTTP_REPEATER_ADDRESS;
    ip4_addr_t ip, mask, gw;
    IP4_ADDR(&ip, address[0], address[1], address[2], address[3]);
    IP4_ADDR(&mask, 255, 255, 255, 255);
    ip4_addr_set_zero(&gw);
    LOCK_TCPIP_CORE();
    netif_add(&s_netif, &ip, &mask, &gw, nullptr, netif_setup, tcpip_input);
    netif_set_up(&s_netif);
    UNLOCK_TCPIP_CORE();
}

bool bind_to_own_address(struct mg_connection* c) {
    const uint8_t address[4] = BLE_HTTP_REPEATER_ADDRESS;
    struct sockaddr_in local = {};
    local.sin_len = sizeof(local);
    local.sin_family = AF_INET;
    local.sin_port = 0;
    local.sin_addr.s_addr = PP_HTONL(LWIP_MAKEU32(address[0], address[1], address[2], address[3]));
    const int fd = (int)(size_t)c->fd;
    return lwip_bind(fd, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) == 0;
}

// The bridge thread -----------------------------------------------------------------

void send_to_phone(BleHttpRepeater* repeater, struct mg_connection* c) {
    // A confirmation that came after its piece was given up on must not
    // stand for the next piece.
    while(zelk_semaphore_acquire(repeater->wait, 0) == ZelkStatusOk) {
    }
    bool failed = false;
    for(size_t at = 0; at < c->recv.len && !repeater->exit.load();) {
        const size_t piece = std::min<size_t>(BLE_NORDIC_UART_CAPACITY, c->recv.len - at);
        ble_uart_tx_data(repeater->ble, BleUartChannelNordic, c->recv.buf + at, piece);
        at += piece;
        if(zelk_semaphore_acquire(repeater->wait, zelk_ms_to_ticks(kTxDoneTimeoutMs)) != ZelkStatusOk) {
            ZELK_LOG_E(TAG, "Error during send process");
            failed = true;
            break;
        }
    }
    mg_iobuf_del(&c->recv, 0, c->recv.len);
    // The rest of that answer would reach the phone as the start of the
    // next one: the connection goes, and a new one takes the next request.
    if(failed) c->is_closing = 1;
}

void on_event(struct mg_connection* c, int event, void* event_data) {
    auto* repeater = static_cast<BleHttpRepeater*>(c->fn_data);
    ConnectionState* state = state_of(c);
    switch(event) {
    case MG_EV_RESOLVE:
        state->bound = bind_to_own_address(c);
        if(!state->bound) {
            ZELK_LOG_E(TAG, "Cannot bind the bridge's address");
            c->is_closing = 1;
        }
        break;
    case MG_EV_CONNECT:
        if(!state->bound) break;
        ZELK_LOG_D(TAG, "Connected");
        state->connected = true;
        repeater->conn_id.store(c->id);
        zelk_semaphore_release(repeater->uart_conn_sync);
        break;
    case MG_EV_READ: send_to_phone(repeater, c); break;
    case MG_EV_WAKEUP: {
        const auto* data = static_cast<const struct mg_str*>(event_data);
        mg_send(c, data->buf, data->len);
        zelk_semaphore_release(repeater->uart_conn_sync);
        break;
    }
    case MG_EV_ERROR: ZELK_LOG_D(TAG, "%s", static_cast<const char*>(event_data)); break;
    case MG_EV_CLOSE:
        if(c != repeater->conn) break;
        repeater->conn = nullptr;
        repeater->conn_id.store(0);
        // Writes wait for the next connection.
        zelk_semaphore_acquire(repeater->uart_conn_sync, 0);
        // A refused attempt is not repeated at once: the server may not be
        // up, and trying again at once would keep this thread busy.
        repeater->reconnect_at = zelk_get_tick() + (state->connected ? 0 : zelk_ms_to_ticks(kReconnectDelayMs));
        break;
    default: break;
    }
}

void connect(BleHttpRepeater* repeater) {
    repeater->conn = mg_connect(&repeater->mgr, kServerUrl, on_event, repeater);
    if(!repeater->conn) repeater->reconnect_at = zelk_get_tick() + zelk_ms_to_ticks(kReconnectDelayMs);
}

int32_t repeater_thread(void* context) {
    auto* repeater = static_cast<BleHttpRepeater*>(context);
    network_init_current_thread(repeater->network);
    mg_mgr_init(&repeater->mgr);
    mg_wakeup_init(&repeater->mgr);
    repeater->polling.store(true);
    connect(repeater);
    while(!repeater->exit.load()) {
        mg_mgr_poll(&repeater->mgr, kPollMs);
        if(!repeater->conn && !repeater->exit.load() && (int32_t)(zelk_get_tick() - repeater->reconnect_at) >= 0) {
            connect(repeater);
        }
    }
    ZELK_LOG_D(TAG, "Ble repeater stopped");
    mg_mgr_free(&repeater->mgr);
    network_deinit_current_thread(repeater->network);
    return 0;
}

// The BLE thread ----------------------------------------------------------------------

void ble_uart_rx_callback(size_t size, const uint8_t* data, void* context) {
    auto* repeater = static_cast<BleHttpRepeater*>(context);
    if(zelk_semaphore_acquire(repeater->uart_conn_sync, zelk_ms_to_ticks(kConnectionWaitMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "Write of %zu bytes dropped: no connection to the server", size);
        return;
    }
    const unsigned long id = repeater->conn_id.load();
    if(id == 0 || !mg_wakeup(&repeater->mgr, id, data, size)) {
        ZELK_LOG_W(TAG, "Write of %zu bytes dropped: the connection closed", size);
    }
}

void ble_uart_tx_done_callback(void* context) { zelk_semaphore_release(static_cast<BleHttpRepeater*>(context)->wait); }

class ModuleLock {
public:
    ModuleLock() : taken_(zelk_mutex_acquire(s_lock, zelk_ms_to_ticks(kModuleLockMs)) == ZelkStatusOk) {}
    ~ModuleLock() {
        if(taken_) zelk_mutex_release(s_lock);
    }
    bool taken() const { return taken_; }

private:
    bool taken_;
};

}  // namespace

void ble_http_repeater_init(void) {
    zelk_check(!s_lock);
    s_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    s_network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    add_interface();
}

void ble_http_repeater_start(Ble* ble) {
    zelk_check(s_lock && ble);
    ModuleLock lock;
    if(!lock.taken() || s_repeater) return;
    ZELK_LOG_D(TAG, "Start ble repeater");
    auto* repeater = new BleHttpRepeater{};
    repeater->wait = zelk_semaphore_alloc(1, 0);
    repeater->uart_conn_sync = zelk_semaphore_alloc(1, 0);
    repeater->ble = ble;
    repeater->network = s_network;
    ble_uart_set_rx_callback(ble, BleUartChannelNordic, ble_uart_rx_callback, repeater);
    ble_uart_set_tx_done_callback(ble, BleUartChannelNordic, ble_uart_tx_done_callback, repeater);
    repeater->thread = zelk_thread_alloc_ex("BleHttp", kStackSize, repeater_thread, repeater);
    s_repeater = repeater;
    zelk_thread_start(repeater->thread);
}

void ble_http_repeater_stop(void) {
    zelk_check(s_lock);
    ModuleLock lock;
    if(!lock.taken() || !s_repeater) return;
    ZELK_LOG_D(TAG, "Stop ble repeater");
    BleHttpRepeater* repeater = s_repeater;
    repeater->exit.store(true);
    // The BLE thread waits here: the poll ends now, not at its timeout.
    if(repeater->polling.load()) mg_wakeup(&repeater->mgr, kStopWakeUpId, "", 0);
    zelk_thread_join(repeater->thread);
    ble_uart_set_rx_callback(repeater->ble, BleUartChannelNordic, nullptr, nullptr);
    ble_uart_set_tx_done_callback(repeater->ble, BleUartChannelNordic, nullptr, nullptr);
    zelk_thread_free(repeater->thread);
    zelk_semaphore_free(repeater->wait);
    zelk_semaphore_free(repeater->uart_conn_sync);
    delete repeater;
    s_repeater = nullptr;
}
