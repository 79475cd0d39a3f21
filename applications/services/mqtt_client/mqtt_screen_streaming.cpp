// Screen streaming: while the cloud asks for it, the front display's frame
// (72 x 16 pixels, 3 bytes each, as the GUI holds it) is published to the
// stream's Response Topic twice a second at QoS 0.
#include "mqtt_client_i.h"
#include "mqtt_client_options.h"

#include <gui.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>

#define TAG "MqttScreenStreaming"

namespace {

bool streaming(const MqttClient* client) { return client->screen_stream_topic != nullptr; }

void mqtt_screen_streaming_timer_callback(void* context) {
    MqttClient* client = static_cast<MqttClient*>(context);
    // The GUI lock is held for the copy only.
    if(Gui* gui = static_cast<Gui*>(zelk_record_try_open(RECORD_GUI))) {
        gui_lock(gui);
        memcpy(client->screen_stream_buf, gui_display_get_frame_buffer(gui, GuiDisplayIdFront), GUI_FRONT_FRAME_SIZE);
        gui_unlock(gui);
        zelk_record_close(RECORD_GUI);
    }
    if(client->conn == nullptr) {
        ZELK_LOG_E(TAG, "Connection lost");
        mqtt_screen_streaming_stop(client);
        return;
    }
    mqtt_client_send(client, zelk_string_get_cstr(client->screen_stream_topic), client->screen_stream_buf,
                     GUI_FRONT_FRAME_SIZE, MqttQosAtMostOnce, nullptr, 0);
}

void mqtt_screen_streaming_start(MqttClient* client, const std::string& topic) {
    if(!streaming(client)) {
        ZELK_LOG_I(TAG, "Start");
        client->screen_stream_buf = static_cast<uint8_t*>(calloc(1, GUI_FRONT_FRAME_SIZE));
        client->screen_stream_topic = zelk_string_alloc();
        client->screen_stream_timer =
            mqtt_timer_add(client, kMqttScreenStreamPeriodMs, MG_TIMER_REPEAT | MG_TIMER_RUN_NOW,
                           mqtt_screen_streaming_timer_callback, client);
    }
    // A second request only changes where the frames go.
    zelk_string_set_str(client->screen_stream_topic, topic.c_str());
}

}  // namespace

void mqtt_screen_streaming_on_message(MqttClient* client, struct mg_mqtt_message* message) {
    if(message->data.len == 0) {
        mqtt_screen_streaming_stop(client);
        return;
    }
    const std::string topic = mqtt_message_property(message, MQTT_PROP_RESPONSE_TOPIC);
    if(topic.empty()) {
        ZELK_LOG_W(TAG, "Stream request without a Response Topic ignored");
        return;
    }
    mqtt_screen_streaming_start(client, topic);
}

void mqtt_screen_streaming_stop(MqttClient* client) {
    if(!streaming(client)) return;
    ZELK_LOG_I(TAG, "End");
    mqtt_timer_cancel(client, &client->screen_stream_timer);
    free(client->screen_stream_buf);
    client->screen_stream_buf = nullptr;
    zelk_string_free(client->screen_stream_topic);
    client->screen_stream_topic = nullptr;
}
