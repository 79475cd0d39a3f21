// What the runtime core takes from the platform below it. The core declares
// these calls and the hardware layer defines them (zelk_hal_core_port.cpp),
// so that no header of the hardware layer reaches the core.
#pragma once

#include <cstddef>
#include <cstdint>

// The heap's region, region 0 of the memory map: its first byte and size.
void zelk_core_port_heap_region(void** start, size_t* size);
// The run-time clock's count spent in interrupt handlers since start-up (the
// thread list's interrupt share).
uint32_t zelk_core_port_time_in_isr_total(void);
