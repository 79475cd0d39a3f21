/*
 * Lets a client scan for networks, connect, disconnect and read the link state over HTTP, with
 * JSON in both directions. The callback first matches method and path; status is answered
 * directly, while the other commands become a WifiCall handed to the deferred-call mechanism with
 * a deadline. The call's run() performs the command and stores its outcome, and answer() or
 * answer_late() turns that into the reply. Parsing and formatting are separate functions that need
 * neither a connection nor the Wi-Fi record.
 */
#include "http_api_wifi.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api_deferred.h"
#include "http_api_service.h"

#include <mbedtls/platform_util.h>

#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdlib>
#include <cstring>
#include <string>

#define TAG "HttpWiFi"

namespace {

// Indexed by WifiStatus, so the order must follow that enum. Everything the client or the network
// can cause has code 400; only the generic error has 500.
constexpr HttpWifiAnswer kStatusAnswers[] = {
    {200, "OK"},
    {500, "Generic error"},
    {400, "Command timed out"},
    {400, "Already connected"},
    {400, "Already disconnected"},
    {400, "Scan not possible when connected"},
    {400, "Access point not found"},
    {400, "Authentication failed"},
};
// Catches a status added to the enum without an answer here, but not two entries in the wrong
// order.
static_assert(sizeof(kStatusAnswers) / sizeof(kStatusAnswers[0]) == WifiStatusMax);

// Used in both directions: name_of turns a mode into its text, and the connect parser searches the
// same table for the text a client sent. A changed spelling therefore changes what is accepted as
// well as what is reported.
constexpr const char* kSecurityModes[] = {"Open", "WPA", "WPA2", "WEP", "WPA/WPA2", "WPA3", "WPA2/WPA3", "Unsupported"};
constexpr const char* kStates[] = {"unknown",    "disconnected",  "connected",
                                   "connecting", "disconnecting", "reconnecting"};
constexpr const char* kIpMethods[] = {"static", "dhcp"};
constexpr const char* kIpTypes[] = {"ipv4", "ipv6"};

// A value beyond the table gives "unknown", so a mode or state this table does not list still
// yields valid JSON.
template <size_t N>
const char* name_of(const char* const (&names)[N], unsigned index) {
    return index < N ? names[index] : "unknown";
}

void append_string(ZelkString* out, const char* text, size_t length) {
    zelk_string_push_back(out, '"');
    http_json_escape_append(out, text, length);
    zelk_string_push_back(out, '"');
}

// A text of the link, NUL-padded, that need not hold a terminator.
size_t padded_length(const char* text, size_t size) {
    const void* end = memchr(text, '\0', size);
    return end ? (size_t)(static_cast<const char*>(end) - text) : size;
}

// Copies what fits with a terminator; the rest of the field is zero.
void copy_cut(char* field, size_t size, const char* text) {
    memset(field, 0, size);
    strncpy(field, text, size - 1);
}

void reply_status(struct mg_connection* connection, WifiStatus status) {
    const HttpWifiAnswer answer = http_api_wifi_status_answer(status);
    if(answer.code == 200) {
        http_reply_ok(connection);
    } else {
        http_reply_error(connection, answer.code, answer.message);
    }
}

// A JSON string member of the body, NULL when missing or not a string.
struct JsonText {
    char* text;
    JsonText(struct mg_str json, const char* path) : text(mg_json_get_str(json, path)) {}
    ~JsonText() { free(text); }
    JsonText(const JsonText&) = delete;
    JsonText& operator=(const JsonText&) = delete;
};

// Returns false so that a parser can set its message and leave in one statement. The format must
// contain exactly one %s.
bool fail(ZelkString* error, const char* format, const char* text) {
    zelk_string_printf(error, format, text);
    return false;
}

// Reads one address of the static configuration; with the key "mask" the path is
// "$.ip_config.mask". `out` is written only on success, and otherwise `error` names the key or the
// text at fault.
bool parse_ipv4(struct mg_str json, const char* key, WifiIpv4* out, ZelkString* error) {
    const std::string path = std::string("$.ip_config.") + key;
    JsonText text(json, path.c_str());
    if(text.text == nullptr) {
        return fail(error, "Key %s is missing", key);
    }
    struct mg_addr address;
    memset(&address, 0, sizeof(address));
    if(!mg_aton(mg_str(text.text), &address)) {
        return fail(error, "Unable to parse %s as a valid ip", text.text);
    }
    // mg_aton accepts IPv6 text as well, and copying four bytes of such an address would give a
    // meaningless IPv4 one.
    if(address.is_ip6) {
        return fail(error, "Address %s is not IPv4", text.text);
    }
    memcpy(out->bytes, address.addr.ip, 4);
    return true;
}

// Wi-Fi calls --------------------------------------------------------------------------

class WifiCall : public HttpDeferredCall {
public:
    enum class Op { Scan, Connect, Disconnect };
    explicit WifiCall(Op op) : op_(op) {}
    // Wipes the passphrase before the memory is given back. A plain memset on an object about to
    // die could be optimized away, which this function prevents.
    ~WifiCall() override { mbedtls_platform_zeroize(&credentials, sizeof(credentials)); }

    // Both are filled by the connect route before the call is deferred; scan and disconnect leave
    // them zero.
    WifiCredentials credentials = {};
    WifiIpConfig ip_config = {};

    // Opens the record for itself, as it does not share the handle the callback obtained for the
    // request, and keeps it open just for the one command.
    void run() override {
        Wifi* wifi = static_cast<Wifi*>(zelk_record_open(RECORD_WIFI));
        switch(op_) {
        case Op::Scan: status_ = wifi_scan(wifi, results_, &count_, kHttpWifiScanMax); break;
        case Op::Connect: status_ = wifi_connect(wifi, &credentials, &ip_config); break;
        case Op::Disconnect: status_ = wifi_disconnect(wifi); break;
        }
        zelk_record_close(RECORD_WIFI);
    }

    // Only a successful scan has a body of its own. A failed scan, a connect and a disconnect are
    // all answered through the status table.
    void answer(struct mg_connection* connection) override {
        if(op_ != Op::Scan || status_ != WifiStatusOk) {
            reply_status(connection, status_);
            return;
        }
        ZelkString* body = zelk_string_alloc();
        // The count is limited to the size of results_, so the formatter cannot run past the
        // array.
        http_api_wifi_scan_json(body, results_, count_ > kHttpWifiScanMax ? kHttpWifiScanMax : count_);
        zelk_string_push_back(body, '\n');
        http_reply_json(connection, 200, zelk_string_get_cstr(body));
        zelk_string_free(body);
    }

    // Used when the deadline passes first. It reads neither status_ nor results_, which the
    // command may not have settled yet, and always gives the timeout answer with code 400.
    void answer_late(struct mg_connection* connection) override { reply_status(connection, WifiStatusTimeout); }

private:
    Op op_;
    // Starts as an error, so success is reported only after a command has set it.
    WifiStatus status_ = WifiStatusError;
    WifiScanResult results_[kHttpWifiScanMax] = {};
    uint8_t count_ = 0;
};

// True in both cases: the reply either follows later from the call or has just been sent as 503.
bool defer(struct mg_connection* connection, WifiCall* call, uint32_t deadline_ms) {
    if(!http_api_defer(connection, call, deadline_ms)) {
        http_reply_error(connection, 503, "WiFi service busy");
    }
    return true;
}

// The body is parsed straight into the call, so no second credentials structure needs wiping. When
// parsing fails the call was never handed over and is deleted here, which also clears what had
// already been filled in.
bool connect_route(struct mg_connection* connection, struct mg_http_message* message) {
    WifiCall* call = new WifiCall(WifiCall::Op::Connect);
    ZelkString* error = zelk_string_alloc();
    if(!http_api_wifi_connect_parse(message->body.buf, message->body.len, &call->credentials, &call->ip_config,
                                    error)) {
        http_reply_error(connection, 400, zelk_string_get_cstr(error));
        delete call;
    } else {
        ZELK_LOG_I(TAG, "Connect requested");
        defer(connection, call, kHttpWifiConnectDeadlineMs);
    }
    zelk_string_free(error);
    return true;
}

// Answers at once without a deferred call. `info` starts uninitialized and is used only after the
// status has been found OK.
bool status_route(struct mg_connection* connection, Wifi* wifi) {
    WifiInfo info;
    const WifiStatus status = wifi_get_info(wifi, &info);
    if(status != WifiStatusOk) {
        reply_status(connection, status);
        return true;
    }
    ZelkString* body = zelk_string_alloc();
    http_api_wifi_info_json(body, &info);
    zelk_string_push_back(body, '\n');
    http_reply_json(connection, 200, zelk_string_get_cstr(body));
    zelk_string_free(body);
    return true;
}

}  // namespace

// The cast to unsigned lets one comparison catch negative values along with those at or above
// WifiStatusMax. Both get the generic error and never index outside the table.
HttpWifiAnswer http_api_wifi_status_answer(WifiStatus status) {
    if((unsigned)status >= WifiStatusMax) {
        ZELK_LOG_W(TAG, "Unknown wifi status: %d, return generic error", (int)status);
        return kStatusAnswers[WifiStatusError];
    }
    return kStatusAnswers[status];
}

// Checks members in a fixed order and stops at the first fault, so `error` names just one problem.
// Both outputs are cleared first, but on false they may be partly filled, even with the
// passphrase, and the caller has to discard them.
bool http_api_wifi_connect_parse(const char* body, size_t length, WifiCredentials* credentials, WifiIpConfig* ip_config,
                                 ZelkString* error) {
    const struct mg_str json = mg_str_n(body, length);
    memset(credentials, 0, sizeof(*credentials));
    memset(ip_config, 0, sizeof(*ip_config));
    {
        JsonText ssid(json, "$.ssid");
        if(ssid.text == nullptr) return fail(error, "Key %s is missing", "ssid");
        copy_cut(credentials->ssid, sizeof(credentials->ssid), ssid.text);
    }
    {
        JsonText password(json, "$.password");
        if(password.text == nullptr) return fail(error, "Key %s is missing", "password");
        copy_cut(credentials->passphrase, sizeof(credentials->passphrase), password.text);
        // The heap copy is wiped before JsonText frees it, so the password does not linger in
        // released memory.
        mbedtls_platform_zeroize(password.text, strlen(password.text));
    }
    {
        JsonText security(json, "$.security");
        if(security.text == nullptr) return fail(error, "Key %s is missing", "security");
        bool known = false;
        // The table position becomes the enum value: "WPA2" is found at 2. The loop ends before
        // WifiSecurityModeUnsupported, so a client cannot select that mode by its name. The match
        // is exact, including case.
        for(unsigned i = 0; i < WifiSecurityModeUnsupported; ++i) {
            if(strcmp(security.text, kSecurityModes[i]) == 0) {
                credentials->security_mode = (WifiSecurityMode)i;
                known = true;
            }
        }
        if(!known) return fail(error, "%s is not valid security mode", security.text);
    }
    int object_length = 0;
    const int object = mg_json_get(json, "$.ip_config", &object_length);
    // The offset is negative when the member is missing. The brace test also turns away a string,
    // number or array under that name, with the same message.
    if(object < 0 || body[object] != '{') return fail(error, "%s is missing", "ip_config");
    {
        JsonText method(json, "$.ip_config.ip_method");
        if(method.text == nullptr) return fail(error, "Key %s is missing", "ip_method");
        // With DHCP the parse is complete here, so neither ip_type nor any address is required,
        // and any that were sent are ignored.
        if(strcmp(method.text, "dhcp") == 0) {
            ip_config->mgmt = WifiIpManagementDynamic;
            ip_config->type = WifiIpTypeV4;
            return true;
        }
        if(strcmp(method.text, "static") != 0) return fail(error, "%s is not valid ip_method", method.text);
    }
    // Only its presence counts: the addressing is IPv4.
    if(mg_json_get(json, "$.ip_config.ip_type", nullptr) < 0) return fail(error, "Key %s is missing", "ip_type");
    ip_config->mgmt = WifiIpManagementStatic;
    ip_config->type = WifiIpTypeV4;
    // The chain stops at the first address that fails, which keeps its message from being
    // overwritten by a later one.
    return parse_ipv4(json, "address", &ip_config->ip4.address, error) &&
           parse_ipv4(json, "mask", &ip_config->ip4.mask, error) &&
           parse_ipv4(json, "gateway", &ip_config->ip4.gateway, error);
}

// Appends to `out`. `results` must hold at least `count` entries; a count of 0 gives an empty
// "networks" array, which is a normal answer.
void http_api_wifi_scan_json(ZelkString* out, const WifiScanResult* results, uint8_t count) {
    zelk_string_cat_printf(out, "{\"count\":%u,\"networks\":[", (unsigned)count);
    for(uint8_t i = 0; i < count; ++i) {
        const WifiScanResult& result = results[i];
        if(i) zelk_string_push_back(out, ',');
        zelk_string_cat_str(out, "{\"ssid\":");
        // The name comes from a foreign access point and may contain quotes or fill the whole
        // field, so it is measured with a bound and escaped.
        append_string(out, result.ssid, padded_length(result.ssid, sizeof(result.ssid)));
        zelk_string_cat_printf(out, ",\"security\":\"%s\",\"rssi\":%u}", name_of(kSecurityModes, result.security_mode),
                               (unsigned)result.rssi);
    }
    zelk_string_cat_str(out, "]}");
}

// Appends the state, and adds the network, signal and address members only while connected; in the
// other states the object holds "state" alone.
void http_api_wifi_info_json(ZelkString* out, const WifiInfo* info) {
    zelk_string_cat_printf(out, "{\"state\":\"%s\"", name_of(kStates, info->state));
    if(info->state == WifiStateConnected) {
        zelk_string_cat_str(out, ",\"ssid\":");
        append_string(out, info->ssid, padded_length(info->ssid, sizeof(info->ssid)));
        const uint8_t* b = info->bssid;
        zelk_string_cat_printf(out, ",\"security\":\"%s\",\"bssid\":\"%02X:%02X:%02X:%02X:%02X:%02X\"",
                               name_of(kSecurityModes, info->security_mode), b[0], b[1], b[2], b[3], b[4], b[5]);
        zelk_string_cat_printf(out, ",\"channel\":%u,\"rssi\":%ld", (unsigned)info->channel, (long)info->rssi);
        const WifiIpConfig& ip = info->ip_config;
        zelk_string_cat_printf(out, ",\"ip_config\":{\"ip_method\":\"%s\",\"ip_type\":\"%s\",\"address\":\"",
                               name_of(kIpMethods, ip.mgmt), name_of(kIpTypes, ip.type));
        if(ip.type == WifiIpTypeV6) {
            const uint8_t* g = ip.ip6.global.bytes;
            // Four 32-bit words, each as two groups.
            for(unsigned word = 0; word < 4; ++word) {
                const uint8_t* w = g + 4 * word;
                // Each pair of bytes forms one group, high byte first: 12 34 00 0A in hex gives
                // "1234:A". Leading zeros are dropped, but runs of zero groups are written out, so
                // the text always has eight groups.
                zelk_string_cat_printf(out, "%s%X:%X", word ? ":" : "", (unsigned)(w[0] << 8 | w[1]),
                                       (unsigned)(w[2] << 8 | w[3]));
            }
        } else {
            // Every type other than IPv6 is printed from the IPv4 member.
            const uint8_t* a = ip.ip4.address.bytes;
            zelk_string_cat_printf(out, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
        }
        zelk_string_cat_str(out, "\"}");
    }
    zelk_string_push_back(out, '}');
}

// The order of the tests matters: unknown routes return false before the service is touched,
// status is served even while a command is pending, and only the routes that defer are refused on
// a busy connection.
bool http_api_wifi_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void*) {
    const bool get = http_method_is(message, "GET");
    const bool post = http_method_is(message, "POST");
    const char* route = zelk_string_get_cstr(path);
    const bool known = (get && (strcmp(route, "networks") == 0 || strcmp(route, "status") == 0)) ||
                       (post && (strcmp(route, "connect") == 0 || strcmp(route, "disconnect") == 0));
    if(!known) return false;
    Service<Wifi> wifi(RECORD_WIFI);
    if(!wifi.get()) {
        http_reply_error(connection, 503, "WiFi service not available");
        return true;
    }
    if(strcmp(route, "status") == 0) return status_route(connection, wifi.get());
    // Tested before the connect body is parsed, so no credentials are copied for a command that
    // could not be queued.
    if(http_api_connection_busy(connection)) {
        http_reply_error(connection, 503, "WiFi service busy");
        return true;
    }
    if(strcmp(route, "networks") == 0)
        return defer(connection, new WifiCall(WifiCall::Op::Scan), kHttpWifiCommandDeadlineMs);
    if(strcmp(route, "connect") == 0) return connect_route(connection, message);
    // Only "disconnect" is left at this point, because `known` admitted four routes and the other
    // three have returned.
    return defer(connection, new WifiCall(WifiCall::Op::Disconnect), kHttpWifiCommandDeadlineMs);
}
