// JSON texts that clients send (request bodies, members of a body).
#pragma once

#include <cjson/cJSON.h>

#include <cstddef>

// `length` bytes of JSON text, parsed whole; NULL when they are not one
// JSON value as RFC 8259 has it. The JSON library alone would take a string
// with a raw control character in it (a NUL byte among them, which would end
// its text there) and a value followed by anything else: both are refused,
// and so is a string holding an escaped U+0000, which the library's strings
// cannot carry whole. The caller frees the result with cJSON_Delete.
cJSON* http_api_json_parse(const char* text, size_t length);
