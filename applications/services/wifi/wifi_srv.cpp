// The service thread "WifiSrv": requests to the co-processor one at a time,
// its answers and unsolicited BackendInfo reports, the interface's
// addressing after each (re-)association and the stored network.
#include "wifi_i.h"

#include "intercom.h"

#include <network.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

#define TAG WIFI_TAG

namespace {

// A fixed-width SSID as a C text.
struct SsidText {
    // One byte more than the field, because an SSID of full width carries no terminator and could
    // not be printed with %s.
    char text[WIFI_SSID_SIZE + 1];
    // Used as a temporary inside a log call, the copy lives until that call's full expression
    // ends; a pointer to its text must not be kept longer.
    explicit SsidText(const char* ssid) {
        memcpy(text, ssid, WIFI_SSID_SIZE);
        text[WIFI_SSID_SIZE] = '\0';
    }
};

void log_connection(const char* ssid, const WifiIpConfig& ip) {
    const uint8_t* a = ip.ip4.address.bytes;
    ZELK_LOG_I(TAG, "Connection success\r\n\tSSID:\t\t%s\r\n\tIPv4 address:\t%hhu.%hhu.%hhu.%hhu", SsidText(ssid).text,
               a[0], a[1], a[2], a[3]);
}

// Sends the shared buffer whole, whatever the type, so the caller must have cleared and filled it
// before. The request stays open after the return; handle_response ends it later through finish.
// The send waits without limit, and the event loop stands still meanwhile.
void send_request(Wifi* wifi, WifiRequestType type) {
    wifi->request_buffer.type = type;
    wifi->request_sent = true;
    intercom_tx(wifi->control_channel, &wifi->request_buffer, sizeof(wifi->request_buffer), ZelkWaitForever);
}

void finish(Wifi* wifi, WifiStatus status) {
    // Cleared before the caller is released, so that a late or repeated answer is dropped by
    // handle_response and not taken for the next request's.
    wifi->request_sent = false;
    wifi_api_unlock(wifi, status);
}

void process_request(Wifi* wifi) {
    WifiMessage& message = wifi->message;
    if(message.request_type > WifiRequestTypeBackendInfo) zelk_crash("Invalid WifiRequestType");
    // The check comes before any transition, because wifi_state_transition crashes on a step that
    // is not allowed. A refused request ends here with its status, and the co-processor never
    // hears of it.
    const WifiStatus status = wifi_state_check_request_type(wifi, message.request_type);
    if(status != WifiStatusOk) {
        ZELK_LOG_E(TAG, "Request type: %d failed with status: %d", message.request_type, status);
        finish(wifi, status);
        return;
    }
    // One buffer serves all requests and is sent in full; without the clearing, the credentials of
    // an earlier connect would go out again with a scan or a disconnect.
    memset(&wifi->request_buffer, 0, sizeof(wifi->request_buffer));
    // The state moves before the request is sent. The step cannot fail after the check above:
    // connect passes in Disconnected alone, which may go to Connecting, and disconnect passes in
    // Connected or Reconnecting, which may both go to Disconnecting.
    if(message.request_type == WifiRequestTypeConnect) {
        wifi->request_buffer.credentials = message.connect_message.credentials;
        wifi_state_transition(wifi, WifiStateConnecting, &message.connect_message.credentials);
        ZELK_LOG_I(TAG, "Connecting to \"%s\"", SsidText(message.connect_message.credentials.ssid).text);
    } else if(message.request_type == WifiRequestTypeDisconnect) {
        wifi_state_transition(wifi, WifiStateDisconnecting, nullptr);
    }
    send_request(wifi, message.request_type);
}

// Runs once the co-processor has answered the init request, and hands the stored network to the
// same request path that other connects take.
void auto_connect(void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    WifiSettings settings;
    wifi_settings_load(&settings);
    if(settings.credentials.ssid[0] == '\0') {
        ZELK_LOG_I(TAG, "No SSID specified");
        return;
    }
    wifi_schedule_connect_request(wifi, &settings);
}

// The connect's address never came: the co-processor is told to leave too,
// and the caller hears of the time-out once it has.
void leave_after_failed_connect(Wifi* wifi) {
    // The interface goes down first, which also stops the DHCP client that wifi_net_up left
    // running at its time-out.
    wifi_net_down(wifi);
    // The state is still Connecting, from which Disconnecting is not allowed, so it goes straight
    // to Disconnected while the co-processor is yet to be told.
    wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
    wifi->disconnect_after_failed_connect = true;
    wifi->deferred_status = WifiStatusTimeout;
    // The open request is turned into a disconnect. Otherwise handle_response would drop the
    // answer as a mismatch, and the caller of the connect would wait on.
    wifi->message.request_type = WifiRequestTypeDisconnect;
    memset(&wifi->request_buffer, 0, sizeof(wifi->request_buffer));
    send_request(wifi, WifiRequestTypeDisconnect);
}

// Reports the status kept from the failed connect, whether the disconnect itself succeeded or not.
// The flag must be cleared, or the next ordinary disconnect would end here and skip its own
// clean-up.
void finish_failed_connect(Wifi* wifi) {
    wifi->disconnect_after_failed_connect = false;
    finish(wifi, wifi->deferred_status);
}

void handle_response(Wifi* wifi, const WifiResponse& response) {
    WifiMessage& message = wifi->message;
    // Just one request is open at a time, so its type is enough to match an answer. The scan
    // branch below writes through the caller's pointers, which are good only while that request is
    // open.
    if(!wifi->request_sent || response.type != message.request_type) {
        ZELK_LOG_E(TAG, "Response of type %u dropped: %s", response.type,
                   wifi->request_sent ? "another request is in progress" : "no request is in progress");
        return;
    }
    if(response.status != WifiStatusOk) {
        ZELK_LOG_E(TAG, "Request type: %d failed with status: %d", response.type, response.status);
        // Interface and state were already put right in leave_after_failed_connect, so a refused
        // disconnect needs nothing more.
        if(wifi->disconnect_after_failed_connect) {
            finish_failed_connect(wifi);
            return;
        }
        if(message.request_type == WifiRequestTypeConnect) {
            // The stored network stays: an access point that is off at boot
            // or a mistyped passphrase must not cost the one that worked.
            wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        } else if(message.request_type == WifiRequestTypeDisconnect) {
            // A failed disconnect is carried through locally just like a successful one, including
            // the forgetting; the caller still gets the failure status.
            wifi_net_down(wifi);
            wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
            if(message.disconnect_message.forget) wifi_settings_reset(nullptr);
        }
        finish(wifi, (WifiStatus)response.status);
        return;
    }
    switch(message.request_type) {
    case WifiRequestTypeInit:
        wifi_net_init(wifi, response.mac);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        // Pended, not called, so that the connect is scheduled from the event loop after finish
        // below has closed the init request. The state is already Disconnected then, as a connect
        // requires.
        zelk_event_loop_pend_callback(wifi->event_loop, auto_connect, wifi);
        break;
    case WifiRequestTypeScan: {
        // The smallest of three numbers wins: what the answer reports, what the caller has room
        // for, and WIFI_SCAN_RESULTS_MAX. With 12 reported and room for 5, at most 5 are copied,
        // and the caller's count is set to the number copied.
        uint8_t n =
            response.scan.count < message.scan_message.max_count ? response.scan.count : message.scan_message.max_count;
        if(n > WIFI_SCAN_RESULTS_MAX) n = WIFI_SCAN_RESULTS_MAX;
        memcpy(message.scan_message.data, response.scan.results, n * sizeof(WifiScanResult));
        *message.scan_message.count = n;
        break;
    }
    case WifiRequestTypeConnect: {
        // With DHCP this blocks the service thread for up to WIFI_DHCP_TIMEOUT_MS. Messages
        // arriving meanwhile collect in the response queue, or in the held report.
        if(!wifi_net_up(wifi, &message.connect_message.ip_config)) {
            leave_after_failed_connect(wifi);
            return;
        }
        // Two configurations are kept apart: the state gets the addresses now in use, while the
        // file gets the requested ones. A DHCP network is thus stored as DHCP, not with the
        // address it was leased this time.
        WifiIpConfig ip_config;
        wifi_net_get_ip_config(wifi, &ip_config);
        wifi_state_transition(wifi, WifiStateConnected, &ip_config);
        WifiSettings settings;
        settings.credentials = message.connect_message.credentials;
        settings.ip_config = message.connect_message.ip_config;
        // A failed save is logged and no more; the connection stands, and the caller still gets
        // Ok.
        if(!wifi_settings_save(&settings)) ZELK_LOG_E(TAG, "Failed to store the network");
        log_connection(settings.credentials.ssid, ip_config);
        break;
    }
    case WifiRequestTypeDisconnect:
        if(wifi->disconnect_after_failed_connect) {
            finish_failed_connect(wifi);
            return;
        }
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
        if(message.disconnect_message.forget) wifi_settings_reset(nullptr);
        break;
    case WifiRequestTypeBackendInfo: break;
    }
    finish(wifi, WifiStatusOk);
}

void handle_backend_info(Wifi* wifi, const WifiBackendInfo& report) {
    WifiInfo info;
    // A copy taken before any transition; its SSID and addressing stay usable below whatever the
    // state turns into.
    zelk_state_get(wifi->state, &info);
    // Pairs of state and report that are not named here cause no transition. While Connecting or
    // Disconnecting, the answer to the open request decides the state, not a report.
    if(info.state == WifiStateConnected && report.state == WifiBackendStateReconnecting) {
        ZELK_LOG_W(TAG, "Disconnected from \"%s\", trying to reconnect", SsidText(info.ssid).text);
        wifi_net_down(wifi);
        wifi_state_transition(wifi, WifiStateReconnecting, nullptr);
    } else if(info.state == WifiStateReconnecting && report.state == WifiBackendStateConnected) {
        ZELK_LOG_I(TAG, "Reconnected to \"%s\"", SsidText(info.ssid).text);
        // The addressing comes from the state, which kept it through Reconnecting: a static
        // address is set again, and a DHCP one is requested anew.
        if(wifi_net_up(wifi, &info.ip_config)) {
            WifiIpConfig ip_config;
            wifi_net_get_ip_config(wifi, &ip_config);
            wifi_state_transition(wifi, WifiStateConnected, &ip_config);
            log_connection(info.ssid, ip_config);
        } else {
            // Without an address the association is of no use. The disconnect goes through the
            // ordinary request path, and the state stays Reconnecting until it is processed.
            wifi_schedule_disconnect_request(wifi);
        }
    } else if(info.state == WifiStateReconnecting && report.state == WifiBackendStateDisconnected) {
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
    } else if(info.state == WifiStateConnected && report.state == WifiBackendStateDisconnected) {
        // The association is gone without a try to restore it: the state
        // must not stay Connected.
        ZELK_LOG_W(TAG, "Disconnected from \"%s\"", SsidText(info.ssid).text);
        wifi_net_down(wifi);
        // The transition table has no step from Connected straight to Disconnected, and trying it
        // would crash, so the state passes through Reconnecting.
        wifi_state_transition(wifi, WifiStateReconnecting, nullptr);
        wifi_state_transition(wifi, WifiStateDisconnected, nullptr);
    }
    wifi_state_update_backend_info(wifi, &report);
}

void handle_message(Wifi* wifi, const WifiResponse& message) {
    if(message.type == WifiRequestTypeBackendInfo) {
        handle_backend_info(wifi, message.backend_info);
    } else {
        handle_response(wifi, message);
    }
}

void on_response_queue(void*, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    WifiResponse response;
    // Takes one message and does not wait. The queue may be empty by now, since
    // take_held_backend_info drains it as well.
    if(zelk_message_queue_get(wifi->response_queue, &response, 0) == ZelkStatusOk) handle_message(wifi, response);
}

// The held report is newer than everything queued before it.
void take_held_backend_info(Wifi* wifi) {
    WifiResponse response;
    while(zelk_message_queue_get(wifi->response_queue, &response, 0) == ZelkStatusOk) handle_message(wifi, response);
    bool valid;
    {
        // The report is copied out under the lock and handled after it is released. Handling can
        // wait for DHCP, and the link's receive thread needs this lock and must not be held up
        // that long.
        ZelkMutexLock lock(wifi->held_lock);
        valid = wifi->held_valid;
        response = wifi->held;
        wifi->held_valid = false;
    }
    if(valid) handle_message(wifi, response);
}

}  // namespace

// The link's receive thread: it never waits. A BackendInfo report leaves a
// place in the queue for the answer of the request in progress; when there
// is none, the latest report is held aside.
void wifi_control_rx(const uint8_t* data, size_t size, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    if(size != WIFI_RESPONSE_SIZE) {
        ZELK_LOG_E(TAG, "WifiControl message of %u bytes dropped", (unsigned)size);
        return;
    }
    // The first byte of a message is its type; it is read before the rest is copied anywhere.
    if(data[0] == WifiRequestTypeBackendInfo) {
        bool dropped = false;
        {
            ZelkMutexLock lock(wifi->held_lock);
            // While a report is held, newer ones must not enter the queue, or they would be
            // handled before the older held one. More than one free place is asked for, so with
            // exactly one left the report is held aside and an answer can still use that place.
            if(!wifi->held_valid && zelk_message_queue_get_space(wifi->response_queue) > 1 &&
               zelk_message_queue_put(wifi->response_queue, data, 0) == ZelkStatusOk) {
                return;
            }
            dropped = wifi->held_valid;
            memcpy(&wifi->held, data, WIFI_RESPONSE_SIZE);
            wifi->held_valid = true;
            // Replacing an unread report counts as a drop, because a state change it carried is
            // never seen by the service.
            if(dropped) wifi->responses_dropped++;
        }
        if(dropped) ZELK_LOG_W(TAG, "BackendInfo report dropped: a newer one replaces it");
        zelk_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_HELD_BACKEND_INFO);
        return;
    }
    // An answer may take the last place, which a report may not. It has no holding place, so if
    // the queue is full it is lost and its request stays open.
    if(zelk_message_queue_put(wifi->response_queue, data, 0) != ZelkStatusOk) {
        wifi->responses_dropped++;
        ZELK_LOG_E(TAG, "Response of type %u dropped: the queue is full", data[0]);
    }
}

void wifi_on_custom_event(uint32_t events, void* context) {
    auto* wifi = static_cast<Wifi*>(context);
    if(events & ~(WIFI_EVENT_REQUEST | WIFI_EVENT_HELD_BACKEND_INFO)) zelk_crash("Unknown Wi-Fi event");
    // The held report goes first, so that a request arriving with it is checked against the state
    // the report leaves behind.
    if(events & WIFI_EVENT_HELD_BACKEND_INFO) take_held_backend_info(wifi);
    if(events & WIFI_EVENT_REQUEST) process_request(wifi);
}

Wifi* wifi_alloc() {
    // Zeroed memory gives the flags their starting values: no request sent, no report held, no
    // failed connect pending.
    auto* wifi = static_cast<Wifi*>(calloc(1, sizeof(Wifi)));
    wifi->event_loop = zelk_event_loop_alloc();
    wifi->response_queue = zelk_message_queue_alloc(WIFI_RESPONSE_QUEUE_LENGTH, WIFI_RESPONSE_SIZE);
    // The two semaphores start differently: this one is available at once, while dhcp_semaphore
    // starts empty so that wifi_net_up waits until status_callback releases it.
    wifi->api_semaphore = zelk_semaphore_alloc(1, 1);
    wifi->dhcp_semaphore = zelk_semaphore_alloc(1, 0);
    wifi->state = zelk_state_alloc(sizeof(WifiInfo));
    wifi->held_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    zelk_event_loop_set_custom_event_callback(wifi->event_loop, wifi_on_custom_event, wifi);
    zelk_event_loop_subscribe_message_queue(wifi->event_loop, wifi->response_queue, ZelkEventLoopEventIn,
                                            on_response_queue, wifi);
    return wifi;
}

int32_t wifi_srv(void*) {
    Wifi* wifi = wifi_alloc();
    wifi->intercom = static_cast<Intercom*>(zelk_record_open(RECORD_INTERCOM));
    zelk_record_open(RECORD_NETWORK);
    // Opened after wifi_alloc has made the queue, the lock and the event loop, since
    // wifi_control_rx uses all three from another thread as soon as a message comes.
    wifi->control_channel = intercom_channel_open(wifi->intercom, IntercomChannelIdWifiControl, wifi_control_rx, wifi);
    // Scheduled before the record is published, so the init request is under way before clients
    // can find the service through the record.
    wifi_schedule_init_request(wifi);
    zelk_record_create(RECORD_WIFI, wifi);
    for(;;) zelk_event_loop_run(wifi->event_loop);
    return 0;
}
