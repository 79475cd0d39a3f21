// The update routes under "/api/update": the bundle upload (POST with an
// empty rest path, streamed to the card through connection take-over and
// then unpacked, prepared and applied, which resets the device), and the
// request-stage routes check, status, changelog, install and
// abort_download that drive the updater service. Log tag "HttpApiUpdate".
//
// An upload holds the updater's session from its head to its end, so that
// neither a download nor a second upload writes the bundle meanwhile; it is
// refused with the updater's busy text while another client holds one.
// An upload carries no SHA-256 to check the bundle against, so it is also
// refused from a browser page of another origin (its Origin header names
// another host than the request's Host): such a page could otherwise make
// a visitor's browser install firmware on a device it reaches.
//
// Threading: web server thread only (the formatting functions: any thread).
#pragma once

#include "mongoose_glue.h"

#include <updater.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>

// Where an upload puts the bundle, and the largest one taken.
inline constexpr const char* kHttpUpdateBundlePath = UPDATER_DEFAULT_BUNDLE_PATH;
inline constexpr size_t kHttpUpdateBundleMax = 104857600;
// The longest "version" parameter.
inline constexpr size_t kHttpUpdateVersionMax = 63;

bool http_api_update_hdr_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                                  void* context);
bool http_api_update_callback(ZelkString* path, struct mg_connection* connection, struct mg_http_message* message,
                              void* context);

// The status answer's body (without its final line end): the install part
// from the allowance and the update state, the check part from the check
// state and the available version (outside text escaped).
void http_api_update_status_json(ZelkString* out, bool is_allowed, const UpdaterUpdateState* update,
                                 const UpdaterCheckState* check, const char* available_version);

// True when the request names an Origin that is not the host it was sent
// to: a page of another site, or an opaque origin ("null"). A request
// without an Origin (a command-line client) is not foreign.
bool http_api_origin_is_foreign(const struct mg_http_message* message);
