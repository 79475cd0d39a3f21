// Bring-up of the runtime: init before the scheduler, the scheduler start
// and the background loop that "Init" runs for the rest of the device's life.
#pragma once

// Runtime init, in thread context before the scheduler starts: the thread
// scrub queue, logging, the record registry.
void zelk_init();
// Starts the scheduler; does not return.
[[noreturn]] void zelk_run();
// The tail of "Init": the thread scrubber, for ever.
[[noreturn]] void zelk_background();
