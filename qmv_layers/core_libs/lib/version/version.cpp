#include "version.h"

#include "version_values.h"

struct Version {
    uint16_t magic;
    uint8_t major;
    uint8_t minor;
    const char* git_hash;
    const char* git_branch;
    const char* build_date;
    const char* version;
    uint8_t target;
    bool build_is_dirty;
    const char* firmware_origin;
    const char* git_origin;
};

namespace {
// The version text has a section of its own, of a fixed size, so that the
// repository's bundle tool can make a firmware image with another version
// text from a build (objcopy --update-section) without building it again.
__attribute__((section(".kivo_version"), used)) const char s_version_name[kVersionTextSize] = KIVO_VERSION_NAME;

const Version s_version = {
    0xBE40,
    1,
    1,
    KIVO_VERSION_GIT_HASH,
    KIVO_VERSION_GIT_BRANCH,
    KIVO_VERSION_BUILD_DATE,
    s_version_name,
    KIVO_VERSION_TARGET,
    KIVO_VERSION_GIT_DIRTY,
    "Official",
    KIVO_VERSION_GIT_ORIGIN,
};

const Version* pick(const Version* v) { return v ? v : &s_version; }
}  // namespace

const Version* version_get() { return &s_version; }
const char* version_get_githash(const Version* v) { return pick(v)->git_hash; }
const char* version_get_gitbranch(const Version* v) { return pick(v)->git_branch; }
const char* version_get_gitbranchnum(const Version*) { return "0"; }
const char* version_get_builddate(const Version* v) { return pick(v)->build_date; }
const char* version_get_version(const Version* v) { return pick(v)->version; }
uint8_t version_get_target(const Version* v) { return pick(v)->target; }
bool version_get_dirty_flag(const Version* v) { return pick(v)->build_is_dirty; }
const char* version_get_firmware_origin(const Version* v) { return pick(v)->firmware_origin; }
const char* version_get_git_origin(const Version* v) { return pick(v)->git_origin; }
