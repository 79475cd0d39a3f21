// The cloud account routes under "/api/account": DELETE (unlink), POST
// link (a PIN, answered late), GET info and status, GET and POST profile.
// They call the MQTT client, which answers at once from its own thread;
// 503 while it has no record (it publishes it once it serves calls).
//
// POST link asks the client for a PIN and waits for it on the client's
// hub: the PIN's answer or, after kHttpAccountLinkDeadlineMs, 500 "PIN
// request timeout" goes out, only one of them, once.
//
// Threading: web server thread only (the rule below: any thread).
#pragma once

#include "mongoose_glue.h"

#include <mqtt_client.h>

#include <zelk/core/zelk_string.h>

#include <cstdint>

bool http_api_account_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context);

inline constexpr uint32_t kHttpAccountLinkDeadlineMs = 3000;

// The profile a POST names: the first of "prod", "dev", "local", "custom"
// that begins with the (non-empty) text. False when none does.
bool http_api_account_profile_of(const char* text, MqttClientProfile* profile);
