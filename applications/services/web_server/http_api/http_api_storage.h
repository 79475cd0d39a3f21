// The storage and asset families of the API: file access to the card's
// "/ext" (write, read, remove, mkdir, list, status) and the upload area of
// client applications' assets ("/ext/assets/<app_id>").
//
// Writes stream the request body to a temporary file as it arrives
// (connection take-over), so files of any size pass through one receive
// buffer; the target is replaced only once every announced byte has
// arrived, so a cut connection or a failed write keeps the old file.
//
// Threading: web server thread only; every call waits for the storage
// service.
#pragma once

#include "http_router.h"

// The temporary files of uploads in progress: the web server's own data
// folder, emptied when the route table is built.
#define HTTP_API_UPLOAD_FOLDER "/data/upload"

void* http_api_storage_alloc(void);
bool http_api_storage_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                   void* context);
bool http_api_storage_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context);

void* http_api_assets_alloc(void);
bool http_api_assets_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context);
bool http_api_assets_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context);

// One uploading connection's state (both families alike).
typedef struct {
    size_t len_remain;  // body bytes still expected
    void* file;         // the open temporary file of the adapter, or NULL
    ZelkString* target;
    ZelkString* temp;
    bool assets;  // which family: its log tag and texts
} UploadClientCtx;
typedef UploadClientCtx WriteClientCtx;
