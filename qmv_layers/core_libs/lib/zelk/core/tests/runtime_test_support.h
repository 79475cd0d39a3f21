// Brings up what the runtime needs under thread and record tests: the
// kernel's idle and timer task memory, the log, the scrub queue with a
// scrubber task "Init" (priority 4, as on the device) and the record
// registry. Tests then run their bodies with kernel_test::run_in_task.
#pragma once

#include "kernel_test_support.h"

namespace runtime_test {

// Once per process; later calls return at once.
void start();

}  // namespace runtime_test
