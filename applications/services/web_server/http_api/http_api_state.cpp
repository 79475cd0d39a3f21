/*
 * Answers HTTP requests that read or change device state: the timer snapshot, system and power
 * status, clock, device name, sound and display brightness. The route callbacks at the end match
 * the path and, where it matters, the method, then pass the request to a handler in the anonymous
 * namespace; a false return means nothing matched and no reply was sent. Handlers validate the
 * query or body, reach services through Service objects that close their records on return, and
 * reply before returning. Strings and buffers are freed by hand, so an early return has to free
 * whatever is still held. No state is kept here between requests.
 */
#include "http_api_state.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api_canvas.h"
#include "http_api_json.h"
#include "http_api_paths.h"
#include "http_api_service.h"

#include <audio.h>
#include <back_display.h>
#include <device_name.h>
#include <front_display.h>
#include <kivo_timer.h>
#include <kivo_timer_api.h>
#include <kivo_timer_snapshot.h>
#include <power.h>
#include <sntp.h>
#include <toolbox/brightness_setting.h>
#include <version/version.h>
#include <zelk_hal_rtc.h>

#include <cjson/cJSON.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define TAG "HttpState"

namespace {

// Query values longer than these count as absent.
constexpr size_t kVolumeMax = 4;
// Exactly the length of "auto", the longest value brightness_parse accepts; a smaller limit would
// make "auto" count as absent.
constexpr size_t kBrightnessMax = 4;
// "2024-03-01T00:30:00" takes 19 characters and a final Z makes 20, so both forms fit.
constexpr size_t kTimestampMax = 23;
constexpr size_t kTimezoneMax = 6;

// Snapshot ------------------------------------------------------------------------

bool snapshot_get(struct mg_connection* connection) {
    Service<KivoTimer> timer(RECORD_KIVO_TIMER);
    // The result of http_reply_unavailable becomes the callback's own result, here and in the
    // other handlers.
    if(!timer.get()) return http_reply_unavailable(connection);
    KivoTimerSnapshot snapshot;
    kivo_timer_get_snapshot(timer.get(), &snapshot);
    // The serializer hands over a heap text that this function must free; null means it could not
    // be made and is answered with 500.
    char* text = kivo_timer_snapshot_serialize(&snapshot);
    if(text == nullptr) {
        http_reply_error(connection, 500, "Internal Server Error");
        return true;
    }
    http_reply_json(connection, 200, text);
    free(text);
    return true;
}

// The body is parsed before the service is opened, so a malformed snapshot gets 400 even while the
// timer service is not ready.
bool snapshot_put(struct mg_connection* connection, struct mg_http_message* message) {
    // The codec reads a terminated text: exactly the body's bytes, whatever
    // the connection's buffer holds after them.
    char* text = static_cast<char*>(malloc(message->body.len + 1));
    // One byte is added for the terminator, so an empty body still allocates a valid empty text
    // and is left to the codec to judge.
    if(text == nullptr) {
        http_reply_error(connection, 500, "Internal Server Error");
        return true;
    }
    memcpy(text, message->body.buf, message->body.len);
    text[message->body.len] = '\0';
    KivoTimerSnapshot snapshot;
    // Zeroed first so that a field the codec does not fill has a known value rather than stack
    // contents.
    memset(&snapshot, 0, sizeof(snapshot));
    // The length check catches a zero byte inside the body: 10 bytes with a zero at index 4 give
    // strlen 4, and the request is refused instead of the first 4 bytes being parsed as the whole
    // snapshot.
    const bool parsed = strlen(text) == message->body.len && kivo_timer_snapshot_deserialize(&snapshot, text);
    free(text);
    if(!parsed) {
        http_reply_error(connection, 400, "Failed to parse snapshot");
        return true;
    }
    Service<KivoTimer> timer(RECORD_KIVO_TIMER);
    if(!timer.get()) return http_reply_unavailable(connection);
    // Whether the service applies it (newer and in range) is its own rule.
    kivo_timer_set_snapshot(timer.get(), &snapshot);
    // This confirms only that the snapshot was handed to the service, not that the timer took it
    // over.
    http_reply_ok(connection);
    return true;
}

// Status --------------------------------------------------------------------------

void append_json_field(ZelkString* out, const char* name, const char* value, bool last) {
    // The name goes out unescaped, so it must be a plain literal; the value is escaped because it
    // may hold quotes or backslashes.
    zelk_string_cat_printf(out, "\"%s\":\"", name);
    http_json_escape_append(out, value, strlen(value));
    // The caller decides where the comma goes: passing last wrongly leaves a trailing comma or
    // joins two fields, and the JSON no longer parses.
    zelk_string_cat_str(out, last ? "\"" : "\",");
}

// Needs no service record, so unlike status_power it cannot fail.
bool status_system(ZelkString* out) {
    const Version* version = version_get();
    const uint32_t frequency = zelk_kernel_get_tick_frequency();
    // Ticks become whole seconds, the remainder dropped: 90500 ticks at 1000 a second give 90. The
    // test avoids a division by zero.
    const uint32_t uptime = frequency ? zelk_get_tick() / frequency : 0;
    char uptime_text[HTTP_API_UPTIME_TEXT_SIZE];
    http_api_uptime_text(uptime, uptime_text);
    // A build from a modified tree is marked in the hash itself: "abc1234" becomes
    // "abc1234-dirty".
    ZelkString* hash =
        zelk_string_alloc_printf("%s%s", version_get_githash(version), version_get_dirty_flag(version) ? "-dirty" : "");
    zelk_string_cat_str(out, "{");
    append_json_field(out, "version", version_get_version(version), false);
    append_json_field(out, "branch", version_get_gitbranch(version), false);
    append_json_field(out, "build_date", version_get_builddate(version), false);
    append_json_field(out, "commit_hash", zelk_string_get_cstr(hash), false);
    append_json_field(out, "uptime", uptime_text, true);
    zelk_string_cat_str(out, "}");
    zelk_string_free(hash);
    return true;
}

// Returns false before appending anything when the power service is not ready; the caller then
// drops its string and sends an error.
bool status_power(ZelkString* out) {
    Service<Power> power(RECORD_POWER);
    if(!power.get()) return false;
    PowerInfo info;
    power_get_info(power.get(), &info);
    zelk_string_cat_printf(out, "{\"%s\":\"%s\",", "state",
                           http_api_power_state_name(info.is_charging, info.is_full_charged));
    zelk_string_cat_printf(out, "\"%s\":%u,", "battery_charge", (unsigned)info.charge);
    // A negative reading is reported as 0, since the cast to unsigned long would turn -1 into a
    // huge number. The USB voltage below is treated alike.
    zelk_string_cat_printf(out, "\"%s\":%lu,", "battery_voltage",
                           info.voltage_battery > 0 ? (unsigned long)info.voltage_battery : 0UL);
    // Printed signed, unlike the voltages, so a negative current keeps its sign.
    zelk_string_cat_printf(out, "\"%s\":%ld,", "battery_current", (long)info.current_battery);
    zelk_string_cat_printf(out, "\"%s\":%lu}", "usb_voltage",
                           info.voltage_usb > 0 ? (unsigned long)info.voltage_usb : 0UL);
    return true;
}

bool status_ble(ZelkString* out) {
    zelk_string_cat_str(out, "{\"state\":\"not implemented\"}");
    return true;
}

// One part of the status reply. The name serves both as the JSON key in the combined reply and as
// the path that selects the section alone.
struct StatusSection {
    const char* name;
    // Appends the section's object; false when it could not (its service
    // not ready).
    bool (*append)(ZelkString* out);
};

// The order here is the order of the keys in the combined reply. An entry added here appears there
// and gets its own path without further changes.
constexpr StatusSection status_handlers[] = {
    {"system", status_system},
    {"power", status_power},
    {"ble", status_ble},
};

void status_failed(struct mg_connection* connection) { http_reply_error(connection, 500, "Failed to get status"); }

// The sections are collected first and sent only if all of them succeed: one service that is not
// ready turns the whole reply into a 500 rather than a partial object.
bool status_all(struct mg_connection* connection) {
    ZelkString* sections = zelk_string_alloc();
    bool done = true;
    for(const StatusSection& section : status_handlers) {
        // Puts a comma before every section but the first, found by its address. The loop variable
        // must stay a reference: a copy has another address, and the first section would get a
        // comma too.
        if(&section != status_handlers) zelk_string_push_back(sections, ',');
        zelk_string_cat_printf(sections, "\"%s\":", section.name);
        // Stores the result and tests it at once; on failure the key just written has no value, so
        // the text must not be sent.
        if(!(done = section.append(sections))) break;
    }
    if(done) {
        // The outer braces are added here, giving {"system":{...},"power":{...},"ble":{...}}.
        ZelkString* body = zelk_string_alloc_printf("{%s}\n", zelk_string_get_cstr(sections));
        http_reply_json(connection, 200, zelk_string_get_cstr(body));
        zelk_string_free(body);
    } else {
        status_failed(connection);
    }
    zelk_string_free(sections);
    return true;
}

// Sends the section's object bare, without the name key that status_all puts in front of it.
bool status_one(const StatusSection& section, struct mg_connection* connection) {
    ZelkString* body = zelk_string_alloc();
    if(section.append(body)) {
        zelk_string_push_back(body, '\n');
        http_reply_json(connection, 200, zelk_string_get_cstr(body));
    } else {
        status_failed(connection);
    }
    zelk_string_free(body);
    return true;
}

// Time ----------------------------------------------------------------------------

bool time_get(struct mg_connection* connection) {
    Service<Sntp> sntp(RECORD_SNTP);
    if(!sntp.get()) return http_reply_unavailable(connection);
    DateTime local;
    sntp_get_local_datetime(sntp.get(), &local);
    SntpSettings settings;
    sntp_get_settings(sntp.get(), &settings);
    char offset[SNTP_TIMEZONE_TEXT_SIZE];
    sntp_timezone_offset_to_text(settings.timezone_offset, offset);
    // With a four-digit year the fixed text and the time take 36 characters, which leaves 43 for
    // the offset beside the terminator.
    char body[80];
    snprintf(body, sizeof(body), "{\"timestamp\":\"%04u-%02u-%02uT%02u:%02u:%02u%s\"}\n", (unsigned)local.year,
             (unsigned)local.month, (unsigned)local.day, (unsigned)local.hour, (unsigned)local.minute,
             (unsigned)local.second, offset);
    http_reply_json(connection, 200, body);
    return true;
}

// The SNTP service is opened just for its timezone offset, which places a timestamp without a
// final Z; the clock itself is written directly, in UTC. An absent, overlong or unreadable
// timestamp ends in 400.
bool time_set_timestamp(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* text = zelk_string_alloc();
    const bool present = http_api_query_get(message, "timestamp", kTimestampMax, text);
    bool done = false;
    if(present) {
        Service<Sntp> sntp(RECORD_SNTP);
        if(!sntp.get()) {
            // This return skips the common cleanup below, so the text is freed here; the Service
            // object needs no such care.
            zelk_string_free(text);
            return http_reply_unavailable(connection);
        }
        SntpSettings settings;
        sntp_get_settings(sntp.get(), &settings);
        DateTime utc;
        if(http_api_timestamp_parse(zelk_string_get_cstr(text), settings.timezone_offset, &utc)) {
            zelk_hal_rtc_set_datetime(&utc);
            ZELK_LOG_I(TAG, "Clock set to %04u-%02u-%02u %02u:%02u:%02u UTC", (unsigned)utc.year, (unsigned)utc.month,
                       (unsigned)utc.day, (unsigned)utc.hour, (unsigned)utc.minute, (unsigned)utc.second);
            done = true;
        }
    }
    zelk_string_free(text);
    if(!done) return http_reply_bad_request(connection);
    http_reply_ok(connection);
    return true;
}

bool time_set_timezone(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* text = zelk_string_alloc();
    int offset = 0;
    // The && keeps the parser from running on a value that was absent or too long; the text is
    // freed straight after, as just the number is needed.
    const bool parsed = http_api_query_get(message, "timezone", kTimezoneMax, text) &&
                        sntp_timezone_offset_parse(zelk_string_get_cstr(text), &offset);
    zelk_string_free(text);
    if(!parsed) return http_reply_bad_request(connection);
    Service<Sntp> sntp(RECORD_SNTP);
    if(!sntp.get()) return http_reply_unavailable(connection);
    SntpSettings settings;
    // The settings are read whole and written back with one field changed, so the others keep
    // their values.
    sntp_get_settings(sntp.get(), &settings);
    settings.timezone_offset = offset;
    // The service may still refuse an offset that parsed; that too is answered with 400.
    if(!sntp_set_settings(sntp.get(), &settings)) return http_reply_bad_request(connection);
    http_reply_ok(connection);
    return true;
}

// Sound ---------------------------------------------------------------------------

bool audio_play(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* app_id = zelk_string_alloc();
    ZelkString* file = zelk_string_alloc();
    // If app_id is missing the path is not even looked up; file then stays empty and present is
    // false.
    const bool present = http_api_query_get(message, "app_id", kHttpApiAssetNameMax, app_id) &&
                         http_api_query_get(message, "path", kHttpApiAssetNameMax, file);
    // Both stay inside the asset folder: no parent segment in either, in
    // any separator the card takes.
    const bool inside = present && !http_api_path_has_parent_segment(zelk_string_get_cstr(app_id)) &&
                        !http_api_path_has_parent_segment(zelk_string_get_cstr(file));
    // Built before the checks are acted on, but used only when inside holds. App "demo" and path
    // "a.wav" give the assets folder followed by /demo/a.wav.
    ZelkString* target = zelk_string_alloc_printf("%s/%s/%s", kHttpApiAssetsFolder, zelk_string_get_cstr(app_id),
                                                  zelk_string_get_cstr(file));
    zelk_string_free(app_id);
    zelk_string_free(file);
    // Stays false for a missing parameter, a parent segment or a file the service would not play,
    // so all three are answered with 400.
    bool played = false;
    if(inside) {
        Service<Audio> audio(RECORD_AUDIO);
        if(!audio.get()) {
            zelk_string_free(target);
            return http_reply_unavailable(connection);
        }
        played = audio_play_file(audio.get(), zelk_string_get_cstr(target));
    }
    zelk_string_free(target);
    if(!played) return http_reply_bad_request(connection);
    http_reply_ok(connection);
    return true;
}

bool audio_stop_playing(struct mg_connection* connection) {
    Service<Audio> audio(RECORD_AUDIO);
    if(!audio.get()) return http_reply_unavailable(connection);
    // The result is not looked at, so the reply is OK whether or not something was playing.
    audio_stop(audio.get());
    http_reply_ok(connection);
    return true;
}

bool audio_volume_get(struct mg_connection* connection) {
    Service<Audio> audio(RECORD_AUDIO);
    if(!audio.get()) return http_reply_unavailable(connection);
    // Truncated to whole percent; the small margin keeps a volume stored as
    // N / 100 reading back as N rather than N - 1.
    const unsigned long volume = (unsigned long)(audio_get_volume(audio.get()) * 100.0f + 0.001f);
    char body[32];
    snprintf(body, sizeof(body), "{\"volume\":%lu}\n", volume);
    http_reply_json(connection, 200, body);
    return true;
}

bool audio_volume_set(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* text = zelk_string_alloc();
    uint32_t volume = 0;
    const bool parsed = http_api_query_get(message, "volume", kVolumeMax, text) &&
                        http_api_percent_parse(zelk_string_get_cstr(text), &volume);
    zelk_string_free(text);
    if(!parsed) return http_reply_bad_request(connection);
    Service<Audio> audio(RECORD_AUDIO);
    if(!audio.get()) return http_reply_unavailable(connection);
    // The service takes a fraction: 55 percent is passed as 0.55, and audio_volume_get multiplies
    // by 100 on the way back.
    audio_set_volume(audio.get(), (float)volume / 100.0f);
    http_reply_ok(connection);
    return true;
}

// Brightness ----------------------------------------------------------------------

void append_brightness(ZelkString* out, const char* name, uint8_t value, bool last) {
    // Automatic mode is a reserved value within the same byte, so it must be tested before the
    // value is printed as a number.
    if(value == BRIGHTNESS_SETTING_AUTO) {
        zelk_string_cat_printf(out, "\"%s\":\"auto\"%s", name, last ? "" : ",");
    } else {
        // The number is quoted so that the field is a string in both cases: "auto" or, for
        // example, "70".
        zelk_string_cat_printf(out, "\"%s\":\"%u\"%s", name, (unsigned)value, last ? "" : ",");
    }
}

// Both display services must be ready: the reply has both fields or is an error, not half of the
// pair.
bool brightness_get(struct mg_connection* connection) {
    Service<FrontDisplaySrv> front(RECORD_FRONT_DISPLAY);
    if(!front.get()) return http_reply_unavailable(connection);
    Service<BackDisplaySrv> back(RECORD_BACK_DISPLAY);
    if(!back.get()) return http_reply_unavailable(connection);
    ZelkString* fields = zelk_string_alloc();
    append_brightness(fields, "front", front_display_get_brightness_setting(front.get()), false);
    append_brightness(fields, "back", back_display_get_brightness(back.get()), true);
    ZelkString* body = zelk_string_alloc_printf("{%s}\n", zelk_string_get_cstr(fields));
    http_reply_json(connection, 200, zelk_string_get_cstr(body));
    zelk_string_free(body);
    zelk_string_free(fields);
    return true;
}

// "auto" or 0..100.
bool brightness_parse(const ZelkString* text, uint8_t* value) {
    if(zelk_string_equal_str(text, "auto")) {
        *value = BRIGHTNESS_SETTING_AUTO;
        return true;
    }
    uint32_t number = 0;
    // On failure the caller's value is left untouched. The limit of 100 also ensures that the cast
    // to uint8_t below loses nothing.
    if(!http_api_percent_parse(zelk_string_get_cstr(text), &number)) return false;
    *value = (uint8_t)number;
    return true;
}

// Front first, then back: a bad back value is refused after the front one
// has been applied.
bool brightness_set(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* front_text = zelk_string_alloc();
    ZelkString* back_text = zelk_string_alloc();
    // Either parameter may be left out, and that display then keeps its setting.
    const bool has_front = http_api_query_get(message, "front", kBrightnessMax, front_text);
    const bool has_back = http_api_query_get(message, "back", kBrightnessMax, back_text);
    Service<FrontDisplaySrv> front(RECORD_FRONT_DISPLAY);
    Service<BackDisplaySrv> back(RECORD_BACK_DISPLAY);
    // Starts as "something was asked for", so a request with neither parameter ends in 400; from
    // there on it holds the outcome of the last parse.
    bool done = has_front || has_back;
    uint8_t value = 0;
    // Both services are required even when one display is to be changed, so an unready one is
    // reported before anything is applied.
    if(!front.get() || !back.get()) {
        http_reply_unavailable(connection);
    } else {
        // The inner assignment is intended: a bad front value clears done, which also skips the
        // back display. With front=abc and back=50 nothing is changed.
        if(done && has_front && (done = brightness_parse(front_text, &value))) {
            front_display_set_brightness(front.get(), value);
        }
        if(done && has_back && (done = brightness_parse(back_text, &value))) {
            back_display_set_brightness(back.get(), value);
        }
        if(done) {
            http_reply_ok(connection);
        } else {
            http_reply_bad_request(connection);
        }
    }
    // Every branch above runs on to here, which is why none of them returns early.
    zelk_string_free(front_text);
    zelk_string_free(back_text);
    return true;
}

}  // namespace

// Each unit is divided out and reduced by the next larger one: 93784 seconds give "01d 02h 03m
// 04s". Days are not reduced; the largest input gives 49710 days, a text of 18 characters, and
// snprintf cuts whatever exceeds the buffer.
void http_api_uptime_text(uint32_t seconds, char text[HTTP_API_UPTIME_TEXT_SIZE]) {
    snprintf(text, HTTP_API_UPTIME_TEXT_SIZE, "%02lud %02luh %02lum %02lus", (unsigned long)(seconds / 86400),
             (unsigned long)(seconds / 3600 % 24), (unsigned long)(seconds / 60 % 60), (unsigned long)(seconds % 60));
}

// The full flag counts only while charging: a full battery running on its own is still
// "discharging".
const char* http_api_power_state_name(bool is_charging, bool is_full_charged) {
    if(is_charging) return is_full_charged ? "charged" : "charging";
    return "discharging";
}

// Reads a date and time as UTC if the text ends in Z, otherwise as local time at the given offset.
// With offset 60, "2024-03-01T00:30:00" loses 3600 seconds and becomes 2024-02-29 23:30:00 UTC.
// The output may have been written even when the result is false, so use it only on true.
bool http_api_timestamp_parse(const char* text, int offset_minutes, DateTime* utc) {
    unsigned year, month, day, hour, minute, second;
    // All six numbers must be present; a date alone is refused. Leading zeros are not required.
    if(sscanf(text, "%u-%u-%uT%u:%u:%u", &year, &month, &day, &hour, &minute, &second) != 6) return false;
    // A number wider than its field would be cut, not rolled over.
    if(year > UINT16_MAX || month > UINT8_MAX || day > UINT8_MAX || hour > UINT8_MAX || minute > UINT8_MAX ||
       second > UINT8_MAX) {
        // This also stops a minus sign, which %u accepts: "-3" is read as 4294967293, far above
        // the limit.
        return false;
    }
    // The empty braces zero the fields that are not set below.
    DateTime given = {};
    given.year = (uint16_t)year;
    given.month = (uint8_t)month;
    given.day = (uint8_t)day;
    given.hour = (uint8_t)hour;
    given.minute = (uint8_t)minute;
    given.second = (uint8_t)second;
    // Held signed and in 64 bits so that subtracting the offset near 1970 gives a negative number,
    // which the test below can catch, instead of wrapping round.
    int64_t seconds = (int64_t)datetime_datetime_to_timestamp(&given);
    const size_t length = strlen(text);
    // Local time is UTC plus the offset, so the offset is taken away; one of -120 minutes adds
    // 7200 seconds.
    if(length == 0 || text[length - 1] != 'Z') seconds -= (int64_t)offset_minutes * 60;
    // Before 1970 has no date here (and the clock holds 2000 to 2099).
    if(seconds < 0) return false;
    datetime_timestamp_to_datetime((time_t)seconds, utc);
    // The range check applies to the converted date, after any change of day or year caused by the
    // offset.
    return datetime_validate_datetime(utc);
}

// Accepts 0 to 100 and writes the value only on success. An empty text yields no number, and "-1"
// is read by %u as 4294967295, so both are refused.
bool http_api_percent_parse(const char* text, uint32_t* value) {
    unsigned number = 0;
    if(sscanf(text, "%u", &number) != 1 || number > 100) return false;
    *value = number;
    return true;
}

// A known path with another method gets the same false as an unknown path.
bool http_api_kivo_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void*) {
    if(!zelk_string_equal_str(path, "snapshot")) return false;
    if(http_method_is(message, "GET")) return snapshot_get(connection);
    if(http_method_is(message, "PUT")) return snapshot_put(connection, message);
    return false;
}

// The method is not examined. An empty path gives all sections, and a section's name, such as
// "power", gives that one.
bool http_api_status_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message*, void*) {
    if(zelk_string_empty(path)) return status_all(connection);
    for(const StatusSection& section : status_handlers) {
        if(zelk_string_equal_str(path, section.name)) return status_one(section, connection);
    }
    return false;
}

bool http_api_time_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void*) {
    // An empty path with another method falls through to the final false, as it matches neither
    // name below.
    if(zelk_string_empty(path) && http_method_is(message, "GET")) return time_get(connection);
    if(zelk_string_equal_str(path, "timestamp") && http_method_is(message, "POST")) {
        return time_set_timestamp(connection, message);
    }
    if(zelk_string_equal_str(path, "timezone") && http_method_is(message, "POST")) {
        return time_set_timezone(connection, message);
    }
    return false;
}

// Does not look at the method, so choosing between this callback and http_api_name_set_callback is
// up to the caller.
bool http_api_name_get_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message*, void*) {
    if(!zelk_string_empty(path)) return false;
    Service<DeviceName> device_name(RECORD_DEVICE_NAME);
    if(!device_name.get()) return http_reply_unavailable(connection);
    ZelkString* name = zelk_string_alloc();
    device_name_get(device_name.get(), name);
    ZelkString* body = zelk_string_alloc_set_str("{\"name\":\"");
    // The name is set by users and may hold quotes or backslashes, which unescaped would break the
    // JSON.
    http_json_escape_append(body, zelk_string_get_cstr(name), zelk_string_size(name));
    zelk_string_cat_str(body, "\"}\n");
    http_reply_json(connection, 200, zelk_string_get_cstr(body));
    zelk_string_free(body);
    zelk_string_free(name);
    return true;
}

bool http_api_name_set_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                void*) {
    if(!zelk_string_empty(path)) return false;
    cJSON* json = http_api_json_parse(message->body.buf, message->body.len);
    // cJSON takes null in the lookup, the type test and the delete, so one branch covers a null
    // parse result, a missing "name" and a value that is not a string.
    const cJSON* member = cJSON_GetObjectItemCaseSensitive(json, "name");
    if(!cJSON_IsString(member) || member->valuestring == nullptr) {
        cJSON_Delete(json);
        return http_reply_bad_request(connection);
    }
    // Taken into a string of its own before the tree is deleted, because valuestring belongs to
    // the tree.
    ZelkString* name = zelk_string_alloc_set_str(member->valuestring);
    cJSON_Delete(json);
    Service<DeviceName> device_name(RECORD_DEVICE_NAME);
    if(!device_name.get()) {
        http_reply_unavailable(connection);
    } else {
        // Receives the service's reason for a refusal; if it stays empty, the reply falls back to
        // "Bad Request".
        ZelkString* error = zelk_string_alloc();
        if(device_name_set(device_name.get(), name, error)) {
            http_reply_ok(connection);
        } else {
            // The service's reason may quote the refused character ('"'
            // among them): http_reply_error escapes it.
            http_reply_error(connection, 400, zelk_string_empty(error) ? "Bad Request" : zelk_string_get_cstr(error));
        }
        zelk_string_free(error);
    }
    zelk_string_free(name);
    return true;
}

// For "play", POST starts a file and DELETE stops the sound; for "volume", GET reads and POST
// sets. Other methods on these paths drop out of the inner tests to the final false.
bool http_api_audio_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                             void*) {
    if(zelk_string_equal_str(path, "play")) {
        if(http_method_is(message, "POST")) return audio_play(connection, message);
        if(http_method_is(message, "DELETE")) return audio_stop_playing(connection);
    } else if(zelk_string_equal_str(path, "volume")) {
        if(http_method_is(message, "GET")) return audio_volume_get(connection);
        if(http_method_is(message, "POST")) return audio_volume_set(connection, message);
    }
    return false;
}

bool http_api_display_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context) {
    // Drawing is passed on with the method unchecked and the context intact; the brightness
    // handlers do not use the context.
    if(zelk_string_equal_str(path, "draw")) return http_api_draw_callback(path, connection, message, context);
    if(!zelk_string_equal_str(path, "brightness")) return false;
    if(http_method_is(message, "GET")) return brightness_get(connection);
    if(http_method_is(message, "POST")) return brightness_set(connection, message);
    return false;
}
