// The service's calls: requests handed to the service thread one at a time
// through the API semaphore, blocking or fire-and-forget.
#include "wifi_i.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <cstring>

#define TAG WIFI_TAG

namespace {

// The result lives on this stack frame and the service thread writes it through the pointer, which
// works because the function does not return before the lock opens. On the service thread itself
// the wait would never end, as that thread is the one that opens the lock.
WifiStatus run_blocking(Wifi* wifi, WifiMessage* message) {
    WifiStatus status = WifiStatusError;
    message->status = &status;
    message->lock = zelk_api_lock_alloc();
    zelk_check(zelk_semaphore_acquire(wifi->api_semaphore, ZelkWaitForever) == ZelkStatusOk);
    // There is one request slot, so it may be filled only after the semaphore is taken, and must
    // be complete before the event wakes the service thread.
    wifi->message = *message;
    zelk_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
    zelk_api_lock_wait_and_free(message->lock);
    return status;
}

// Dropped without notice while another request is in progress.
void schedule(Wifi* wifi, const WifiMessage& message) {
    // A timeout of 0 never waits, so the service thread may call this itself.
    if(zelk_semaphore_acquire(wifi->api_semaphore, 0) != ZelkStatusOk) {
        ZELK_LOG_D(TAG, "Request type: %d dropped, another one is in progress", message.request_type);
        return;
    }
    wifi->message = message;
    // Without a lock, wifi_api_unlock writes no status and wakes nobody.
    wifi->message.status = nullptr;
    wifi->message.lock = nullptr;
    zelk_event_loop_set_custom_event(wifi->event_loop, WIFI_EVENT_REQUEST);
}

}  // namespace

ZelkState* wifi_get_state(Wifi* wifi) {
    zelk_check(wifi);
    return wifi->state;
}

WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info) {
    zelk_check(wifi);
    zelk_check(info);
    // This bypasses the request slot, so it answers even during a long scan or connect.
    zelk_state_get(wifi->state, info);
    return WifiStatusOk;
}

WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count) {
    zelk_check(wifi);
    zelk_check(results);
    zelk_check(count);
    zelk_check(max_count > 0);
    WifiMessage message = {};
    message.request_type = WifiRequestTypeScan;
    // The caller's own buffers are handed over, not copies; they stay valid because the caller is
    // held until the request ends.
    message.scan_message.data = results;
    message.scan_message.count = count;
    message.scan_message.max_count = max_count;
    return run_blocking(wifi, &message);
}

WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config) {
    zelk_check(wifi);
    zelk_check(credentials);
    zelk_check(ip_config);
    WifiMessage message = {};
    message.request_type = WifiRequestTypeConnect;
    message.connect_message.credentials = *credentials;
    message.connect_message.ip_config = *ip_config;
    return run_blocking(wifi, &message);
}

WifiStatus wifi_disconnect(Wifi* wifi) {
    zelk_check(wifi);
    WifiMessage message = {};
    message.request_type = WifiRequestTypeDisconnect;
    message.disconnect_message.forget = true;
    return run_blocking(wifi, &message);
}

void wifi_schedule_init_request(Wifi* wifi) {
    WifiMessage message = {};
    message.request_type = WifiRequestTypeInit;
    schedule(wifi, message);
}

void wifi_schedule_connect_request(Wifi* wifi, const WifiSettings* settings) {
    WifiMessage message = {};
    message.request_type = WifiRequestTypeConnect;
    // Copied by value, so the caller's settings may go away as soon as this returns.
    message.connect_message.credentials = settings->credentials;
    message.connect_message.ip_config = settings->ip_config;
    schedule(wifi, message);
}

// The service's own disconnect (after a re-association whose address never
// came): the stored network stays.
void wifi_schedule_disconnect_request(Wifi* wifi) {
    WifiMessage message = {};
    message.request_type = WifiRequestTypeDisconnect;
    message.disconnect_message.forget = false;
    schedule(wifi, message);
}

// The count is 0 from the moment a request is accepted until wifi_api_unlock.
bool wifi_api_is_locked(Wifi* wifi) { return zelk_semaphore_get_count(wifi->api_semaphore) == 0; }

void wifi_api_unlock(Wifi* wifi, WifiStatus status) {
    if(wifi->message.lock != nullptr) {
        *wifi->message.status = status;
        // The status must be stored first: once the lock opens, the caller returns and the
        // variable behind the pointer is gone.
        zelk_api_lock_unlock(wifi->message.lock);
    }
    // Cleared before the release, since a waiting caller may fill the slot the moment the
    // semaphore is free and a later clear would wipe its request.
    wifi->message = {};
    zelk_check(zelk_semaphore_release(wifi->api_semaphore) == ZelkStatusOk);
}
