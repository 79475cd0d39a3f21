// Not yet: the update boot stage (pointer file, manifest, loading the
// update-stage program) comes with the update work. Until then starting
// the update stage always fails, and main resets into a normal start.
#include "update_boot.h"

#include <zelk/core/log.h>

void platform_boot_to_update() { ZELK_LOG_W("UpdateBoot", "Update boot stage is not built yet"); }
