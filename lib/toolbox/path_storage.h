// Path helpers that act on storage (the text-only ones are in path.h).
#pragma once

#include <storage.h>

// Makes the folder `path` with every missing parent. FSE_OK when it exists
// already; the volume roots "/ext" and "/bkp" are never made. A failing
// parent ends the climb with that parent's error.
FS_Error path_recursive_create_dir(Storage* storage, const char* path);
