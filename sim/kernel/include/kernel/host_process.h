// What the simulation's own code (the board models that start programs)
// needs of the device process beside the firmware's interface. Host types
// live here, never in the headers the firmware includes.
#pragma once

#include <spawn.h>

// Attributes for the programs the simulation starts (posix_spawn): an empty
// signal mask, whichever thread of the device starts them and whatever it
// blocks at that moment (a thread that is re-executing the device blocks
// everything). Handlers are reset by the exec itself.
const posix_spawnattr_t* kern_spawn_attributes();
