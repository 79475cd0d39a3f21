/*
 * Tests the arena allocator twice: alone over a local buffer, and as the firmware heap behind the
 * memmgr calls and the C library's names. The arena tests build a TestHeap, whose hooks supply the
 * region, lock, interrupt state and current thread from plain fields, and whose crash hook throws
 * so that a halt becomes a string to compare. Expected figures are worked out from the block
 * layout: an 8-byte header, sizes rounded up to 8, and an 8-byte end marker. The firmware tests
 * share one heap that outlives each test, so apart from the total they compare against a figure
 * taken at their start and give back what they took. The last tests run stray accesses in a child
 * process and match the sanitizer's report.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../memmgr.h"
#include "../memmgr_arena.h"
#include "kernel/host.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Thrown by the crash hook to carry the arena's message out. The pointer is either real text or
// one of the small selector values 0 to 2, so it must go through crash_text before anyone reads it
// as a string.
struct HeapCrash {
    const char* message;
};

// The text the crash routine would print for a message or selector.
std::string crash_text(const char* message) {
    // The pointer's value is compared before it is dereferenced: 1 and 2 are selectors for a
    // failed assert and a failed check, not addresses, and reading them as text would fault.
    switch(reinterpret_cast<uintptr_t>(message)) {
    case 0: return "Fatal Error";
    case 1: return "zelk_assert failed";
    case 2: return "zelk_check failed";
    default: return message;
    }
}

// Lets a test reach into arena memory that is not a live block (headers,
// released blocks) on purpose; the sanitizer build keeps it poisoned.
void reach_under(const void* data, size_t size) {
#if defined(__SANITIZE_ADDRESS__)
    // The region stays open after this call, so a test that uses it gives up sanitizer reports for
    // those bytes until they are poisoned again.
    __asan_unpoison_memory_region(data, size);
#else
    (void)data;
    (void)size;
#endif
}

bool all_zero(const void* data, size_t size) {
    const auto* p = static_cast<const uint8_t*>(data);
    for(size_t i = 0; i < size; i++) {
        if(p[i] != 0) return false;
    }
    return true;
}

// Free space is checked without leaving it open to the code under test.
bool free_space_zero(const void* data, size_t size) {
    // Poisoned memory has to be opened before all_zero may read it, and is closed again below, so
    // that later stray accesses to the free block are still reported.
    reach_under(data, size);
    const bool zero = all_zero(data, size);
#if defined(__SANITIZE_ADDRESS__)
    __asan_poison_memory_region(data, size);
#endif
    return zero;
}

// An arena over a local buffer whose crash hook unwinds back into the test.
class TestHeap {
public:
    static constexpr size_t kRegionSize = 64 * 1024;

    // The 128 spare bytes cover up to 63 lost to alignment plus the misalignment asked for, so the
    // region stays inside the buffer for a misalignment up to 65. The hooks keep the address of
    // this object as their context, so a TestHeap must stay where it was built. The fill runs
    // after the arena is constructed, which relies on the arena not writing to the region before
    // its first allocation.
    explicit TestHeap(size_t size = kRegionSize, size_t misalignment = 0, uint8_t fill = 0xCD)
            : buffer_(new uint8_t[size + 128]),
              start_(align64(buffer_.get()) + misalignment),
              size_(size),
              arena_(HeapArenaHooks{
                  .context = this,
                  .region = region,
                  .lock = lock,
                  .unlock = unlock,
                  .in_interrupt = in_interrupt,
                  .current_thread = current_thread,
                  .crash = crash,
              }) {
        // Dirty memory shows whether the heap zeroes what it hands out.
        memset(buffer_.get(), fill, size + 128);
    }

    HeapArena& arena() { return arena_; }
    uint8_t* start() const { return start_; }

    // Tests set the first three fields to steer the hooks. The lock hooks keep the two counters:
    // depth must be back at 0 after each call, even one that halted, while count only grows and so
    // shows whether the lock was taken at all.
    bool interrupt = false;
    void* thread = nullptr;
    bool missing_region = false;
    int lock_depth = 0;
    int lock_count = 0;

    // Runs `action` and returns the crash text it ended in ("" when none).
    std::string crash_of(const std::function<void()>& action) {
        // The exception unwinds through the arena's own frames, so a lock it holds by scope is
        // given back on the way out. That is why tests can expect a lock_depth of 0 after a halt.
        try {
            action();
        } catch(const HeapCrash& crash) {
            return crash_text(crash.message);
        }
        return "";
    }

    // Fills the heap so that only the blocks released afterwards are free.
    void take_everything_left() {
        // One request takes the whole rest, which works only while the free bytes form a single
        // block. With five 64-byte blocks in use, 65536 - 8 - 320 = 65208 bytes are left and the
        // request is 65200. With only a header's worth or less left nothing is requested, since a
        // request for 0 bytes would halt.
        const size_t left = arena_.free_bytes();
        if(left > kHeapHeaderSize) arena_.allocate(left - kHeapHeaderSize);
    }

    // Released memory is zeroed and must stay so: a write through a stale
    // pointer shows up here.
    bool free_memory_is_zero() {
        // The first 8 bytes of each free block are skipped because they hold its header, the link
        // and the size, which is not zero.
        for(const HeapFreeBlock& b : free_list()) {
            if(!free_space_zero(static_cast<const uint8_t*>(b.address) + kHeapHeaderSize, b.size - kHeapHeaderSize)) {
                return false;
            }
        }
        return true;
    }

    std::vector<HeapFreeBlock> free_list() {
        // Room for 4096 entries is set aside first and then cut to the number the arena reports.
        // The tests rely on the entries coming in address order.
        std::vector<HeapFreeBlock> blocks(4096);
        blocks.resize(arena_.free_blocks(nullptr, blocks.data(), blocks.size()));
        return blocks;
    }

private:
    static uint8_t* align64(uint8_t* p) {
        // Rounds up to the next multiple of 64, so 0x1001 becomes 0x1040 and 0x1040 stays. From
        // this known base the misalignment argument alone decides how the region lies.
        return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + 63) & ~uintptr_t{63});
    }
    static TestHeap& self(void* context) { return *static_cast<TestHeap*>(context); }
    // A missing region is reported as a null start with the size still set, so the arena has to
    // judge by the start address.
    static void region(void* context, void** start, size_t* size) {
        *start = self(context).missing_region ? nullptr : self(context).start_;
        *size = self(context).size_;
    }
    static void lock(void* context) {
        self(context).lock_depth++;
        self(context).lock_count++;
    }
    static void unlock(void* context) { self(context).lock_depth--; }
    static bool in_interrupt(void* context) { return self(context).interrupt; }
    static void* current_thread(void* context) { return self(context).thread; }
    // Throwing stands in for halting: the arena code after the call does not run, just as it would
    // not after a real crash.
    static void crash(void*, const char* message) { throw HeapCrash{message}; }

    // Members are initialised in this order, and start_ is computed from buffer_, so buffer_ has
    // to stay first.
    std::unique_ptr<uint8_t[]> buffer_;
    uint8_t* start_;
    size_t size_;
    HeapArena arena_;
};

// Converts the address a caller holds into the address the free list reports for the same block.
const uint8_t* header_of(const void* user) { return static_cast<const uint8_t*>(user) - kHeapHeaderSize; }

TEST(HeapArena, SetsUpTheRegionOnTheFirstAllocation) {
    struct Case {
        size_t misalignment;
        size_t size;
        size_t first_block;  // the free block between aligned start and end marker
    };
    constexpr size_t R = TestHeap::kRegionSize;
    // In the last case the start moves up by 3 to offset 8 and the top lies exactly at offset R.
    // The end marker takes the last 8 bytes, which leaves R - 16.
    const Case cases[] = {
        {0, R, R - 8},      // the end marker takes the last 8 bytes
        {3, R, R - 16},     // start aligned up by 5, top down by 3
        {0, R + 5, R - 8},  // a ragged top is aligned down
        {5, R - 5, R - 16},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "misalignment " << c.misalignment << " size " << c.size);
        TestHeap heap(c.size, c.misalignment);
        HeapArena& arena = heap.arena();
        // The region is set up by the first allocation, so until then the free figures read 0,
        // while the total already comes from the region's size.
        EXPECT_EQ(arena.free_bytes(), 0u);
        EXPECT_EQ(arena.max_free_block(), 0u);
        EXPECT_EQ(arena.total_bytes(), c.size);

        void* p = arena.allocate(1);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        // One byte plus the 8-byte header is 9, rounded up to 16. The free bytes, the low mark and
        // the largest block agree because a single free block is left.
        EXPECT_EQ(arena.free_bytes(), c.first_block - 16);
        EXPECT_EQ(arena.minimum_free_bytes(), c.first_block - 16);
        EXPECT_EQ(arena.max_free_block(), c.first_block - 16);
        EXPECT_EQ(arena.total_bytes(), c.size);
        EXPECT_EQ(heap.lock_depth, 0);
    }
}

TEST(HeapArena, BlockSizeIsRequestPlusHeaderInGranulesOfEight) {
    // The block size is (request + 15) with the low three bits cleared: 8 gives 16, 9 gives 24, 17
    // gives 32 and 1000 gives 1008.
    const std::pair<size_t, size_t> cases[] = {
        {1, 16}, {7, 16}, {8, 16}, {9, 24}, {16, 24}, {17, 32}, {100, 112}, {1000, 1008},
    };
    for(const auto& [request, block] : cases) {
        SCOPED_TRACE(testing::Message() << "request " << request);
        TestHeap heap;
        HeapArena& arena = heap.arena();
        auto* first = static_cast<uint8_t*>(arena.allocate(request));
        // Measured after the first allocation because the arena reports 0 free bytes until its
        // region is set up.
        const size_t before = arena.free_bytes();
        auto* second = static_cast<uint8_t*>(arena.allocate(request));
        EXPECT_EQ(before - arena.free_bytes(), block);
        // First fit from the lowest address: the blocks follow each other.
        EXPECT_EQ(first, heap.start() + kHeapHeaderSize);
        EXPECT_EQ(second - first, static_cast<ptrdiff_t>(block));
    }
}

// A leftover of 16 bytes or less stays with the block, so a caller may hold more than it asked
// for. A request of 16 needs 24 bytes: from a hole of 40 it leaves 16 and takes the whole hole,
// from a hole of 48 it leaves 24 and splits.
TEST(HeapArena, SplitsOnlyWhenMoreThanSixteenBytesRemain) {
    struct Case {
        size_t hole;  // a free block at the start of the heap
        size_t request;
        size_t taken;  // fall of the free bytes
        bool in_hole;
        size_t remainder;  // free block left in the hole (0: none)
    };
    // clang-format off
    const Case cases[] = {
        {40, 8, 16, true, 24},   // 24 left: split
        {40, 16, 40, true, 0},   // 16 left: the whole hole
        {40, 32, 40, true, 0},   // exact fit
        {48, 16, 24, true, 24},
        {32, 1, 32, true, 0},
        {32, 40, 48, false, 32},  // too small: first fit moves on
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "hole " << c.hole << " request " << c.request);
        TestHeap heap;
        HeapArena& arena = heap.arena();
        void* hole = arena.allocate(c.hole - kHeapHeaderSize);
        // Without this live block the released hole would merge with the free rest, and there
        // would be no hole of a known size to test.
        arena.allocate(1);  // keeps the hole apart from the rest
        arena.release(hole);

        const size_t before = arena.free_bytes();
        void* p = arena.allocate(c.request);
        EXPECT_EQ(before - arena.free_bytes(), c.taken);
        EXPECT_EQ(p == hole, c.in_hole);
        std::vector<HeapFreeBlock> list;
        for(const HeapFreeBlock& b : heap.free_list()) {
            // Keeps only the free blocks that begin below the hole's end. The large free rest lies
            // beyond the guard block and would otherwise always be in the list.
            if(static_cast<const uint8_t*>(b.address) < header_of(hole) + c.hole) list.push_back(b);
        }
        if(c.remainder == 0) {
            EXPECT_TRUE(list.empty());
        } else {
            ASSERT_EQ(list.size(), 1u);
            EXPECT_EQ(list[0].size, c.remainder);
            if(c.in_hole) {
                // The allocation takes the low end of the hole, so the remainder begins right
                // after it. For a hole of 40 and a request of 8 that is 16 bytes in.
                EXPECT_EQ(list[0].address, header_of(hole) + c.taken);
            }
        }
        EXPECT_EQ(heap.lock_depth, 0);
    }
}

TEST(HeapArena, ReleasedNeighboursMergeIntoOneFreeBlock) {
    struct Case {
        const char* name;
        std::vector<int> released;                      // indexes of five 64-byte blocks
        std::vector<std::pair<int, size_t>> free_list;  // first block index, size
    };
    // Block indexes follow address order, and so does the expected free list. In the last case 0,
    // 4 and 2 are released apart, then 1 closes the gap between 0 and 2 to give 192 bytes, while 4
    // stays alone because 3 is still in use.
    const Case cases[] = {
        {"alone", {1}, {{1, 64}}},
        {"merges with the block before", {1, 2}, {{1, 128}}},
        {"merges with the block after", {2, 1}, {{1, 128}}},
        {"merges with both", {1, 3, 2}, {{1, 192}}},
        {"apart", {0, 2, 4}, {{0, 64}, {2, 64}, {4, 64}}},
        {"the whole row", {4, 0, 3, 1, 2}, {{0, 320}}},
        {"largest first", {0, 4, 2, 1}, {{0, 192}, {4, 64}}},
    };
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeap heap;
        HeapArena& arena = heap.arena();
        void* blocks[5];
        for(void*& b : blocks) b = arena.allocate(56);
        // The filler borders on the fifth block. If the rest were free, releasing block 4 would
        // merge with it and the expected sizes would not hold.
        heap.take_everything_left();
        EXPECT_EQ(arena.max_free_block(), 0u);

        for(int i : c.released) arena.release(blocks[i]);
        const auto list = heap.free_list();
        ASSERT_EQ(list.size(), c.free_list.size());
        size_t largest = 0;
        size_t total = 0;
        for(size_t i = 0; i < list.size(); i++) {
            EXPECT_EQ(list[i].address, header_of(blocks[c.free_list[i].first]));
            EXPECT_EQ(list[i].size, c.free_list[i].second);
            largest = std::max(largest, c.free_list[i].second);
            total += c.free_list[i].second;
        }
        EXPECT_EQ(arena.max_free_block(), largest);
        EXPECT_EQ(arena.free_bytes(), total);
    }
}

TEST(HeapArena, ReleasedBlockMergesWithTheFreeRestOfTheHeap) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    void* a = arena.allocate(100);
    void* b = arena.allocate(100);
    const size_t rest = arena.max_free_block();
    arena.release(b);
    // Block b touches the free rest, so its 112 bytes (100 + 8, rounded up) join it. Releasing a
    // next joins that block in turn and leaves one block that spans all but the end marker.
    EXPECT_EQ(arena.max_free_block(), rest + 112);
    arena.release(a);
    EXPECT_EQ(arena.max_free_block(), TestHeap::kRegionSize - 8);
    EXPECT_EQ(heap.free_list().size(), 1u);
}

TEST(HeapArena, WatermarkKeepsTheFewestFreeBytesEver) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    void* a = arena.allocate(1000);
    void* b = arena.allocate(2000);
    const size_t low = arena.free_bytes();
    arena.release(a);
    arena.release(b);
    EXPECT_EQ(arena.free_bytes(), TestHeap::kRegionSize - 8);
    EXPECT_EQ(arena.minimum_free_bytes(), low);
    // With the region of 65536 bytes this is 65536 - 8 - 1008 - 2008 = 62512, the free bytes while
    // both blocks were held.
    EXPECT_EQ(low, TestHeap::kRegionSize - 8 - 1008 - 2008);
    // Takes 112 bytes for a moment from a nearly empty heap, which stays far above the low mark,
    // so the mark must not move.
    arena.release(arena.allocate(100));
    EXPECT_EQ(arena.minimum_free_bytes(), low);
}

TEST(HeapArena, ZeroesMemoryOnAllocationAndOnRelease) {
    TestHeap heap;  // buffer filled with 0xCD
    HeapArena& arena = heap.arena();
    auto* p = static_cast<uint8_t*>(arena.allocate(100));
    EXPECT_TRUE(all_zero(p, 100));
    memset(p, 0xAA, 100);
    // A live block behind p keeps its 112 bytes from merging with the rest, so that the later
    // request can land in the same place.
    arena.allocate(1);
    arena.release(p);
    // Opens all 104 usable bytes, not only the 100 requested. The stray write further down relies
    // on this too, as the sanitizer would otherwise stop the test there.
    reach_under(p, 112 - kHeapHeaderSize);
    EXPECT_TRUE(all_zero(p, 112 - kHeapHeaderSize));
    // A stray write after release must not reach the next owner.
    memset(p, 0xEE, 104);
    // A request of 104 needs exactly the 112-byte hole, and first fit finds it before the rest.
    // The same address must come back, zeroed again despite the 0xEE bytes written while it was
    // free.
    auto* again = static_cast<uint8_t*>(arena.allocate(104));
    EXPECT_EQ(again, p);
    EXPECT_TRUE(all_zero(again, 104));
}

TEST(HeapArena, ReallocCopiesIntoANewBlockAndZeroFillsTheRest) {
    struct Case {
        size_t old_size;
        size_t new_size;
    };
    const Case cases[] = {{10, 100}, {100, 10}, {10, 10}, {1, 2000}};
    for(const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.old_size << " to " << c.new_size);
        TestHeap heap;
        HeapArena& arena = heap.arena();
        auto* old = static_cast<uint8_t*>(arena.allocate(c.old_size));
        for(size_t i = 0; i < c.old_size; i++) old[i] = static_cast<uint8_t>(i + 1);
        // Adds the old block back to get the free bytes as they were before it was allocated: a
        // request of 10 counts as (10 + 15) rounded down to 24.
        const size_t initial = arena.free_bytes() + ((c.old_size + 15) & ~size_t{7});

        auto* grown = static_cast<uint8_t*>(arena.reallocate(old, c.new_size));
        // The new block is taken while the old one is still live, even for an equal or smaller
        // size. A caller must therefore drop the old pointer, and the heap needs room for both at
        // once.
        EXPECT_NE(grown, old);  // never in place
        const size_t kept = std::min(c.old_size, c.new_size);
        for(size_t i = 0; i < kept; i++) ASSERT_EQ(grown[i], static_cast<uint8_t>(i + 1)) << i;
        EXPECT_TRUE(all_zero(grown + kept, c.new_size - kept));
        // The old block went back to the heap.
        EXPECT_EQ(arena.free_bytes(), initial - ((c.new_size + 15) & ~size_t{7}));
    }
}

TEST(HeapArena, ReallocOfNullAllocatesAndToZeroReleases) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    auto* p = static_cast<uint8_t*>(arena.reallocate(nullptr, 24));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(all_zero(p, 24));
    EXPECT_EQ(arena.free_bytes(), TestHeap::kRegionSize - 8 - 32);
    // A new size of 0 releases the block and returns null instead of halting as a plain request
    // for 0 bytes does. The same holds below when the pointer is null as well.
    EXPECT_EQ(arena.reallocate(p, 0), nullptr);
    EXPECT_EQ(arena.free_bytes(), TestHeap::kRegionSize - 8);
    EXPECT_EQ(arena.reallocate(nullptr, 0), nullptr);
}

TEST(HeapArena, CallocTakesTheProductZeroFilled) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    // Allocates and releases once to set the region up, so that the figure read next is the real
    // free space and not 0.
    arena.release(arena.allocate(1));
    const size_t before = arena.free_bytes();
    auto* p = static_cast<uint8_t*>(arena.allocate_array(3, 5));
    // 3 * 5 = 15 bytes plus the 8-byte header is 23, rounded up to 24.
    EXPECT_EQ(before - arena.free_bytes(), 24u);
    EXPECT_TRUE(all_zero(p, 15));
}

TEST(HeapArena, DuplicateCopiesTheTextWithItsTerminator) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    arena.release(arena.allocate(1));
    const size_t before = arena.free_bytes();
    char* copy = arena.duplicate("sixteen chars..");
    EXPECT_STREQ(copy, "sixteen chars..");
    // The text has 15 characters, 16 bytes with its terminator, and 24 with the header. The empty
    // text below still needs a byte for its terminator, so it does not end in the halt for 0
    // bytes.
    EXPECT_EQ(before - arena.free_bytes(), 24u);
    EXPECT_EQ(std::string(arena.duplicate("")), "");
}

// The message tells a request for nothing from one that is too large. SIZE_MAX / 2 + 1 times 2
// wraps to 0, so an unchecked product would give "malloc(0)" where "out of memory" is expected.
TEST(HeapArena, RequestsThatCannotBeMetHaltWithTheirMessage) {
    struct Case {
        const char* name;
        std::function<void(TestHeap&)> action;
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {"malloc(0)", [](TestHeap& h) { h.arena().allocate(0); }, "malloc(0)"},
        {"calloc of nothing", [](TestHeap& h) { h.arena().allocate_array(0, 4); }, "malloc(0)"},
        {"calloc of empty items", [](TestHeap& h) { h.arena().allocate_array(4, 0); }, "malloc(0)"},
        {"more than the heap", [](TestHeap& h) { h.arena().allocate(TestHeap::kRegionSize); }, "out of memory"},
        {"bit 31", [](TestHeap& h) { h.arena().allocate(0x80000000u); }, "out of memory"},
        {"the largest size", [](TestHeap& h) { h.arena().allocate(SIZE_MAX); }, "out of memory"},
        {"overflowing calloc", [](TestHeap& h) { h.arena().allocate_array(SIZE_MAX / 2 + 1, 2); }, "out of memory"},
        {"32-bit overflowing calloc", [](TestHeap& h) { h.arena().allocate_array(0x10000, 0x10001); },
         "out of memory"},
        {"realloc beyond the heap",
         [](TestHeap& h) { h.arena().reallocate(h.arena().allocate(8), TestHeap::kRegionSize); }, "out of memory"},
        {"enough free bytes but no block large enough",
         [](TestHeap& h) {
             std::vector<void*> blocks{h.arena().allocate(1016)};
             while(h.arena().free_bytes() > 2048) blocks.push_back(h.arena().allocate(1016));
             // Each block is 1024 bytes, and the loop stops after 62 of them with 2040 bytes left.
             // Releasing every second one frees 31 * 1024 + 2040 = 33784 bytes in total, but the
             // largest piece is 2040 and the request needs 2056.
             for(size_t i = 0; i < blocks.size(); i += 2) h.arena().release(blocks[i]);
             ASSERT_GT(h.arena().free_bytes(), 4096u);
             h.arena().allocate(2048);
         },
         "out of memory"},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeap heap;
        EXPECT_EQ(heap.crash_of([&] { c.action(heap); }), c.message);
        // The halt must also have let go of the lock on its way out.
        EXPECT_EQ(heap.lock_depth, 0);
    }
}

// The interrupt check comes before the lock and before the arguments are looked at, so even
// releasing a null pointer halts.
TEST(HeapArena, UseFromAnInterruptHalts) {
    // clang-format off
    const std::function<void(HeapArena&, void*)> actions[] = {
        [](HeapArena& a, void*) { a.allocate(8); },
        [](HeapArena& a, void*) { a.allocate_array(2, 4); },
        [](HeapArena& a, void* p) { a.reallocate(p, 16); },
        [](HeapArena& a, void* p) { a.release(p); },
        [](HeapArena& a, void*) { a.release(nullptr); },
        [](HeapArena& a, void*) { a.enable_thread_trace(nullptr); },
    };
    // clang-format on
    for(size_t i = 0; i < std::size(actions); i++) {
        SCOPED_TRACE(i);
        TestHeap heap;
        // Allocated before the interrupt flag is raised, since this call would otherwise halt too.
        // It also sets the region up, so the free figure below is a real one.
        void* p = heap.arena().allocate(8);
        const size_t free_before = heap.arena().free_bytes();
        heap.interrupt = true;
        const int locks_before = heap.lock_count;
        EXPECT_EQ(heap.crash_of([&] { actions[i](heap.arena(), p); }), "memmgt in ISR");
        // Halted before touching the heap.
        EXPECT_EQ(heap.lock_count, locks_before);
        EXPECT_EQ(heap.arena().free_bytes(), free_before);
    }
}

// In the header the link sits 8 bytes before the user's pointer and the size word 4 bytes before
// it, with bit 31 of the size marking an allocated block. A missing mark or a non-zero link gives
// the first message; a pointer or size that does not fit the heap gives the assert.
TEST(HeapArena, DamageHalts) {
    struct Case {
        const char* name;
        std::function<void(HeapArena&, uint8_t*)> action;  // gets a 64-byte allocation
        const char* message;
    };
    // clang-format off
    const Case cases[] = {
        {"released twice", [](HeapArena& a, uint8_t* p) { a.release(p);
             a.release(p); }, "FreeRTOS Assert"},
        {"pointer into a block", [](HeapArena& a, uint8_t* p) { a.release(p + 16); }, "FreeRTOS Assert"},
        {"free link in an allocated header",
         [](HeapArena& a, uint8_t* p) {
             reach_under(p - 8, 8);
             // An allocated block has a zero link, so a non-zero byte here looks like a block on
             // the free list or an overrun from the block before.
             p[-8] = 8;
             a.release(p);
         },
         "FreeRTOS Assert"},
        {"realloc of a released block",
         [](HeapArena& a, uint8_t* p) { a.release(p);
             a.reallocate(p, 8); }, "FreeRTOS Assert"},
        {"size beyond the region",
         [](HeapArena& a, uint8_t* p) {
             // Bit 31 keeps the block marked as allocated, so the release passes that check and
             // fails on the size, which is 8 bytes more than the whole region.
             const uint32_t size = 0x80000000u | (TestHeap::kRegionSize + 8);
             reach_under(p - 4, 4);
             memcpy(p - 4, &size, 4);
             a.release(p);
         },
         "zelk_assert failed"},
        {"size over a free neighbour",
         [](HeapArena& a, uint8_t* p) {
             void* next = a.allocate(8);
             a.release(next);
             // The block is really 72 bytes and the 16-byte one behind it ends at 88, where the
             // free space begins once next is released. A size of 96 claims the first 8 bytes of
             // that free space, and merging on that basis would corrupt the list.
             const uint32_t size = 0x80000000u | 96;
             reach_under(p - 4, 4);
             memcpy(p - 4, &size, 4);
             a.release(p);
         },
         "zelk_assert failed"},
        {"outside the region",
         [](HeapArena& a, uint8_t*) {
             static uint64_t elsewhere[4];
             // The two array elements in front of the pointer leave room for a header, so even a
             // read of one would stay inside the array. That header would be all zero, yet the
             // range assert is what is expected, so the address is checked first.
             a.release(&elsewhere[2]);
         },
         "zelk_assert failed"},
        {"misaligned pointer", [](HeapArena& a, uint8_t* p) { a.release(p + 1); }, "zelk_assert failed"},
        {"NULL to duplicate", [](HeapArena& a, uint8_t*) { a.duplicate(nullptr); }, "zelk_check failed"},
    };
    // clang-format on
    for(const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestHeap heap;
        auto* p = static_cast<uint8_t*>(heap.arena().allocate(64));
        // A live neighbour keeps the block under test from merging with the free rest when it is
        // released.
        heap.arena().allocate(8);
        EXPECT_EQ(heap.crash_of([&] { c.action(heap.arena(), p); }), c.message);
        EXPECT_EQ(heap.lock_depth, 0);
    }
}

TEST(HeapArena, MissingRegionIsACheckFailure) {
    TestHeap heap;
    // Set before the first allocation, because that is when the arena asks for its region.
    heap.missing_region = true;
    EXPECT_EQ(heap.crash_of([&] { heap.arena().allocate(8); }), "zelk_check failed");
    EXPECT_EQ(heap.arena().total_bytes(), 0u);
}

TEST(HeapArena, TracedThreadMemoryIsTheSumOfItsLiveRequests) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    int thread_a = 0;
    int thread_b = 0;
    arena.release(arena.allocate(1));
    // Taken before tracing starts. The tracer keeps its table in this same heap, so the figure can
    // return to this value only if the table is released as well.
    const size_t baseline = arena.free_bytes();

    EXPECT_EQ(arena.thread_memory(&thread_a), kHeapThreadNotTraced);
    arena.enable_thread_trace(&thread_a);
    EXPECT_EQ(arena.thread_memory(&thread_a), 0u);

    heap.thread = &thread_a;
    void* a1 = arena.allocate(10);
    void* a2 = arena.allocate(100);
    heap.thread = &thread_b;
    void* b1 = arena.allocate(50);
    // The trace counts requested bytes, 10 + 100 = 110, not the 24 + 112 bytes that the blocks
    // take up.
    EXPECT_EQ(arena.thread_memory(&thread_a), 110u);
    EXPECT_EQ(arena.thread_memory(&thread_b), kHeapThreadNotTraced);

    // Released by another thread: no longer allocated, so no longer counted.
    arena.release(a1);
    EXPECT_EQ(arena.thread_memory(&thread_a), 100u);

    heap.thread = &thread_a;
    a2 = arena.reallocate(a2, 30);
    // The move to a new block replaces the old request of 100 by 30; it must not count both.
    EXPECT_EQ(arena.thread_memory(&thread_a), 30u);

    // Enough blocks to make the tracer's table grow several times.
    std::vector<void*> many;
    for(size_t i = 1; i <= 300; i++) many.push_back(arena.allocate(i));
    // The sizes 1 to 300 add up to 300 * 301 / 2 = 45150, and with the 30 still held the figure is
    // 45180.
    EXPECT_EQ(arena.thread_memory(&thread_a), 30u + 300 * 301 / 2);
    for(size_t i = 0; i < many.size(); i += 2) arena.release(many[i]);
    size_t expected = 30;
    // Index i holds a request of i + 1 bytes, so the releases above took the odd sizes. The even
    // ones, 2 + 4 + ... + 300 = 22650, remain, which makes 22680 with the first 30.
    for(size_t i = 1; i < many.size(); i += 2) expected += i + 1;
    EXPECT_EQ(arena.thread_memory(&thread_a), expected);

    arena.disable_thread_trace(&thread_a);
    EXPECT_EQ(arena.thread_memory(&thread_a), kHeapThreadNotTraced);
    // These blocks were recorded while tracing was on and are released after it was turned off,
    // which must work without a table entry for them.
    for(size_t i = 1; i < many.size(); i += 2) arena.release(many[i]);
    arena.release(a2);
    arena.release(b1);
    // The tracer gave all of its own memory back.
    EXPECT_EQ(arena.free_bytes(), baseline);
    EXPECT_TRUE(heap.free_memory_is_zero());
}

TEST(HeapArena, DisablingOneThreadKeepsTheOthersFigures) {
    TestHeap heap;
    HeapArena& arena = heap.arena();
    int threads[3];
    for(int& t : threads) arena.enable_thread_trace(&t);
    std::vector<void*> blocks;
    for(size_t i = 0; i < 120; i++) {
        // The current thread at the time of the allocation is the one charged. Taking turns gives
        // each of the three 40 blocks of 8 bytes, mixed in the table, so removing one thread's
        // entries has to leave its neighbours' intact.
        heap.thread = &threads[i % 3];
        blocks.push_back(arena.allocate(8));
    }
    arena.disable_thread_trace(&threads[1]);
    EXPECT_EQ(arena.thread_memory(&threads[0]), 40u * 8);
    EXPECT_EQ(arena.thread_memory(&threads[2]), 40u * 8);
    // A thread traced later (thread ids get reused) starts from nothing, and
    // the blocks of the disabled thread no longer count anywhere.
    int later = 0;
    arena.enable_thread_trace(&later);
    // The current thread is still the third one here, yet the blocks of the first are taken off
    // the first one's figure: a release is charged to whoever allocated the block. Blocks of the
    // disabled thread are released too and must not lower anyone's count.
    for(size_t i = 0; i < blocks.size(); i++) arena.release(blocks[i]);
    EXPECT_EQ(arena.thread_memory(&threads[0]), 0u);
    EXPECT_EQ(arena.thread_memory(&threads[2]), 0u);
    EXPECT_EQ(arena.thread_memory(&later), 0u);
    EXPECT_TRUE(heap.free_memory_is_zero());
}

TEST(HeapArena, TracingTheSameThreadTwiceOrAnUntracedThreadIsACheckFailure) {
    TestHeap heap;
    int thread = 0;
    int other = 0;
    heap.arena().enable_thread_trace(&thread);
    EXPECT_EQ(heap.crash_of([&] { heap.arena().enable_thread_trace(&thread); }), "zelk_check failed");
    EXPECT_EQ(heap.crash_of([&] { heap.arena().disable_thread_trace(&other); }), "zelk_check failed");
    // Tracing still works after the two failed calls, so neither of them changed the table. Only
    // the second disable of the same thread fails.
    heap.arena().disable_thread_trace(&thread);
    EXPECT_EQ(heap.crash_of([&] { heap.arena().disable_thread_trace(&thread); }), "zelk_check failed");
    EXPECT_EQ(heap.lock_depth, 0);
}

// The firmware heap itself, over the kernel's region, as main would use it
// before the scheduler starts.
class FirmwareHeap : public testing::Test {
protected:
    void SetUp() override {
        // Inside this scope allocations go to the firmware heap. Allocating and releasing one byte
        // sets that heap up, so the free figures that the tests read first are not 0.
        KernFirmwareScope firmware;
        __zelk_heap_free(__zelk_heap_malloc(1));
    }
};

TEST_F(FirmwareHeap, FiguresFollowTheChipsLayout) {
    KernFirmwareScope firmware;
    EXPECT_EQ(memmgr_get_total_heap(), 2275392u);
    const size_t before = memmgr_get_free_heap();
    void* p = __zelk_heap_malloc(1);
    EXPECT_EQ(before - memmgr_get_free_heap(), 16u);
    EXPECT_LE(memmgr_get_minimum_free_heap(), memmgr_get_free_heap());

    void* q = pvPortMalloc(100);
    // 100 bytes plus the header round up to 112, on top of the 16 still held by p. The FreeRTOS
    // names therefore draw on the same heap.
    EXPECT_EQ(before - memmgr_get_free_heap(), 16u + 112);
    vPortFree(q);
    void* pool = memmgr_alloc_from_pool(64);
    // The earlier 112 bytes are back, and the pool request costs 64 + 8 = 72 like an ordinary one.
    // There is no separate pool, so its own figures stay 0 even while this block is live.
    EXPECT_EQ(before - memmgr_get_free_heap(), 16u + 72);
    EXPECT_EQ(memmgr_pool_get_free(), 0u);
    EXPECT_EQ(memmgr_pool_get_max_block(), 0u);
    __zelk_heap_free(pool);
    __zelk_heap_free(p);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(FirmwareHeap, CallocReallocAndStrdupServeFromTheSameHeap) {
    KernFirmwareScope firmware;
    const size_t before = memmgr_get_free_heap();
    auto* numbers = static_cast<uint32_t*>(__zelk_heap_calloc(4, sizeof(uint32_t)));
    EXPECT_EQ(before - memmgr_get_free_heap(), 24u);
    numbers[3] = 7;
    numbers = static_cast<uint32_t*>(__zelk_heap_realloc(numbers, 8 * sizeof(uint32_t)));
    EXPECT_EQ(numbers[3], 7u);
    EXPECT_EQ(numbers[7], 0u);
    // The 24-byte block was given back after the copy, so only the new one counts: 8 * 4 + 8 = 40.
    EXPECT_EQ(before - memmgr_get_free_heap(), 40u);
    char* text = __zelk_heap_strdup("firmware");
    EXPECT_STREQ(text, "firmware");
    EXPECT_TRUE(kern_heap_region_contains(text));
    __zelk_heap_free(text);
    // The C library's names reach the same heap.
    volatile size_t four = 4;
    char* copy = strdup("firmware");
    char* part = strndup("firmware", four);
    EXPECT_STREQ(copy, "firmware");
    EXPECT_STREQ(part, "firm");
    EXPECT_TRUE(kern_heap_region_contains(copy));
    EXPECT_TRUE(kern_heap_region_contains(part));
    // On top of the 40 bytes for the numbers, "firmware" needs 9 + 8 = 17, rounded to 24, and
    // "firm" needs 5 + 8 = 13, rounded to 16.
    EXPECT_EQ(before - memmgr_get_free_heap(), 40u + 24 + 16);
    free(part);
    free(copy);
    __zelk_heap_free(numbers);
    EXPECT_EQ(memmgr_get_free_heap(), before);
}

TEST_F(FirmwareHeap, TracingIsOffUntilEnabledForAThread) {
    KernFirmwareScope firmware;
    // Only the address serves as a thread id, so no task has to exist. Tracing must be turned off
    // again, since the heap and its tracer are shared with the other tests.
    int thread = 0;
    EXPECT_EQ(memmgr_heap_get_thread_memory(&thread), kMemmgrThreadNotTraced);
    memmgr_heap_enable_thread_trace(&thread);
    EXPECT_EQ(memmgr_heap_get_thread_memory(&thread), 0u);
    memmgr_heap_disable_thread_trace(&thread);
    EXPECT_EQ(memmgr_heap_get_thread_memory(&thread), kMemmgrThreadNotTraced);
}

TEST_F(FirmwareHeap, PrintsEveryFreeBlockWithAddressAndSize) {
    // Holes enough for several batches of the printer.
    std::vector<void*> blocks;
    {
        KernFirmwareScope firmware;
        for(int i = 0; i < 81; i++) blocks.push_back(__zelk_heap_malloc(24));
        // Releases 41 of the 81 blocks. The 40 left in between keep the holes from merging, and
        // only the last hole may join the free rest, so at least 41 free blocks remain to be
        // printed.
        for(size_t i = 0; i < blocks.size(); i += 2) __zelk_heap_free(blocks[i]);
    }
    printf("\n");  // lets stdio set up its buffer before the capture
    fflush(stdout);
    testing::internal::CaptureStdout();
    size_t free_now = 0;
    size_t largest = 0;
    {
        KernFirmwareScope firmware;
        memmgr_heap_printf_free_blocks();
        // Pushes the buffered lines out while the capture is still on. The two figures are read
        // right after it, with no allocation in between that would make them differ from the
        // printed list.
        fflush(stdout);
        free_now = memmgr_get_free_heap();
        largest = memmgr_heap_get_max_free_block();
    }
    const std::string output = testing::internal::GetCapturedStdout();

    size_t lines = 0;
    size_t total = 0;
    size_t seen_largest = 0;
    uintptr_t last_address = 0;
    for(size_t at = 0; at < output.size();) {
        const size_t end = output.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << output.substr(at);
        const std::string line = output.substr(at, end - at);
        void* address = nullptr;
        unsigned long size = 0;
        char rest = 0;
        // Exactly two conversions must succeed: a third would mean that something follows the size
        // on the line.
        ASSERT_EQ(sscanf(line.c_str(), "A %p S %lu%c", &address, &size, &rest), 2) << line;
        char expected[64];
        snprintf(expected, sizeof(expected), "A %p S %lu", address, size);
        // sscanf forgives extra blanks and leading zeros, so the line is printed again from the
        // parsed values and compared as text.
        EXPECT_EQ(line, expected);
        // Strictly rising addresses show that the list is in order and that no block was printed
        // twice where one batch ends and the next begins.
        EXPECT_GT(reinterpret_cast<uintptr_t>(address), last_address);
        last_address = reinterpret_cast<uintptr_t>(address);
        total += size;
        seen_largest = std::max<size_t>(seen_largest, size);
        lines++;
        at = end + 2;
    }
    EXPECT_GE(lines, 41u);
    // The sizes must add up to the free bytes, so no block was left out or cut short between
    // batches.
    EXPECT_EQ(total, free_now);
    EXPECT_EQ(seen_largest, largest);

    KernFirmwareScope firmware;
    for(size_t i = 1; i < blocks.size(); i += 2) __zelk_heap_free(blocks[i]);
}

}  // namespace

// The sanitizer build's view of the firmware heap: a stray access into it is
// reported as one into a host malloc block is, naming the block and the
// stacks that allocated and released it.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
// A constant rather than a conditional block around the tests, so that they are compiled in both
// builds and skipped at run time in this one.
constexpr bool kAddressSanitizer = false;
#endif

// Kept out of line because the expected report names this function in its stack trace.
__attribute__((noinline)) void write_one_past(size_t size) {
    KernFirmwareScope firmware;
    // The volatile access keeps the compiler from dropping a write to a block that is released
    // unread.
    auto* block = static_cast<volatile char*>(malloc(size));
    block[size] = 1;
    free(const_cast<char*>(block));
}

// The stale read is the point of this one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
__attribute__((noinline)) char read_after_release(size_t size, size_t at) {
    KernFirmwareScope firmware;
    // Volatile here as well, so that the read after the release really happens and is not answered
    // from what the compiler knows.
    auto* block = static_cast<volatile char*>(malloc(size));
    free(const_cast<char*>(block));
    return block[at];
}
#pragma GCC diagnostic pop

TEST_F(FirmwareHeap, SanitizerReportsAnOverflowByOneByte) {
    // Without the sanitizer the stray write would not be reported, so the expected death would not
    // come.
    if(!kAddressSanitizer) GTEST_SKIP() << "needs the AddressSanitizer build";
    // 13 ends inside a granule (the padding is poisoned), 16 at the next
    // block's header.
    EXPECT_DEATH(write_one_past(13),
                 "WRITE of size 1.*firmware heap: 0x[0-9a-f]+ is 0 bytes after the 13-byte block"
                 ".*allocated by thread.*allocate.*write_one_past");
    // A request of 16 fills its 24-byte block to the end, so the byte written here belongs to the
    // next header. With 13, three padding bytes follow instead, and the report must still give the
    // distance from the requested size.
    EXPECT_DEATH(write_one_past(16),
                 "WRITE of size 1.*firmware heap: 0x[0-9a-f]+ is 0 bytes after the 16-byte block"
                 ".*allocated by thread.*allocate.*write_one_past");
}

TEST_F(FirmwareHeap, SanitizerReportsAUseAfterRelease) {
    if(!kAddressSanitizer) GTEST_SKIP() << "needs the AddressSanitizer build";
    // The access runs in a child process, so its abort does not end the test run. The pattern
    // expects the release stack before the allocation stack, both passing through the helper.
    EXPECT_DEATH(read_after_release(24, 4),
                 "READ of size 1.*firmware heap: 0x[0-9a-f]+ is 4 bytes inside the 24-byte block"
                 ".*released by thread.*release.*read_after_release"
                 ".*previously allocated by thread.*allocate.*read_after_release");
}
