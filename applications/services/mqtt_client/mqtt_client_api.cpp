// The calls of other threads: each builds a message on the caller's stack,
// sends it whole through the manager's wake-up and waits until the client
// thread has handled it.
#include "mqtt_client_i.h"

#include <zelk/core/check.h>

#include <cstdlib>
#include <cstring>

// The struct's bytes are copied into the wake-up, but the pointers in it still lead to the
// sender's memory. A sender with a lock keeps that memory alive by waiting in call(); one that
// leaves the lock NULL, like the timer bridge, must pass memory that outlives this call. A failed
// wake-up crashes here, as a lost message would leave a waiting caller blocked for good.
void mqtt_client_send_message(MqttClient* client, MqttClientMessage* message) {
    zelk_check(client);
    zelk_check(mg_wakeup(&client->mgr, client->wakeup_conn_id, message, sizeof(*message)));
}

namespace {

void call(MqttClient* client, MqttClientMessage* message) {
    // Set before sending: the client thread gets a copy, so a lock stored afterwards would never
    // reach it.
    message->lock = zelk_api_lock_alloc();
    mqtt_client_send_message(client, message);
    // Returning earlier would leave the client thread using pointers into a stack frame that is
    // gone.
    zelk_api_lock_wait_and_free(message->lock);
}

}  // namespace

MqttClientStatus mqtt_client_get_status(MqttClient* client) {
    MqttClientStatus status = MqttClientStatusError;
    MqttClientMessage message = {};
    message.type = MqttClientMessageGetStatus;
    message.status = &status;
    call(client, &message);
    return status;
}

bool mqtt_client_is_linked(MqttClient* client) {
    bool linked = false;
    MqttClientMessage message = {};
    message.type = MqttClientMessageIsLinked;
    message.bool_param = &linked;
    call(client, &message);
    return linked;
}

bool mqtt_client_request_link_pin(MqttClient* client) {
    bool requested = false;
    MqttClientMessage message = {};
    message.type = MqttClientMessageRequestPin;
    message.bool_param = &requested;
    call(client, &message);
    return requested;
}

void mqtt_client_unlink(MqttClient* client) {
    MqttClientMessage message = {};
    message.type = MqttClientMessageUnlink;
    call(client, &message);
}

void mqtt_client_get_session_info(MqttClient* client, ZelkString* id, ZelkString* email, ZelkString* user_id) {
    MqttClientMessage message = {};
    message.type = MqttClientMessageGetSessionInfo;
    message.session_info.id = id;
    message.session_info.email = email;
    message.session_info.user_id = user_id;
    call(client, &message);
}

MqttClientProfile mqtt_client_get_profile(MqttClient* client, ZelkString* custom_url) {
    MqttClientProfile profile = MqttClientProfileDev;
    MqttClientMessage message = {};
    message.type = MqttClientMessageGetProfile;
    message.profile.id = &profile;
    message.profile.custom_url = custom_url;
    call(client, &message);
    return profile;
}

void mqtt_client_set_profile(MqttClient* client, MqttClientProfile profile, const char* custom_url) {
    zelk_check(profile < MqttClientProfileMax);
    // NULL stays NULL, which keeps "no URL given" distinct from an empty URL.
    ZelkString* url = custom_url ? zelk_string_alloc_set_str(custom_url) : nullptr;
    MqttClientMessage message = {};
    message.type = MqttClientMessageSetProfile;
    message.profile.id = &profile;
    message.profile.custom_url = url;
    call(client, &message);
    // Freed only after the wait, so whatever the client thread keeps of the URL must be its own
    // copy.
    if(url) zelk_string_free(url);
}

void mqtt_client_publish(MqttClient* client, MqttQos qos, const char* topic, const void* data, size_t data_size) {
    zelk_check(topic && data && data_size > 0 && qos < MqttQosMax);
    MqttClientMessage message = {};
    message.type = MqttClientMessagePublish;
    // Topic and data are borrowed and stay valid because the caller is blocked. Nothing is
    // returned, so a dropped message goes unreported.
    message.publish = {topic, data, data_size, qos};
    call(client, &message);
}
