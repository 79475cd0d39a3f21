// The update boot stage: loads the update-stage program named by the
// pointer file and jumps to it; returns only when that failed.
#pragma once

void platform_boot_to_update();
