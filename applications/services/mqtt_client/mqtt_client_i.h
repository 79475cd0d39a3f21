// The MQTT client's state and the parts of it that its modules share
// (connection, topics, HTTP bridge, screen streaming, timer bridge).
// Every field is touched on the client thread only.
#pragma once

#include "mqtt_client.h"

#include <mongoose_glue.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/state.h>
#include <zelk/core/zelk_string.h>

#include <network.h>
#include <wifi.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define MQTT_TAG "MqttClient"

typedef enum {
    MqttClientMessageWifiStateChange = 0,
    MqttClientMessageGetStatus = 1,
    MqttClientMessageIsLinked = 2,
    MqttClientMessageUnlink = 3,
    MqttClientMessageRequestPin = 4,
    MqttClientMessageGetSessionInfo = 5,
    MqttClientMessageGetProfile = 6,
    MqttClientMessageSetProfile = 7,
    MqttClientMessagePublish = 8,
    MqttClientMessageMax = 9,
} MqttClientMessageType;

// Copied whole through the manager's wake-up (24 bytes on the chip).
typedef struct {
    MqttClientMessageType type;
    ZelkApiLock lock;  // NULL: nobody waits
    union {
        MqttClientStatus* status;
        bool* bool_param;
        struct {
            MqttClientProfile* id;
            ZelkString* custom_url;
        } profile;
        struct {
            ZelkString* id;
            ZelkString* email;
            ZelkString* user_id;
        } session_info;
        WifiState wifi_state;
        MqttClientPublish publish;
    };
} MqttClientMessage;

struct MqttClient {
    ZelkPubSub* event_pubsub;
    struct mg_mgr mgr;
    struct mg_connection* conn;  // the MQTT connection, NULL when none
    MqttClientProfile profile_id;
    ZelkString* server_addr;
    bool use_tls;
    struct mg_timer* reconnect_delay_timer;  // one-shot
    uint32_t reconnect_delay;
    unsigned long wakeup_conn_id;
    struct mg_timer* ping_timer;
    bool ping_enabled;
    MqttClientStatus status;
    bool is_wifi_up;
    bool is_linked;
    bool fast_reconnect;
    char* ca_bundle;  // while a connection is being set up
    size_t ca_bundle_len;
    char device_serial[25];
    ZelkString* client_id;
    ZelkString* session_id;
    ZelkString* link_token;
    // The account details as last linked, for when the session file cannot
    // be read.
    ZelkString* session_email;
    ZelkString* session_user_id;
    // Screen streaming.
    struct mg_timer* screen_stream_timer;
    ZelkString* screen_stream_topic;
    uint8_t* screen_stream_buf;
    // Timers taken out of the manager, released after the poll.
    std::vector<struct mg_timer*> retired_timers;
    Network* network;
    Wifi* wifi;  // the record, held open
};

// Timers of the client's manager, which the client may cancel at any time,
// also from a timer callback: a cancelled one is taken out of the
// manager's list at once and released after the poll.

struct mg_timer* mqtt_timer_add(MqttClient* client, uint32_t ms, unsigned flags, void (*fn)(void*), void* arg);
// Cancels a timer of mqtt_timer_add (NULL: nothing). A one-shot timer must
// not be cancelled from its own callback: it is released by the manager.
void mqtt_timer_cancel(MqttClient* client, struct mg_timer** timer);

// Connection ---------------------------------------------------------------------------

// Publishes on the MQTT connection (which must exist) with the MQTT 5
// properties given (may be none).
void mqtt_client_send(MqttClient* client, const std::string& topic, const void* data, size_t size, MqttQos qos,
                      struct mg_mqtt_prop* props, size_t num_props);
void mqtt_client_subscribe(MqttClient* client, const std::string& topic);
void mqtt_client_publish_event(MqttClient* client, const MqttClientEvent& event);
// A connection that is up: closed once what is pending has been sent.
void mqtt_client_drain(MqttClient* client);

// Session topics (mqtt_topics.cpp) -----------------------------------------------------

void mqtt_topics_subscribe(MqttClient* client);
void mqtt_topics_on_message(MqttClient* client, struct mg_str topic, struct mg_mqtt_message* message);
void mqtt_topics_on_close(MqttClient* client);

// The value of an MQTT 5 property of type string or binary, "" when absent.
std::string mqtt_message_property(struct mg_mqtt_message* message, uint8_t id);

// HTTP bridge (mqtt_http_api.cpp).
void mqtt_http_api_on_message(MqttClient* client, struct mg_mqtt_message* message);

// Screen streaming (mqtt_screen_streaming.cpp).
void mqtt_screen_streaming_on_message(MqttClient* client, struct mg_mqtt_message* message);
void mqtt_screen_streaming_stop(MqttClient* client);

// Timer bridge (mqtt_kivo_timer.cpp).
void mqtt_kivo_timer_init(MqttClient* client);
void mqtt_kivo_timer_on_message(MqttClient* client, struct mg_mqtt_message* message);

// Cross-thread messages (mqtt_client_api.cpp): sends the message to the
// client thread and waits for it when it carries a lock.
void mqtt_client_send_message(MqttClient* client, MqttClientMessage* message);

// TLS (mqtt_tls_private.cpp) -------------------------------------------------------------

// Sets TLS up on a new client connection of the MQTT manager: TLS 1.3 only,
// ALPN "mqtt", the CA bundle, the host for SNI and the name check, and the
// device's identity: the co-processor's certificates and key (slot 1 and 0),
// or for the custom profile its files. False (everything freed) on failure.
bool mqtt_tls_init(struct mg_connection* connection, const char* host, size_t host_len, const char* ca, size_t ca_len,
                   bool is_custom);
// Frees the parsed CA chain once the handshake is done.
void mqtt_tls_free_ca(struct mg_connection* connection);
