// The timer bridge: the snapshot of each user action on the device goes to
// the session's "kivo/snapshot" up topic at QoS 1, and a snapshot from the
// cloud is handed to the focus-timer service, which decides whether it
// applies.
#include "mqtt_client_i.h"

#include <kivo_timer.h>
#include <kivo_timer_api.h>
#include <kivo_timer_snapshot.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

#define TAG "MqttKivoTimer"

namespace {

// Runs on the timer service's thread for every event of its hub, and only
// posts: the text goes to the client thread, which frees it.
void mqtt_kivo_timer_pubsub_callback(const void* message, void* context) {
    const KivoTimerEvent* event = static_cast<const KivoTimerEvent*>(message);
    if(event->type != KivoTimerEventTypeUserInteracted) return;
    char* text = kivo_timer_snapshot_serialize(&event->user_interacted.snapshot);
    zelk_check(text);
    MqttClientMessage publish = {};
    publish.type = MqttClientMessagePublish;
    publish.publish = {"kivo/snapshot", text, strlen(text), MqttQosAtLeastOnce};
    mqtt_client_send_message(static_cast<MqttClient*>(context), &publish);
}

}  // namespace

void mqtt_kivo_timer_init(MqttClient* client) {
    KivoTimer* timer = static_cast<KivoTimer*>(zelk_record_open(RECORD_KIVO_TIMER));
    zelk_pubsub_subscribe(kivo_timer_get_pubsub(timer), mqtt_kivo_timer_pubsub_callback, client);
    zelk_record_close(RECORD_KIVO_TIMER);
}

void mqtt_kivo_timer_on_message(MqttClient*, struct mg_mqtt_message* message) {
    // Exactly the payload's bytes, whatever follows them in the buffer.
    char* text = static_cast<char*>(malloc(message->data.len + 1));
    memcpy(text, message->data.buf, message->data.len);
    text[message->data.len] = '\0';
    KivoTimerSnapshot snapshot;
    memset(&snapshot, 0, sizeof(snapshot));
    const bool parsed = strlen(text) == message->data.len && kivo_timer_snapshot_deserialize(&snapshot, text);
    free(text);
    if(!parsed) {
        ZELK_LOG_E(TAG, "Failed to parse timer snapshot");
        return;
    }
    // The timer service never waits for this thread, so this cannot deadlock.
    KivoTimer* timer = static_cast<KivoTimer*>(zelk_record_open(RECORD_KIVO_TIMER));
    kivo_timer_set_snapshot(timer, &snapshot);
    zelk_record_close(RECORD_KIVO_TIMER);
}
