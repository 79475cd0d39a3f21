// The supervisor ("Supervisor", log tag "Supervisor"): watches for what makes the device
// unusable or at risk (no battery, a low or critical battery, missing or damaged card
// partitions, a failed link to the co-processor) and shows a full-screen warning on both
// displays, on the GUI's System layer, for the most important one. Some warnings lock input,
// the storage ones format on Ok and reboot, and a critical battery powers the device off after
// 30 seconds.
//
// Threading rules: hub callbacks (power, link) and the System-layer input callback (GUI thread)
// never wait; everything else runs on the supervisor's thread, widget changes under the GUI lock.
#pragma once

#include <cstdint>

// Service entry (start-up table): builds the supervisor, runs its start checks and its loop for
// ever.
int32_t supervisor_start(void* context);
