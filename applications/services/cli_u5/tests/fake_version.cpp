// The build version record with figures a test sets (cli_main_motd_test).
#include "fake_version.h"

#include <version/version.h>

namespace fake_version {

// The version functions answer from one shared struct that a test writes to directly. Fields are
// read at the time of the call, so a change shows in the next banner without any reset or reload.
Values values;

}  // namespace fake_version

struct Version {
    int unused;
};

namespace {
const Version s_version = {0};
}  // namespace

using fake_version::values;

// The getters ignore their argument, so the object only supplies a non-null address; null means no
// build record.
const Version* version_get() { return values.present ? &s_version : nullptr; }
const char* version_get_githash(const Version*) { return values.hash; }
const char* version_get_gitbranch(const Version*) { return values.branch; }
const char* version_get_gitbranchnum(const Version*) { return "0"; }
const char* version_get_builddate(const Version*) { return values.date; }
const char* version_get_version(const Version*) { return values.version; }
uint8_t version_get_target(const Version*) { return 47; }
bool version_get_dirty_flag(const Version*) { return values.dirty; }
const char* version_get_firmware_origin(const Version*) { return "Official"; }
const char* version_get_git_origin(const Version*) { return "local"; }
