#include "memmgr_arena.h"

#include <cstring>

#include "check.h"

#include <heap_port/heap_port.h>

#include <atomic>
#include <cstdio>
#include <new>

// Code that walks block headers and free space, which the sanitizer build
// keeps poisoned for everyone else.
#define HEAP_INTERNAL HEAP_PORT_UNCHECKED

namespace {

constexpr const char* kMessageMallocZero = "malloc(0)";
constexpr const char* kMessageOutOfMemory = "out of memory";
constexpr const char* kMessageInInterrupt = "memmgt in ISR";
constexpr const char* kMessageHeapDamage = "FreeRTOS Assert";

// Largest block the 31-bit size field can describe.
constexpr uint64_t kMaxBlockSize = kHeapAllocatedBit - kHeapGranule;
constexpr size_t kTraceNotFound = SIZE_MAX;
constexpr size_t kTraceInitialCapacity = 16;

}  // namespace

// Holds the arena's lock hooks for a scope; a crash hook that unwinds (in
// tests) leaves the lock balanced.
class HeapArena::Lock {
public:
    explicit Lock(HeapArena& arena) : arena_(arena) { arena_.hooks_.lock(arena_.hooks_.context); }
    ~Lock() { arena_.hooks_.unlock(arena_.hooks_.context); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    HeapArena& arena_;
};

struct HeapArena::TraceThread {
    void* thread;
    TraceThread* next;
    size_t memory;  // sum of the requested sizes still allocated
};

// One allocation of a traced thread; user_offset 0 marks an empty slot.
struct HeapArena::TraceEntry {
    uint32_t user_offset;
    uint32_t size;
    TraceThread* owner;
};

void HeapArena::fail(const char* message) {
    hooks_.crash(hooks_.context, message);
    __builtin_trap();
}

HeapBlockHeader* HeapArena::header(uint32_t offset) const { return reinterpret_cast<HeapBlockHeader*>(base_ + offset); }

uint32_t HeapArena::offset_of(const void* pointer) const {
    return static_cast<uint32_t>(static_cast<const uint8_t*>(pointer) - base_);
}

bool HeapArena::contains(const void* pointer) const {
    const auto* p = static_cast<const uint8_t*>(pointer);
    return base_ != nullptr && p >= base_ && p < base_ + end_;
}

size_t HeapArena::total_bytes() const {
    if(base_ != nullptr) return region_size_;
    void* start = nullptr;
    size_t size = 0;
    hooks_.region(hooks_.context, &start, &size);
    return start != nullptr ? size : 0;
}

HEAP_INTERNAL void HeapArena::setup() {
    void* start = nullptr;
    size_t size = 0;
    hooks_.region(hooks_.context, &start, &size);
    // Offsets and sizes are 32-bit with bit 31 taken: the region must stay below 2 GiB.
    if(start == nullptr || size < 8 * kHeapHeaderSize || size >= kHeapAllocatedBit) {
        fail(ZELK_CRASH_MESSAGE_CHECK);
    }

    const auto first = (reinterpret_cast<uintptr_t>(start) + kHeapGranule - 1) & ~(kHeapGranule - 1);
    const auto end = (reinterpret_cast<uintptr_t>(start) + size - kHeapHeaderSize) & ~(kHeapGranule - 1);
    base_ = reinterpret_cast<uint8_t*>(first);
    region_size_ = size;
    end_ = static_cast<uint32_t>(end - first);

    // Free memory is kept zeroed from the start, so that no byte a caller
    // receives (realloc copies whole user areas) was ever left over.
    std::memset(base_, 0, end_);
    *header(end_) = {0, 0};
    *header(0) = {end_, end_};
    first_free_ = 0;
    free_bytes_.store(end_, std::memory_order_relaxed);
    minimum_free_bytes_.store(end_, std::memory_order_relaxed);
    shadow_poison(0, end_ + kHeapHeaderSize);
}

HEAP_INTERNAL uint32_t HeapArena::take_block(size_t size) {
    if(size == 0) return 0;
    const uint64_t wanted =
        (static_cast<uint64_t>(size) + kHeapHeaderSize + kHeapGranule - 1) & ~static_cast<uint64_t>(kHeapGranule - 1);
    if(size > kMaxBlockSize || wanted > kMaxBlockSize || wanted > free_bytes()) return 0;

    uint32_t* link = &first_free_;
    uint32_t block = first_free_;
    // The end marker has size 0 and no successor, so the walk stops there.
    while(header(block)->size < wanted && header(block)->next != 0) {
        if(header(block)->next <= block) fail(ZELK_CRASH_MESSAGE_ASSERT);
        link = &header(block)->next;
        block = header(block)->next;
    }
    if(block == end_) return 0;

    HeapBlockHeader* taken = header(block);
    *link = taken->next;
    if(taken->size - wanted > kHeapMinimumSplit) {
        const auto rest = static_cast<uint32_t>(block + wanted);
        if(rest % kHeapGranule != 0) fail(kMessageHeapDamage);
        *header(rest) = {0, static_cast<uint32_t>(taken->size - wanted)};
        taken->size = static_cast<uint32_t>(wanted);
        insert_free(rest);
    }

    const size_t free_now = free_bytes() - taken->size;
    free_bytes_.store(free_now, std::memory_order_relaxed);
    if(free_now < minimum_free_bytes()) minimum_free_bytes_.store(free_now, std::memory_order_relaxed);
    taken->size |= kHeapAllocatedBit;
    taken->next = 0;
    return block + static_cast<uint32_t>(kHeapHeaderSize);
}

HEAP_INTERNAL void HeapArena::insert_free(uint32_t block) {
    constexpr uint32_t kNoBlock = UINT32_MAX;
    uint32_t previous = kNoBlock;
    uint32_t* link = &first_free_;
    while(*link < block) {
        previous = *link;
        HeapBlockHeader* p = header(previous);
        // Free links only ever point upwards; anything else is a damaged list.
        if(p->next <= previous) fail(ZELK_CRASH_MESSAGE_ASSERT);
        link = &p->next;
    }
    const uint32_t next = *link;
    HeapBlockHeader* h = header(block);
    // Overlapping a free neighbour means the block was never ours to release.
    if(next == block || block + h->size > next) fail(ZELK_CRASH_MESSAGE_ASSERT);
    if(previous != kNoBlock && previous + header(previous)->size > block) fail(ZELK_CRASH_MESSAGE_ASSERT);

    bool merged_down = false;
    if(previous != kNoBlock && previous + header(previous)->size == block) {
        header(previous)->size += h->size;
        *h = {0, 0};
        block = previous;
        h = header(block);
        merged_down = true;
    }
    if(next != end_ && block + h->size == next) {
        HeapBlockHeader* n = header(next);
        h->size += n->size;
        h->next = n->next;
        *n = {0, 0};
    } else {
        h->next = next;
    }
    if(!merged_down) *link = block;
}

HEAP_INTERNAL uint32_t HeapArena::checked_block_of(void* pointer) {
    // On the host a stray pointer must not be dereferenced, so the bounds
    // come before the header is read.
    if(!contains(pointer)) fail(ZELK_CRASH_MESSAGE_ASSERT);
    const uint32_t user = offset_of(pointer);
    if(user < kHeapHeaderSize || user % kHeapGranule != 0) fail(ZELK_CRASH_MESSAGE_ASSERT);

    const uint32_t block = user - static_cast<uint32_t>(kHeapHeaderSize);
    const HeapBlockHeader* h = header(block);
    if((h->size & kHeapAllocatedBit) == 0 || h->next != 0) fail(kMessageHeapDamage);
    const uint32_t size = h->size & ~kHeapAllocatedBit;
    if(size < kHeapHeaderSize || size >= region_size_ || block + size > end_) {
        fail(ZELK_CRASH_MESSAGE_ASSERT);
    }
    return block;
}

HEAP_INTERNAL void HeapArena::release_block(uint32_t block) {
    HeapBlockHeader* h = header(block);
    h->size &= ~kHeapAllocatedBit;
    free_bytes_.store(free_bytes() + h->size, std::memory_order_relaxed);
    shadow_unpoison(block + static_cast<uint32_t>(kHeapHeaderSize), h->size - kHeapHeaderSize);
    std::memset(base_ + block + kHeapHeaderSize, 0, h->size - kHeapHeaderSize);
    shadow_poison(block, h->size);
    insert_free(block);
}

void* HeapArena::allocate(size_t size) {
    if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);

    uint32_t user = 0;
    {
        Lock lock(*this);
        if(base_ == nullptr) setup();
        user = take_block(size);
        if(user != 0 && trace_threads_ != nullptr) trace_record(user, size);
        if(user != 0) {
            shadow_unpoison(user, size);
            history_record(user - static_cast<uint32_t>(kHeapHeaderSize), size, true);
        }
    }
    if(user == 0) fail(size == 0 ? kMessageMallocZero : kMessageOutOfMemory);

    uint8_t* result = base_ + user;
    if(reinterpret_cast<uintptr_t>(result) % kHeapGranule != 0) fail(kMessageHeapDamage);
    std::memset(result, 0, size);
    return result;
}

void* HeapArena::allocate_array(size_t count, size_t size) {
    size_t total = 0;
    if(__builtin_mul_overflow(count, size, &total)) {
        if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);
        fail(kMessageOutOfMemory);
    }
    return allocate(total);
}

HEAP_INTERNAL void* HeapArena::reallocate(void* pointer, size_t size) {
    if(size == 0) {
        release(pointer);
        return nullptr;
    }
    if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);

    size_t old_user_size = 0;
    if(pointer != nullptr) {
        Lock lock(*this);
        old_user_size = (header(checked_block_of(pointer))->size & ~kHeapAllocatedBit) - kHeapHeaderSize;
    }
    void* result = allocate(size);
    if(pointer != nullptr) {
        // Its padding is zero but poisoned; the block is released right after.
        shadow_unpoison(offset_of(pointer), old_user_size);
        std::memcpy(result, pointer, size < old_user_size ? size : old_user_size);
        release(pointer);
    }
    return result;
}

void HeapArena::release(void* pointer) {
    if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);
    if(pointer == nullptr) return;

    Lock lock(*this);
    const uint32_t block = checked_block_of(pointer);
    if(trace_count_ != 0) trace_forget(block + static_cast<uint32_t>(kHeapHeaderSize));
    release_block(block);
    history_record(block, 0, false);
}

char* HeapArena::duplicate(const char* text) {
    if(text == nullptr) fail(ZELK_CRASH_MESSAGE_CHECK);
    return duplicate(text, std::strlen(text));
}

char* HeapArena::duplicate(const char* text, size_t max_length) {
    if(text == nullptr) fail(ZELK_CRASH_MESSAGE_CHECK);
    const size_t length = strnlen(text, max_length);
    // Zero-filled, so the terminator is already there.
    auto* copy = static_cast<char*>(allocate(length + 1));
    std::memcpy(copy, text, length);
    return copy;
}

HEAP_INTERNAL size_t HeapArena::max_free_block() {
    Lock lock(*this);
    if(base_ == nullptr) return 0;
    size_t largest = 0;
    for(uint32_t block = first_free_; block != end_; block = header(block)->next) {
        if(header(block)->next <= block) fail(ZELK_CRASH_MESSAGE_ASSERT);
        if(header(block)->size > largest) largest = header(block)->size;
    }
    return largest;
}

HEAP_INTERNAL size_t HeapArena::free_blocks(const void* after, HeapFreeBlock* out, size_t capacity) {
    Lock lock(*this);
    if(base_ == nullptr) return 0;
    size_t count = 0;
    for(uint32_t block = first_free_; block != end_ && count < capacity; block = header(block)->next) {
        if(header(block)->next <= block) fail(ZELK_CRASH_MESSAGE_ASSERT);
        const uint8_t* address = base_ + block;
        if(after != nullptr && address <= static_cast<const uint8_t*>(after)) continue;
        out[count++] = {address, header(block)->size};
    }
    return count;
}

// ---------------------------------------------------------------------------
// Tracing. One open-addressing table (linear probing, backward-shift
// deletion) maps every traced block to its thread; the traced threads are a
// short list. Both live in blocks taken straight from take_block, so the
// tracer's own memory never shows up in a thread's figure.

HeapArena::TraceThread* HeapArena::find_trace_thread(void* thread) const {
    for(TraceThread* t = trace_threads_; t != nullptr; t = t->next) {
        if(t->thread == thread) return t;
    }
    return nullptr;
}

namespace {

size_t trace_slot(uint32_t user_offset, size_t capacity) {
    return static_cast<size_t>((user_offset / kHeapGranule) * 2654435761u) & (capacity - 1);
}

}  // namespace

size_t HeapArena::trace_find(uint32_t user_offset) const {
    if(trace_capacity_ == 0) return kTraceNotFound;
    for(size_t i = trace_slot(user_offset, trace_capacity_);; i = (i + 1) & (trace_capacity_ - 1)) {
        if(trace_table_[i].user_offset == 0) return kTraceNotFound;
        if(trace_table_[i].user_offset == user_offset) return i;
    }
}

void HeapArena::trace_insert(const TraceEntry& entry) {
    size_t i = trace_slot(entry.user_offset, trace_capacity_);
    while(trace_table_[i].user_offset != 0) i = (i + 1) & (trace_capacity_ - 1);
    trace_table_[i] = entry;
    trace_count_++;
}

void HeapArena::trace_remove_at(size_t index) {
    const size_t mask = trace_capacity_ - 1;
    size_t hole = index;
    for(size_t j = (index + 1) & mask; trace_table_[j].user_offset != 0; j = (j + 1) & mask) {
        const size_t home = trace_slot(trace_table_[j].user_offset, trace_capacity_);
        // An entry may fill the hole unless its home lies cyclically in (hole, j].
        const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
        if(!stays) {
            trace_table_[hole] = trace_table_[j];
            hole = j;
        }
    }
    trace_table_[hole] = {};
    trace_count_--;
}

void HeapArena::trace_grow() {
    const size_t capacity = trace_capacity_ == 0 ? kTraceInitialCapacity : trace_capacity_ * 2;
    const uint32_t user = take_block(capacity * sizeof(TraceEntry));
    if(user == 0) fail(kMessageOutOfMemory);
    auto* table = reinterpret_cast<TraceEntry*>(base_ + user);
    shadow_unpoison(user, capacity * sizeof(TraceEntry));
    std::memset(table, 0, capacity * sizeof(TraceEntry));

    TraceEntry* old_table = trace_table_;
    const size_t old_capacity = trace_capacity_;
    trace_table_ = table;
    trace_capacity_ = capacity;
    trace_count_ = 0;
    for(size_t i = 0; i < old_capacity; i++) {
        if(old_table[i].user_offset != 0) trace_insert(old_table[i]);
    }
    if(old_table != nullptr) release_block(offset_of(old_table) - static_cast<uint32_t>(kHeapHeaderSize));
}

void HeapArena::trace_record(uint32_t user_offset, size_t size) {
    TraceThread* owner = find_trace_thread(hooks_.current_thread(hooks_.context));
    if(owner == nullptr) return;
    if((trace_count_ + 1) * 2 > trace_capacity_) trace_grow();
    trace_insert({user_offset, static_cast<uint32_t>(size), owner});
    owner->memory += size;
}

void HeapArena::trace_forget(uint32_t user_offset) {
    const size_t index = trace_find(user_offset);
    if(index == kTraceNotFound) return;
    trace_table_[index].owner->memory -= trace_table_[index].size;
    trace_remove_at(index);
}

void HeapArena::enable_thread_trace(void* thread) {
    if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);
    bool already_traced = false;
    {
        Lock lock(*this);
        if(base_ == nullptr) setup();
        already_traced = find_trace_thread(thread) != nullptr;
        if(!already_traced) {
            const uint32_t user = take_block(sizeof(TraceThread));
            if(user == 0) fail(kMessageOutOfMemory);
            auto* node = reinterpret_cast<TraceThread*>(base_ + user);
            shadow_unpoison(user, sizeof(TraceThread));
            *node = {thread, trace_threads_, 0};
            trace_threads_ = node;
        }
    }
    if(already_traced) fail(ZELK_CRASH_MESSAGE_CHECK);
}

void HeapArena::disable_thread_trace(void* thread) {
    if(hooks_.in_interrupt(hooks_.context)) fail(kMessageInInterrupt);
    bool traced = false;
    {
        Lock lock(*this);
        TraceThread** link = &trace_threads_;
        while(*link != nullptr && (*link)->thread != thread) link = &(*link)->next;
        TraceThread* node = *link;
        traced = node != nullptr;
        if(traced) {
            *link = node->next;
            // Removal may shift a later entry into slot i, so i advances only past kept entries.
            for(size_t i = 0; i < trace_capacity_;) {
                if(trace_table_[i].user_offset != 0 && trace_table_[i].owner == node) {
                    trace_remove_at(i);
                } else {
                    i++;
                }
            }
            release_block(offset_of(node) - static_cast<uint32_t>(kHeapHeaderSize));
            if(trace_threads_ == nullptr && trace_table_ != nullptr) {
                release_block(offset_of(trace_table_) - static_cast<uint32_t>(kHeapHeaderSize));
                trace_table_ = nullptr;
                trace_capacity_ = 0;
                trace_count_ = 0;
            }
        }
    }
    if(!traced) fail(ZELK_CRASH_MESSAGE_CHECK);
}

size_t HeapArena::thread_memory(void* thread) {
    Lock lock(*this);
    const TraceThread* node = find_trace_thread(thread);
    return node != nullptr ? node->memory : kHeapThreadNotTraced;
}

// ---------------------------------------------------------------------------
// AddressSanitizer, through the heap's port (heap_port.h; empty outside a
// sanitizer build). The shadow follows the arena: a block's requested bytes
// are addressable, everything else (headers, padding, free space, the end
// marker) is poisoned. Each block start keeps who allocated it and who
// released it last, so that a report of an access into poisoned arena
// memory can name the block and both stacks, as one for host malloc does.

struct HeapArena::History {
    struct Entry {
        uint32_t size;  // requested bytes
        uint8_t state;  // 0 never used, 1 allocated, 2 released
        void* allocated_by;
        void* released_by;
        uintptr_t allocated_at[heap_port::kStackFrames];
        uintptr_t released_at[heap_port::kStackFrames];
    };
    Entry* entries;  // one per granule of the arena, indexed by block offset
    size_t count;
};

// Arenas a report looks into. Test arenas come and go; a slot is taken for
// good, which is plenty for the few a process sets up.
struct HeapArenaReport {
    static constexpr size_t kSlots = 64;
    static inline std::atomic<const HeapArena*> arenas[kSlots];

    static void add(const HeapArena* arena) {
        for(auto& slot : arenas) {
            const HeapArena* empty = nullptr;
            if(slot.compare_exchange_strong(empty, arena)) break;
        }
        heap_port::on_report(on_report);
    }

    static void remove(const HeapArena* arena) {
        for(auto& slot : arenas) {
            const HeapArena* expected = arena;
            if(slot.compare_exchange_strong(expected, nullptr)) break;
        }
    }

    static void on_report(const void* address) {
        for(auto& slot : arenas) {
            const HeapArena* arena = slot.load();
            if(arena != nullptr && arena->contains(address)) {
                arena->describe(address);
                return;
            }
        }
    }
};

HeapArena::~HeapArena() {
    if(history_ == nullptr) return;
    HeapArenaReport::remove(this);
    heap_port::unmap(history_->entries, history_->count * sizeof(History::Entry));
    heap_port::unmap(history_, sizeof(History));
    history_ = nullptr;
    // The region goes back to its owner as it was handed over.
    if(base_ != nullptr) shadow_unpoison(0, end_ + kHeapHeaderSize);
}

void HeapArena::shadow_poison(uint32_t offset, size_t size) const { heap_port::poison(base_ + offset, size); }

void HeapArena::shadow_unpoison(uint32_t offset, size_t size) const { heap_port::unpoison(base_ + offset, size); }

__attribute__((noinline)) void HeapArena::history_record(uint32_t block, size_t size, bool allocated) {
    if constexpr(!heap_port::kSanitizer) return;
    if(history_ == nullptr) {
        const size_t count = end_ / kHeapGranule + 1;
        // Straight from the host: this runs inside the heap the process's
        // malloc may be routed to.
        void* table = heap_port::map(count * sizeof(History::Entry));
        void* holder = heap_port::map(sizeof(History));
        if(table == nullptr || holder == nullptr) return;
        history_ = new(holder) History{static_cast<History::Entry*>(table), count};
        HeapArenaReport::add(this);
    }
    History::Entry& entry = history_->entries[block / kHeapGranule];
    void* thread = hooks_.current_thread(hooks_.context);
    if(allocated) {
        entry.size = static_cast<uint32_t>(size);
        entry.state = 1;
        entry.allocated_by = thread;
        entry.released_by = nullptr;
        heap_port::capture_stack(entry.allocated_at);
        entry.released_at[0] = 0;
    } else {
        entry.state = 2;
        entry.released_by = thread;
        heap_port::capture_stack(entry.released_at);
    }
}

HEAP_INTERNAL void HeapArena::describe(const void* address) const {
    if(history_ == nullptr) return;
    const uint32_t at = offset_of(address);
    // Walk the blocks as they lie now, to the one holding the address.
    uint32_t block = 0;
    uint32_t previous = UINT32_MAX;
    while(block < end_) {
        const uint32_t size = header(block)->size & ~kHeapAllocatedBit;
        if(size == 0 || block + size > end_) return;  // damaged: nothing sound to say
        if(at < block + size) break;
        previous = block;
        block += size;
    }

    // The block a stray access most likely meant: an allocated block it
    // overran, or the released block it lies in.
    uint32_t meant = UINT32_MAX;
    const bool in_header = block < end_ && at < block + kHeapHeaderSize;
    // (No lambda here: it would be instrumented, this function is not.)
    const bool previous_allocated = previous != UINT32_MAX && (header(previous)->size & kHeapAllocatedBit) != 0;
    const bool block_allocated = block < end_ && (header(block)->size & kHeapAllocatedBit) != 0;
    if(block >= end_ || in_header) {
        if(previous_allocated)
            meant = previous;
        else if(block_allocated)
            meant = block;
    } else if(block_allocated) {
        meant = block;
    }
    if(meant == UINT32_MAX) {
        // Free space now: look for the last block released there.
        const uint32_t lowest = block < end_ ? block : (previous == UINT32_MAX ? 0 : previous);
        for(uint32_t g = at / kHeapGranule + 1; g-- > lowest / kHeapGranule;) {
            const History::Entry& e = history_->entries[g];
            if(e.state == 2 && at < g * kHeapGranule + kHeapHeaderSize + e.size) {
                meant = g * static_cast<uint32_t>(kHeapGranule);
                break;
            }
        }
    }

    char line[256];
    if(meant == UINT32_MAX) {
        snprintf(line, sizeof(line), "firmware heap: %p lies in free space of the arena\n", address);
        heap_port::report(line);
        return;
    }
    const History::Entry& e = history_->entries[meant / kHeapGranule];
    const uint8_t* user = base_ + meant + kHeapHeaderSize;
    const auto* a = static_cast<const uint8_t*>(address);
    if(a < user) {
        snprintf(line, sizeof(line), "firmware heap: %p is %zu bytes before the %u-byte block [%p,%p)\n", address,
                 static_cast<size_t>(user - a), e.size, static_cast<const void*>(user),
                 static_cast<const void*>(user + e.size));
    } else if(a >= user + e.size) {
        snprintf(line, sizeof(line), "firmware heap: %p is %zu bytes after the %u-byte block [%p,%p)\n", address,
                 static_cast<size_t>(a - (user + e.size)), e.size, static_cast<const void*>(user),
                 static_cast<const void*>(user + e.size));
    } else {
        snprintf(line, sizeof(line), "firmware heap: %p is %zu bytes inside the %u-byte block [%p,%p)\n", address,
                 static_cast<size_t>(a - user), e.size, static_cast<const void*>(user),
                 static_cast<const void*>(user + e.size));
    }
    heap_port::report(line);
    if(e.state == 2) {
        snprintf(line, sizeof(line), "released by thread %p here:\n", e.released_by);
        heap_port::report(line);
        heap_port::report_stack(e.released_at);
    }
    snprintf(line, sizeof(line), "%sallocated by thread %p here:\n", e.state == 2 ? "previously " : "", e.allocated_by);
    heap_port::report(line);
    heap_port::report_stack(e.allocated_at);
}
