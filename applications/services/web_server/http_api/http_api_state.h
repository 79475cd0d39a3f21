// The device state routes: the focus timer's snapshot, firmware and power
// status, the clock and time zone, the device name, sound and brightness.
// Each route turns its query or body into one call of the owning service
// and its answer into JSON; none keeps state between requests.
//
// Threading: web server thread only. The calls into the timer, the power
// service, the time-sync service and the device name wait for their owner,
// and the whole web server waits with them.
#pragma once

#include "http_router.h"

#include <datetime.h>

#include <cstddef>
#include <cstdint>

// The rows of the API table (their contexts are unused).
bool http_api_kivo_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context);
bool http_api_status_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context);
bool http_api_time_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context);
bool http_api_name_get_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                void* context);
bool http_api_name_set_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                void* context);
bool http_api_audio_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                             void* context);
bool http_api_display_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context);

// The texts of these routes, pure, so that they are checked on their own.

// "DDd HHh MMm SSs": whole days, then the hours, minutes and seconds within.
#define HTTP_API_UPTIME_TEXT_SIZE 32
void http_api_uptime_text(uint32_t seconds, char text[HTTP_API_UPTIME_TEXT_SIZE]);

// "charged", "charging" or "discharging".
const char* http_api_power_state_name(bool is_charging, bool is_full_charged);

// The date and time in UTC that a time/timestamp text names: six numbers
// "Y-M-DTh:m:s", local time unless the text ends in "Z" (then the offset,
// in minutes east of UTC, is subtracted). Out-of-range days, hours and so
// on roll over by the date arithmetic (February 30 is March 1 or 2). False
// when a number is missing or does not fit its field, or when the result
// is before 1970 or not a date the clock can hold.
bool http_api_timestamp_parse(const char* text, int offset_minutes, DateTime* utc);

// A "volume", "front" or "back" value: a decimal number of at most 100
// (read as sscanf's "%u" reads it). False otherwise.
bool http_api_percent_parse(const char* text, uint32_t* value);
