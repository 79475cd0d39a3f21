/*
 * Creates a folder chain by recursion: each call climbs to its parent first and makes its own
 * folder on the way back. For "/ext/a/b" with only "/ext" present, "/ext/a" is made before
 * "/ext/a/b".
 */
#include "path_storage.h"

#include "path.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>

#define TAG "Path"

FS_Error path_recursive_create_dir(Storage* storage, const char* path) {
    zelk_check(storage != nullptr && path != nullptr);
    if(storage_dir_exists(storage, path)) return FSE_OK;

    ZelkString* folder = zelk_string_alloc_set_str(path);
    path_cleanup(folder);
    // Compared after the cleanup, so "/ext/" is recognised as well. This ends the climb even when
    // the existence test above failed for the volume root.
    if(zelk_string_equal_str(folder, "/ext") || zelk_string_equal_str(folder, "/bkp")) {
        zelk_string_free(folder);
        return FSE_OK;
    }

    FS_Error result = FSE_OK;
    ZelkString* parent = zelk_string_alloc();
    path_extract_dirname(zelk_string_get_cstr(folder), parent);
    // A name without any '/' is its own "parent"; climbing further would
    // never end.
    if(!zelk_string_empty(parent) && !zelk_string_equal(parent, folder)) {
        result = path_recursive_create_dir(storage, zelk_string_get_cstr(parent));
        if(result != FSE_OK) ZELK_LOG_E(TAG, "Failed to create directory: %s", zelk_string_get_cstr(parent));
    }
    if(result == FSE_OK) {
        result = storage_common_mkdir(storage, zelk_string_get_cstr(folder));
        if(result == FSE_OK) ZELK_LOG_D(TAG, "Created directory: %s", zelk_string_get_cstr(folder));
    }
    zelk_string_free(parent);
    zelk_string_free(folder);
    return result;
}
