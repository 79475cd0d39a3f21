// The power-on application ("power_on"), which the desktop starts at boot: "Starting..." while
// the switch position takes longer than half a second to come, then, on a device used before
// (its marker "/data/done.txt" exists), nothing; on first use the power-on animations on both
// displays until Start (which writes the marker), a long Back or 15 minutes without a key (both
// power the device off for transport).
#pragma once

#include <cstdint>

int32_t power_on_app(void* arg);
