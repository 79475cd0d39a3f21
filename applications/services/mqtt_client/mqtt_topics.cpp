// The session topics: subscribing once linked, and the dispatch of what
// arrives on them by the topic's ending.
#include "mqtt_client_i.h"
#include "mqtt_client_rules.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "MqttTopics"

void mqtt_topics_subscribe(MqttClient* client) {
    zelk_check(client->conn);
    mqtt_client_subscribe(client, mqtt_rules::session_down_topic(zelk_string_get_cstr(client->session_id)));
}

void mqtt_topics_on_message(MqttClient* client, struct mg_str topic, struct mg_mqtt_message* message) {
    switch(mqtt_rules::session_topic_of({topic.buf, topic.len})) {
    case mqtt_rules::SessionTopic::HttpRequest: mqtt_http_api_on_message(client, message); break;
    case mqtt_rules::SessionTopic::StreamRequest: mqtt_screen_streaming_on_message(client, message); break;
    case mqtt_rules::SessionTopic::KivoSnapshot: mqtt_kivo_timer_on_message(client, message); break;
    case mqtt_rules::SessionTopic::Unknown: ZELK_LOG_W(TAG, "Unknown topic %.*s", (int)topic.len, topic.buf); break;
    }
}

void mqtt_topics_on_close(MqttClient* client) { mqtt_screen_streaming_stop(client); }

std::string mqtt_message_property(struct mg_mqtt_message* message, uint8_t id) {
    struct mg_mqtt_prop prop;
    size_t offset = 0;
    while((offset = mg_mqtt_next_prop(message, &prop, offset)) > 0) {
        if(prop.id == id) return std::string(prop.val.buf, prop.val.len);
    }
    return "";
}
