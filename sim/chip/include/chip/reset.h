// The chip's reset: runs before the firmware's main. It reads the process's
// command line (--state DIR) and prepares the simulated kernel with the
// main thread as the firmware's "main" context.
#pragma once

// The device's state folder ("." when none was given).
const char* chip_state_folder();
