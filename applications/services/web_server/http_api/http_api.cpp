// The API root: access and version checks in the head stage, the access
// and version routes, and the API route table.
#include "http_api.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "http_api_account.h"
#include "http_api_ble.h"
#include "http_api_canvas.h"
#include "http_api_paths.h"
#include "http_api_screen.h"
#include "http_api_state.h"
#include "http_api_storage.h"
#include "http_api_update.h"
#include "http_api_wifi.h"

#include <usb_network.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <cstdio>
#include <cstring>

// Guards and dispatches API requests in two stages that share one ApiRootCtx.
// http_api_root_hdr_callback sees the request head first: a peer that fails the access check gets
// 403, a client with an unsuitable version gets 405 or 400, and only then are the routes' own head
// callbacks asked. http_api_root_callback dispatches the complete request without repeating these
// checks, so it relies on the head stage having run. WebSocket upgrades carry the key and the
// version in the query, other requests in headers.
#define TAG "HttpApi"

namespace {

// The longest key and version texts taken from a query; longer ones count
// as absent.
constexpr size_t kQueryKeyMax = kApiAccessKeyLengthMax;
// Seven characters are enough for a text such as "4.10.12".
constexpr size_t kQueryVersionMax = 7;

// Fills the fields that only File and Dir rows use, and ctx_free, with null. Being constexpr, it
// lets the whole table be constant data.
constexpr HttpHandler custom_row(const char* uri, const char* method, void* (*alloc)(void),
                                 HttpHandlerCallback on_request, HttpHandlerCallback on_headers) {
    return HttpHandler{uri,     method, HttpHandlerCustom, nullptr,    nullptr,
                       nullptr, alloc,  nullptr,           on_request, on_headers};
}

// Paths here are what is left after the root's own prefix. Order matters where prefixes overlap:
// "screen/ws" matches the "screen" row first, so the streaming row is asked only when
// http_api_screen_callback returns false. The two "name" rows differ by method alone.
constexpr HttpHandler kApiTable[] = {
    custom_row("version", "GET", nullptr, http_api_version_callback, nullptr),
    custom_row("assets", "*", http_api_assets_alloc, http_api_assets_callback, http_api_assets_hdr_callback),
    custom_row("storage", "*", http_api_storage_alloc, http_api_storage_callback, http_api_storage_hdr_callback),
    custom_row("display", "*", nullptr, http_api_display_callback, nullptr),
    custom_row("audio", "*", nullptr, http_api_audio_callback, nullptr),
    custom_row("input", "*", http_api_input_alloc, http_api_input_callback, nullptr),
    custom_row("status", "GET", nullptr, http_api_status_callback, nullptr),
    custom_row("wifi", "*", nullptr, http_api_wifi_callback, nullptr),
    custom_row("update", "*", nullptr, http_api_update_callback, http_api_update_hdr_callback),
    custom_row("screen", "*", nullptr, http_api_screen_callback, nullptr),
    custom_row("screen/ws", "*", http_api_streaming_alloc, http_api_streaming_callback, nullptr),
    custom_row("ble", "*", nullptr, http_api_ble_callback, nullptr),
    custom_row("time", "*", nullptr, http_api_time_callback, nullptr),
    custom_row("name", "GET", nullptr, http_api_name_get_callback, nullptr),
    custom_row("name", "POST", nullptr, http_api_name_set_callback, nullptr),
    custom_row("account", "*", nullptr, http_api_account_callback, nullptr),
    custom_row("kivo", "*", nullptr, http_api_kivo_callback, nullptr),
};
// Adding or removing a row means changing this number too, or the build stops.
static_assert(sizeof(kApiTable) / sizeof(kApiTable[0]) == 17);

struct Whitelisted {
    const char* path;
    const char* method;
};
// Compared with the whole path and not as prefixes, so "version/x" is not exempt. A POST to
// "access", which changes the settings, is not listed and has to pass the access check.
constexpr Whitelisted kWhitelist[] = {{"version", "GET"}, {"access", "GET"}};

const char* mode_text(int32_t mode) {
    switch(mode) {
    case ApiAccessEnabled: return "enabled";
    case ApiAccessKeyRequired: return "key";
    // A settings file can hold any number. One outside the known modes, such as 7, is shown as
    // "disabled", which agrees with api_access_verdict_for_mode refusing it.
    default: return "disabled";
    }
}

// Leaves `out` unset when it returns false, so callers must test the result before they use the
// bytes.
bool ipv4_of(const struct mg_addr& address, uint8_t out[4]) {
    if(address.is_ip6) return false;
    memcpy(out, address.addr.ip, 4);
    return true;
}

ApiRootCtx* root_of(void* context) {
    zelk_check(context);
    return static_cast<ApiRootCtx*>(context);
}

}  // namespace

HttpApiVersionCheck http_api_version_check_text(const char* text, size_t length) {
    const char* dot = static_cast<const char*>(memchr(text, '.', length));
    // The text may come straight from a header and need not end in a zero byte, hence memchr and
    // the explicit length. "4.1.0" has its dot at 1, so only "4" is parsed; "4" without a dot is
    // parsed whole; ".1" has no major part and is a bad request.
    const size_t major_length = dot ? (size_t)(dot - text) : length;
    if(major_length == 0) return HttpApiVersionBadRequest;
    unsigned value = 0;
    for(size_t i = 0; i < major_length; ++i) {
        if(text[i] < '0' || text[i] > '9') return HttpApiVersionBadRequest;
        value = value * 10 + (unsigned)(text[i] - '0');
        // Testing after each digit keeps value at 2559 or less (255 * 10 + 9), so a long run of
        // digits cannot overflow. "256" is therefore a bad request, while "3" is a valid number
        // and merely incompatible.
        if(value > 255) return HttpApiVersionBadRequest;
    }
    return value == kHttpApiVersionMajor ? HttpApiVersionAllowed : HttpApiVersionIncompatible;
}

bool http_api_is_websocket_upgrade(struct mg_http_message* message) {
    return http_method_is(message, "GET") && mg_http_get_header(message, "Sec-WebSocket-Key") != nullptr;
}

void* http_api_root_alloc(void) {
    ApiRootCtx* root = new ApiRootCtx{};
    http_handler_add_table(&root->handlers, kApiTable, sizeof(kApiTable) / sizeof(kApiTable[0]));
    root->access = api_access_alloc();
    root->usb_network = static_cast<UsbNetwork*>(zelk_record_open(RECORD_USB_NETWORK));
    // Published last, once the settings have been loaded, because other threads may use the object
    // as soon as the record exists.
    zelk_record_create(RECORD_API_ACCESS, root->access);
    return root;
}

void http_api_root_free(void* context) {
    ApiRootCtx* root = root_of(context);
    // The record goes before the object it points to, so that nobody can open it and get freed
    // memory.
    zelk_record_destroy(RECORD_API_ACCESS);
    zelk_record_close(RECORD_USB_NETWORK);
    api_access_free(root->access);
    delete root;
}

// Three steps, the first that decides wins: the whitelist, then the verdict on mode and addresses,
// then the key if the verdict asks for one.
bool http_api_is_access_allowed(ApiRootCtx* context, ZelkString* path, struct mg_connection* connection,
                                struct mg_http_message* message) {
    for(const Whitelisted& entry : kWhitelist) {
        if(zelk_string_equal_str(path, entry.path) && http_method_is(message, entry.method)) return true;
    }
    uint8_t peer[4], local[4];
    // The address rule knows IPv4 only, so an IPv6 connection is refused here whatever the mode.
    if(!ipv4_of(connection->rem, peer) || !ipv4_of(connection->loc, local)) return false;
    switch(api_access_verdict(context->access, context->usb_network, peer, local)) {
    case ApiAccessVerdictAllowed: return true;
    case ApiAccessVerdictRefused: return false;
    case ApiAccessVerdictKeyRequired: break;
    }
    // Browsers cannot add their own headers to a WebSocket handshake, so for an upgrade the key is
    // taken from the query.
    if(http_api_is_websocket_upgrade(message)) {
        ZelkString* key = zelk_string_alloc();
        const bool allowed = http_api_query_get(message, "x-api-token", kQueryKeyMax, key) &&
                             api_access_key_matches(context->access, zelk_string_get_cstr(key), zelk_string_size(key));
        zelk_string_free(key);
        return allowed;
    }
    const struct mg_str* key = mg_http_get_header(message, "X-API-Token");
    // The header value is not zero-terminated, so its length goes along. A request without the
    // header is refused.
    return key && api_access_key_matches(context->access, key->buf, key->len);
}

bool http_api_is_version_allowed(struct mg_connection* connection, struct mg_http_message* message) {
    // A client that sends no version keeps this value and passes; only a version that is present
    // can be refused.
    HttpApiVersionCheck check = HttpApiVersionAllowed;
    if(http_api_is_websocket_upgrade(message)) {
        ZelkString* text = zelk_string_alloc();
        if(http_api_query_get(message, "x-api-sem-ver", kQueryVersionMax, text)) {
            check = http_api_version_check_text(zelk_string_get_cstr(text), zelk_string_size(text));
        }
        zelk_string_free(text);
    } else if(const struct mg_str* text = mg_http_get_header(message, "X-API-Sem-Ver")) {
        check = http_api_version_check_text(text->buf, text->len);
    }
    if(check == HttpApiVersionAllowed || mg_match(message->uri, mg_str("*/version"), nullptr)) return true;
    if(check == HttpApiVersionIncompatible) {
        http_connection_refuse(connection, message, 405, "Incompatible API version");
    } else {
        http_connection_refuse(connection, message, 400, "Bad Request");
    }
    return false;
}

bool http_api_root_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                void* context) {
    ApiRootCtx* root = root_of(context);
    ZELK_LOG_D(TAG, "%.*s %.*s", (int)message->method.len, message->method.buf, (int)message->uri.len,
               message->uri.buf);
    // Access comes before the version, so a refused peer gets 403 whatever version it sent.
    if(!http_api_is_access_allowed(root, path, connection, message)) {
        http_connection_refuse(connection, message, 403, "Forbidden");
        return true;
    }
    // The refusal has already been sent and the connection taken over, so the request counts as
    // taken. Returning false would let the walk go on with a message whose buffer is gone.
    if(!http_api_is_version_allowed(connection, message)) return true;
    // False is the ordinary result for routes without a head callback; it leaves the request to
    // the request stage.
    return http_handle_headers(path, &root->handlers, connection, message);
}

bool http_api_root_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context) {
    ApiRootCtx* root = root_of(context);
    // Handled ahead of the table because its handlers need the root context, which table rows are
    // not given.
    if(zelk_string_equal_str(path, "access")) return http_api_access_callback(path, connection, message, root);
    return http_handle_request(path, &root->handlers, connection, message);
}

bool http_api_version_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message*, void*) {
    // Rows match by prefix, so "versions" also arrives here, with the rest "s"; it is declined.
    if(!zelk_string_empty(path)) return false;
    // Three 8-bit numbers give at most 29 characters, as with "255.255.255", plus the final zero.
    char body[48];
    snprintf(body, sizeof(body), "{\"api_semver\":\"%u.%u.%u\"}\n", kHttpApiVersionMajor, kHttpApiVersionMinor,
             kHttpApiVersionPatch);
    http_reply_json(connection, 200, body);
    return true;
}

bool http_api_access_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context) {
    if(http_method_is(message, "GET")) return http_api_access_get_callback(path, connection, message, context);
    if(http_method_is(message, "POST")) return http_api_access_set_callback(path, connection, message, context);
    return false;
}

bool http_api_access_get_callback(ZelkString*, struct mg_connection* connection, struct mg_http_message*,
                                  void* context) {
    ApiAccess* access = static_cast<ApiRootCtx*>(context)->access;
    // The longest case, "disabled" with false, takes 35 characters in fields and 38 in body.
    char fields[64], body[80];
    snprintf(fields, sizeof(fields), "\"mode\":\"%s\",\"key_valid\":%s", mode_text(api_access_get_mode(access)),
             api_access_key_is_valid(access) ? "true" : "false");
    snprintf(body, sizeof(body), "{%s}\n", fields);
    http_reply_json(connection, 200, body);
    return true;
}

bool http_api_access_set_callback(ZelkString*, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context) {
    ApiAccess* access = static_cast<ApiRootCtx*>(context)->access;
    ZelkString* mode = zelk_string_alloc();
    ZelkString* key = zelk_string_alloc();
    // The mode shares the key's limit of 10 characters; the longest mode, "disabled", has 8.
    const bool has_mode = http_api_query_get(message, "mode", kQueryKeyMax, mode);
    const bool has_key = http_api_query_get(message, "key", kQueryKeyMax, key);

    bool done = false;
    ApiAccessMode new_mode = ApiAccessDisabled;
    bool known_mode = true;
    if(zelk_string_equal_str(mode, "disabled")) {
        new_mode = ApiAccessDisabled;
    } else if(zelk_string_equal_str(mode, "enabled")) {
        new_mode = ApiAccessEnabled;
    } else if(zelk_string_equal_str(mode, "key")) {
        new_mode = ApiAccessKeyRequired;
    } else {
        // Kept apart from new_mode, which starts as a real mode: without this flag an unknown text
        // would switch access to disabled.
        known_mode = false;
    }
    // "mode=enabled" alone keeps the stored key, and "mode=enabled&key=1234" sets both. "mode=key"
    // must bring a key even when one is stored. Everything else, a key of three characters
    // included, leaves done false and is answered as a bad request.
    if(has_mode && known_mode) {
        if(has_key) {
            done = api_access_set(access, new_mode, zelk_string_get_cstr(key));
        } else if(new_mode != ApiAccessKeyRequired) {
            done = api_access_set(access, new_mode, nullptr);
        }
    }
    if(done) {
        // Only the mode is logged; the key must stay out of the log.
        ZELK_LOG_I(TAG, "Access mode %s", mode_text(new_mode));
        http_reply_ok(connection);
    } else {
        http_reply_bad_request(connection);
    }
    zelk_string_free(mode);
    zelk_string_free(key);
    return true;
}

bool http_api_options_callback(ZelkString*, struct mg_connection* connection, struct mg_http_message*, void*) {
    // Browsers send OPTIONS as a preflight before a cross-origin request with a header such as
    // X-API-Token, and the preflight does not carry that header's value. The body argument is a
    // printf format, hence "%s" with an empty text.
    mg_http_reply(connection, 200, HTTP_CORS_HEADERS, "%s", "");
    return true;
}
