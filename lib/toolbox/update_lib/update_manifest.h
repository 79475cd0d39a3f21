// The update bundle's manifest ("update.json"): the format version, the
// hardware target, the CRC-32 of the update-stage program and the paths of
// the bundle's images, relative to the manifest's folder until
// updater_manifest_prefix_paths makes them full storage paths.
//
// Plain calls on the caller's thread; NULL objects halt the device. The
// parsing itself needs no kernel (the update boot stage uses it before the
// scheduler starts).
#pragma once

#include <storage.h>

#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef enum {
    UpdateManifestPathStage = 0,
    UpdateManifestPathResources = 1,
    UpdateManifestPath917 = 2,       // co-processor firmware
    UpdateManifestPath917Radio = 3,  // co-processor radio image
    UpdateManifestPathDfu = 4,
} UpdateManifestPath;

// The strings are owned by the manifest; an empty path means the bundle has
// no such part.
typedef struct {
    uint32_t version;
    uint32_t updater_stage_crc32;
    ZelkString* updater_stage;
    ZelkString* updater_resources;
    ZelkString* updater_sil_fw;
    ZelkString* updater_sil_radio_fw;
    ZelkString* updater_dfu;
    ZelkString* update_name;
    uint8_t target;
} UpdateManifest;

// Manifests above this size are refused: the update boot stage would not
// load them.
#define UPDATE_MANIFEST_MAX_SIZE 2047u

UpdateManifest* updater_manifest_alloc();
void updater_manifest_free(UpdateManifest* manifest);

// Reads the whole open file and parses it. False for an empty file, one
// above UPDATE_MANIFEST_MAX_SIZE, a failed read or text that does not parse.
bool updater_manifest_init_from_file(UpdateManifest* manifest, File* file);
// False when the text is empty or not JSON, or when a path climbs out of
// the bundle's folder with ".."; the manifest is then left as it was.
// Otherwise every field is set (missing members give 0 or "").
bool updater_manifest_init_from_memory(UpdateManifest* manifest, const char* json, size_t size);
// Every non-empty path becomes `prefix` joined with it; the name stays.
void updater_manifest_prefix_paths(UpdateManifest* manifest, const char* prefix);

uint32_t updater_manifest_get_version(const UpdateManifest* manifest);
uint8_t updater_manifest_get_target(const UpdateManifest* manifest);
uint32_t updater_manifest_get_updater_stage_crc32(const UpdateManifest* manifest);
// NULL for a value outside UpdateManifestPath.
const ZelkString* updater_manifest_get_path(const UpdateManifest* manifest, UpdateManifestPath path);
