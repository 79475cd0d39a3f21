// The MQTT cloud client ("MqttClientSrv", record "MQTT"): keeps the device
// connected to the cloud broker (or a local or custom one) over MQTT 5, links
// the device to a user's account by PIN and, once linked, serves the
// session topics: HTTP requests carried over MQTT, screen streaming and the
// focus timer's snapshots both ways.
//
// Threading rules:
//   - everything runs on the client's thread, in its network event
//     manager's poll loop; other threads reach it only through the
//     manager's wake-up;
//   - the calls below (but mqtt_client_get_pubsub) block until the client
//     thread has handled them; never call them from the client thread nor
//     from a callback of its hub;
//   - hub subscribers run on the client thread: they copy the event and
//     post it to their own thread, and never wait (a LinkPin's text is
//     valid only during the call);
//   - a NULL client is a crash.
//
// The link token, the PIN and the session file's contents are secrets: they
// never appear in a log line. The token is sent as the MQTT password only on
// TLS connections.
#pragma once

#include <zelk/core/api_lock.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/zelk_string.h>

#include <wifi.h>

#include <cstddef>
#include <cstdint>

#define RECORD_MQTT "MQTT"

typedef enum {
    MqttClientStatusError = 0,
    MqttClientStatusNotConnected = 1,
    MqttClientStatusConnectedNotLinked = 2,
    MqttClientStatusConnectedLinked = 3,
} MqttClientStatus;

typedef enum {
    MqttClientProfileDev = 0,
    MqttClientProfileProd = 1,
    MqttClientProfileLocal = 2,
    MqttClientProfileCustom = 3,
    MqttClientProfileMax = 4,
} MqttClientProfile;

typedef enum {
    MqttQosAtMostOnce = 0,
    MqttQosAtLeastOnce = 1,
    MqttQosExactlyOnce = 2,
    MqttQosMax = 3,
} MqttQos;

typedef enum {
    MqttClientEventStatusChange = 0,
    MqttClientEventLinkPin = 1,
    MqttClientEventLinkDone = 2,
    MqttClientEventUnlinked = 3,
} MqttClientEventType;

typedef struct {
    MqttClientEventType type;
    union {
        MqttClientStatus status;  // StatusChange
        struct {
            const char* pin;      // valid only during the callback
            uint32_t expires_at;  // as sent by the cloud
        } link;                   // LinkPin
    };
} MqttClientEvent;

// A message for the session's up topic "sessions/<id>/up/v1/<topic>".
typedef struct {
    const char* topic;  // the part after the session prefix
    const void* data;
    size_t data_size;
    MqttQos qos;
} MqttClientPublish;

typedef struct MqttClient MqttClient;

// Service entry (row "MqttClientSrv", application id "mqtt_client"); never
// returns.
int32_t mqtt_client_start(void* context);

MqttClientStatus mqtt_client_get_status(MqttClient* client);
bool mqtt_client_is_linked(MqttClient* client);
// True when the PIN request was published (only in ConnectedNotLinked); the
// PIN follows on the hub as LinkPin.
bool mqtt_client_request_link_pin(MqttClient* client);
// Forgets the session (a new client id is made) and reconnects.
void mqtt_client_unlink(MqttClient* client);
// Fills each non-NULL string: the session id from memory, the e-mail and
// the user id from the session file (empty when missing).
void mqtt_client_get_session_info(MqttClient* client, ZelkString* id, ZelkString* email, ZelkString* user_id);
// The profile in use; `custom_url` (may be NULL) gets the stored URL of the
// custom profile (empty when missing).
MqttClientProfile mqtt_client_get_profile(MqttClient* client, ZelkString* custom_url);
// Stores and uses the profile (above 3 is a crash); for Custom a non-NULL
// `custom_url` is stored too. A connection in place is closed, and the
// client reconnects to the new broker.
void mqtt_client_set_profile(MqttClient* client, MqttClientProfile profile, const char* custom_url);
// Publishes on the session's up topic when connected (dropped otherwise).
// Topic and data are required, data_size non-zero, QoS at most 2.
void mqtt_client_publish(MqttClient* client, MqttQos qos, const char* topic, const void* data, size_t data_size);
// The hub of MqttClientEvent; its callbacks run on the client thread.
ZelkPubSub* mqtt_client_get_pubsub(MqttClient* client);
