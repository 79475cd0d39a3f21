// Time synchronisation ("SntpSrv", record "sntp"): keeps the real-time clock,
// which holds UTC, right by asking an SNTP server some minutes after boot and
// then every few hours (sooner again after a failure), and owns the device's
// time-zone offset, through which every other module turns the clock's UTC
// into local time.
//
// Each synchronisation runs in a short-lived worker thread "SntpTimeUpdate"
// with its own network manager, so the service thread stays free to answer.
//
// Threading: every call below except the time-zone text helpers is a request
// to the service thread and blocks until it has been handled; call them
// from any thread but the service's own. The settings live in the service's
// "/data/settings.json" (version 1, members of its "values" object).
#pragma once

#include <datetime.h>

#include <cstddef>
#include <cstdint>

#define RECORD_SNTP "sntp"

// "server_address" holds at most 63 characters.
#define SNTP_SERVER_ADDRESS_SIZE 64

typedef struct {
    bool is_enabled;
    char server_address[SNTP_SERVER_ADDRESS_SIZE];  // a "udp://" URL
    int timezone_offset;                            // minutes east of UTC, -720 to 840
    int boot_delay;                                 // seconds, 60 to 600
    int background_sync_interval;                   // seconds, 7200 to 172800
    int retry_sync_interval;                        // seconds, 300 to 3600
} SntpSettings;

typedef struct Sntp Sntp;

// The service entry (row "SntpSrv" of the start-up table); never returns.
int32_t sntp_srv(void* context);

// A copy of the current settings.
void sntp_get_settings(Sntp* sntp, SntpSettings* settings);
// Stores `settings` in the settings file. True when every value passed its
// range check and the file was written: they are then current and, when
// synchronisation is enabled, one starts at once (unless one is running);
// when disabled, no further one is planned. False leaves the current
// settings as they were.
bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings);

// The clock's UTC plus the offset: in seconds and in milliseconds since
// 1970, and as a date and time.
int64_t sntp_get_local_timestamp(Sntp* sntp);
int64_t sntp_get_local_timestamp_ms(Sntp* sntp);
void sntp_get_local_datetime(Sntp* sntp, DateTime* datetime);

// The time-zone forms of the HTTP time routes, kept here beside the offset.
//
// From "H:M" (two numbers, both needed; what follows them is ignored): hours
// times 60 plus the minutes, the minutes counting negative when the hours
// are 0 or negative, so "+3:00" gives 180, "-3:30" -210 and "0:30" -30. The
// result is not range-checked (sntp_set_settings does that). False when
// either number is missing or out of the int range.
bool sntp_timezone_offset_parse(const char* text, int* offset_minutes);

// "+HH:MM" for an offset above 0, "-HH:MM" otherwise, so 0 is "-00:00"
// (hours and minutes of the offset's absolute value).
#define SNTP_TIMEZONE_TEXT_SIZE 16
void sntp_timezone_offset_to_text(int offset_minutes, char text[SNTP_TIMEZONE_TEXT_SIZE]);
