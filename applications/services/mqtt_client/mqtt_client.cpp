// The client thread: start, profiles and session file, connecting with
// back-off, the connection's events, the device topics (linking by PIN),
// ping, and the messages other threads send through the wake-up.
#include "mqtt_client_i.h"
#include "mqtt_client_options.h"
#include "mqtt_client_rules.h"

#include <mongoose_glue.h>
#include <storage.h>
#include <toolbox/json_config.h>
#include <zelk_hal_rtc.h>
#include <zelk_hal_version.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// All work on the client's state happens on one thread, which loads the settings and session,
// creates the MQTT record and then polls the network manager without end. Timers, broker events
// and requests from other threads all arrive as callbacks inside that poll, so the shared
// MqttClient fields are used without a lock. A connection moves from TCP connect through TLS, MQTT
// open and a granted subscription, and its close leads to the next attempt. Code that wants a new
// address, token or identity to take effect changes the fields first and then drains the
// connection.
#define TAG MQTT_TAG

namespace {

constexpr const char* kConfigPath = "/data/config.json";
constexpr const char* kSessionPath = "/data/session.json";
constexpr const char* kCaBundlePath = MG_GLUE_CA_BUNDLE_PATH;

// The pointer is borrowed from the string, so it must not be used after that string is changed or
// freed.
const char* cstr(const ZelkString* s) { return zelk_string_get_cstr(s); }

// Takes the place of a cancelled timer's callback, so that a manager still holding the timer can
// reach nothing but this empty function.
void retired_timer_noop(void*) {}

// The manager's log lines carry no secret of ours (the password is never
// logged by the library), so they keep its own level.

// Settings ---------------------------------------------------------------------------

void load_profile(MqttClient* client) {
    // The custom URL is read from the file on each load, so a new one has to be written there
    // before this runs. TLS follows from the URL for the custom profile and from the table row for
    // the others.
    if(client->profile_id == MqttClientProfileCustom) {
        ZelkString* url = zelk_string_alloc();
        if(json_config_read_single_str(kConfigPath, "custom_url", url, "") == JsonConfigStatusError) {
            ZELK_LOG_E(TAG, "Settings file error, custom URL left empty");
            zelk_string_reset(url);
        }
        zelk_string_set(client->server_addr, url);
        client->use_tls = mqtt_rules::url_uses_tls(cstr(url));
        zelk_string_free(url);
    } else {
        const mqtt_rules::ServerProfile row = mqtt_rules::server_profile(client->profile_id);
        zelk_string_set_str(client->server_addr, row.url);
        client->use_tls = row.use_tls;
    }
}

// The id is the prefix plus 16 hex digits, because each word is padded to eight: words 0x1 and
// 0xab give "kivobox-00000001000000ab".
void make_client_id(ZelkString* client_id) {
    uint32_t words[2];
    zelk_hal_random_fill_buf(reinterpret_cast<uint8_t*>(words), sizeof(words));
    zelk_string_printf(client_id, "kivobox-%08lx%08lx", (unsigned long)words[0], (unsigned long)words[1]);
}

// Leaves client_id alone, since that identifies the device to the broker whether linked or not. A
// caller that wants a new one resets it separately, as unlink does.
void clear_session(MqttClient* client) {
    client->is_linked = false;
    zelk_string_reset(client->session_id);
    zelk_string_reset(client->link_token);
    zelk_string_reset(client->session_email);
    zelk_string_reset(client->session_user_id);
}

// A session file that cannot be read or written leaves the client
// unlinked (with a client id of this run), never halted.
void load_session(MqttClient* client) {
    clear_session(client);
    JsonConfig* session = json_config_alloc();
    if(json_config_open(session, kSessionPath) == JsonConfigStatusError) {
        ZELK_LOG_E(TAG, "Session file error, not linked");
        json_config_free(session);
        // An id already in memory is kept, so calling this again with an unreadable file doesn't
        // change the identity within a run.
        if(zelk_string_empty(client->client_id)) make_client_id(client->client_id);
        return;
    }
    // A session counts only together with the client id it was stored with. When the id had to be
    // made anew, the stored link is not even read and is dropped further down.
    bool new_client_id = false;
    if(json_config_read_str(session, "client_id", client->client_id, nullptr) != JsonConfigStatusOk ||
       zelk_string_empty(client->client_id)) {
        make_client_id(client->client_id);
        json_config_write_str(session, "client_id", cstr(client->client_id));
        new_client_id = true;
    }
    // The link is all or nothing: both session id and token must be present and not empty. Email
    // and user id are extras, and their absence doesn't undo the link.
    if(!new_client_id &&
       json_config_read_str(session, "session_id", client->session_id, nullptr) == JsonConfigStatusOk &&
       !zelk_string_empty(client->session_id) &&
       json_config_read_str(session, "token", client->link_token, nullptr) == JsonConfigStatusOk &&
       !zelk_string_empty(client->link_token)) {
        client->is_linked = true;
        json_config_read_str(session, "email", client->session_email, nullptr);
        json_config_read_str(session, "user_id", client->session_user_id, nullptr);
    }
    // The checks above may have filled session_id before failing on the token, so the memory is
    // cleared as well as the file's keys.
    if(!client->is_linked) {
        clear_session(client);
        json_config_delete(session, "session_id");
        json_config_delete(session, "token");
        ZELK_LOG_W(TAG, "Session data reset");
    }
    // The results of the single writes are not looked at. The status returned here is where a
    // failed write shows up, and the values in memory stay in use either way.
    if(json_config_free(session) == JsonConfigStatusError) ZELK_LOG_E(TAG, "Session file write error");
}

// Connecting ---------------------------------------------------------------------------

void mqtt_event_handler(struct mg_connection* connection, int event, void* event_data);
void mqtt_connect(MqttClient* client);

void mqtt_connect_callback(void* context) {
    // The handle has to be dropped before mqtt_connect, which cancels whatever timer it finds
    // there and would otherwise touch one the manager is about to release.
    MqttClient* client = static_cast<MqttClient*>(context);
    // A one-shot timer: the manager releases it after this call.
    client->reconnect_delay_timer = nullptr;
    mqtt_connect(client);
}

// Wi-Fi's state now: a close that Wi-Fi going down caused is often seen
// before the state's message arrives.
bool wifi_up_now(MqttClient* client) {
    WifiInfo info;
    wifi_get_info(client->wifi, &info);
    client->is_wifi_up = client->is_wifi_up && info.state == WifiStateConnected;
    return client->is_wifi_up;
}

// After a close, or a connection that could not be created: again at once
// when asked for (a new token, unlinking), else after the back-off delay;
// never while Wi-Fi is down (Wi-Fi coming back connects).
void schedule_reconnect(MqttClient* client) {
    if(!wifi_up_now(client)) return;
    if(client->fast_reconnect) {
        // Cleared before connecting because mqtt_connect calls back into this function when no
        // connection can be created. The second pass then arms the timer, so the two cannot call
        // each other endlessly.
        client->fast_reconnect = false;
        mqtt_connect(client);
        return;
    }
    // A timer still pending is cancelled before its handle is overwritten; otherwise it would go
    // on to fire with nothing left to cancel it by.
    mqtt_timer_cancel(client, &client->reconnect_delay_timer);
    client->reconnect_delay_timer =
        mqtt_timer_add(client, client->reconnect_delay, MG_TIMER_ONCE, mqtt_connect_callback, client);
    ZELK_LOG_D(TAG, "Reconnect in %lu ms", (unsigned long)client->reconnect_delay);
    // Advanced after the timer is armed, so this wait uses the current value and only the next
    // failure gets the following one. A granted subscription sets it back to the first value.
    client->reconnect_delay = mqtt_rules::next_reconnect_delay(client->reconnect_delay);
}

void mqtt_connect(MqttClient* client) {
    // Connecting now replaces a pending timed connect, and a connection in
    // place stays the only one: the broker never sees this client twice.
    mqtt_timer_cancel(client, &client->reconnect_delay_timer);
    if(client->conn) return;
    const std::string url = cstr(client->server_addr);
    ZELK_LOG_D(TAG, "Connecting to %s ...", mqtt_rules::url_for_log(url).c_str());

    // The options only point at this string, and mg_mqtt_connect writes the CONNECT packet into
    // the connection's send buffer before it returns. That is why the string can be freed right
    // after the call but not before it.
    ZelkString* user = zelk_string_alloc_printf("KivoBox device %s", client->device_serial);
    struct mg_mqtt_opts options;
    memset(&options, 0, sizeof(options));
    options.version = 5;
    options.clean = true;
    options.keepalive = 0;  // the client pings by itself
    options.user = mg_str(cstr(user));
    options.client_id = mg_str(cstr(client->client_id));
    // The link token only ever travels inside TLS, to a broker that the CA
    // bundle verifies (the handshake fails otherwise, before the library
    // sends the CONNECT it holds).
    if(client->use_tls && client->is_linked) options.pass = mg_str(cstr(client->link_token));
    // An empty address takes the same path as a connection that could not be created: error status
    // and another try after the delay. A profile set in the meantime is picked up by that try.
    client->conn =
        url.empty() ? nullptr : mg_mqtt_connect(&client->mgr, url.c_str(), &options, mqtt_event_handler, client);
    zelk_string_free(user);
    if(client->conn == nullptr) {
        ZELK_LOG_E(TAG, "Connection to the broker not created");
        client->status = MqttClientStatusError;
        schedule_reconnect(client);
    }
}

// Gives up a connection whose set-up failed without sending what it holds:
// the CONNECT waiting there (with the token) must not go out unprotected.
void abandon_connection(struct mg_connection* connection) {
    // Emptying the buffer comes with is_closing rather than is_draining, because draining would
    // first send what is queued. The close event that follows runs on_close, which schedules the
    // next attempt.
    connection->send.len = 0;
    connection->is_closing = 1;
}

// Can be called repeatedly: freeing null does nothing, and the handshake, the close and the next
// load all pass through here.
void free_ca_bundle(MqttClient* client) {
    free(client->ca_bundle);
    client->ca_bundle = nullptr;
    client->ca_bundle_len = 0;
}

// Replaces any bundle held before. On failure the client is left with a null pointer and length 0,
// never with part of a file.
bool mqtt_client_load_ca_bundle(MqttClient* client) {
    free_ca_bundle(client);
    StorageRecord record;
    File* file = storage_file_alloc(record.get());
    bool loaded = false;
    if(!storage_file_open(file, kCaBundlePath, FSAM_READ, FSOM_OPEN_EXISTING)) {
        ZELK_LOG_E(TAG, "CA bundle file error: %s", storage_file_get_error_desc(file));
    } else {
        const uint64_t size = storage_file_size(file);
        // The size is checked before the allocation, so an oversized file costs no memory.
        if(size > kMqttTlsFileMax) {
            ZELK_LOG_E(TAG, "CA bundle file read error");
        } else {
            // One byte more than the file for the terminator, which ca_bundle_len leaves out: a
            // file of 1000 bytes takes 1001 and reports 1000.
            char* text = static_cast<char*>(malloc((size_t)size + 1));
            // A short read is a failure too, so a cut-off bundle is not passed on to TLS.
            if(storage_file_read(file, text, (size_t)size) != size) {
                ZELK_LOG_E(TAG, "CA bundle file read error");
                free(text);
            } else {
                text[size] = '\0';
                client->ca_bundle = text;
                client->ca_bundle_len = (size_t)size;
                loaded = true;
            }
        }
        storage_file_close(file);
    }
    storage_file_free(file);
    return loaded;
}

// Ping ---------------------------------------------------------------------------------

void mqtt_ping_timer_callback(void* context) {
    MqttClient* client = static_cast<MqttClient*>(context);
    if(client->conn == nullptr) return;
    ZELK_LOG_D(TAG, "-> PING");
    mg_mqtt_ping(client->conn);
}

void ping_start(MqttClient* client) {
    // A second start would overwrite the handle and leave the first repeating timer running with
    // no way to stop it.
    if(client->ping_enabled) return;
    client->ping_timer =
        mqtt_timer_add(client, mqtt_rules::kPingIntervalMs, MG_TIMER_REPEAT, mqtt_ping_timer_callback, client);
    client->ping_enabled = true;
}

void ping_stop(MqttClient* client) {
    mqtt_timer_cancel(client, &client->ping_timer);
    client->ping_enabled = false;
}

// Device topics --------------------------------------------------------------------------

void device_topics_subscribe(MqttClient* client) {
    mqtt_client_subscribe(client, mqtt_rules::device_down_topic(client->device_serial));
}

// The status needed here is set only once the device topic subscription is granted, so the answer
// has somewhere to arrive. True means the request was handed to the connection; the PIN itself
// comes later, through on_link_otp.
bool request_link_pin(MqttClient* client) {
    if(client->status != MqttClientStatusConnectedNotLinked || client->conn == nullptr) return false;
    mqtt_client_send(client, mqtt_rules::device_link_request_topic(client->device_serial), "{}", 2, MqttQosExactlyOnce,
                     nullptr, 0);
    return true;
}

// Keeps the link in the session file; a file that cannot be written keeps
// it for this run only.
void store_link(const char* session_id, const char* token, const char* email, const char* user_id) {
    JsonConfig* session = json_config_alloc();
    bool stored = false;
    if(json_config_open(session, kSessionPath) != JsonConfigStatusError) {
        json_config_write_str(session, "session_id", session_id);
        json_config_write_str(session, "token", token);
        json_config_write_str(session, "email", email);
        json_config_write_str(session, "user_id", user_id);
        // The file object is freed exactly once on either branch, and here its status decides
        // whether the link counts as stored.
        stored = json_config_free(session) != JsonConfigStatusError;
    } else {
        json_config_free(session);
    }
    if(!stored) ZELK_LOG_E(TAG, "Session file write error, the link is kept until restart");
}

// The four strings are allocated copies that belong to this function. They are freed on both
// paths, and those missing from the message are null, which free accepts.
void on_link_token(MqttClient* client, struct mg_str json) {
    char* session_id = mg_json_get_str(json, "$.session_id");
    char* token = mg_json_get_str(json, "$.token");
    char* email = mg_json_get_str(json, "$.email");
    char* user_id = mg_json_get_str(json, "$.user_id");
    if(session_id && token && email && user_id) {
        ZELK_LOG_I(TAG, "Link done!");
        store_link(session_id, token, email, user_id);
        zelk_string_set_str(client->session_id, session_id);
        zelk_string_set_str(client->link_token, token);
        zelk_string_set_str(client->session_email, email);
        zelk_string_set_str(client->session_user_id, user_id);
        // Set before the drained connection closes, because mqtt_connect looks at it to decide on
        // the password and on_mqtt_open to choose between session and device topics.
        client->is_linked = true;
        MqttClientEvent event = {};
        event.type = MqttClientEventLinkDone;
        mqtt_client_publish_event(client, event);
        // Reconnect with the token as the password, then the session topics.
        mqtt_client_drain(client);
        // Lets on_close reconnect at once instead of waiting out the back-off delay.
        client->fast_reconnect = true;
    } else {
        ZELK_LOG_W(TAG, "Link token message incomplete, ignored");
    }
    // This temporary copy is wiped so that the token doesn't linger in released heap memory. It
    // has to happen before the free, while strlen can still read it.
    if(token) mbedtls_platform_zeroize(token, strlen(token));
    free(session_id);
    free(token);
    free(email);
    free(user_id);
}

void on_link_otp(MqttClient* client, struct mg_str json) {
    char* code = mg_json_get_str(json, "$.code");
    if(code == nullptr) return;
    // A message without an expiry gives -1, which the cast below turns into 4294967295, the
    // largest 32-bit value.
    const long expires_at = mg_json_get_long(json, "$.expires_at", -1);
    MqttClientEvent event = {};
    event.type = MqttClientEventLinkPin;
    // The event borrows this buffer, which is freed as soon as publishing returns. A subscriber
    // that needs the PIN for longer has to copy it.
    event.link.pin = code;
    event.link.expires_at = (uint32_t)expires_at;
    mqtt_client_publish_event(client, event);
    free(code);
}

void device_topics_on_message(MqttClient* client, struct mg_mqtt_message* message) {
    // The topic points into the received packet and has no terminator, so it is handled by its
    // length.
    const std::string_view topic(message->topic.buf, message->topic.len);
    switch(mqtt_rules::device_topic_of(topic)) {
    case mqtt_rules::DeviceTopic::LinkOtp: on_link_otp(client, message->data); break;
    case mqtt_rules::DeviceTopic::LinkToken: on_link_token(client, message->data); break;
    case mqtt_rules::DeviceTopic::Other: break;
    }
}

// Connection events ------------------------------------------------------------------------

void set_status(MqttClient* client, MqttClientStatus status) {
    // Stored before the event goes out, so the field already agrees with what subscribers are
    // told.
    client->status = status;
    MqttClientEvent event = {};
    event.type = MqttClientEventStatusChange;
    event.status = status;
    mqtt_client_publish_event(client, event);
}

// Runs when the TCP connection is up and before any TLS handshake. Both failures abandon the
// connection, and the retry then comes from on_close.
void on_connected(MqttClient* client, struct mg_connection* connection) {
    // Read for every connection, plain ones too: without it none is made.
    if(!mqtt_client_load_ca_bundle(client)) {
        client->status = MqttClientStatusError;
        abandon_connection(connection);
        return;
    }
    // A plain connection has no handshake event to release the bundle, so it stays in memory until
    // the close.
    if(!client->use_tls) return;
    // The host comes from the address in server_addr, so for a custom profile it is the host of
    // the user's own URL.
    const std::string host = mqtt_rules::url_host(cstr(client->server_addr));
    if(!mqtt_tls_init(connection, host.c_str(), host.size(), client->ca_bundle, client->ca_bundle_len,
                      client->profile_id == MqttClientProfileCustom)) {
        client->status = MqttClientStatusError;
        free_ca_bundle(client);
        abandon_connection(connection);
    }
}

// An accepted CONNECT is not yet reported as connected; that waits for the SUBACK. Only one group
// of topics is subscribed, depending on whether a link exists.
void on_mqtt_open(MqttClient* client, uint8_t code) {
    if(code != 0) {
        ZELK_LOG_E(TAG, "MQTT Connect error, code 0x%02X", code);
        // No retry is started here: the library closes a refused connection itself, and on_close
        // takes over from there.
        return;
    }
    ZELK_LOG_I(TAG, "MQTT Connected");
    if(client->is_linked) {
        mqtt_topics_subscribe(client);
    } else {
        device_topics_subscribe(client);
    }
    ping_start(client);
}

void on_mqtt_command(MqttClient* client, struct mg_mqtt_message* message) {
    switch(message->cmd) {
    case MQTT_CMD_SUBACK: {
        // The reason code is the last byte of a SUBACK for a single topic. An empty packet is
        // given 0xFF, which lies in MQTT's failure range from 0x80 up.
        const uint8_t reason = message->dgram.len ? (uint8_t)message->dgram.buf[message->dgram.len - 1] : 0xFF;
        if(mqtt_rules::suback_granted(reason)) {
            set_status(client,
                       client->is_linked ? MqttClientStatusConnectedLinked : MqttClientStatusConnectedNotLinked);
            // The back-off restarts here and not when the connection opens, so a broker that
            // accepts the client but refuses its topics doesn't get a retry at the first delay
            // each time.
            client->reconnect_delay = mqtt_rules::kReconnectDelayFirstMs;
        } else {
            ZELK_LOG_E(TAG, "Subscribe error 0x%02X", reason);
            // Without its topics the connection is of no use, so it is closed and tried again
            // after the delay.
            mqtt_client_drain(client);
        }
        break;
    }
    case MQTT_CMD_PINGRESP: ZELK_LOG_D(TAG, "<- PONG"); break;
    case MQTT_CMD_PINGREQ:
        ZELK_LOG_D(TAG, "PING request received");
        mg_mqtt_pong(client->conn);
        break;
    default: ZELK_LOG_D(TAG, "MQTT CMD: %u", message->cmd); break;
    }
}

// The order matters. conn is cleared first, since mqtt_connect returns early while it is set.
// Reconnecting comes last because it may create the new connection right here, and the clean-up
// above it would then hit the new connection's state.
void on_close(MqttClient* client) {
    ZELK_LOG_W(TAG, "MQTT Connection close");
    client->conn = nullptr;
    set_status(client, MqttClientStatusNotConnected);
    ping_stop(client);
    free_ca_bundle(client);
    mqtt_topics_on_close(client);
    schedule_reconnect(client);
}

void mqtt_event_handler(struct mg_connection* connection, int event, void* event_data) {
    MqttClient* client = static_cast<MqttClient*>(connection->fn_data);
    // Events can fire from inside mg_mqtt_connect, before its result is stored in client->conn.
    // Those are dropped here, as are events of a connection that is no longer the current one.
    if(connection != client->conn) return;
    switch(event) {
    case MG_EV_CONNECT: on_connected(client, connection); break;
    case MG_EV_TLS_HS:
        ZELK_LOG_D(TAG, "TLS handshake done!");
        // The CA certificates are needed only to verify the broker, so both copies are given back
        // now rather than held for as long as the connection lives.
        mqtt_tls_free_ca(connection);
        free_ca_bundle(client);
        break;
    case MG_EV_MQTT_OPEN: on_mqtt_open(client, *static_cast<uint8_t*>(event_data)); break;
    case MG_EV_MQTT_CMD: on_mqtt_command(client, static_cast<struct mg_mqtt_message*>(event_data)); break;
    case MG_EV_MQTT_MSG: {
        auto* message = static_cast<struct mg_mqtt_message*>(event_data);
        // The payload is not logged.
        ZELK_LOG_D(TAG, "QoS %u message on %.*s", message->qos, (int)message->topic.len, message->topic.buf);
        const std::string_view topic(message->topic.buf, message->topic.len);
        // The first part of the topic picks the module, and a message on any other topic is
        // dropped without an answer.
        if(topic.starts_with("devices")) {
            device_topics_on_message(client, message);
        } else if(topic.starts_with("sessions")) {
            mqtt_topics_on_message(client, message->topic, message);
        }
        break;
    }
    // Only logged, because the library marks a failed connection for closing and the close event
    // does the clean-up and the retry.
    case MG_EV_ERROR: ZELK_LOG_E(TAG, "Connection error: %s", static_cast<const char*>(event_data)); break;
    case MG_EV_CLOSE: on_close(client); break;
    default: break;
    }
}

// Messages from other threads ----------------------------------------------------------------

void on_wifi_state(MqttClient* client, WifiState state) {
    if(state == WifiStateConnected) {
        const bool was_up = client->is_wifi_up;
        client->is_wifi_up = true;
        // Only a change from down to up connects, so repeated "connected" messages have no effect.
        // If an old connection is still in place, its own close leads to the retry, now that the
        // flag is true again.
        if(!was_up && client->conn == nullptr) mqtt_connect(client);
    } else {
        // The connection in place is left to fail by itself.
        client->is_wifi_up = false;
    }
}

void unlink(MqttClient* client) {
    // The flag is set only when there is a connection whose close will use it up. The close is
    // handled in a later step of the manager, after load_session below has replaced the identity,
    // so the reconnect uses the new one.
    if(client->conn) {
        mqtt_client_drain(client);
        client->fast_reconnect = true;
    }
    const FS_Error removed = storage_common_remove(StorageRecord().get(), kSessionPath);
    // A file that doesn't exist is the normal case for a device that was never linked.
    if(removed != FSE_OK && removed != FSE_NOT_EXIST) ZELK_LOG_E(TAG, "Session file not removed");
    // Reset so that load_session makes a new client id even when the session file cannot be
    // opened.
    zelk_string_reset(client->client_id);
    load_session(client);
    MqttClientEvent event = {};
    event.type = MqttClientEventUnlinked;
    mqtt_client_publish_event(client, event);
}

// Each output is optional and null means not wanted. The id comes from memory, so a caller asking
// only for that causes no file access.
void get_session_info(MqttClient* client, const MqttClientMessage& message) {
    if(message.session_info.id) zelk_string_set(message.session_info.id, client->session_id);
    if(!message.session_info.email && !message.session_info.user_id) return;
    JsonConfig* session = json_config_alloc();
    const bool readable = json_config_open(session, kSessionPath) != JsonConfigStatusError;
    // From the file; when it cannot be read, as last linked in this run.
    auto fill = [&](ZelkString* out, const char* key, const ZelkString* in_memory) {
        if(out == nullptr) return;
        zelk_string_reset(out);
        if(!readable) {
            zelk_string_set(out, in_memory);
        } else if(json_config_read_str(session, key, out, nullptr) != JsonConfigStatusOk) {
            zelk_string_reset(out);
        }
    };
    fill(message.session_info.email, "email", client->session_email);
    fill(message.session_info.user_id, "user_id", client->session_user_id);
    json_config_free(session);
}

void set_profile(MqttClient* client, const MqttClientMessage& message) {
    // The profile is read through the caller's pointer, so the caller has to keep that variable
    // alive until the lock is released.
    const MqttClientProfile profile = *message.profile.id;
    zelk_check(profile < MqttClientProfileMax);
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, kConfigPath) != JsonConfigStatusError) {
        json_config_write_int(config, "profile", (int32_t)profile);
        // Choosing the custom profile without a URL keeps the one already stored.
        if(profile == MqttClientProfileCustom && message.profile.custom_url) {
            json_config_write_str(config, "custom_url", cstr(message.profile.custom_url));
        }
    } else {
        ZELK_LOG_E(TAG, "Settings file error, profile used until restart");
    }
    if(json_config_free(config) == JsonConfigStatusError) ZELK_LOG_E(TAG, "Settings file write error");
    client->profile_id = profile;
    // Has to follow json_config_free above, because it reads the custom URL back from the file.
    load_profile(client);
    if(profile == MqttClientProfileCustom && message.profile.custom_url && zelk_string_empty(client->server_addr)) {
        // The file could not keep it: use it for this run.
        zelk_string_set(client->server_addr, message.profile.custom_url);
        client->use_tls = mqtt_rules::url_uses_tls(cstr(client->server_addr));
    }
    // The new address takes effect with the next connect, which on_close schedules after the
    // back-off delay. With no connection in place, the next attempt simply reads the new value.
    if(client->conn) mqtt_client_drain(client);
}

void get_profile(MqttClient* client, const MqttClientMessage& message) {
    *message.profile.id = client->profile_id;
    // The stored custom URL is returned whichever profile is active, so it can be shown before
    // that profile is chosen.
    if(message.profile.custom_url == nullptr) return;
    if(json_config_read_single_str(kConfigPath, "custom_url", message.profile.custom_url, "") ==
       JsonConfigStatusError) {
        zelk_string_reset(message.profile.custom_url);
    }
}

void do_publish(MqttClient* client, const MqttClientMessage& message) {
    // A message that cannot be sent now is dropped, not queued, and the caller isn't told.
    const MqttClientPublish& publish = message.publish;
    // Nothing goes to "sessions//..." while no session exists.
    if(client->conn && client->is_linked) {
        mqtt_client_send(client, mqtt_rules::session_up_topic(cstr(client->session_id), publish.topic), publish.data,
                         publish.data_size, publish.qos, nullptr, 0);
    }
    // Without a lock nobody waits: the data was handed over.
    if(message.lock == nullptr) free(const_cast<void*>(publish.data));
}

void mqtt_conn_wakeup_callback(struct mg_connection* connection, int event, void* event_data) {
    if(event != MG_EV_WAKEUP) return;
    MqttClient* client = static_cast<MqttClient*>(connection->fn_data);
    const struct mg_str* data = static_cast<const struct mg_str*>(event_data);
    // The wake-up carries the raw bytes of one message struct, so any other length means sender
    // and receiver disagree about its layout.
    zelk_check(data->len == sizeof(MqttClientMessage));
    MqttClientMessage message;
    // Copied out because the received bytes need not be aligned for the struct.
    memcpy(&message, data->buf, sizeof(message));
    // The unsigned cast lets one comparison reject negative values too, as they become very large
    // numbers.
    zelk_check((unsigned)message.type < MqttClientMessageMax);
    switch(message.type) {
    case MqttClientMessageWifiStateChange: on_wifi_state(client, message.wifi_state); break;
    case MqttClientMessageGetStatus: *message.status = client->status; break;
    case MqttClientMessageIsLinked: *message.bool_param = client->is_linked; break;
    case MqttClientMessageUnlink: unlink(client); break;
    case MqttClientMessageRequestPin: *message.bool_param = request_link_pin(client); break;
    case MqttClientMessageGetSessionInfo: get_session_info(client, message); break;
    case MqttClientMessageGetProfile: get_profile(client, message); break;
    case MqttClientMessageSetProfile: set_profile(client, message); break;
    case MqttClientMessagePublish: do_publish(client, message); break;
    case MqttClientMessageMax: break;
    }
    // Must stay last. Results are written through pointers into the waiting caller's memory, which
    // may be gone once the caller is let go.
    zelk_api_lock_unlock(message.lock);
}

// Runs on the Wi-Fi service's thread: only forwards the state.
void wifi_state_callback(const void* value, void* context) {
    MqttClient* client = static_cast<MqttClient*>(context);
    MqttClientMessage message = {};
    message.type = MqttClientMessageWifiStateChange;
    message.wifi_state = static_cast<const WifiInfo*>(value)->state;
    mqtt_client_send_message(client, &message);
}

// Must be called only between polls, when the manager holds no pointer into its timer list.
void release_retired_timers(MqttClient* client) {
    for(struct mg_timer* timer : client->retired_timers) mg_free(timer);
    client->retired_timers.clear();
}

}  // namespace

// Shared with the client's other modules ---------------------------------------------------------

struct mg_timer* mqtt_timer_add(MqttClient* client, uint32_t ms, unsigned flags, void (*fn)(void*), void* arg) {
    struct mg_timer* timer = mg_timer_add(&client->mgr, ms, flags, fn, arg);
    zelk_check(timer);
    return timer;
}

// Cancelling through the handle's address also sets it to null, so cancelling twice does nothing.
void mqtt_timer_cancel(MqttClient* client, struct mg_timer** timer) {
    if(*timer == nullptr) return;
    // Out of the list at once; the memory stays until the poll has
    // returned, since the manager may still be walking past it.
    mg_timer_free(&client->mgr.timers, *timer);
    (*timer)->fn = retired_timer_noop;
    (*timer)->flags = MG_TIMER_CALLED;
    // With MG_TIMER_CALLED as its only flag the timer no longer repeats and counts as already run.
    // The list owns the memory from here until the poll returns.
    client->retired_timers.push_back(*timer);
    *timer = nullptr;
}

void mqtt_client_send(MqttClient* client, const std::string& topic, const void* data, size_t size, MqttQos qos,
                      struct mg_mqtt_prop* props, size_t num_props) {
    // Callers check the connection first. Topic and data are only pointed at and are copied into
    // the send buffer during the call, so a temporary string is fine as the topic.
    zelk_check(client->conn);
    struct mg_mqtt_opts options;
    memset(&options, 0, sizeof(options));
    options.topic = mg_str_n(topic.data(), topic.size());
    options.message = mg_str_n(static_cast<const char*>(data), size);
    options.qos = (uint8_t)qos;
    options.props = props;
    options.num_props = num_props;
    mg_mqtt_pub(client->conn, &options);
}

void mqtt_client_subscribe(MqttClient* client, const std::string& topic) {
    zelk_check(client->conn);
    ZELK_LOG_D(TAG, "Subscribing to %s", topic.c_str());
    struct mg_mqtt_opts options;
    memset(&options, 0, sizeof(options));
    options.topic = mg_str_n(topic.data(), topic.size());
    // Asks for the highest QoS. Whether the broker granted the topic is known only when
    // on_mqtt_command sees the SUBACK.
    options.qos = MqttQosExactlyOnce;
    mg_mqtt_sub(client->conn, &options);
}

void mqtt_client_publish_event(MqttClient* client, const MqttClientEvent& event) {
    // The copy is shallow: a pointer inside the event, such as the PIN, still refers to the
    // publisher's buffer.
    MqttClientEvent copy = event;
    zelk_pubsub_publish(client->event_pubsub, &copy);
}

// Asks the manager to send what is queued and then close. client->conn stays set until the close
// event arrives, so code after this call still sees a connection.
void mqtt_client_drain(MqttClient* client) {
    if(client->conn) client->conn->is_draining = 1;
}

// Runs for as long as the device does: it never returns, and the client is never freed.
int32_t mqtt_client_start(void*) {
    MqttClient* client = new MqttClient{};
    client->status = MqttClientStatusNotConnected;
    client->server_addr = zelk_string_alloc();
    client->client_id = zelk_string_alloc();
    client->session_id = zelk_string_alloc();
    client->link_token = zelk_string_alloc();
    client->session_email = zelk_string_alloc();
    client->session_user_id = zelk_string_alloc();

    int32_t profile = 0;
    const int32_t profile_default = 0;
    JsonConfig* config = json_config_alloc();
    if(json_config_open(config, kConfigPath) == JsonConfigStatusError) {
        ZELK_LOG_E(TAG, "Storage error, service stopped");
        json_config_free(config);
        // This stops before the MQTT record is created, so no other thread gets hold of a
        // half-built client. The loop suspends the thread again should anything resume it.
        for(;;) zelk_thread_suspend(zelk_thread_get_current_id());
    }
    json_config_read_int(config, "profile", &profile, &profile_default);
    // A stored number outside the known profiles would break the cast below, so it becomes 0 and
    // the file is corrected as well.
    if(profile < 0 || profile >= MqttClientProfileMax) {
        profile = 0;
        json_config_write_int(config, "profile", profile);
    }
    if(json_config_free(config) == JsonConfigStatusError) ZELK_LOG_E(TAG, "Settings file write error");
    client->profile_id = (MqttClientProfile)profile;
    load_profile(client);

    const uint8_t* uid = zelk_hal_version_uid();
    const size_t uid_size = std::min<size_t>(zelk_hal_version_uid_size(), 12);
    // Each byte becomes two digits, and its terminator is overwritten by the next: 0x0a, 0xff
    // gives "0aff". Twelve bytes fill 24 characters plus the terminator.
    for(size_t i = 0; i < uid_size; i++) snprintf(&client->device_serial[2 * i], 3, "%02x", uid[i]);

    load_session(client);

    client->network = static_cast<Network*>(zelk_record_open(RECORD_NETWORK));
    network_init_current_thread(client->network);
    mg_mgr_init(&client->mgr);
    zelk_check(mg_wakeup_init(&client->mgr));
    // This connection has no socket behind it and exists only to receive wake-ups. Its id is what
    // gets stored, and it must be set before the Wi-Fi subscription below, whose callback may send
    // a message at once.
    struct mg_connection* wakeup = mg_wrapfd(&client->mgr, -1, mqtt_conn_wakeup_callback, client);
    zelk_check(wakeup);
    client->wakeup_conn_id = wakeup->id;
    client->event_pubsub = zelk_pubsub_alloc();

    // The record is published only once the thread is about to poll: a
    // caller that finds it is answered. Wi-Fi and the timer service are
    // waited for first, without which there is nothing to do.
    Wifi* wifi = client->wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
    // Subscribing before reading the state means a change in between still arrives as a message;
    // the other way round it would be lost.
    zelk_state_subscribe(wifi_get_state(wifi), wifi_state_callback, client);
    WifiInfo info;
    wifi_get_info(wifi, &info);
    // Starting from the real state keeps a "connected" message already on its way from looking
    // like Wi-Fi coming up.
    client->is_wifi_up = info.state == WifiStateConnected;
    mqtt_kivo_timer_init(client);
    zelk_record_create(RECORD_MQTT, client);

    client->reconnect_delay = mqtt_rules::kReconnectDelayFirstMs;
    // The first connect also goes through a timer, so it runs inside the first poll like all later
    // ones.
    client->reconnect_delay_timer =
        mqtt_timer_add(client, 0, MG_TIMER_ONCE | MG_TIMER_RUN_NOW, mqtt_connect_callback, client);
    for(;;) {
        mg_mgr_poll(&client->mgr, kMqttPollMs);
        // Timers cancelled during the poll are freed only here, once the manager has finished
        // walking its list.
        release_retired_timers(client);
    }
}

ZelkPubSub* mqtt_client_get_pubsub(MqttClient* client) {
    zelk_check(client);
    // Set before the record is created and not changed afterwards, so other threads can read it
    // without going through the wake-up.
    return client->event_pubsub;
}
