// The Wi-Fi service ("WifiSrv", record "wifi"): the device's wireless
// network. The radio and the association with an access point live in the
// co-processor; the service asks for them over the link's WifiControl
// channel, carries the device's Ethernet frames over WifiData through the
// TCP/IP stack's interface "WL", keeps an observable Wi-Fi state (a
// WifiInfo), connects by itself at start to the network it last joined and
// keeps that network in its settings file.
//
// Threading rules:
//   - every call takes the record and crashes on a NULL argument; call them
//     from any thread but the service's own;
//   - the blocking calls (scan, connect, disconnect) are served one at a
//     time and wait without limit, also when the co-processor never answers;
//   - subscribers of wifi_get_state run on the service thread with the
//     state's lock held: they copy the WifiInfo and post it to their own
//     thread.
//
// The passphrase is a secret: it goes to the co-processor and into the
// settings file, never into a log line.
#pragma once

#include <zelk/core/state.h>

#include <cstddef>
#include <cstdint>

#define RECORD_WIFI "wifi"

#define WIFI_SSID_SIZE 34
#define WIFI_PASSPHRASE_SIZE 64
#define WIFI_BSSID_SIZE 6
// Not connected: the RSSI the state reports.
#define WIFI_RSSI_NONE (-99)
// The most networks one scan answer carries.
#define WIFI_SCAN_RESULTS_MAX 28

typedef enum : uint8_t {
    WifiStatusOk = 0,
    WifiStatusError = 1,
    WifiStatusTimeout = 2,
    WifiStatusAlreadyConnected = 3,
    WifiStatusAlreadyDisconnected = 4,
    WifiStatusScanNotPossible = 5,
    WifiStatusAccessPointNotFound = 6,
    WifiStatusAuthenticationFailed = 7,
    WifiStatusMax = 8,
} WifiStatus;

typedef enum : uint8_t {
    WifiStateUnknown = 0,
    WifiStateDisconnected = 1,
    WifiStateConnected = 2,
    WifiStateConnecting = 3,
    WifiStateDisconnecting = 4,
    WifiStateReconnecting = 5,
} WifiState;

typedef enum : uint8_t {
    WifiSecurityModeOpen = 0,
    WifiSecurityModeWpa = 1,
    WifiSecurityModeWpa2 = 2,
    WifiSecurityModeWep = 3,
    WifiSecurityModeWpaWpa2Mixed = 4,
    WifiSecurityModeWpa3 = 5,
    WifiSecurityModeWpa3Transition = 6,
    WifiSecurityModeUnsupported = 7,
} WifiSecurityMode;

typedef enum : uint8_t {
    WifiIpManagementStatic = 0,
    WifiIpManagementDynamic = 1,
} WifiIpManagement;

typedef enum : uint8_t {
    WifiIpTypeV4 = 0,
    WifiIpTypeV6 = 1,
} WifiIpType;

// Travels as is on the link: 99 bytes, no padding. Both texts are
// NUL-padded and need not hold a terminator when full.
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    char passphrase[WIFI_PASSPHRASE_SIZE];  // a secret: never logged
    WifiSecurityMode security_mode;
} WifiCredentials;
static_assert(sizeof(WifiCredentials) == 99, "WifiCredentials travels as 99 bytes");

// One network of a scan, as the co-processor reports it: 36 bytes.
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    WifiSecurityMode security_mode;
    uint8_t rssi;  // the co-processor's unsigned reading
} WifiScanResult;
static_assert(sizeof(WifiScanResult) == 36, "WifiScanResult travels as 36 bytes");

// An IPv4 address in network order: `bytes[0]` is the first number of its
// dotted text.
typedef union {
    uint32_t addr;
    uint8_t bytes[4];
} WifiIpv4;

typedef struct {
    WifiIpv4 address;
    WifiIpv4 gateway;
    WifiIpv4 mask;
} WifiIpv4Settings;

// Carried and stored, never used to configure the interface.
typedef struct {
    uint8_t bytes[16];
} WifiIpv6;

typedef struct {
    WifiIpv6 local;
    WifiIpv6 global;
    WifiIpv6 gateway;
} WifiIpv6Settings;

typedef struct {
    WifiIpManagement mgmt;
    WifiIpType type;
    WifiIpv4Settings ip4;
    WifiIpv6Settings ip6;
} WifiIpConfig;

// The value of the observable state.
typedef struct {
    char ssid[WIFI_SSID_SIZE];
    uint8_t bssid[WIFI_BSSID_SIZE];
    int32_t rssi;  // dBm; WIFI_RSSI_NONE when not connected
    uint16_t channel;
    WifiSecurityMode security_mode;
    WifiIpConfig ip_config;
    WifiState state;
} WifiInfo;
static_assert(sizeof(WifiInfo) == 116, "WifiInfo is 116 bytes");

// The stored network (settings file version 1).
typedef struct {
    WifiCredentials credentials;
    WifiIpConfig ip_config;
} WifiSettingsV1;
typedef WifiSettingsV1 WifiSettings;

typedef struct Wifi Wifi;

// Service entry (row "WifiSrv" of the start-up table); never returns.
int32_t wifi_srv(void* context);

// The observable state holding a WifiInfo; subscribers are called on the
// Wi-Fi thread.
ZelkState* wifi_get_state(Wifi* wifi);
// Copies the current WifiInfo; always WifiStatusOk.
WifiStatus wifi_get_info(Wifi* wifi, WifiInfo* info);
// Blocking. Fills at most `max_count` (non-zero) results and sets `*count`.
// Only possible while disconnected (WifiStatusScanNotPossible otherwise).
WifiStatus wifi_scan(Wifi* wifi, WifiScanResult* results, uint8_t* count, uint8_t max_count);
// Blocking. Joins a network with the given addressing; on success it
// becomes the stored network. A failed connect keeps the stored one.
WifiStatus wifi_connect(Wifi* wifi, const WifiCredentials* credentials, const WifiIpConfig* ip_config);
// Blocking. Leaves the network and forgets the stored one.
WifiStatus wifi_disconnect(Wifi* wifi);
