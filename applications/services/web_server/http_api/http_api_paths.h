// Paths that outside peers name in the storage and asset routes: the
// checks of the "path" parameter and the files that hold secrets, which no
// route reads, writes, removes or makes into a folder.
#pragma once

#include "mongoose_glue.h"

#include <zelk/core/zelk_string.h>

#include <cstddef>

// The longest "path" parameter, and the longest asset app_id and file name.
inline constexpr size_t kHttpApiStoragePathMax = 63;
inline constexpr size_t kHttpApiAssetNameMax = 31;

// Where the asset routes put an application's files ("<folder>/<app_id>/
// <file>"), and where the sound route finds them.
inline constexpr const char* kHttpApiAssetsFolder = "/ext/assets";

// A query parameter, URL-decoded, of at most `max` characters. False when
// it is missing, longer, badly encoded or holds a NUL byte.
bool http_api_query_get(const struct mg_http_message* message, const char* name, size_t max, ZelkString* value);

// True when a segment of the path (separated by '/' or '\', which the card
// takes as a separator too) begins with "..".
bool http_api_path_has_parent_segment(const char* path);

// The storage routes' "path": at most 63 characters, one trailing "/"
// removed, "/ext" itself or below "/ext/", no segment beginning with "..",
// and every name one the card takes (storage_path_names_valid).
bool http_api_storage_path_get(const struct mg_http_message* message, ZelkString* path);

// True when `path` may name a file that holds a secret (the API access
// settings, the Wi-Fi settings, the cloud session, the TLS key) or the
// sibling its settings writer uses. The test follows the card's own name
// rules, so that no other spelling of such a file gets through: letter
// case, '\' and repeated separators, "." segments, trailing dots and spaces,
// and the short 8.3 aliases of long names.
bool http_api_path_is_secret(const char* path);
