// What the simulation's own code (device models, the bench, the board
// models that start programs) needs of the device process beside the
// firmware's interface. Host types live here, never in the headers the
// firmware includes.
#pragma once

#include <spawn.h>

// Attributes for the programs the simulation starts (posix_spawn): an empty
// signal mask, whichever thread of the device starts them and whatever it
// blocks at that moment (a thread that is re-executing the device blocks
// everything). Handlers are reset by the exec itself.
const posix_spawnattr_t* kern_spawn_attributes();

// Names the calling host thread (cut to the 15 characters Linux keeps), so
// that top -H, perf and gdb show which task or model spends the time. Task
// threads are named after their task by the kernel; each model's thread
// names itself at its start.
void kern_host_thread_name(const char* name);
