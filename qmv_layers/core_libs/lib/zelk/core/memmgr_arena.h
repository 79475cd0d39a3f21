// The allocator behind the firmware heap, over a region supplied by its
// owner. memmgr.cpp runs one arena over the kernel's heap region; tests run
// their own over a local buffer.
//
// Blocks carry an 8-byte header {next free block, size}. `next` is an offset
// from the aligned region start (0: none), so the header keeps the chip's
// 8 bytes on a 64-bit host and every figure (block sizes, free bytes,
// watermark) is the chip's. Bit 31 of `size` marks an allocated block.
// Free blocks form one list in address order, closed by an end marker
// 8 bytes below the aligned top; first fit, split only when more than
// 16 bytes would be left over, neighbours merged on release. Memory is
// zeroed on allocation (the requested bytes) and on release (the whole
// user area), so callers never see stale data.
//
// The arena never returns NULL for a request: what it cannot serve ends in
// the crash hook ("malloc(0)", "out of memory"), use from an interrupt in
// "memmgt in ISR", heap damage in "FreeRTOS Assert" or an assertion failure.
// The crash hook must not return.
//
// Under AddressSanitizer the arena tells the sanitizer about its blocks:
// headers, free space and the padding after each block's requested size are
// poisoned, so a stray access is reported where it happens, and the report
// names the block with the stacks that allocated and released it.
//
// Every operation runs between the lock and unlock hooks (a critical
// section and a mutex, for the firmware heap); the counters are plain reads so that a
// crash report can print them from any context.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

struct HeapArenaHooks {
    void* context;
    // The region to manage; asked once, on the first allocation.
    void (*region)(void* context, void** start, size_t* size);
    void (*lock)(void* context);
    void (*unlock)(void* context);
    bool (*in_interrupt)(void* context);
    // Id of the calling thread, for per-thread tracing.
    void* (*current_thread)(void* context);
    // Takes a text or one of the crash routine's selectors; does not return.
    void (*crash)(void* context, const char* message);
};

// Block header: the chip's layout, kept on the host.
struct HeapBlockHeader {
    uint32_t next;
    uint32_t size;
};
static_assert(sizeof(HeapBlockHeader) == 8);

inline constexpr size_t kHeapGranule = 8;
inline constexpr size_t kHeapHeaderSize = sizeof(HeapBlockHeader);
// A block is split only when more than this would be left over.
inline constexpr size_t kHeapMinimumSplit = 2 * kHeapHeaderSize;
inline constexpr uint32_t kHeapAllocatedBit = 0x80000000u;
// Result of thread memory queries for a thread that is not traced.
inline constexpr size_t kHeapThreadNotTraced = 0xFFFFFFFFu;

struct HeapFreeBlock {
    const void* address;  // the block header
    size_t size;          // header included
};

class HeapArena {
public:
    constexpr explicit HeapArena(const HeapArenaHooks& hooks) : hooks_(hooks) {}
    ~HeapArena();
    HeapArena(const HeapArena&) = delete;
    HeapArena& operator=(const HeapArena&) = delete;

    void* allocate(size_t size);
    // count * size bytes; an overflowing product is a request that cannot be met.
    void* allocate_array(size_t count, size_t size);
    // Size 0 releases the block and returns NULL. Otherwise always a new
    // block: the lesser of `size` and the old user size is copied.
    void* reallocate(void* pointer, size_t size);
    void release(void* pointer);  // NULL: nothing
    // NULL is a check failure. The second form copies at most `max_length`
    // characters and always terminates the copy.
    char* duplicate(const char* text);
    char* duplicate(const char* text, size_t max_length);

    // Counters: 0 until the first allocation sets the region up. Readable
    // without the lock from any thread (the simulation's bench reads them
    // from a host thread while tasks allocate).
    size_t free_bytes() const { return free_bytes_.load(std::memory_order_relaxed); }
    size_t minimum_free_bytes() const { return minimum_free_bytes_.load(std::memory_order_relaxed); }
    // The whole region, as handed over by the owner.
    size_t total_bytes() const;
    // Largest free block, header included.
    size_t max_free_block();
    // Copies up to `capacity` free blocks lying above `after` (NULL: from
    // the start) in address order; returns how many were copied.
    size_t free_blocks(const void* after, HeapFreeBlock* out, size_t capacity);
    // True for addresses inside the managed part of the region.
    bool contains(const void* pointer) const;

    // Per-thread tracing: the requested sizes of the blocks a traced thread
    // allocated and that are still allocated, whoever releases them.
    void enable_thread_trace(void* thread);   // already traced: check failure
    void disable_thread_trace(void* thread);  // not traced: check failure
    size_t thread_memory(void* thread);       // kHeapThreadNotTraced when not traced

private:
    class Lock;
    struct History;
    friend struct HeapArenaReport;
    struct TraceThread;
    struct TraceEntry;

    [[noreturn]] void fail(const char* message);
    HeapBlockHeader* header(uint32_t offset) const;
    uint32_t offset_of(const void* pointer) const;
    void setup();
    // The allocator proper, lock held; 0 when the request cannot be met.
    uint32_t take_block(size_t size);
    void insert_free(uint32_t block);
    uint32_t checked_block_of(void* pointer);
    void release_block(uint32_t block);

    // Sanitizer builds: shadow memory and the block history (no-ops otherwise).
    void shadow_poison(uint32_t offset, size_t size) const;
    void shadow_unpoison(uint32_t offset, size_t size) const;
    void history_record(uint32_t block, size_t size, bool allocated);
    void describe(const void* address) const;

    TraceThread* find_trace_thread(void* thread) const;
    void trace_record(uint32_t user_offset, size_t size);
    void trace_forget(uint32_t user_offset);
    void trace_insert(const TraceEntry& entry);
    void trace_remove_at(size_t index);
    size_t trace_find(uint32_t user_offset) const;
    void trace_grow();

    HeapArenaHooks hooks_;
    uint8_t* base_ = nullptr;  // aligned region start; offsets count from here
    size_t region_size_ = 0;
    uint32_t end_ = 0;         // offset of the end marker
    uint32_t first_free_ = 0;  // offset of the lowest free block (or the end marker)
    // Written under the lock only.
    std::atomic<size_t> free_bytes_{0};
    std::atomic<size_t> minimum_free_bytes_{0};

    // Tracing tables live in the arena itself, taken from the allocator
    // proper so that they are never traced themselves.
    TraceThread* trace_threads_ = nullptr;
    TraceEntry* trace_table_ = nullptr;
    size_t trace_capacity_ = 0;  // a power of two, or 0
    size_t trace_count_ = 0;

    History* history_ = nullptr;  // sanitizer builds only
};
