// The status texts and the running version, which need nothing of the
// service itself.
#include "updater.h"

#include <version/version.h>

namespace {

// Indexed by the UpdaterStatus value, so the order must follow the enum. The assertion below
// catches a missing or surplus text, but not two that are swapped.
const char* const kStatusTexts[] = {
    "Success",
    "Battery level too low",
    "Operation already in progress",
    "Failed to download update bundle",
    "Download aborted",
    "SHA256 checksum verification failed",
    "Failed to create staging directory",
    "Failed to open tar file",
    "Failed to unpack tar file",
    "Manifest not found",
    "Failed to validate manifest",
    "Failed to save session config",
    "Failed to write pointer file",
    "Unknown error",
};
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == UpdaterStatusUnknownFailure + 1);

}  // namespace

const char* updater_get_status_string(UpdaterStatus status) {
    if(status > UpdaterStatusUnknownFailure) return "Unknown error code";
    return kStatusTexts[status];
}

// Falls back to the git hash when the version text is missing, empty or starts with 'r'.
const char* updater_get_active_version() {
    const Version* version = version_get();
    const char* text = version_get_version(version);
    if(text == nullptr || text[0] == '\0' || text[0] == 'r') return version_get_githash(version);
    return text;
}

// A zero total gives 0 instead of dividing by zero. Division rounds down: 2 of 3 gives 200 / 3 =
// 66. 5 of 4 gives 125, which is capped at 100.
uint8_t updater_percentage(uint64_t received, uint64_t total) {
    if(total == 0) return 0;
    const uint64_t percent = received * 100u / total;
    return percent > 100 ? 100 : (uint8_t)percent;
}
