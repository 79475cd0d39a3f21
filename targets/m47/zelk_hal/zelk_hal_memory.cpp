#include "zelk_hal_memory.h"

#include <zelk/core/check.h>

namespace {
// The heap: SRAM from the end of the firmware's static data on.
constexpr ZelkHalMemoryRegion kHeap = {0x200437C0u, 0x22B840u};
}  // namespace

const ZelkHalMemoryRegion* zelk_hal_memory_get_region(uint32_t index) {
    zelk_check(index == 0);
    return &kHeap;
}

void* zelk_hal_memory_alloc(size_t size) {
    (void)size;
    return nullptr;
}

size_t zelk_hal_memory_get_free() { return 0; }
size_t zelk_hal_memory_max_pool_block() { return 0; }
ZelkHalMemoryHeapTrackMode zelk_hal_memory_get_heap_track_mode() { return ZelkHalMemoryHeapTrackModeNone; }
