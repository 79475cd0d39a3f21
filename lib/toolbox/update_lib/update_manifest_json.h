// The update manifest's JSON reading, on a memory buffer only: no storage,
// no runtime strings, no logging, so that it can run anywhere the text is
// (the update boot stage before the kernel, the fuzzer). update_manifest.h
// builds the manifest object on top of it.
#pragma once

#include <cstddef>
#include <cstdint>

// The texts of a manifest; the first five are the bundle's paths in the
// order of UpdateManifestPath.
typedef enum {
    UpdateManifestTextStage = 0,
    UpdateManifestTextResources = 1,
    UpdateManifestText917 = 2,
    UpdateManifestText917Radio = 3,
    UpdateManifestTextDfu = 4,
    UpdateManifestTextName = 5,
    UpdateManifestTextCount = 6,
} UpdateManifestText;

#define UPDATE_MANIFEST_PATH_COUNT 5

// A missing or wrongly typed member reads as 0 or "". So does a number
// that is not a whole number within its field (negative, fractional, too
// large): wrapping it would turn a bundle for target 257 into one for
// target 1.
typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    uint8_t target;
    // Never NULL; point into the parsed document and live only during the
    // callback.
    const char* text[UpdateManifestTextCount];
} UpdateManifestJson;

typedef void (*UpdateManifestJsonCallback)(const UpdateManifestJson* manifest, void* context);

// Parses `size` bytes of `json` (no terminator needed). False for empty
// text, text that is not JSON, or a bundle path with a ".." segment (it
// would name a file outside the bundle's folder); otherwise calls
// `callback` once with the fields and returns true.
bool update_manifest_json_parse(const char* json, size_t size, UpdateManifestJsonCallback callback, void* context);

// True when `path` has no ".." segment ('/' and '\\' both separate).
bool update_manifest_json_path_stays_inside(const char* path);
