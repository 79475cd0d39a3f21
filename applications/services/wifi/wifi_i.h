// Inside the Wi-Fi service: the WifiControl wire layouts, the service record,
// the requests handed from callers to the service thread and the internal
// calls, shared with the tests.
#pragma once

#include "wifi.h"

#include <zelk/core/api_lock.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>

typedef struct Intercom Intercom;
typedef struct IntercomChannel IntercomChannel;
struct netif;

#define WIFI_TAG "WifiSrv"

typedef enum : uint8_t {
    WifiRequestTypeInit = 0,
    WifiRequestTypeScan = 1,
    WifiRequestTypeConnect = 2,
    WifiRequestTypeDisconnect = 3,
    WifiRequestTypeBackendInfo = 4,
} WifiRequestType;

typedef enum : uint8_t {
    WifiBackendStateDisconnected = 0,
    WifiBackendStateConnected = 1,
    WifiBackendStateReconnecting = 2,
} WifiBackendState;

// Firmware to co-processor: always 100 bytes. For Init, Scan and
// Disconnect only the type byte means anything.
#define WIFI_REQUEST_SIZE 100u
typedef struct __attribute__((packed)) {
    uint8_t type;  // WifiRequestType
    WifiCredentials credentials;
} WifiRequest;
static_assert(sizeof(WifiRequest) == WIFI_REQUEST_SIZE, "a WifiControl request is 100 bytes");

// Co-processor to firmware: always 1016 bytes.
#define WIFI_RESPONSE_SIZE 1016u
#define WIFI_RESPONSE_BODY_SIZE 1012u
typedef struct __attribute__((packed)) {
    uint8_t state;  // WifiBackendState
    uint8_t bssid[WIFI_BSSID_SIZE];
    uint8_t padding;
    int32_t rssi;
    uint16_t channel;
} WifiBackendInfo;
static_assert(sizeof(WifiBackendInfo) == 14, "the BackendInfo body is 14 bytes");

typedef struct __attribute__((packed)) {
    uint8_t type;    // the request type answered, or BackendInfo
    uint8_t status;  // WifiStatus
    uint8_t padding[2];
    union {
        uint8_t body[WIFI_RESPONSE_BODY_SIZE];
        uint8_t mac[6];  // Init
        struct __attribute__((packed)) {
            WifiScanResult results[WIFI_SCAN_RESULTS_MAX];  // bytes 4 to 1011
            uint8_t count;                                  // byte 1012
            uint8_t reserved[WIFI_RESPONSE_BODY_SIZE - 1 - WIFI_SCAN_RESULTS_MAX * sizeof(WifiScanResult)];
        } scan;
        WifiBackendInfo backend_info;
    };
} WifiResponse;
static_assert(sizeof(WifiResponse) == WIFI_RESPONSE_SIZE, "a WifiControl response is 1016 bytes");
static_assert(__builtin_offsetof(WifiResponse, scan.count) == 1012, "the scan count sits at byte 1012");
static_assert(__builtin_offsetof(WifiResponse, backend_info.rssi) == 12, "the BackendInfo RSSI sits at byte 12");
static_assert(__builtin_offsetof(WifiResponse, backend_info.channel) == 16, "the BackendInfo channel sits at byte 16");

// The unit handed from a caller to the service thread.
typedef struct {
    WifiRequestType request_type;
    WifiStatus* status;  // the caller's result
    union {
        struct {
            WifiCredentials credentials;
            WifiIpConfig ip_config;
        } connect_message;
        struct {
            WifiScanResult* data;
            uint8_t* count;
            uint8_t max_count;
        } scan_message;
        struct {
            WifiInfo* info;
        } get_info_message;
        struct {
            // A caller's disconnect forgets the stored network; the service's
            // own (after a failed DHCP) does not.
            bool forget;
        } disconnect_message;
    };
    ZelkApiLock lock;  // NULL for fire-and-forget requests
} WifiMessage;

// Custom event bits of the service loop.
#define WIFI_EVENT_REQUEST 0x1u
#define WIFI_EVENT_HELD_BACKEND_INFO 0x2u

#define WIFI_RESPONSE_QUEUE_LENGTH 3u
#define WIFI_DHCP_TIMEOUT_MS 30000u
#define WIFI_NETIF_MTU 1005u

struct Wifi {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* response_queue;  // WIFI_RESPONSE_QUEUE_LENGTH WifiResponse
    ZelkSemaphore* api_semaphore;      // 1 while no request is in progress
    ZelkSemaphore* dhcp_semaphore;
    ZelkState* state;  // WifiInfo
    Intercom* intercom;
    IntercomChannel* control_channel;
    IntercomChannel* data_channel;
    struct netif* netif;
    WifiMessage message;  // the request in progress
    bool request_sent;    // its request went to the co-processor
    // After a connect whose address never came: the co-processor is told to
    // leave, and the caller gets `deferred_status` once it has.
    bool disconnect_after_failed_connect;
    WifiStatus deferred_status;
    WifiRequest request_buffer;

    // A BackendInfo report that found the queue without room for it: the
    // latest one is kept here until the service thread takes it, so that the
    // link's receive thread never waits.
    ZelkMutex* held_lock;
    bool held_valid;
    WifiResponse held;
    uint32_t responses_dropped;
};

// Requests -------------------------------------------------------------------
void wifi_schedule_init_request(Wifi* wifi);
void wifi_schedule_connect_request(Wifi* wifi, const WifiSettings* settings);
void wifi_schedule_disconnect_request(Wifi* wifi);
bool wifi_api_is_locked(Wifi* wifi);
void wifi_api_unlock(Wifi* wifi, WifiStatus status);

// The link's receive callback of WifiControl (any size may come).
void wifi_control_rx(const uint8_t* data, size_t size, void* context);
// The service loop's custom-event callback.
void wifi_on_custom_event(uint32_t events, void* context);
// Allocates the record and its objects; links nothing (tests use it alone).
Wifi* wifi_alloc();

// Settings -------------------------------------------------------------------
#define WIFI_SETTINGS_PATH "/data/settings.json"
#define WIFI_SETTINGS_VERSION 1
void wifi_settings_load(WifiSettings* settings);
bool wifi_settings_save(const WifiSettings* settings);
// Every value back to its default, also into `settings` when given.
void wifi_settings_reset(WifiSettings* settings);
// The same on a file of the caller's choosing (tests).
void wifi_settings_load_from(const char* path, WifiSettings* settings);
bool wifi_settings_save_to(const char* path, const WifiSettings* settings);
void wifi_settings_reset_at(const char* path, WifiSettings* settings);

// Interface "WL" -------------------------------------------------------------
void wifi_net_init(Wifi* wifi, const uint8_t hw_addr[6]);
bool wifi_net_up(Wifi* wifi, const WifiIpConfig* ip_config);
void wifi_net_down(Wifi* wifi);
void wifi_net_get_ip_config(Wifi* wifi, WifiIpConfig* ip_config);

// State ------------------------------------------------------------------------
// `argument`: the WifiCredentials of Disconnected -> Connecting, the
// WifiIpConfig of -> Connected, NULL otherwise.
void wifi_state_transition(Wifi* wifi, WifiState new_state, const void* argument);
WifiStatus wifi_state_check_request_type(Wifi* wifi, WifiRequestType type);
void wifi_state_update_backend_info(Wifi* wifi, const WifiBackendInfo* backend_info);
WifiState wifi_state_get(Wifi* wifi);
const char* wifi_state_name(WifiState state);
// Whether `from` -> `to` is allowed (a value above 5 is a crash).
bool wifi_state_transition_allowed(WifiState from, WifiState to);
// The state check of a request as a pure rule.
WifiStatus wifi_state_check(WifiState state, WifiRequestType type);
