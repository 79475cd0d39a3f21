/*
 * Turns plain inputs (a delay, a URL, a topic, raw request text) into the client's decisions
 * without touching its state. The host lookup and the log form of a URL share one helper that cuts
 * out the authority. Topic builders make the strings to subscribe and publish to, and two
 * classifiers sort incoming topics by their endings. The last function judges a request before the
 * HTTP bridge replays it to the local API.
 */
#include "mqtt_client_rules.h"

#include "mqtt_client_options.h"

#include <mongoose_glue.h>

#include <algorithm>
#include <cstring>

namespace mqtt_rules {

namespace {

constexpr std::string_view kTlsScheme = "mqtts://";

bool ends_with(std::string_view text, std::string_view end) {
    // The size test comes first because the unsigned subtraction would wrap for a text shorter
    // than the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// The part of a URL between its scheme and its path.
std::string_view authority_of(std::string_view url) {
    const size_t scheme = url.find("://");
    std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
    return rest.substr(0, rest.find_first_of("/?#"));
}

}  // namespace

uint32_t next_reconnect_delay(uint32_t delay_ms) {
    // Compared before doubling, so the product can neither pass the cap nor overflow: 2000, 4000,
    // 8000, 16000, 32000, then 60000, since 32000 is at least 30000.
    return delay_ms >= kReconnectDelayMaxMs / 2 ? kReconnectDelayMaxMs : delay_ms * 2;
}

ServerProfile server_profile(MqttClientProfile profile) {
    switch(profile) {
    case MqttClientProfileDev:
    case MqttClientProfileProd: return {"mqtts://" KIVO_MQTT_BROKER_HOST ":8883", true};
    // A broker on the computer at the first address of the USB network's pool.
    case MqttClientProfileLocal: return {"mqtt://10.0.4.21:1883", false};
    default: return {"", false};
    }
}

bool url_uses_tls(std::string_view url) { return url.starts_with(kTlsScheme); }

std::string url_host(std::string_view url) {
    std::string_view authority = authority_of(url);
    // The last "@" counts, so one inside the password stays with the user information:
    // "u:p@ss@host" gives "host".
    const size_t at = authority.rfind('@');
    if(at != std::string_view::npos) authority = authority.substr(at + 1);
    // Brackets are handled before the search for ":", which would cut an IPv6 address short:
    // "[::1]:1883" gives "::1".
    if(authority.starts_with('[')) {
        const size_t close = authority.find(']');
        return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
    }
    return std::string(authority.substr(0, authority.find(':')));
}

std::string url_for_log(std::string_view url) {
    const std::string_view authority = authority_of(url);
    const size_t at = authority.rfind('@');
    if(at == std::string_view::npos) return std::string(url);
    const size_t start = (size_t)(authority.data() - url.data());
    std::string out(url.substr(0, start));
    out += authority.substr(at + 1);
    out += url.substr(start + authority.size());
    return out;
}

bool suback_granted(uint8_t reason_code) { return reason_code <= 0x02; }

std::string device_down_topic(std::string_view serial) {
    return "devices/" + std::string(serial) + "/down/" + kProtocolVersion + "/#";
}

std::string device_link_request_topic(std::string_view serial) {
    return "devices/" + std::string(serial) + "/up/" + kProtocolVersion + "/link/request";
}

std::string session_down_topic(std::string_view session_id) {
    return "sessions/" + std::string(session_id) + "/down/" + kProtocolVersion + "/#";
}

std::string session_up_topic(std::string_view session_id, std::string_view topic) {
    return "sessions/" + std::string(session_id) + "/up/" + kProtocolVersion + "/" + std::string(topic);
}

DeviceTopic device_topic_of(std::string_view topic) {
    // The version is spelled out in these endings, so they must change together with
    // kProtocolVersion.
    if(ends_with(topic, "/down/v1/link/otp")) return DeviceTopic::LinkOtp;
    if(ends_with(topic, "/down/v1/link/token")) return DeviceTopic::LinkToken;
    return DeviceTopic::Other;
}

SessionTopic session_topic_of(std::string_view topic) {
    if(ends_with(topic, "http-request")) return SessionTopic::HttpRequest;
    if(ends_with(topic, "stream-request")) return SessionTopic::StreamRequest;
    if(ends_with(topic, "kivo/snapshot")) return SessionTopic::KivoSnapshot;
    return SessionTopic::Unknown;
}

bool http_request_allowed(const char* request, size_t length) {
    struct mg_http_message message;
    memset(&message, 0, sizeof(message));
    // Zero means the headers are incomplete and a negative value means malformed text; both are
    // refused.
    if(mg_http_parse(request, length, &message) <= 0) return false;
    const std::string_view uri(message.uri.buf, message.uri.len);
    constexpr std::string_view kPrefix = "/api/";
    if(uri.size() <= 4 || !uri.starts_with(kPrefix)) return false;
    std::string_view rest = uri.substr(kPrefix.size());
    // The update upload under any spelling the web server routes to it: the
    // server takes "update" with trailing separators as the same row.
    while(rest.ends_with('/')) rest.remove_suffix(1);
    const std::string_view method(message.method.buf, message.method.len);
    if(rest == "update" && method == "POST") return false;
    if(method == "GET") {
        const struct mg_str* connection = mg_http_get_header(&message, "Connection");
        // The bridge publishes one answer per request, which does not suit a connection that
        // switches protocol. A GET without this header passes.
        if(connection && equals_ignoring_case({connection->buf, connection->len}, "upgrade")) return false;
    }
    return true;
}

}  // namespace mqtt_rules
