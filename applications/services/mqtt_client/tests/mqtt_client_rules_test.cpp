// The client's fixed rules: the back-off schedule, the broker profiles,
// what of a broker URL reaches the log and SNI, the SUBACK verdict, which
// topic a message is for, and what the HTTP bridge refuses.
#include "mqtt_client_rules.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace mqtt_rules;

TEST(MqttBackOff, DoublesFromTwoSecondsUpToAMinute) {
    std::vector<uint32_t> delays = {kReconnectDelayFirstMs};
    while(delays.size() < 8) delays.push_back(next_reconnect_delay(delays.back()));
    EXPECT_EQ(delays, (std::vector<uint32_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000}));
}

TEST(MqttProfiles, CloudProfilesUseTlsToTheBuildsBrokerAndLocalDoesNot) {
    const std::string cloud = std::string("mqtts://") + KIVO_MQTT_BROKER_HOST + ":8883";
    EXPECT_EQ(server_profile(MqttClientProfileDev).url, cloud);
    EXPECT_EQ(server_profile(MqttClientProfileProd).url, cloud);
    EXPECT_TRUE(server_profile(MqttClientProfileProd).use_tls);
    EXPECT_STREQ(server_profile(MqttClientProfileLocal).url, "mqtt://10.0.4.21:1883");
    EXPECT_FALSE(server_profile(MqttClientProfileLocal).use_tls);
    EXPECT_TRUE(url_uses_tls("mqtts://h:1"));
    EXPECT_FALSE(url_uses_tls("mqtt://h:1"));
    EXPECT_FALSE(url_uses_tls("MQTTS://h:1"));
}

TEST(MqttUrl, UserInformationStaysOutOfTheLogAndTheHost) {
    struct Case {
        const char* url;
        const char* host;
        const char* logged;
    };
    const Case cases[] = {
        {"mqtts://broker.example:8883", "broker.example", "mqtts://broker.example:8883"},
        {"mqtt://bob:hunter2@h.example:1883/x", "h.example", "mqtt://h.example:1883/x"},
        {"mqtt://a@b:c@h.example", "h.example", "mqtt://h.example"},
        {"mqtt://[fe80::1]:1883", "fe80::1", "mqtt://[fe80::1]:1883"},
        {"mqtt://h.example/path@not-user", "h.example", "mqtt://h.example/path@not-user"},
        {"h.example:1", "h.example", "h.example:1"},
        {"", "", ""},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(url_host(c.url), c.host) << c.url;
        EXPECT_EQ(url_for_log(c.url), c.logged) << c.url;
    }
}

TEST(MqttSuback, GrantedAtAnyQosRefusedFrom0x80) {
    for(uint8_t code : {0x00, 0x01, 0x02}) EXPECT_TRUE(suback_granted(code)) << int(code);
    for(uint8_t code : {0x03, 0x80, 0x87, 0x8F, 0xA2}) EXPECT_FALSE(suback_granted(code)) << int(code);
}

TEST(MqttTopics, MessagesGoByTheEndingOfTheirTopic) {
    EXPECT_EQ(device_topic_of("devices/abc/down/v1/link/otp"), DeviceTopic::LinkOtp);
    EXPECT_EQ(device_topic_of("devices/abc/down/v1/link/token"), DeviceTopic::LinkToken);
    EXPECT_EQ(device_topic_of("devices/abc/down/v2/link/token"), DeviceTopic::Other);
    EXPECT_EQ(session_topic_of("sessions/s/down/v1/http-request"), SessionTopic::HttpRequest);
    EXPECT_EQ(session_topic_of("sessions/s/down/v1/stream-request"), SessionTopic::StreamRequest);
    EXPECT_EQ(session_topic_of("sessions/s/down/v1/kivo/snapshot"), SessionTopic::KivoSnapshot);
    EXPECT_EQ(session_topic_of("sessions/s/down/v1/http-request/x"), SessionTopic::Unknown);
    EXPECT_EQ(session_up_topic("s-1", "kivo/snapshot"), "sessions/s-1/up/v1/kivo/snapshot");
}

TEST(MqttBridge, RefusesUpdatesUpgradesAndWhatIsNotTheApi) {
    struct Case {
        const char* request;
        bool allowed;
    };
    const Case cases[] = {
        {"GET /api/version HTTP/1.1\r\n\r\n", true},
        {"GET /api/update HTTP/1.1\r\n\r\n", true},
        {"DELETE /api/update HTTP/1.1\r\n\r\n", true},
        {"POST /api/updates HTTP/1.1\r\n\r\n", true},
        {"POST /api/update HTTP/1.1\r\n\r\n", false},
        {"POST /api/update/ HTTP/1.1\r\n\r\n", false},
        {"POST /api/update/// HTTP/1.1\r\n\r\n", false},
        {"GET /api/screen/ws HTTP/1.1\r\nConnection: Upgrade\r\n\r\n", false},
        {"GET /api/screen/ws HTTP/1.1\r\nConnection: UPGRADE\r\n\r\n", false},
        {"GET /api/screen/ws HTTP/1.1\r\nConnection: keep-alive, Upgrade\r\n\r\n", true},
        {"POST /api/name HTTP/1.1\r\nConnection: upgrade\r\n\r\n", true},
        {"GET /api HTTP/1.1\r\n\r\n", false},
        {"GET /apix/version HTTP/1.1\r\n\r\n", false},
        {"GET /index.html HTTP/1.1\r\n\r\n", false},
        {"GET /api/version HTTP/1.1\r\n", false},  // no end of the head
        {"hello", false},
    };
    for(const Case& c : cases) {
        EXPECT_EQ(http_request_allowed(c.request, strlen(c.request)), c.allowed) << c.request;
    }
}

}  // namespace
