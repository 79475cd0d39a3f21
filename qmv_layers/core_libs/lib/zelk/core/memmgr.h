// The firmware heap: one arena over the kernel's heap region serves the
// kernel, the runtime, the services and the linked libraries. The standard
// allocation functions reach it through the process's allocation dispatcher
// (firmware context); pvPortMalloc and vPortFree are the same heap.
//
// It never returns NULL: a request it cannot meet halts the device with
// "malloc(0)" or "out of memory", use from an interrupt with "memmgt in
// ISR", heap damage with "FreeRTOS Assert" or an assertion failure.
// Allocations are zero-filled. Allocation and release suspend the
// scheduler, so they are safe from any task and never from interrupts; the
// counters may be read from anywhere (the crash report prints them).
#pragma once

#include <cstddef>
#include <cstdint>

// What the dispatcher calls (declared for it in kernel/host.h as well).
void* __zelk_heap_malloc(size_t size);
void* __zelk_heap_calloc(size_t count, size_t size);
void* __zelk_heap_realloc(void* pointer, size_t size);
void __zelk_heap_free(void* pointer);
// NULL is a check failure. strndup copies at most `size` characters.
char* __zelk_heap_strdup(const char* text);
char* __zelk_heap_strndup(const char* text, size_t size);

void* pvPortMalloc(size_t size);
void vPortFree(void* pointer);

// Free bytes now, the whole region, and the fewest free bytes ever (the
// watermark). Free bytes and watermark are 0 until the first allocation.
size_t memmgr_get_free_heap();
size_t memmgr_get_total_heap();
size_t memmgr_get_minimum_free_heap();
// Largest free block, header included.
size_t memmgr_heap_get_max_free_block();
// Prints "A %p S %lu\r\n" for every free block through the thread's
// standard output.
void memmgr_heap_printf_free_blocks();

// Memory that is never freed (service threads, kernel task memory). This
// build has no separate pool, so it comes from the heap and both pool
// figures are 0.
void* memmgr_alloc_from_pool(size_t size);
size_t memmgr_pool_get_free();
size_t memmgr_pool_get_max_block();

// Per-thread tracing, keyed by kernel task handle. Enabling an already
// traced thread or disabling one that is not traced is a check failure.
// The figure is the sum of the requested sizes of the thread's blocks that
// are still allocated, whichever thread released the others.
inline constexpr size_t kMemmgrThreadNotTraced = 0xFFFFFFFFu;
void memmgr_heap_enable_thread_trace(void* thread);
void memmgr_heap_disable_thread_trace(void* thread);
size_t memmgr_heap_get_thread_memory(void* thread);  // kMemmgrThreadNotTraced when not traced
