// Validation of an unpacked update bundle for this device, and the pointer
// file that tells the update boot stage which manifest to apply.
//
// Plain calls on the caller's thread (they use the storage client, so not
// from the storage service's own thread); NULL objects halt the device.
#pragma once

#include "update_manifest.h"

#include <storage.h>

typedef enum {
    UpdateConfigValidationOK = 0,
    UpdateConfigValidationManifestPathInvalid = 1,
    UpdateConfigValidationManifestFolderNotFound = 2,
    UpdateConfigValidationManifestInvalid = 3,
    UpdateConfigValidationStageMissing = 4,
    UpdateConfigValidationStageIntegrityError = 5,
    UpdateConfigValidationManifestPointerCreateError = 6,
    UpdateConfigValidationManifestPointerCheckError = 7,
    UpdateConfigValidationTargetMismatch = 8,
    UpdateConfigValidationOutdatedManifestVersion = 9,
    UpdateConfigValidationUnspecifiedError = 10,
} UpdateConfigValidation;

// Full storage path of the manifest to apply, as plain text without line
// end or terminator.
#define UPDATE_CONFIG_POINTER_FILE_PATH "/ext/.sys_update.txt"

typedef struct UpdateConfig UpdateConfig;

// Opens the record "storage" until update_config_free.
UpdateConfig* update_config_alloc();
void update_config_free(UpdateConfig* state);

// Parses the manifest at `manifest_path`, makes its paths full storage
// paths, and checks the format version, the hardware target and the
// stage's CRC-32, in that order.
UpdateConfigValidation update_config_load(UpdateConfig* state, const char* manifest_path);
// The manifest of the last load (paths prefixed when it parsed).
const UpdateManifest* update_config_get_manifest(const UpdateConfig* state);

// Points the update boot stage at `manifest_path`, which must be an existing
// file. False when it is missing or the pointer file could not be written;
// a pointer file that could not be written whole is removed.
bool update_config_write_pointer_file(Storage* storage, const char* manifest_path);

// "Unknown error code" for a value outside UpdateConfigValidation.
const char* update_config_validation_get_error_str(UpdateConfigValidation code);
