// The service's calls: each one a request on its queue, waited for.
#include "sntp_i.h"

#include <zelk/core/check.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

// The request and its result both live in this stack frame, so the call must not return before the
// service has unlocked the lock. The lock and result pointer are filled in before the put, because
// the service may handle the message as soon as it is queued.
bool send(Sntp* sntp, SntpMessage* message) {
    zelk_check(sntp);
    bool is_success = false;
    message->lock = zelk_api_lock_alloc();
    message->is_success = &is_success;
    // A full queue makes the caller wait for a free place, so no request is dropped.
    zelk_check(zelk_message_queue_put(sntp->message_queue, message, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(message->lock);
    return is_success;
}

int64_t local_timestamp(Sntp* sntp, SntpMessageType type) {
    int64_t timestamp = 0;
    SntpMessage message = {};
    message.type = type;
    message.timestamp = &timestamp;
    // The result can be ignored, since both timestamp handlers return true whatever the clock
    // holds.
    send(sntp, &message);
    return timestamp;
}

// One "%d" of scanf: blanks, a sign, digits. False without digits or beyond
// the int range.
bool scan_int(const char** text, long* value) {
    const char* start = *text;
    while(isspace((unsigned char)*start)) start++;
    // strtol gives 0 when it finds no digits, so the digit is tested here, after at most one sign:
    // "+-3" is refused.
    if(!isdigit((unsigned char)start[*start == '+' || *start == '-' ? 1 : 0])) return false;
    char* end = nullptr;
    errno = 0;
    *value = strtol(start, &end, 10);
    // Where long is 32 bits only ERANGE reveals an overflow; where it is 64 bits the int limits
    // do.
    if(errno == ERANGE || *value < INT_MIN || *value > INT_MAX) return false;
    *text = end;
    return true;
}

}  // namespace

void sntp_get_settings(Sntp* sntp, SntpSettings* settings) {
    zelk_check(settings);
    SntpMessage message = {};
    message.type = SntpMessageTypeGetSettings;
    message.settings = settings;
    send(sntp, &message);
}

bool sntp_set_settings(Sntp* sntp, const SntpSettings* settings) {
    zelk_check(settings);
    SntpMessage message = {};
    message.type = SntpMessageTypeSetSettings;
    message.new_settings = settings;
    return send(sntp, &message);
}

int64_t sntp_get_local_timestamp(Sntp* sntp) { return local_timestamp(sntp, SntpMessageTypeGetLocalTimestamp); }

int64_t sntp_get_local_timestamp_ms(Sntp* sntp) { return local_timestamp(sntp, SntpMessageTypeGetLocalTimestampMs); }

void sntp_get_local_datetime(Sntp* sntp, DateTime* datetime) {
    zelk_check(datetime);
    // The clock holds 2000 to 2099 and offsets stay within a day, so the
    // local time is never before 1970.
    datetime_timestamp_ms_to_datetime((time_t)sntp_get_local_timestamp_ms(sntp), datetime);
}

bool sntp_timezone_offset_parse(const char* text, int* offset_minutes) {
    zelk_check(text);
    zelk_check(offset_minutes);
    long hours = 0, minutes = 0;
    // Each scan moves text past its number, so the colon must follow the hours directly: "3 :00"
    // fails, while "3: 30" passes. Minutes are not held below 60, so "1:90" gives 150.
    if(!scan_int(&text, &hours) || *text++ != ':' || !scan_int(&text, &minutes)) return false;
    // The long long factor widens the product before it is formed, so hours near the int limit
    // cannot overflow.
    const long long offset = hours * 60LL + (hours <= 0 ? -(long long)minutes : (long long)minutes);
    if(offset < INT_MIN || offset > INT_MAX) return false;
    *offset_minutes = (int)offset;
    return true;
}

void sntp_timezone_offset_to_text(int offset_minutes, char text[SNTP_TIMEZONE_TEXT_SIZE]) {
    zelk_check(text);
    // Negating in unsigned arithmetic also works for INT_MIN, whose absolute value no int can
    // hold. An offset of -210 gives 210 and so "-03:30".
    const unsigned long magnitude =
        offset_minutes < 0 ? 0UL - (unsigned long)offset_minutes : (unsigned long)offset_minutes;
    // Even INT_MIN, written "-35791394:08", takes 13 bytes with its terminator and fits the
    // buffer.
    snprintf(text, SNTP_TIMEZONE_TEXT_SIZE, "%c%02lu:%02lu", offset_minutes > 0 ? '+' : '-', magnitude / 60,
             magnitude % 60);
}
