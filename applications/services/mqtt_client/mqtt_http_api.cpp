// The HTTP bridge: a request that arrives as raw HTTP text on the session's
// "http-request" topic is replayed to the device's own HTTP API on
// 127.0.0.1 port 80, and the whole raw answer is published to the request's
// Response Topic with its Correlation Data. What the bridge refuses is
// answered 422 at once; an answer that takes longer than 5 s is dropped.
#include "mqtt_client_i.h"
#include "mqtt_client_options.h"
#include "mqtt_client_rules.h"

#include <zelk/core/log.h>

#include <cstring>
#include <string>

#define TAG "MqttApi"

namespace {

constexpr const char* kLocalApi = "http://127.0.0.1:80";
constexpr const char* kRefusal = "HTTP/1.1 422 Unprocessable Entity\r\n\r\n";

// One bridged request, owned by its HTTP client connection.
struct MqttHttpContext {
    MqttClient* mqtt;
    std::string response_topic;
    std::string cor_data;
    std::string request;
    uint64_t deadline_ms;  // of the manager's clock
    bool finished;         // answered or timed out: nothing more is published
};

void publish_answer(MqttClient* client, const std::string& topic, const std::string& cor_data, const char* data,
                    size_t size) {
    struct mg_mqtt_prop prop;
    memset(&prop, 0, sizeof(prop));
    prop.id = MQTT_PROP_CORRELATION_DATA;
    prop.val = mg_str_n(cor_data.data(), cor_data.size());
    mqtt_client_send(client, topic, data, size, MqttQosExactlyOnce, &prop, 1);
}

void mqtt_http_api_respond_error(MqttClient* client, const std::string& topic, const std::string& cor_data) {
    if(client->conn) publish_answer(client, topic, cor_data, kRefusal, strlen(kRefusal));
}

void mqtt_api_http_handler(struct mg_connection* connection, int event, void* event_data) {
    MqttHttpContext* context = static_cast<MqttHttpContext*>(connection->fn_data);
    switch(event) {
    case MG_EV_CONNECT: mg_send(connection, context->request.data(), context->request.size()); break;
    case MG_EV_POLL:
        // A clock deadline: under traffic the manager polls far more often
        // than every 100 ms.
        if(!context->finished && *static_cast<uint64_t*>(event_data) >= context->deadline_ms) {
            ZELK_LOG_E(TAG, "HTTP timeout");
            context->finished = true;
            connection->is_draining = 1;
        }
        break;
    case MG_EV_HTTP_MSG: {
        if(context->finished) break;
        const struct mg_http_message* answer = static_cast<struct mg_http_message*>(event_data);
        if(context->mqtt->conn) {
            publish_answer(context->mqtt, context->response_topic, context->cor_data, answer->message.buf,
                           answer->message.len);
        } else {
            ZELK_LOG_W(TAG, "MQTT died before response is sent");
        }
        context->finished = true;
        connection->is_draining = 1;
        break;
    }
    case MG_EV_CLOSE: delete context; break;
    default: break;
    }
}

}  // namespace

void mqtt_http_api_on_message(MqttClient* client, struct mg_mqtt_message* message) {
    const std::string topic = mqtt_message_property(message, MQTT_PROP_RESPONSE_TOPIC);
    const std::string cor_data = mqtt_message_property(message, MQTT_PROP_CORRELATION_DATA);
    if(topic.empty() || cor_data.empty()) {
        ZELK_LOG_W(TAG, "Missing msg properties");
        return;
    }
    if(!mqtt_rules::http_request_allowed(message->data.buf, message->data.len)) {
        ZELK_LOG_W(TAG, "Bad request");
        mqtt_http_api_respond_error(client, topic, cor_data);
        return;
    }
    MqttHttpContext* context = new MqttHttpContext{
        client, topic, cor_data, std::string(message->data.buf, message->data.len), mg_millis() + kMqttBridgeTimeoutMs,
        false};
    if(mg_http_connect(&client->mgr, kLocalApi, mqtt_api_http_handler, context) == nullptr) {
        ZELK_LOG_E(TAG, "Connection to the local API not created");
        delete context;
    }
}
