/*
 * Fills one static record with the build's version fields and registers its address with the
 * hardware layer; being static, the record outlives the call that fills it.
 */
#include "build_record.h"

#include <version/version.h>
#include <zelk_hal_version.h>

void firmware_register_build_record() {
    static ZelkHalBuildRecord record;
    const Version* v = version_get();
    // clang-format off
    record = {version_get_githash(v),    version_get_gitbranch(v),        version_get_dirty_flag(v),
              version_get_version(v),    version_get_builddate(v),        version_get_target(v),
              version_get_firmware_origin(v), version_get_git_origin(v)};
    // clang-format on
    zelk_hal_version_set_build_record(&record);
}
