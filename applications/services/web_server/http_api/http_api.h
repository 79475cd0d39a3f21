// The API root: everything under "/api" enters here. In the head stage it
// decides whether the peer may use the API (access mode and key, the
// whitelist, local peers) and whether the client speaks a compatible API
// version; in the request stage it serves the access settings and hands
// every other request to the API route table.
//
// Threading: web server thread only.
#pragma once

#include "http_router.h"
#include "http_api_access.h"

#include <cstdint>

// The API version, 4.1.0.
inline constexpr uint8_t kHttpApiVersionMajor = 4;
inline constexpr uint8_t kHttpApiVersionMinor = 1;
inline constexpr uint8_t kHttpApiVersionPatch = 0;

typedef struct {
    HttpHandlersList_t handlers;  // the API route list
    // The access mode and key; published as the record "api_access" for
    // the command line on port 23, which applies the same rule.
    ApiAccess* access;
    UsbNetwork* usb_network;  // the record "usb_network": its pool addresses
} ApiRootCtx;

void* http_api_root_alloc(void);
void http_api_root_free(void* context);

bool http_api_root_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                void* context);
bool http_api_root_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                            void* context);

bool http_api_is_access_allowed(ApiRootCtx* context, ZelkString* path, struct mg_connection* connection,
                                struct mg_http_message* message);
// True, or false with the request refused (405 or 400; the connection ends).
bool http_api_is_version_allowed(struct mg_connection* connection, struct mg_http_message* message);

bool http_api_version_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context);
bool http_api_access_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context);
bool http_api_access_get_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context);
bool http_api_access_set_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context);
// The root table's OPTIONS row: 200 with the three CORS lines, empty body.
bool http_api_options_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                               void* context);

typedef enum {
    HttpApiVersionAllowed = 0,
    HttpApiVersionIncompatible = 1,  // 405
    HttpApiVersionBadRequest = 2,    // 400
} HttpApiVersionCheck;

// The version rule on the client's text: the major version (the text
// before the first ".") must be an unsigned 8-bit decimal number, and 4.
HttpApiVersionCheck http_api_version_check_text(const char* text, size_t length);
// True for a WebSocket upgrade: GET with a "Sec-WebSocket-Key" header.
bool http_api_is_websocket_upgrade(struct mg_http_message* message);
