// The storage and asset families: uploads through connection take-over,
// and the request-stage file routes.
#include "http_api_storage.h"

#include "http_api_request.h"
#include "http_reply.h"
#include "web_server_options.h"
#include "http_api_paths.h"

#include <toolbox/path.h>
#include <storage.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* kStorageTag = "HttpStorage";
constexpr const char* kAssetsTag = "HttpAssets";

// A family's sub-table as its context.
struct Family {
    HttpHandlersList_t handlers;
};

bool refuse(struct mg_connection* connection, int status, const char* message) {
    http_reply_error(connection, status, message);
    return true;
}

// Upload body -------------------------------------------------------------------

const char* tag_of(const UploadClientCtx* upload) { return upload->assets ? kAssetsTag : kStorageTag; }

UploadClientCtx* upload_of(struct mg_connection* connection) {
    return static_cast<UploadClientCtx*>(http_connection_context(connection)->context);
}

void upload_close_file(UploadClientCtx* upload) {
    if(!upload->file) return;
    http_fs_get()->cl(upload->file);
    upload->file = nullptr;
}

// The whole body is in the temporary file: it takes the target's place,
// moved there on the card without a copy. The target is removed first
// (refused while anyone has it open, so no open of ours can wait on a
// reader of our own thread); only a failed move after that loses the old
// file. A file there keeps its own name, however the request spelled it
// (its short name, other case).
bool upload_replace_target(UploadClientCtx* upload) {
    StorageRecord storage;
    storage_common_own_path(storage.get(), zelk_string_get_cstr(upload->target), upload->target);
    const char* target = zelk_string_get_cstr(upload->target);
    const char* temp = zelk_string_get_cstr(upload->temp);
    const FS_Error removed = storage_common_remove(storage.get(), target);
    bool replaced = false;
    if(removed != FSE_OK && removed != FSE_NOT_EXIST) {
        ZELK_LOG_E(tag_of(upload), "Cannot replace %s: %s", target, storage_error_get_desc(removed));
    } else if(const FS_Error moved = storage_common_move(storage.get(), temp, target); moved != FSE_OK) {
        ZELK_LOG_E(tag_of(upload), "Cannot write %s: %s", target, storage_error_get_desc(moved));
    } else {
        replaced = true;
    }
    if(!replaced) storage_common_remove(storage.get(), temp);
    return replaced;
}

// Ends the upload: the answer has been given (or is given here, for a
// complete body); the connection closes once it is sent.
void upload_finish(struct mg_connection* connection, UploadClientCtx* upload, bool complete) {
    ZELK_LOG_I(tag_of(upload), upload->assets ? "Closing file after upload data" : "Closing file after write data");
    upload_close_file(upload);
    if(complete) {
        if(upload_replace_target(upload)) {
            http_reply_ok_and_close(connection);
        } else {
            http_reply_error_and_close(connection, 500, "Failed to write file chunk");
        }
    } else {
        StorageRecord storage;
        storage_common_remove(storage.get(), zelk_string_get_cstr(upload->temp));
    }
    connection->is_draining = 1;
    connection->recv.len = 0;
}

// How much of the body a read hands to the card: until the body's end,
// whole card blocks once the buffer holds kWebServerUploadWriteMin, so that
// the file's position stays on a block boundary and each write goes from
// the buffer to the card in one transfer; the rest waits in the buffer for
// the next read. The last piece goes whatever its size.
size_t upload_write_length(size_t received, size_t remaining) {
    if(received >= remaining) return remaining;
    if(received < kWebServerUploadWriteMin) return 0;
    return received / kWebServerCardBlock * kWebServerCardBlock;
}

void upload_on_data(struct mg_connection* connection, struct mg_iobuf* received) {
    UploadClientCtx* upload = upload_of(connection);
    if(!upload->file) {
        // Answered already: what still arrives is dropped with the connection.
        received->len = 0;
        return;
    }
    const size_t length = upload_write_length(received->len, upload->len_remain);
    if(length > 0) {
        const size_t written = http_fs_get()->wr(upload->file, received->buf, length);
        if(written != length) {
            ZELK_LOG_E(tag_of(upload), "Failed to write file chunk");
            http_reply_error_and_close(connection, 500, "Failed to write file chunk");
            upload_finish(connection, upload, false);
            return;
        }
        upload->len_remain -= length;
        ZELK_LOG_T(tag_of(upload), "Wrote %zu bytes to file, remaining %zu bytes", length, upload->len_remain);
        mg_iobuf_del(received, 0, length);
    }
    if(upload->len_remain > 0) return;
    upload_finish(connection, upload, true);
}

void upload_on_close(struct mg_connection* connection) {
    ConnectionContext* context = http_connection_context(connection);
    UploadClientCtx* upload = static_cast<UploadClientCtx*>(context->context);
    if(upload) {
        if(upload->file) {
            // Cut before the whole body arrived: the target keeps its old content.
            ZELK_LOG_W(tag_of(upload), "Upload of %s cut with %zu bytes missing", zelk_string_get_cstr(upload->target),
                       upload->len_remain);
            upload_close_file(upload);
            StorageRecord storage;
            storage_common_remove(storage.get(), zelk_string_get_cstr(upload->temp));
        }
        zelk_string_free(upload->target);
        zelk_string_free(upload->temp);
        delete upload;
    }
    memset(context, 0, sizeof(*context));
}

// A folder that can be opened (the mount point "/ext" too, which has no
// entry of its own to stat).
bool folder_exists(Storage* storage, const char* path) {
    File* dir = storage_file_alloc(storage);
    const bool exists = storage_dir_open(dir, path);
    storage_dir_close(dir);
    storage_file_free(dir);
    return exists;
}

// Opens the temporary file of an upload to `target`, after making the
// target's folder (one level).
void* upload_open(struct mg_connection* connection, UploadClientCtx* upload) {
    StorageRecord storage;
    ZelkString* folder = zelk_string_alloc();
    path_extract_dirname(zelk_string_get_cstr(upload->target), folder);
    storage_simply_mkdir(storage.get(), zelk_string_get_cstr(folder));
    // The target could not be made there: its folder's parent is missing,
    // or the target is a folder.
    const bool placeable = folder_exists(storage.get(), zelk_string_get_cstr(folder)) &&
                           !storage_dir_exists(storage.get(), zelk_string_get_cstr(upload->target));
    zelk_string_free(folder);
    if(!placeable) return nullptr;

    storage_simply_mkdir(storage.get(), HTTP_API_UPLOAD_FOLDER);
    zelk_string_printf(upload->temp, HTTP_API_UPLOAD_FOLDER "/%lu.part", connection->id);
    storage_common_remove(storage.get(), zelk_string_get_cstr(upload->temp));
    return http_fs_get()->op(zelk_string_get_cstr(upload->temp), MG_FS_WRITE);
}

// The head stage of both uploads once their parameters passed; takes
// `target`. `openable` is false for an asset path that failed the
// library's sanity test: the upload is then answered 500 at once.
bool upload_begin(struct mg_connection* connection, struct mg_http_message* message, ZelkString* target, bool assets,
                  bool openable) {
    size_t length = 0;
    if(!http_request_body_length(message, &length)) {
        zelk_string_free(target);
        http_connection_refuse(connection, message, 400, "Bad Request");
        return true;
    }
    ZELK_LOG_I(assets ? kAssetsTag : kStorageTag, assets ? "Upload len = %u path = %s" : "Write len = %u path = %s",
               (unsigned)length, zelk_string_get_cstr(target));

    UploadClientCtx* upload = new UploadClientCtx{length, nullptr, target, zelk_string_alloc(), assets};
    ConnectionContext* context = http_connection_context(connection);
    context->raw.on_data = upload_on_data;
    context->on_close = upload_on_close;
    context->context = upload;

    if(openable) upload->file = upload_open(connection, upload);
    if(!upload->file) {
        http_reply_error_and_close(connection, 500, "Failed to open file for writing");
    } else if(http_request_expects_continue(message) && length > 0) {
        // The client holds the body back until it hears that it is wanted
        // (curl does for bodies above 1 MiB, and waits a second otherwise).
        mg_printf(connection, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    // The head leaves the buffer before the buffer may move: `message`
    // points into it.
    http_connection_take_over(connection, message);
    if(upload->file &&
       mg_iobuf_resize(&connection->recv, std::max(connection->recv.size, kWebServerUploadReadSize)) == 0) {
        // Reads stay at the library's size; the upload itself goes on.
        ZELK_LOG_W(tag_of(upload), "Upload buffer stays at %lu bytes", (unsigned long)connection->recv.size);
    }
    upload_on_data(connection, &connection->recv);
    return true;
}

// A head-stage refusal of an upload's parameters.
bool upload_refuse(struct mg_connection* connection, struct mg_http_message* message, int status, const char* text) {
    http_connection_refuse(connection, message, status, text);
    return true;
}

// Storage routes -----------------------------------------------------------------

bool storage_write(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* target = zelk_string_alloc();
    if(!http_api_storage_path_get(message, target)) {
        zelk_string_free(target);
        return upload_refuse(connection, message, 400, "Bad Request");
    }
    if(http_api_path_is_secret(zelk_string_get_cstr(target))) {
        zelk_string_free(target);
        return upload_refuse(connection, message, 403, "Forbidden");
    }
    return upload_begin(connection, message, target, false, true);
}

// The "path" parameter of a request-stage route, or the answer to a bad
// or secret one (then NULL).
ZelkString* request_path(struct mg_connection* connection, struct mg_http_message* message) {
    ZelkString* path = zelk_string_alloc();
    if(!http_api_storage_path_get(message, path)) {
        http_reply_bad_request(connection);
    } else if(http_api_path_is_secret(zelk_string_get_cstr(path))) {
        refuse(connection, 403, "Forbidden");
    } else {
        return path;
    }
    zelk_string_free(path);
    return nullptr;
}

// The library's file sender and the handler it hands the connection back
// to, as storage_read found them.
mg_event_handler_t s_file_sender = nullptr;
mg_event_handler_t s_after_file = nullptr;

// The body bytes the library's file sender still owes, kept in the last
// word of the connection's user data (which the connection context leaves
// free, see MG_DATA_SIZE).
size_t file_bytes_owed(const struct mg_connection* connection) {
    constexpr size_t kAt = (sizeof(connection->data) - sizeof(size_t)) / sizeof(size_t) * sizeof(size_t);
    size_t owed;
    memcpy(&owed, &connection->data[kAt], sizeof(owed));
    return owed;
}

// The library's file sender, which ends a file whose read fails as if it
// were whole: the head has announced its length already, so the client
// would wait for ever for the rest. The connection closes instead.
void send_file_or_close(struct mg_connection* connection, int event, void* event_data) {
    s_file_sender(connection, event, event_data);
    if(connection->pfn == s_after_file && file_bytes_owed(connection) != 0) {
        ZELK_LOG_E(kStorageTag, "Read failed with %lu bytes unsent", (unsigned long)file_bytes_owed(connection));
        connection->is_draining = 1;
    }
}

bool storage_read(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* path = request_path(connection, message);
    if(!path) return true;
    StorageRecord storage;
    if(!storage_file_exists(storage.get(), zelk_string_get_cstr(path))) {
        http_reply_bad_request(connection);
    } else {
        ZelkString* name = zelk_string_alloc();
        path_extract_filename(zelk_string_get_cstr(path), name, false);
        ZelkString* headers = zelk_string_alloc_set_str("Content-Disposition: attachment; filename=\"");
        http_header_quote_append(headers, zelk_string_get_cstr(name));
        zelk_string_cat_str(headers, "\"\r\n");
        struct mg_http_serve_opts options = {};
        options.extra_headers = zelk_string_get_cstr(headers);
        options.mime_types = "*=application/octet-stream";
        options.fs = http_fs_get();
        const mg_event_handler_t handler = connection->pfn;
        mg_http_serve_file(connection, message, zelk_string_get_cstr(path), &options);
        if(connection->pfn != handler) {
            s_file_sender = connection->pfn;
            s_after_file = handler;
            connection->pfn = send_file_or_close;
            // Without the room the file goes out in the library's smaller
            // fills.
            mg_iobuf_resize(&connection->send, std::max(connection->send.size, kWebServerFileSendSize));
        }
        zelk_string_free(headers);
        zelk_string_free(name);
    }
    zelk_string_free(path);
    return true;
}

bool storage_remove(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* path = request_path(connection, message);
    if(!path) return true;
    StorageRecord storage;
    if(storage_simply_remove_recursive(storage.get(), zelk_string_get_cstr(path))) {
        http_reply_ok(connection);
    } else {
        http_reply_bad_request(connection);
    }
    zelk_string_free(path);
    return true;
}

bool storage_mkdir(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* path = request_path(connection, message);
    if(!path) return true;
    if(http_fs_get()->mkd(zelk_string_get_cstr(path))) {
        http_reply_ok(connection);
    } else {
        http_reply_bad_request(connection);
    }
    zelk_string_free(path);
    return true;
}

// The body grows with the folder, so it goes straight to the send buffer
// entry by entry instead of being built in a second copy first.
bool storage_list(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* path = request_path(connection, message);
    if(!path) return true;
    StorageRecord storage;
    File* dir = storage_file_alloc(storage.get());
    if(!storage_dir_open(dir, zelk_string_get_cstr(path))) {
        http_reply_bad_request(connection);
    } else {
        // Nothing leaves before this handler returns: a read that fails
        // takes the answer back and gives the error instead of a short list.
        const size_t answer_at = connection->send.len;
        HttpReplyStream reply = http_reply_stream_begin(connection, 200, HTTP_JSON_HEADERS);
        http_reply_stream_write(&reply, "{\"list\":[", 9);
        ZelkString* entry = zelk_string_alloc();
        FileInfo info;
        char name[kHttpApiStoragePathMax + 1];
        for(bool first = true; storage_dir_read(dir, &info, name, sizeof(name)); first = false) {
            zelk_string_set_str(entry, first ? "" : ",");
            zelk_string_cat_str(
                entry, file_info_is_dir(&info) ? "{\"type\":\"dir\",\"name\":\"" : "{\"type\":\"file\",\"name\":\"");
            http_json_escape_append(entry, name, strlen(name));
            if(file_info_is_dir(&info)) {
                zelk_string_cat_str(entry, "\"}");
            } else {
                zelk_string_cat_printf(entry, "\",\"size\":%lu}", (unsigned long)(uint32_t)info.size);
            }
            http_reply_stream_write(&reply, zelk_string_get_cstr(entry), zelk_string_size(entry));
        }
        if(storage_file_get_error(dir) != FSE_NOT_EXIST) {  // not the folder's end
            mg_iobuf_del(&connection->send, answer_at, connection->send.len - answer_at);
            refuse(connection, 400, "Bad Request");
        } else {
            http_reply_stream_write(&reply, "]}\n", 3);
            http_reply_stream_end(&reply);
        }
        zelk_string_free(entry);
    }
    storage_dir_close(dir);
    storage_file_free(dir);
    zelk_string_free(path);
    return true;
}

bool storage_status(ZelkString* rest, struct mg_connection* connection, struct mg_http_message*, void*) {
    if(!zelk_string_empty(rest)) return false;
    StorageRecord storage;
    uint64_t total = 0, free_bytes = 0;
    bool read_only = false;
    if(storage_common_fs_info(storage.get(), "/ext", &total, &free_bytes, &read_only) != FSE_OK) {
        return http_reply_bad_request(connection);
    }
    char body[128];
    snprintf(body, sizeof(body),
             "{\"used_bytes\":%" PRIu64 ",\"free_bytes\":%" PRIu64 ",\"total_bytes\":%" PRIu64 "}\n",
             total - free_bytes, free_bytes, total);
    http_reply_json(connection, 200, body);
    return true;
}

// Asset routes -------------------------------------------------------------------

// An app_id that names one folder right under "/ext/assets": one segment,
// and not one the card would read as "." or ".." (it ignores trailing dots
// and spaces).
bool asset_app_id_is_single_segment(const ZelkString* app_id) {
    const char* text = zelk_string_get_cstr(app_id);
    if(strchr(text, '/') || strchr(text, '\\') || strncmp(text, "..", 2) == 0) return false;
    return strspn(text, ". ") != strlen(text);
}

bool assets_upload(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* app_id = zelk_string_alloc();
    ZelkString* file = zelk_string_alloc();
    const bool present = http_api_query_get(message, "app_id", kHttpApiAssetNameMax, app_id) &&
                         http_api_query_get(message, "file", kHttpApiAssetNameMax, file);
    ZelkString* target = zelk_string_alloc_printf("%s/%s/%s", kHttpApiAssetsFolder, zelk_string_get_cstr(app_id),
                                                  zelk_string_get_cstr(file));
    zelk_string_free(app_id);
    zelk_string_free(file);
    if(!present) {
        zelk_string_free(target);
        return upload_refuse(connection, message, 400, "Bad Request");
    }
    const char* text = zelk_string_get_cstr(target);
    const bool openable = mg_path_is_sane(mg_str(text)) && !http_api_path_is_secret(text);
    return upload_begin(connection, message, target, true, openable);
}

bool assets_delete(ZelkString* rest, struct mg_connection* connection, struct mg_http_message* message, void*) {
    if(!zelk_string_empty(rest)) return false;
    ZelkString* app_id = zelk_string_alloc();
    if(!http_api_query_get(message, "app_id", kHttpApiAssetNameMax, app_id) ||
       !asset_app_id_is_single_segment(app_id)) {
        zelk_string_free(app_id);
        return http_reply_bad_request(connection);
    }
    ZelkString* folder = zelk_string_alloc_printf("%s/%s", kHttpApiAssetsFolder, zelk_string_get_cstr(app_id));
    StorageRecord storage;
    if(storage_simply_remove_recursive(storage.get(), zelk_string_get_cstr(folder))) {
        http_reply_ok(connection);
    } else {
        http_reply_bad_request(connection);
    }
    zelk_string_free(folder);
    zelk_string_free(app_id);
    return true;
}

constexpr HttpHandler route(const char* uri, const char* method, HttpHandlerCallback on_request,
                            HttpHandlerCallback on_headers) {
    return HttpHandler{uri,     method,  HttpHandlerCustom, nullptr,    nullptr,
                       nullptr, nullptr, nullptr,           on_request, on_headers};
}

// clang-format off
constexpr HttpHandler kStorageTable[] = {
    route("write", "POST", nullptr, storage_write), route("read", "GET", storage_read, nullptr),
    route("remove", "DELETE", storage_remove, nullptr), route("mkdir", "POST", storage_mkdir, nullptr),
    route("list", "GET", storage_list, nullptr),       route("status", "GET", storage_status, nullptr),
};
// clang-format on

constexpr HttpHandler kAssetsTable[] = {
    route("upload", "POST", nullptr, assets_upload),
    route("upload", "DELETE", assets_delete, nullptr),
};

Family* family_of(void* context) {
    zelk_check(context);
    return static_cast<Family*>(context);
}

}  // namespace

void* http_api_storage_alloc(void) {
    Family* family = new Family{};
    http_handler_add_table(&family->handlers, kStorageTable, sizeof(kStorageTable) / sizeof(kStorageTable[0]));
    // Uploads cut by a reset left their temporary files behind.
    StorageRecord storage;
    storage_simply_remove_recursive(storage.get(), HTTP_API_UPLOAD_FOLDER);
    return family;
}

bool http_api_storage_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                   void* context) {
    return http_handle_headers(path, &family_of(context)->handlers, connection, message);
}

bool http_api_storage_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context) {
    return http_handle_request(path, &family_of(context)->handlers, connection, message);
}

void* http_api_assets_alloc(void) {
    Family* family = new Family{};
    http_handler_add_table(&family->handlers, kAssetsTable, sizeof(kAssetsTable) / sizeof(kAssetsTable[0]));
    StorageRecord storage;
    storage_simply_mkdir(storage.get(), kHttpApiAssetsFolder);
    return family;
}

bool http_api_assets_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context) {
    return http_handle_headers(path, &family_of(context)->handlers, connection, message);
}

bool http_api_assets_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context) {
    return http_handle_request(path, &family_of(context)->handlers, connection, message);
}
