// The MQTT client's fixed rules as plain functions of their inputs: the
// back-off schedule, the broker profiles, what of a broker URL may be
// logged, the topics, the SUBACK verdict and what the HTTP bridge refuses.
// No state and no threads; the client and its tests share them.
#pragma once

#include "mqtt_client.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mqtt_rules {

// Reconnect delays: 2 s after start and after each successful
// subscription, doubled after every attempt, at most 60 s.
inline constexpr uint32_t kReconnectDelayFirstMs = 2000;
inline constexpr uint32_t kReconnectDelayMaxMs = 60000;
uint32_t next_reconnect_delay(uint32_t delay_ms);

// The ping interval while connected.
inline constexpr uint32_t kPingIntervalMs = 600000;

// The protocol version in every topic.
inline constexpr const char* kProtocolVersion = "v1";

// The broker of a fixed profile (Dev, Prod, Local); Custom has none.
struct ServerProfile {
    const char* url;
    bool use_tls;
};
ServerProfile server_profile(MqttClientProfile profile);
// Custom: TLS when the URL starts with "mqtts://".
bool url_uses_tls(std::string_view url);
// The host of a broker URL: after the scheme and any user information, up
// to the port or path.
std::string url_host(std::string_view url);
// The URL as it may be logged: any user information ("user:pass@") left out.
std::string url_for_log(std::string_view url);

// MQTT 5 SUBACK reason codes 0x00 to 0x02 grant a subscription (at QoS 0,
// 1 or 2); 0x80 and above refuse it.
bool suback_granted(uint8_t reason_code);

// "devices/<serial>/down/v1/#" and "devices/<serial>/up/v1/link/request".
std::string device_down_topic(std::string_view serial);
std::string device_link_request_topic(std::string_view serial);
// "sessions/<id>/down/v1/#" and "sessions/<id>/up/v1/<topic>".
std::string session_down_topic(std::string_view session_id);
std::string session_up_topic(std::string_view session_id, std::string_view topic);

enum class DeviceTopic { LinkOtp, LinkToken, Other };
DeviceTopic device_topic_of(std::string_view topic);

// Session topics, matched by their ending in this order.
enum class SessionTopic { HttpRequest, StreamRequest, KivoSnapshot, Unknown };
SessionTopic session_topic_of(std::string_view topic);

// The HTTP bridge's verdict on a raw request: it must parse as an HTTP
// request for a path under "/api/" (more than 4 characters); a POST to
// "update" (with any trailing "/") and a GET whose "Connection" header is
// exactly "upgrade" (any case) are refused.
bool http_request_allowed(const char* request, size_t length);

}  // namespace mqtt_rules
