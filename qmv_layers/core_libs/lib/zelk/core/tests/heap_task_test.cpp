// The firmware heap under the simulated kernel: tasks that preempt each
// other on the tick share it, and tracing follows the calling task.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "../memmgr.h"
#include "kernel/host.h"
#include "kernel/kernel.h"
#include "kernel_test_support.h"

namespace {

struct WorkerResult {
    std::atomic<int> finished{0};
    std::atomic<int> damaged{0};
    std::atomic<int> not_zeroed{0};
    std::atomic<uint32_t> rounds{0};
};

// Allocates and releases blocks of changing sizes for `ticks`, and for at
// least a few hundred rounds however slow the host (a loaded machine, a
// sanitizer build), checking that every new block is zeroed and that no
// other task wrote into a live one.
void churn(uint8_t pattern, KernTick ticks, WorkerResult& result) {
    constexpr size_t kLive = 24;
    constexpr uint32_t kMinimumRounds = 300;
    uint8_t* blocks[kLive] = {};
    size_t sizes[kLive] = {};
    uint32_t seed = pattern * 2654435761u;
    const KernTick end = kern_tick_count() + ticks;
    uint32_t rounds = 0;
    while(rounds < kMinimumRounds || static_cast<int32_t>(kern_tick_count() - end) < 0) {
        const size_t slot = rounds++ % kLive;
        if(blocks[slot] != nullptr) {
            for(size_t i = 0; i < sizes[slot]; i++) {
                if(blocks[slot][i] != pattern) {
                    result.damaged++;
                    break;
                }
            }
            free(blocks[slot]);
        }
        seed = seed * 1103515245u + 12345u;
        sizes[slot] = 1 + (seed >> 16) % 700;
        blocks[slot] = static_cast<uint8_t*>(malloc(sizes[slot]));
        for(size_t i = 0; i < sizes[slot]; i++) {
            if(blocks[slot][i] != 0) {
                result.not_zeroed++;
                break;
            }
        }
        memset(blocks[slot], pattern, sizes[slot]);
    }
    for(size_t slot = 0; slot < kLive; slot++) free(blocks[slot]);
    result.rounds += rounds;
}

TEST(HeapInTasks, TasksThatPreemptEachOtherKeepTheHeapConsistent) {
    constexpr int kWorkers = 4;
    constexpr uint32_t kPriority = 10;
    WorkerResult result;
    size_t before = 0;
    size_t after = 0;
    kernel_test::run_in_task(
        [&] {
            __zelk_heap_free(__zelk_heap_malloc(1));  // sets the heap up
            before = memmgr_get_free_heap();
            {
                // The test driver's own bookkeeping stays off the firmware heap.
                KernHostHeapScope host_heap;
                for(int w = 1; w < kWorkers; w++) {
                    kernel_test::spawn(
                        [&result, w] {
                            churn(static_cast<uint8_t>(0x10 + w), 60, result);
                            result.finished++;
                        },
                        kPriority, "churn");
                }
            }
            churn(0x10, 60, result);
            result.finished++;
            while(result.finished.load() < kWorkers) kern_task_delay(1);
            after = memmgr_get_free_heap();
        },
        kPriority);

    EXPECT_EQ(result.finished.load(), kWorkers);
    EXPECT_EQ(result.damaged.load(), 0);
    EXPECT_EQ(result.not_zeroed.load(), 0);
    EXPECT_GT(result.rounds.load(), 1000u);
    EXPECT_EQ(after, before);
}

TEST(HeapInTasks, TracingCountsTheCallingTasksBlocks) {
    size_t untraced = 0;
    size_t after_two = 0;
    size_t after_other_task = 0;
    size_t after_free = 0;
    size_t after_disable = 0;
    kernel_test::run_in_task([&] {
        void* self = kern_task_current();
        untraced = memmgr_heap_get_thread_memory(self);
        memmgr_heap_enable_thread_trace(self);
        // Through volatile pointers: the compiler may drop an allocation
        // whose block is never used.
        void* volatile a = malloc(100);
        void* volatile b = calloc(5, 4);
        after_two = memmgr_heap_get_thread_memory(self);

        void* volatile others = nullptr;
        std::atomic<bool> done{false};
        {
            KernHostHeapScope host_heap;
            kernel_test::spawn(
                [&] {
                    others = malloc(64);
                    done = true;
                },
                kern_task_priority_get(nullptr) + 1, "other");
        }
        while(!done) kern_task_delay(1);
        after_other_task = memmgr_heap_get_thread_memory(self);

        free(a);
        after_free = memmgr_heap_get_thread_memory(self);
        memmgr_heap_disable_thread_trace(self);
        after_disable = memmgr_heap_get_thread_memory(self);
        free(b);
        free(others);
    });
    EXPECT_EQ(untraced, kMemmgrThreadNotTraced);
    EXPECT_EQ(after_two, 120u);
    EXPECT_EQ(after_other_task, 120u);
    EXPECT_EQ(after_free, 20u);
    EXPECT_EQ(after_disable, kMemmgrThreadNotTraced);
}

}  // namespace
