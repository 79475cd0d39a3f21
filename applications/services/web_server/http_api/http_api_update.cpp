/*
 * Installs a firmware bundle sent by HTTP POST and answers the smaller update requests. The
 * header-stage callback leads to upload_head, which checks the request, takes the updater record
 * and its session, hangs an upload context on the connection and lets on_data stream the body to a
 * file. When the last byte is in, on_data commits the file and process_package unpacks, prepares,
 * answers and applies it. Failures release the session at once, while the record and the context
 * live until on_close. The other callback picks a route from a small table, and each route makes
 * its updater calls and replies within the request.
 */
#include "http_api_update.h"

#include "http_api_paths.h"
#include "http_api_request.h"
#include "http_api_service.h"
#include "http_reply.h"
#include "http_router.h"
#include "web_server_options.h"

#include <fetch_file_save.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/record.h>

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#define TAG "HttpApiUpdate"

namespace {

// The position in each of these tables is the numeric value of the updater's enum, so an entry may
// not be moved or inserted on its own. An event with value 2, for example, is reported as
// "action_begin".
constexpr const char* update_event_strings[] = {"session_start", "session_stop",    "action_begin", "action_done",
                                                "detail_change", "action_progress", "none"};
constexpr const char* update_action_strings[] = {"download", "sha_verification", "unpack", "prepare", "apply", "none"};
// Clients see these words in the "status" member of the install part. Error replies elsewhere take
// their text from updater_get_status_string instead.
constexpr const char* update_status_strings[] = {"ok",
                                                 "battery_low",
                                                 "busy",
                                                 "download_failure",
                                                 "download_abort",
                                                 "sha_mismatch",
                                                 "unpack_staging_dir_failure",
                                                 "unpack_archive_open_failure",
                                                 "unpack_archive_unpack_failure",
                                                 "install_manifest_not_found",
                                                 "install_manifest_invalid",
                                                 "install_session_config_failure",
                                                 "install_pointer_setup_failure",
                                                 "unknown_failure"};
constexpr const char* check_event_strings[] = {"start", "stop", "none"};
constexpr const char* check_result_strings[] = {"available", "not_available", "failure", "none"};

constexpr char kAccepted[] = "{\"result\":\"OK\",\"message\":\"Update accepted. System will reboot.\"}";

// The array size is deduced, so the bound follows the table. With the three entries of
// check_event_strings, index 2 gives "none" and index 3 gives "unknown"; a negative enum value
// turns into a large unsigned one and ends up there too.
template <size_t N>
const char* name_of(const char* const (&names)[N], unsigned index) {
    return index < N ? names[index] : "unknown";
}

// One uploading connection (HttpUpdateHandlerCtx).
struct HttpUpdateHandlerCtx {
    Updater* updater;  // the record, open while the upload lives
    // True from creation until release_session clears it, which keeps the stop call to one per
    // start.
    bool session_held;
    // Null also marks an upload that is over: on_data then drops whatever still arrives, and
    // on_close has no partial file to remove.
    FetchFileSave* file_save;  // open until the body is complete or cut
    // The Content-Length of the request, from 1 to kHttpUpdateBundleMax, unchanged after creation.
    size_t total_file_size;
    // Bytes written so far. It stays at or below total_file_size, because on_data tests a chunk
    // before it adds it.
    size_t received_file_size;
    bool file_fully_received;
};

// Gives null once on_close has zeroed the connection's context, so a caller has to test the
// result.
HttpUpdateHandlerCtx* upload_of(struct mg_connection* connection) {
    return static_cast<HttpUpdateHandlerCtx*>(http_connection_context(connection)->context);
}

// An answer that ends the upload: what still arrives is dropped.
void finish_with(struct mg_connection* connection, int status, const char* error) {
    http_reply_error_and_close(connection, status, error);
    connection->recv.len = 0;
}

// May be called repeatedly: a failed step releases the session early so that other clients need
// not wait for the connection to close, and on_close calls this again for every upload. The
// updater record must still be open here.
void release_session(HttpUpdateHandlerCtx* upload) {
    if(!upload->session_held) return;
    updater_session_stop(upload->updater);
    upload->session_held = false;
}

// The complete bundle is on the card: unpack, prepare, answer and apply.
// False (answered, the session released) when a step failed.
bool process_package(struct mg_connection* connection, HttpUpdateHandlerCtx* upload) {
    ZELK_LOG_I(TAG, "File upload complete. Processing update package.");
    UpdaterStatus status = updater_unpack(upload->updater, nullptr, nullptr, nullptr, true);
    if(status != UpdaterStatusOk) {
        ZELK_LOG_E(TAG, "Update bundle unpack failed: %s", updater_get_status_string(status));
        finish_with(connection, 400, updater_get_status_string(status));
        release_session(upload);
        return false;
    }
    status = updater_installation_prepare(upload->updater, nullptr, true);
    if(status != UpdaterStatusOk) {
        ZELK_LOG_E(TAG, "Update installation preparation failed: %s", updater_get_status_string(status));
        finish_with(connection, 400, updater_get_status_string(status));
        release_session(upload);
        return false;
    }
    ZELK_LOG_I(TAG, "Device will reboot...");
    // The answer has to be queued before the apply call below, because the reset ends every
    // connection. Its length is computed from kAccepted, so the text can be changed alone; the
    // cast is there because %d takes an int.
    mg_printf(connection, "HTTP/1.1 200 OK\r\n" HTTP_JSON_HEADERS "Connection: close\r\nContent-Length: %d\r\n\r\n%s",
              (int)strlen(kAccepted), kAccepted);
    // Draining lets the queued answer go out and then closes the connection, in line with the
    // "Connection: close" header.
    connection->is_draining = 1;
    connection->recv.len = 0;
    // The session stays held: the updater resets the device 100 ms after
    // it has set the boot mode, which leaves the answer time to go out.
    updater_installation_apply(upload->updater, false);
    return true;
}

// Handles one chunk of the body. A chunk is either written, counted and taken out of the buffer,
// or it ends the upload with an error answer; the chunk that completes the body also starts the
// installation in the same call.
void on_data(struct mg_connection* connection, struct mg_iobuf* received) {
    HttpUpdateHandlerCtx* upload = upload_of(connection);
    if(upload == nullptr || upload->file_save == nullptr) {
        ZELK_LOG_E(TAG, "on_data: Context or file saver invalid/closed. Draining.");
        received->len = 0;
        connection->is_draining = 1;
        return;
    }
    // Happens when upload_head calls in with a head that brought no body bytes along. The upload
    // just waits for the next data.
    if(received->len == 0) return;
    ZELK_LOG_T(TAG, "on_data: Received %zu bytes. Total received: %zu / %zu", received->len, upload->received_file_size,
               upload->total_file_size);
    // Compares with what is still due, a difference that cannot wrap because the received count
    // never passes the total. With 900 of 1000 bytes received, a chunk of 150 exceeds the
    // remaining 100 and is refused, and the log reports 50 more. The test precedes the write, so
    // no part of such a chunk reaches the file.
    if(received->len > upload->total_file_size - upload->received_file_size) {
        ZELK_LOG_E(TAG, "on_data: Received more data than expected. Expected %zu, got %zu more.",
                   upload->total_file_size, upload->received_file_size + received->len - upload->total_file_size);
        // Remove needs the saver, so it comes before free. The pointer is then cleared, or
        // on_close would remove and free the same saver a second time.
        fetch_file_save_remove(upload->file_save);
        fetch_file_save_free(upload->file_save);
        upload->file_save = nullptr;
        finish_with(connection, 413, "Payload Too Large");
        release_session(upload);
        return;
    }
    // The counter is raised only after a successful write, so the number logged on failure leaves
    // out the chunk that failed.
    if(!fetch_file_save_write(upload->file_save, received->buf, received->len)) {
        ZELK_LOG_E(TAG, "on_data: Failed to write data to temp TAR file. Wrote %zu bytes.", upload->received_file_size);
        fetch_file_save_remove(upload->file_save);
        fetch_file_save_free(upload->file_save);
        upload->file_save = nullptr;
        finish_with(connection, 500, "Failed to save update package (write error).");
        release_session(upload);
        return;
    }
    upload->received_file_size += received->len;
    // Consumed bytes must leave the buffer, otherwise they would turn up again in front of the
    // next chunk and be written and counted twice.
    mg_iobuf_del(received, 0, received->len);
    // With a total of 1000, a count of 900 returns here to wait, and a further 100 bytes carry on
    // to the commit.
    if(upload->received_file_size < upload->total_file_size) return;

    ZELK_LOG_I(TAG, "on_data: All data received (%zu bytes)", upload->received_file_size);
    upload->file_fully_received = true;
    // The saver is freed and its pointer cleared whether or not the commit worked. Only the result
    // is kept, and a failed commit must not reach process_package.
    const bool saved = fetch_file_save_commit(upload->file_save);
    fetch_file_save_free(upload->file_save);
    upload->file_save = nullptr;
    if(!saved) {
        finish_with(connection, 500, "Failed to save update package (write error).");
        release_session(upload);
        return;
    }
    if(!process_package(connection, upload)) {
        ZELK_LOG_E(TAG, "on_data: package handling failed.");
        connection->is_draining = 1;
    }
}

// Ends the life of an upload however it went: finished, refused midway or cut by the client. The
// order matters, as the session is stopped through the updater, the record is closed after that,
// and the context that holds both goes last.
void on_close(struct mg_connection* connection) {
    ZELK_LOG_D(TAG, "on_close");
    ConnectionContext* context = http_connection_context(connection);
    auto* upload = static_cast<HttpUpdateHandlerCtx*>(context->context);
    if(upload) {
        if(upload->file_save) {
            // Cut before the whole body arrived: nothing of it stays.
            ZELK_LOG_W(TAG, "Upload cut after %zu of %zu bytes", upload->received_file_size, upload->total_file_size);
            fetch_file_save_remove(upload->file_save);
            fetch_file_save_free(upload->file_save);
        }
        release_session(upload);
        zelk_record_close(RECORD_UPDATER);
        delete upload;
    }
    // Clears the callbacks along with the pointer, so nothing reached through this connection
    // leads to the deleted upload.
    memset(context, 0, sizeof(*context));
}

// Returns true on every path, because the request has been either refused or taken over. The tests
// that need no resources come first; after them each failure gives back what was taken so far,
// until the context is attached and on_close becomes responsible for it.
bool upload_head(struct mg_connection* connection, struct mg_http_message* message) {
    ZELK_LOG_I(TAG, "on_headers: Received update request for URI: %.*s", (int)message->uri.len, message->uri.buf);
    size_t length = 0;
    // A length of 0 could not be served: on_data returns on an empty buffer, so the upload would
    // never complete or be answered.
    if(!http_request_body_length(message, &length) || length == 0) {
        ZELK_LOG_W(TAG, "on_headers: Content-Length is 0 or missing/invalid. No file to upload?");
        http_connection_refuse(connection, message, 400, "Bad Request");
        return true;
    }
    // The limit is inclusive: a body of exactly 104857600 bytes (100 MiB) passes and one byte more
    // is refused, before anything is written.
    if(length > kHttpUpdateBundleMax) {
        ZELK_LOG_E(TAG, "on_headers: File size %zu exceeds max %u.", length, (unsigned)kHttpUpdateBundleMax);
        http_connection_refuse(connection, message, 413, "Payload Too Large");
        return true;
    }
    // Placed ahead of the record and the session, so a refused page neither occupies the updater
    // nor leaves anything to undo.
    if(http_api_origin_is_foreign(message)) {
        ZELK_LOG_E(TAG, "on_headers: Refused: the request comes from a page of another origin");
        http_connection_refuse(connection, message, 403, "Forbidden");
        return true;
    }
    Updater* updater = static_cast<Updater*>(zelk_record_try_open(RECORD_UPDATER));
    if(updater == nullptr) {
        http_connection_refuse(connection, message, 503, "Service Unavailable");
        return true;
    }
    // The session first: while another client holds one, the bundle is
    // that client's (a download writes the same file).
    const UpdaterStatus status = updater_session_start(updater);
    // No context owns the record yet, so it is closed by hand. A busy updater gives 409, which
    // tells the client that a later try may work; any other reason gives 400.
    if(status != UpdaterStatusOk) {
        ZELK_LOG_E(TAG, "Update not allowed: %s", updater_get_status_string(status));
        zelk_record_close(RECORD_UPDATER);
        http_connection_refuse(connection, message, status == UpdaterStatusBusy ? 409 : 400,
                               updater_get_status_string(status));
        return true;
    }
    ZELK_LOG_I(TAG, "on_headers: Expecting file of size: %zu bytes", length);
    // The initializers follow the order of the fields: session held, no saver yet, the announced
    // length as total and nothing received. From here on the context owns both the record and the
    // session.
    auto* upload = new HttpUpdateHandlerCtx{updater, true, nullptr, length, 0, false};
    ConnectionContext* context = http_connection_context(connection);
    // The callbacks and the context are set before the saver is allocated, so that even a failed
    // allocation is cleaned up by on_close.
    context->raw.on_data = on_data;
    context->on_close = on_close;
    context->context = upload;

    upload->file_save = fetch_file_save_alloc(kHttpUpdateBundlePath);
    if(upload->file_save == nullptr) {
        ZELK_LOG_E(TAG, "on_headers: Failed to initialize file saver for: %s", kHttpUpdateBundlePath);
        http_connection_take_over(connection, message);
        // Only the session is given back here. The record and the context stay until the
        // connection closes, because on_close still uses them.
        finish_with(connection, 500, "Failed to save update package (file init error).");
        release_session(upload);
        return true;
    }
    ZELK_LOG_I(TAG, "on_headers: Initialized file saver for: %s", kHttpUpdateBundlePath);
    // curl holds a body above 1 MiB back until it hears that it is wanted.
    if(http_request_expects_continue(message)) mg_printf(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    http_connection_take_over(connection, message);
    // Keeps a buffer that is already larger. A failed resize leaves the old buffer in place, and
    // the upload carries on with smaller chunks, hence only a warning.
    if(mg_iobuf_resize(&connection->recv, std::max(connection->recv.size, kWebServerUploadReadSize)) == 0) {
        ZELK_LOG_W(TAG, "Upload buffer stays at %lu bytes", (unsigned long)connection->recv.size);
    }
    // Body bytes that came in together with the head are already in the receive buffer, so they
    // are handled now. A small bundle can be complete, and even installed, within this call.
    on_data(connection, &connection->recv);
    return true;
}

// The request-stage routes --------------------------------------------------------

bool reply_status_text(struct mg_connection* connection, UpdaterStatus status) {
    if(status == UpdaterStatusOk) {
        http_reply_ok(connection);
    } else {
        const int code = status == UpdaterStatusBusy ? 409 : status == UpdaterStatusBatteryLow ? 503 : 500;
        http_reply_error(connection, code, updater_get_status_string(status));
    }
    return true;
}

// Low battery is taken out before the shared mapping, which would answer it with 503; here it
// counts as an internal error with 500.
bool check_route(struct mg_connection* connection, Updater* updater) {
    ZELK_LOG_I(TAG, "Received update check request");
    const UpdaterStatus status = updater_check_for_update(updater);
    if(status == UpdaterStatusBatteryLow) {  // the check itself knows no battery rule
        http_reply_error(connection, 500, updater_get_status_string(status));
        return true;
    }
    return reply_status_text(connection, status);
}

// Collects the allowance, the update state, the check state and the version with separate calls,
// then has http_api_update_status_json format them. Both strings are freed only after the reply
// has been made from them.
bool status_route(struct mg_connection* connection, Updater* updater) {
    ZELK_LOG_I(TAG, "Received update status request");
    const bool is_allowed = updater_get_allowance_status(updater) == UpdaterStatusOk;
    UpdaterUpdateState update;
    zelk_state_get(updater_get_update_state(updater), &update);
    UpdaterCheckState check;
    zelk_state_get(updater_get_check_state(updater), &check);
    ZelkString* version = zelk_string_alloc();
    // Only the version is wanted here, so the other members stay zero.
    UpdateCheckInfo info = {};
    info.version = version;
    updater_get_check_info(updater, &info);
    ZelkString* out = zelk_string_alloc();
    // The version is shown only while the check result is "available". In every other case the
    // member is still present but empty.
    http_api_update_status_json(out, is_allowed, &update, &check,
                                check.result == UpdaterCheckResultAvailable ? zelk_string_get_cstr(version) : "");
    zelk_string_push_back(out, '\n');
    http_reply_json(connection, 200, zelk_string_get_cstr(out));
    zelk_string_free(out);
    zelk_string_free(version);
    return true;
}

// The checks changelog and install share: the version asked for must be the
// available one. The check's texts in `info` (version, url, sha256 and
// changelog allocated by the caller); false when answered.
bool version_is_available(struct mg_connection* connection, struct mg_http_message* message, Updater* updater,
                          const char* what, UpdateCheckInfo* info) {
    ZelkString* asked = zelk_string_alloc();
    bool ok = false;
    if(!http_api_query_get(message, "version", kHttpUpdateVersionMax, asked)) {
        http_reply_error(connection, 400, "Version parameter missing");
    } else {
        ZELK_LOG_I(TAG, "Received update %s request for version: %s", what, zelk_string_get_cstr(asked));
        UpdaterCheckState check;
        zelk_state_get(updater_get_check_state(updater), &check);
        updater_get_check_info(updater, info);
        if(check.result != UpdaterCheckResultAvailable) {
            http_reply_error(connection, 400, "Update not available");
        } else if(strncmp(zelk_string_get_cstr(info->version), zelk_string_get_cstr(asked), 64) != 0) {
            http_reply_error(connection, 400, "Version mismatch");
        } else {
            ok = true;
        }
    }
    zelk_string_free(asked);
    return ok;
}

// Frees the texts on every return of a route, including the early one after a failed version
// check. Copying is deleted because two copies would free the same strings.
struct CheckTexts {
    // The initializers are positional and depend on the member order of UpdateCheckInfo. The third
    // member is left null and therefore has no free in the destructor.
    UpdateCheckInfo info{zelk_string_alloc(), zelk_string_alloc(), nullptr, zelk_string_alloc(), zelk_string_alloc()};
    CheckTexts() = default;
    CheckTexts(const CheckTexts&) = delete;
    CheckTexts& operator=(const CheckTexts&) = delete;
    ~CheckTexts() {
        zelk_string_free(info.version);
        zelk_string_free(info.url);
        zelk_string_free(info.sha256);
        zelk_string_free(info.changelog);
    }
};

// The changelog comes from outside, so it is escaped before it is put between the quotes; an
// unescaped quote or line break would break the JSON.
bool changelog_route(struct mg_connection* connection, struct mg_http_message* message, Updater* updater) {
    CheckTexts texts;
    if(!version_is_available(connection, message, updater, "changelog", &texts.info)) return true;
    ZelkString* out = zelk_string_alloc_set_str("{\"changelog\":\"");
    http_json_escape_append(out, zelk_string_get_cstr(texts.info.changelog), zelk_string_size(texts.info.changelog));
    zelk_string_cat_str(out, "\"}\n");
    http_reply_json(connection, 200, zelk_string_get_cstr(out));
    zelk_string_free(out);
    return true;
}

// The request supplies nothing but the version. The url and the hash come from the updater's own
// check, so a client cannot name another source.
bool install_route(struct mg_connection* connection, struct mg_http_message* message, Updater* updater) {
    CheckTexts texts;
    if(!version_is_available(connection, message, updater, "install", &texts.info)) return true;
    return reply_status_text(connection, updater_install_from_url(updater, zelk_string_get_cstr(texts.info.url),
                                                                  zelk_string_get_cstr(texts.info.sha256)));
}

// Replies OK without looking at whether a download was running, so a repeated abort is answered
// the same way.
bool abort_route(struct mg_connection* connection, Updater* updater) {
    ZELK_LOG_I(TAG, "Received download abort request");
    updater_abort_download(updater);
    http_reply_ok(connection);
    return true;
}

// The authority of an origin ("http://host[:port]") or a Host header, lower-cased, without the
// default port.
std::string authority_of(const char* text, size_t length) {
    std::string out(text, length);
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 may
    // be.
    for(char& c : out) c = char(tolower(static_cast<unsigned char>(c)));
    constexpr std::string_view kDefaultPort = ":80";
    // Strictly longer, so a text that is nothing but ":80" keeps its characters and does not
    // become an empty host.
    if(out.size() > kDefaultPort.size() && out.ends_with(kDefaultPort)) out.resize(out.size() - kDefaultPort.size());
    return out;
}

}  // namespace

// Decides in steps: no Origin is not foreign, an Origin without a usable Host is foreign, and
// otherwise the Origin must be plain HTTP with a bare authority equal to the Host, ignoring case
// and a default port.
bool http_api_origin_is_foreign(const struct mg_http_message* message) {
    // The header lookup takes a non-const message, though the message is only read here.
    auto* request = const_cast<struct mg_http_message*>(message);
    const struct mg_str* origin = mg_http_get_header(request, "Origin");
    if(origin == nullptr) return false;
    const struct mg_str* host = mg_http_get_header(request, "Host");
    if(host == nullptr || host->len == 0) return true;
    // The web server serves plain HTTP: its own pages' origin is "http://" and the host they
    // were loaded from. Anything else ("null", another scheme, a path or user part) is foreign.
    constexpr std::string_view kScheme = "http://";
    const std::string_view text(origin->buf, origin->len);
    // The size test guards the comparison below from reading past a short Origin, and with "<=" it
    // also rejects a scheme that has no host after it.
    if(text.size() <= kScheme.size() ||
       !std::equal(kScheme.begin(), kScheme.end(), text.begin(),
                   [](char want, char got) { return want == tolower(static_cast<unsigned char>(got)); })) {
        return true;
    }
    const std::string_view rest = text.substr(kScheme.size());
    // A bare authority contains none of these characters, so even a single trailing slash makes
    // the origin foreign.
    if(rest.find_first_of("/?#@") != std::string_view::npos) return true;
    return authority_of(rest.data(), rest.size()) != authority_of(host->buf, host->len);
}

// Builds the JSON by hand in two parts, "install" and "check". Fixed words come from the tables
// and need no escaping; the detail and the version do.
void http_api_update_status_json(ZelkString* out, bool is_allowed, const UpdaterUpdateState* update,
                                 const UpdaterCheckState* check, const char* available_version) {
    zelk_string_printf(out, "{\"install\":{\"is_allowed\":%s,\"event\":\"%s\",\"action\":\"%s\",\"status\":\"%s\",",
                       is_allowed ? "true" : "false", name_of(update_event_strings, update->event),
                       name_of(update_action_strings, update->action), name_of(update_status_strings, update->status));
    zelk_string_cat_str(out, "\"detail\":\"");
    // The length is bounded by the size of the field, so a detail that fills it without a
    // terminator is not read beyond its end.
    http_json_escape_append(out, update->detail, strnlen(update->detail, sizeof(update->detail)));
    // The download numbers are written whatever the action is, so clients find the same members in
    // every answer. The two closing braces end "download" and "install".
    zelk_string_cat_printf(out,
                           "\",\"download\":{\"speed_bytes_per_sec\":%" PRIu32 ",\"received_bytes\":%" PRIu32
                           ",\"total_bytes\":%" PRIu32 "}},",
                           update->as_download.speed_bytes_per_sec, update->as_download.received_size,
                           update->as_download.total_size);
    zelk_string_cat_str(out, "\"check\":{\"available_version\":\"");
    http_json_escape_append(out, available_version, strlen(available_version));
    zelk_string_cat_printf(out, "\",\"event\":\"%s\",\"status\":\"%s\"}}", name_of(check_event_strings, check->event),
                           name_of(check_result_strings, check->result));
}

// Takes only a POST with an empty rest path. Anything else returns false with the request
// untouched. It works on the head alone, as the body may be far larger than memory could hold.
bool http_api_update_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void*) {
    if(!zelk_string_empty(path) || !http_method_is(message, "POST")) return false;
    return upload_head(connection, message);
}

bool http_api_update_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void*) {
    struct Route {
        const char* path;
        const char* method;
    };
    // The switch below uses positions in this table, so a new route needs its entry and its case
    // number changed together.
    static constexpr Route kRoutes[] = {
        {"check", "POST"}, {"status", "GET"}, {"changelog", "GET"}, {"install", "POST"}, {"abort_download", "POST"},
    };
    // The table size, 5, stands for no match.
    size_t index = std::size(kRoutes);
    for(size_t i = 0; i < std::size(kRoutes); ++i) {
        // Path and method must both fit: a GET of "check" finds nothing and gives false, just like
        // an unknown path.
        if(zelk_string_equal_str(path, kRoutes[i].path) && http_method_is(message, kRoutes[i].method)) index = i;
    }
    if(index == std::size(kRoutes)) return false;
    // Opened only once a route is known, so requests for other paths do not touch the updater.
    Service<Updater> updater(RECORD_UPDATER);
    if(updater.get() == nullptr) return http_reply_unavailable(connection);
    // Cases 0 to 3 are check, status, changelog and install, in table order; the default is the
    // remaining position 4, abort_download.
    switch(index) {
    case 0: return check_route(connection, updater.get());
    case 1: return status_route(connection, updater.get());
    case 2: return changelog_route(connection, message, updater.get());
    case 3: return install_route(connection, message, updater.get());
    default: return abort_route(connection, updater.get());
    }
}
