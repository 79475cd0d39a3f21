#include "memmgr.h"

#include <cstdio>

#include "check.h"
#include "core_port.h"
#include "kernel/host.h"
#include "kernel/kernel.h"
#include "memmgr_arena.h"

namespace {

// The hardware layer's memory map: region 0 is the heap's.
void heap_region(void*, void** start, size_t* size) {
    zelk_core_port_heap_region(start, size);
    zelk_check(*start && *size > 0);
}

// A critical section keeps every other task off the CPU and interrupts
// out (they never touch the heap, and none then runs on a thread holding
// the lock). Threads that are not tasks release firmware blocks too (a
// library's own worker threads deleting what a task allocated for them),
// and they run beside the task holding the CPU and beside each other: the
// kernel's heap lock keeps them all apart.
void heap_lock(void*) {
    kern_critical_enter();
    kern_heap_lock();
}

void heap_unlock(void*) {
    kern_heap_unlock();
    kern_critical_exit();
}

bool heap_in_interrupt(void*) { return kern_in_isr(); }

void* heap_current_thread(void*) {
    return kern_scheduler_running() ? static_cast<void*>(kern_task_current()) : nullptr;
}

void heap_crash(void*, const char* message) { zelk_crash(message); }

// The heap is never torn down: threads may still release into it while
// the process exits.
union ProcessHeap {
    HeapArena arena;
    constexpr explicit ProcessHeap(const HeapArenaHooks& hooks) : arena(hooks) {}
    ~ProcessHeap() {}
};

// Constant-initialised: the dispatcher may call in before any constructor runs.
constinit ProcessHeap process_heap{HeapArenaHooks{
    .context = nullptr,
    .region = heap_region,
    .lock = heap_lock,
    .unlock = heap_unlock,
    .in_interrupt = heap_in_interrupt,
    .current_thread = heap_current_thread,
    .crash = heap_crash,
}};
HeapArena& heap = process_heap.arena;

constexpr KernHeapOps kHeapOps = {
    .malloc = __zelk_heap_malloc,
    .calloc = __zelk_heap_calloc,
    .realloc = __zelk_heap_realloc,
    .free = __zelk_heap_free,
    .strdup = __zelk_heap_strdup,
    .strndup = __zelk_heap_strndup,
    .free_bytes = memmgr_get_free_heap,
    .minimum_free_bytes = memmgr_get_minimum_free_heap,
};

// The process's allocation dispatcher sends firmware-context calls here
// from the moment this is registered, which is before main and so before
// any firmware code runs (earlier allocations stay on the host heap and are
// released there, since free picks the heap by address).
[[maybe_unused]] const bool heap_registered = [] {
    kern_set_firmware_heap(&kHeapOps);
    return true;
}();

// Free blocks are printed in batches copied out under the heap's lock:
// printing itself may block on the thread's output, which must
// not happen while other tasks are held off.
constexpr size_t kPrintBatch = 16;

}  // namespace

void* __zelk_heap_malloc(size_t size) { return heap.allocate(size); }

void* __zelk_heap_calloc(size_t count, size_t size) { return heap.allocate_array(count, size); }

void* __zelk_heap_realloc(void* pointer, size_t size) { return heap.reallocate(pointer, size); }

void __zelk_heap_free(void* pointer) { heap.release(pointer); }

char* __zelk_heap_strdup(const char* text) { return heap.duplicate(text); }

char* __zelk_heap_strndup(const char* text, size_t size) { return heap.duplicate(text, size); }

void* pvPortMalloc(size_t size) { return heap.allocate(size); }

void vPortFree(void* pointer) { heap.release(pointer); }

size_t memmgr_get_free_heap() { return heap.free_bytes(); }

size_t memmgr_get_total_heap() { return heap.total_bytes(); }

size_t memmgr_get_minimum_free_heap() { return heap.minimum_free_bytes(); }

size_t memmgr_heap_get_max_free_block() { return heap.max_free_block(); }

void memmgr_heap_printf_free_blocks() {
    HeapFreeBlock batch[kPrintBatch];
    const void* after = nullptr;
    for(;;) {
        const size_t count = heap.free_blocks(after, batch, kPrintBatch);
        for(size_t i = 0; i < count; i++) {
            printf("A %p S %lu\r\n", batch[i].address, static_cast<unsigned long>(batch[i].size));
        }
        if(count < kPrintBatch) break;
        after = batch[count - 1].address;
    }
}

void* memmgr_alloc_from_pool(size_t size) { return heap.allocate(size); }

size_t memmgr_pool_get_free() { return 0; }

size_t memmgr_pool_get_max_block() { return 0; }

void memmgr_heap_enable_thread_trace(void* thread) { heap.enable_thread_trace(thread); }

void memmgr_heap_disable_thread_trace(void* thread) { heap.disable_thread_trace(thread); }

size_t memmgr_heap_get_thread_memory(void* thread) { return heap.thread_memory(thread); }
