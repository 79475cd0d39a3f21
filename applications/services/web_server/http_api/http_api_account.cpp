/*
 * Picks an account operation from the rest of the path and the HTTP method, then runs it against
 * the MQTT client's record. Info, status, profile and unlink reply before the callback returns. A
 * link request instead leaves a LinkContext on the connection: the client's thread stores the PIN
 * there and wakes the web server, whose thread sends the reply. The wake-up, the deadline, the
 * closing of the connection and a refused PIN request each go through link_end, which releases
 * what the wait holds.
 */
#include "http_api_account.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_router.h"
#include "http_api_deferred.h"
#include "http_api_paths.h"
#include "http_api_service.h"

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <atomic>
#include <cstring>

#define TAG "HttpAccount"

namespace {

// Query values longer than this count as absent.
constexpr size_t kProfileTextMax = 63;
constexpr size_t kPinLength = 4;

// Starts with a comma, so `out` must already hold a member: after "linked":true, the id ab adds
// ,"id":"ab". The value is escaped, the name is written as it is.
void append_member(ZelkString* out, const char* name, const ZelkString* value) {
    zelk_string_cat_printf(out, ",\"%s\":\"", name);
    http_json_escape_append(out, zelk_string_get_cstr(value), zelk_string_size(value));
    zelk_string_push_back(out, '"');
}

void reply_body(struct mg_connection* connection, const ZelkString* fields) {
    ZelkString* body = zelk_string_alloc_printf("{%s}\n", zelk_string_get_cstr(fields));
    http_reply_json(connection, 200, zelk_string_get_cstr(body));
    zelk_string_free(body);
}

// Link -----------------------------------------------------------------------------------

// One waiting link request, in its connection's context. The PIN fields are
// written once on the MQTT client's thread, before `pin_ready` and the
// wake-up; the web server thread reads them only after both.
struct LinkContext {
    struct mg_connection* conn;
    // The wake-up names the connection by id, not by pointer, so one that has closed meanwhile is
    // simply not found.
    unsigned long conn_id;
    struct mg_mgr* mgr;
    MqttClient* mqtt;  // the record, held open
    ZelkPubSubSubscription* mqtt_event_sub;
    struct mg_timer* timeout_timer;  // one-shot; NULL once it has fired
    std::atomic<bool> pin_ready{false};
    char pin[kPinLength + 1];
    uint32_t pin_expires_at;
};

// On the MQTT client's thread: takes the first PIN and wakes the connection.
void link_on_event(const void* message, void* arg) {
    const MqttClientEvent* event = static_cast<const MqttClientEvent*>(message);
    LinkContext* link = static_cast<LinkContext*>(arg);
    // Relaxed is enough, as after construction this callback is the flag's sole writer. Later PINs
    // are dropped because the web server thread may already be reading the first.
    if(event->type != MqttClientEventLinkPin || link->pin_ready.load(std::memory_order_relaxed)) return;
    // strncpy adds no terminator when the PIN fills its limit; the cleared fifth byte supplies it.
    // A PIN of 123456 is stored as 1234.
    memset(link->pin, 0, sizeof(link->pin));
    strncpy(link->pin, event->link.pin, kPinLength);
    link->pin_expires_at = event->link.expires_at;
    // Release order makes both PIN fields visible to the acquire load in link_on_wakeup, so this
    // store must stay after them.
    link->pin_ready.store(true, std::memory_order_release);
    // mg_wakeup may be called from a thread other than the manager's. The message is empty since
    // the PIN travels in the context.
    mg_wakeup(link->mgr, link->conn_id, "", 0);
}

// The wait is over (answered, or the connection closed).
void link_end(struct mg_connection* connection) {
    // Deletes the link, so callers must not touch it afterwards. The timer handed on is null when
    // the deadline has already fired.
    LinkContext* link = static_cast<LinkContext*>(http_connection_context(connection)->context);
    http_api_connection_wait_end(connection, link->timeout_timer);
    // After this the hub calls the callback no more.
    zelk_pubsub_unsubscribe(mqtt_client_get_pubsub(link->mqtt), link->mqtt_event_sub);
    // Closed after the unsubscribe, which still needs the client's hub. The link is deleted last,
    // since the callback could write to it until it was unsubscribed.
    zelk_record_close(RECORD_MQTT);
    memset(link->pin, 0, sizeof(link->pin));
    delete link;
}

void link_on_wakeup(struct mg_connection* connection, const char*, size_t) {
    LinkContext* link = static_cast<LinkContext*>(http_connection_context(connection)->context);
    // A wake-up with no PIN stored leaves the request waiting.
    if(!link->pin_ready.load(std::memory_order_acquire)) return;
    ZelkString* fields = zelk_string_alloc_printf("\"%s\":\"", "code");
    http_json_escape_append(fields, link->pin, strlen(link->pin));
    zelk_string_cat_printf(fields, "\",\"%s\":%lu", "expires_at", (unsigned long)link->pin_expires_at);
    reply_body(connection, fields);
    zelk_string_free(fields);
    link_end(connection);
}

void link_on_close(struct mg_connection* connection) { link_end(connection); }

// Replies first, because link_end deletes the link that holds the connection pointer. Clearing the
// timer keeps link_end from handing on one that has fired.
void link_on_timeout(void* arg) {
    LinkContext* link = static_cast<LinkContext*>(arg);
    link->timeout_timer = nullptr;  // the manager frees a one-shot timer
    http_reply_error(link->conn, 500, "PIN request timeout");
    link_end(link->conn);
}

// The refusals come before the allocation, so they have nothing to undo.
bool link_route(struct mg_connection* connection, MqttClient* mqtt) {
    const MqttClientStatus status = mqtt_client_get_status(mqtt);
    if(status == MqttClientStatusConnectedLinked) {
        http_reply_error(connection, 400, "Already linked");
        return true;
    }
    if(status != MqttClientStatusConnectedNotLinked) {
        http_reply_error(connection, 400, "Not connected");
        return true;
    }
    if(http_api_connection_busy(connection)) {
        http_reply_error(connection, 503, "Busy");
        return true;
    }
    LinkContext* link = new LinkContext;
    link->conn = connection;
    link->conn_id = connection->id;
    link->mgr = connection->mgr;
    // A reference of its own: the one behind `mqtt` ends with http_api_account_callback, while
    // this wait outlives it.
    link->mqtt = static_cast<MqttClient*>(zelk_record_open(RECORD_MQTT));
    // Subscribed before the PIN is requested, so an early answer is not missed.
    link->mqtt_event_sub = zelk_pubsub_subscribe(mqtt_client_get_pubsub(link->mqtt), link_on_event, link);
    // The wait has to stand before the request too: link_on_wakeup takes the link from the
    // connection's context, and the PIN may arrive while the request call is still running.
    link->timeout_timer = http_api_connection_wait_begin(connection, link, link_on_close, link_on_wakeup,
                                                         kHttpAccountLinkDeadlineMs, link_on_timeout, link);
    if(!mqtt_client_request_link_pin(link->mqtt)) {
        // The connection went away between the two calls.
        link_end(connection);
        http_reply_error(connection, 400, "Not connected");
    }
    return true;
}

// Other routes ---------------------------------------------------------------------------

bool info_route(struct mg_connection* connection, MqttClient* mqtt) {
    ZelkString* id = zelk_string_alloc();
    ZelkString* email = zelk_string_alloc();
    ZelkString* user_id = zelk_string_alloc();
    mqtt_client_get_session_info(mqtt, id, email, user_id);
    // An empty session id is what counts as not linked; the answer is then "linked":false with no
    // other member.
    const bool linked = !zelk_string_empty(id);
    ZelkString* fields = zelk_string_alloc_printf("\"%s\":%s", "linked", linked ? "true" : "false");
    if(linked) {
        append_member(fields, "id", id);
        append_member(fields, "email", email);
        append_member(fields, "user_id", user_id);
    }
    reply_body(connection, fields);
    zelk_string_free(fields);
    zelk_string_free(id);
    zelk_string_free(email);
    zelk_string_free(user_id);
    return true;
}

// Linked and not linked clients both read as "connected"; info_route is the one that tells them
// apart.
bool status_route(struct mg_connection* connection, MqttClient* mqtt) {
    const char* name = "connected";
    switch(mqtt_client_get_status(mqtt)) {
    case MqttClientStatusError: name = "error"; break;
    case MqttClientStatusNotConnected: name = "disconnected"; break;
    default: break;
    }
    ZelkString* fields = zelk_string_alloc_printf("\"status\":\"%s\"", name);
    reply_body(connection, fields);
    zelk_string_free(fields);
    return true;
}

bool profile_get(struct mg_connection* connection, MqttClient* mqtt) {
    ZelkString* url = zelk_string_alloc();
    const MqttClientProfile profile = mqtt_client_get_profile(mqtt, url);
    ZelkString* fields = zelk_string_alloc();
    switch(profile) {
    case MqttClientProfileDev: zelk_string_set_str(fields, "\"profile\":\"dev\""); break;
    case MqttClientProfileProd: zelk_string_set_str(fields, "\"profile\":\"prod\""); break;
    case MqttClientProfileLocal: zelk_string_set_str(fields, "\"profile\":\"local\""); break;
    default:
        zelk_string_set_str(fields, "\"profile\":\"custom\"");
        append_member(fields, "custom_url", url);
        break;
    }
    reply_body(connection, fields);
    zelk_string_free(fields);
    zelk_string_free(url);
    return true;
}

bool profile_post(struct mg_connection* connection, struct mg_http_message* message, MqttClient* mqtt) {
    ZelkString* text = zelk_string_alloc();
    ZelkString* url = zelk_string_alloc();
    MqttClientProfile profile = MqttClientProfileDev;
    bool valid = http_api_query_get(message, "profile", kProfileTextMax, text) &&
                 http_api_account_profile_of(zelk_string_get_cstr(text), &profile);
    // The URL matters for the custom profile alone, where it must be present, non-empty and at
    // most 63 characters; profile=prod ignores a custom_url sent with it.
    if(valid && profile == MqttClientProfileCustom) {
        valid = http_api_query_get(message, "custom_url", kProfileTextMax, url) && !zelk_string_empty(url);
    }
    if(valid) {
        mqtt_client_set_profile(mqtt, profile,
                                profile == MqttClientProfileCustom ? zelk_string_get_cstr(url) : nullptr);
        http_reply_ok(connection);
    } else {
        http_reply_bad_request(connection);
    }
    zelk_string_free(text);
    zelk_string_free(url);
    return true;
}

}  // namespace

// Prefix match in table order: "p" gives prod and "cus" gives custom, while "production" runs past
// the end of "prod" and fails. `*profile` is left untouched on false.
bool http_api_account_profile_of(const char* text, MqttClientProfile* profile) {
    struct Row {
        const char* name;
        MqttClientProfile profile;
    };
    static constexpr Row kRows[] = {{"prod", MqttClientProfileProd},
                                    {"dev", MqttClientProfileDev},
                                    {"local", MqttClientProfileLocal},
                                    {"custom", MqttClientProfileCustom}};
    const size_t length = strlen(text);
    // strncmp over zero characters would match the first row, so empty text would select prod.
    if(length == 0) return false;
    for(const Row& row : kRows) {
        if(strncmp(row.name, text, length) == 0 && length <= strlen(row.name)) {
            *profile = row.profile;
            return true;
        }
    }
    return false;
}

bool http_api_account_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void*) {
    const char* route = zelk_string_get_cstr(path);
    // The route is settled before the client is opened, so unknown routes and the 405 are answered
    // the same way with or without a client.
    enum { Unlink, Link, Info, Status, ProfileGet, ProfilePost, ProfileOther, None } which = None;
    if(route[0] == '\0') {
        if(http_method_is(message, "DELETE")) which = Unlink;
    } else if(strcmp(route, "link") == 0) {
        if(http_method_is(message, "POST")) which = Link;
    } else if(strcmp(route, "info") == 0) {
        if(http_method_is(message, "GET")) which = Info;
    } else if(strcmp(route, "status") == 0) {
        if(http_method_is(message, "GET")) which = Status;
    } else if(strcmp(route, "profile") == 0) {
        which = http_method_is(message, "GET")    ? ProfileGet
                : http_method_is(message, "POST") ? ProfilePost
                                                  : ProfileOther;
    }
    // False hands the request back unanswered. A wrong method on "profile" does not end here: it
    // gets the 405 below.
    if(which == None) return false;
    if(which == ProfileOther) {
        http_reply_error(connection, 405, "Method Not Allowed");
        return true;
    }
    Service<MqttClient> mqtt(RECORD_MQTT);
    if(!mqtt.get()) {
        http_reply_error(connection, 503, "MQTT client not available");
        return true;
    }
    switch(which) {
    case Unlink:
        ZELK_LOG_I(TAG, "Unlink requested");
        mqtt_client_unlink(mqtt.get());
        http_reply_ok(connection);
        return true;
    case Link: return link_route(connection, mqtt.get());
    case Info: return info_route(connection, mqtt.get());
    case Status: return status_route(connection, mqtt.get());
    case ProfileGet: return profile_get(connection, mqtt.get());
    default: return profile_post(connection, message, mqtt.get());
    }
}
