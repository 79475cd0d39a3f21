// The runtime core's port: its calls answered from the memory map and the
// interrupt bookkeeping.
#include "zelk_hal_interrupt.h"
#include "zelk_hal_memory.h"

#include <zelk/core/core_port.h>

void zelk_core_port_heap_region(void** start, size_t* size) {
    const ZelkHalMemoryRegion* region = zelk_hal_memory_get_region(0);
    *start = region ? reinterpret_cast<void*>(region->start) : nullptr;
    *size = region ? region->size_bytes : 0;
}

uint32_t zelk_core_port_time_in_isr_total(void) { return zelk_hal_interrupt_get_time_in_isr_total(); }
