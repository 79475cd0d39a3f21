/*
 * Fills two packed version structs straight from the file, stopping at the first step that fails,
 * so a false result may still leave the first struct overwritten.
 */
#include "rps_version.h"

#include <zelk/core/check.h>

bool updater_rps_read_version(File* file, UpdaterRpsFwVersion* version, UpdaterRpsExtFwVersion* ext_version) {
    zelk_check(file && version && ext_version);
    return storage_file_seek(file, kUpdaterRpsFwVersionOffset, true) &&
           storage_file_read(file, version, sizeof(*version)) == sizeof(*version) &&
           storage_file_seek(file, kUpdaterRpsExtFwVersionOffset, true) &&
           storage_file_read(file, ext_version, sizeof(*ext_version)) == sizeof(*ext_version);
}
