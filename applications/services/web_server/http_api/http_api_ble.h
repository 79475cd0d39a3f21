// The BLE routes under "/api/ble/": POST enable and disable, GET status,
// DELETE pairing. The BLE commands wait for the co-processor, so they run
// off the web server thread (http_api_deferred.h); one that is not done in
// time is answered as the route's failure. 503 while the BLE service has
// no record.
//
// Threading: web server thread only (the rule below: any thread).
#pragma once

#include "mongoose_glue.h"

#include <ble.h>

#include <zelk/core/zelk_string.h>

#include <cstdint>

bool http_api_ble_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                           void* context);

inline constexpr uint32_t kHttpBleCommandDeadlineMs = 10000;

// The status answer: false for 400 with the error text in `out`, true for
// 200 with the body in `out` (outside text escaped).
bool http_api_ble_status_json(ZelkString* out, const BleStatus* status);
