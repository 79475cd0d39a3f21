// Memory regions and the memory pool query. The heap is the only region;
// there is no separate pool, so the runtime's pool allocator always falls
// back to the heap. Any context.
#pragma once

#include <cstddef>
#include <cstdint>

typedef struct {
    // Where the firmware addresses the region's first byte.
    uintptr_t start;
    uint32_t size_bytes;
} ZelkHalMemoryRegion;

typedef enum {
    ZelkHalMemoryHeapTrackModeNone = 0,
    ZelkHalMemoryHeapTrackModeMain = 1,
    ZelkHalMemoryHeapTrackModeTree = 2,
    ZelkHalMemoryHeapTrackModeAll = 3,
} ZelkHalMemoryHeapTrackMode;

// Index 0 is the heap; any other index is a crash.
const ZelkHalMemoryRegion* zelk_hal_memory_get_region(uint32_t index);
// Always NULL: no pool.
void* zelk_hal_memory_alloc(size_t size);
size_t zelk_hal_memory_get_free();
size_t zelk_hal_memory_max_pool_block();
ZelkHalMemoryHeapTrackMode zelk_hal_memory_get_heap_track_mode();
