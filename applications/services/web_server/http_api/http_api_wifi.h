// The Wi-Fi routes under "/api/wifi/": scan (GET networks), connect (POST
// connect, a JSON body), disconnect (POST disconnect) and the state (GET
// status). Every one answers 503 while the Wi-Fi service has no record.
// Scan, connect and disconnect wait for the co-processor: they run off the
// web server thread (http_api_deferred.h) and a call that is not done in
// time is answered as the Wi-Fi service's Timeout.
//
// Threading: web server thread only (the rules below: any thread).
#pragma once

#include "mongoose_glue.h"

#include <wifi.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

bool http_api_wifi_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context);

// Deadlines of the calls: a connect includes the association and up to
// 30 s for a DHCP lease.
inline constexpr uint32_t kHttpWifiConnectDeadlineMs = 45000;
inline constexpr uint32_t kHttpWifiCommandDeadlineMs = 15000;
// The most networks a scan answer lists.
inline constexpr uint8_t kHttpWifiScanMax = 20;

struct HttpWifiAnswer {
    int code;
    const char* message;
};
// The answer of a Wi-Fi status; one outside the table answers like Error.
HttpWifiAnswer http_api_wifi_status_answer(WifiStatus status);

// Reads a connect request's JSON body into the credentials and the
// addressing. False with the 400 message in `error` when a key is missing
// or wrong.
bool http_api_wifi_connect_parse(const char* body, size_t length, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 ZelkString* error);

// The bodies of a scan and of the state, outside text escaped.
void http_api_wifi_scan_json(ZelkString* out, const WifiScanResult* results, uint8_t count);
void http_api_wifi_info_json(ZelkString* out, const WifiInfo* info);
