#include "zelk_hal_memory.h"

#include <chip/bus.h>
#include <chip/regs.h>
#include <zelk/core/check.h>

namespace {
// The heap: SRAM from the end of the firmware's static data on.
constexpr uint32_t kHeapBytes = 0x22B840u;
ZelkHalMemoryRegion s_heap;
}  // namespace

// Asked by the heap on its first allocation, before any constructor may
// have run, so the region is filled in here rather than at start-up.
const ZelkHalMemoryRegion* zelk_hal_memory_get_region(uint32_t index) {
    zelk_check(index == 0);
    s_heap = {reinterpret_cast<uintptr_t>(chip_memory(CHIP_SRAM_HEAP_BASE, kHeapBytes)), kHeapBytes};
    return &s_heap;
}

void* zelk_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t zelk_hal_memory_get_free() { return 0; }
size_t zelk_hal_memory_max_pool_block() { return 0; }
ZelkHalMemoryHeapTrackMode zelk_hal_memory_get_heap_track_mode() { return ZelkHalMemoryHeapTrackModeNone; }
