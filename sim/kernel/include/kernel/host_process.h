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

// A model's thread that raises interrupts from a loop of its own may take
// them itself while the CPU idles, instead of waking the idle task's thread:
// it says so once, and calls kern_host_take_idle_interrupts() whenever it
// holds none of its own locks (after each wake-up's work). Until then an
// interrupt it raised on an idle CPU waits.
void kern_host_thread_takes_idle_interrupts();
void kern_host_take_idle_interrupts();
