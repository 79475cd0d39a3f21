#include "memmgr_arena.h"

#include <cstring>

#include "check.h"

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

// Keeps the scheduler suspended for a scope; a crash hook that unwinds (in
// tests) leaves the lock balanced.
class HeapArena::Lock {
public:
    explicit Lock(HeapArena& arena)
        : arena_(arena) {
        arena_.hooks_.lock(arena_.hooks_.context);
    }
    ~Lock() {
        arena_.hooks_.unlock(arena_.hooks_.context);
    }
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

HeapBlockHeader* HeapArena::header(uint32_t offset) const {
    return reinterpret_cast<HeapBlockHeader*>(base_ + offset);
}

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

void HeapArena::setup() {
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
    free_bytes_ = end_;
    minimum_free_bytes_ = end_;
}

uint32_t HeapArena::take_block(size_t size) {
    if(size == 0) return 0;
    const uint64_t wanted = (static_cast<uint64_t>(size) + kHeapHeaderSize + kHeapGranule - 1) &
                            ~static_cast<uint64_t>(kHeapGranule - 1);
    if(size > kMaxBlockSize || wanted > kMaxBlockSize || wanted > free_bytes_) return 0;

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

    free_bytes_ -= taken->size;
    if(free_bytes_ < minimum_free_bytes_) minimum_free_bytes_ = free_bytes_;
    taken->size |= kHeapAllocatedBit;
    taken->next = 0;
    return block + static_cast<uint32_t>(kHeapHeaderSize);
}

void HeapArena::insert_free(uint32_t block) {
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

uint32_t HeapArena::checked_block_of(void* pointer) {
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

void HeapArena::release_block(uint32_t block) {
    HeapBlockHeader* h = header(block);
    h->size &= ~kHeapAllocatedBit;
    free_bytes_ += h->size;
    std::memset(base_ + block + kHeapHeaderSize, 0, h->size - kHeapHeaderSize);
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

void* HeapArena::reallocate(void* pointer, size_t size) {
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

size_t HeapArena::max_free_block() {
    Lock lock(*this);
    if(base_ == nullptr) return 0;
    size_t largest = 0;
    for(uint32_t block = first_free_; block != end_; block = header(block)->next) {
        if(header(block)->next <= block) fail(ZELK_CRASH_MESSAGE_ASSERT);
        if(header(block)->size > largest) largest = header(block)->size;
    }
    return largest;
}

size_t HeapArena::free_blocks(const void* after, HeapFreeBlock* out, size_t capacity) {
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
