// The software power-off application ("soft_off", the mode switch's off position): the back
// display sleeps and the front plays the power-off animation once, keeping its last frame,
// until the loader stops the application; then the back display wakes.
#pragma once

#include <cstdint>

int32_t soft_off_app(void* arg);
