// The thread list behind "top": one item per task, kept across enumerations
// so that CPU load is the difference of two run-time readings.
#include "check.h"
#include "core_port.h"
#include "memmgr.h"
#include "thread.h"

#include <kernel/kernel.h>

#include <cstdlib>
#include <unordered_map>
#include <vector>

// The vector and the map hold the same item pointers, and each item is its own heap block, so
// growing either container doesn't move an item. A pointer handed out stays valid until the item
// is dropped by zelk_thread_list_process or the list is freed.
struct ZelkThreadList {
    std::vector<ZelkThreadListItem*> items;  // in order of first appearance
    std::unordered_map<ZelkThreadId, ZelkThreadListItem*> search;
    // Zero also means that no reading has been taken yet; zelk_thread_list_process reports no load
    // until both run-time readings are non-zero.
    uint32_t runtime_previous = 0;
    uint32_t runtime_current = 0;
    uint32_t isr_previous = 0;
    uint32_t isr_current = 0;
};

namespace {

// Load figures above this are a counter glitch (a task that started or a
// counter that wrapped between the readings), not a measurement.
constexpr float kCpuPlausibleMax = 200.0f;

// Returns string literals, so an item's `state` is never freed and outlives the status array it
// was read from.
const char* state_text(KernTaskState state) {
    switch(state) {
    case KernTaskRunning: return "Running";
    case KernTaskReady: return "Ready";
    case KernTaskBlocked: return "Blocked";
    case KernTaskSuspended: return "Suspended";
    case KernTaskDeleted: return "Deleted";
    case KernTaskInvalid: return "Invalid";
    }
    return "?";
}

}  // namespace

ZelkThreadList* zelk_thread_list_alloc() { return new ZelkThreadList(); }

void zelk_thread_list_free(ZelkThreadList* instance) {
    zelk_check(instance);
    // The items are freed through the vector alone, as the map holds the same pointers.
    for(ZelkThreadListItem* item : instance->items) free(item);
    delete instance;
}

size_t zelk_thread_list_size(const ZelkThreadList* instance) {
    zelk_check(instance);
    return instance->items.size();
}

ZelkThreadListItem* zelk_thread_list_get_at(ZelkThreadList* instance, size_t position) {
    zelk_check(instance);
    zelk_check(position < instance->items.size());
    return instance->items[position];
}

ZelkThreadListItem* zelk_thread_list_get_or_insert(ZelkThreadList* instance, ZelkThreadId thread) {
    zelk_check(instance);
    auto found = instance->search.find(thread);
    if(found != instance->search.end()) return found->second;
    // Zero-filled, so a new item's first enumeration moves a 0 into counter_previous, which
    // zelk_thread_list_process takes as "no earlier reading" and answers with a load of 0.
    auto* item = static_cast<ZelkThreadListItem*>(calloc(1, sizeof(ZelkThreadListItem)));
    item->thread = thread;
    instance->items.push_back(item);
    instance->search.emplace(thread, item);
    return item;
}

// `tick` must be the value stamped on the items just seen: an item with another stamp is removed.
void zelk_thread_list_process(ZelkThreadList* instance, uint32_t runtime, uint32_t tick) {
    zelk_check(instance);
    instance->runtime_previous = instance->runtime_current;
    instance->runtime_current = runtime;
    instance->isr_previous = instance->isr_current;
    instance->isr_current = zelk_core_port_time_in_isr_total();

    // Unsigned subtraction stays right across one wrap: from 0xFFFFFFF0 to 0x10 gives 0x20.
    const uint32_t runtime_delta = instance->runtime_current - instance->runtime_previous;
    const bool runtime_valid = instance->runtime_current != 0 && instance->runtime_previous != 0 && runtime_delta;

    auto& items = instance->items;
    for(auto it = items.begin(); it != items.end();) {
        ZelkThreadListItem* item = *it;
        // The map entry goes first because its key is read from the item, which is freed next.
        if(item->tick != tick) {
            // Not seen by this enumeration: the thread is gone.
            instance->search.erase(item->thread);
            free(item);
            it = items.erase(it);
            continue;
        }
        float cpu = 0.0f;
        // A counter that moved from 1000 to 1500 while run time advanced by 2000 gives 500 / 2000
        // * 100 = 25 percent.
        if(runtime_valid && item->counter_previous != 0 && item->counter_current != item->counter_previous) {
            cpu = (float)(item->counter_current - item->counter_previous) / (float)runtime_delta * 100.0f;
            // A counter that went backwards, say from 5000 to 100, wraps to a difference of over
            // four billion and normally ends up here as 0.
            if(cpu > kCpuPlausibleMax) cpu = 0.0f;
        }
        item->cpu = cpu;
        ++it;
    }
}

float zelk_thread_list_get_isr_time(const ZelkThreadList* instance) {
    zelk_check(instance);
    const uint32_t runtime_delta = instance->runtime_current - instance->runtime_previous;
    // Two readings in the same microsecond (or none yet) carry no figure.
    if(runtime_delta == 0) return 0.0f;
    // A fraction, unlike the percent in `cpu`: 50 units in interrupts out of 1000 give 0.05. After
    // a single enumeration the previous readings are still 0, so the figure covers the counters'
    // whole run so far.
    return (float)(instance->isr_current - instance->isr_previous) / (float)runtime_delta;
}

bool zelk_thread_enumerate(ZelkThreadList* instance) {
    zelk_check(instance);
    zelk_check(!kern_in_isr());

    // Held until the list is complete, so that no other task can run and create or delete threads
    // between the count, the status snapshot and the name, application id and stack look-ups by
    // handle.
    kern_suspend_all();
    const uint32_t tick = kern_tick_count();
    const uint32_t count = kern_task_count();
    auto* status = static_cast<KernTaskStatus*>(pvPortMalloc(count * sizeof(KernTaskStatus)));
    if(!status) {
        // The scheduler must be resumed on this path too; the list still holds the previous
        // enumeration unchanged.
        kern_resume_all();
        return false;
    }
    // Mark every item unseen, so that a thread that vanished within the same
    // tick as the previous enumeration is still dropped.
    for(ZelkThreadListItem* item : instance->items) item->tick = tick - 1;
    uint32_t total_runtime = 0;
    const uint32_t filled = kern_task_status_all(status, count, &total_runtime);

    for(uint32_t i = 0; i < filled; i++) {
        const KernTaskStatus& task = status[i];
        ZelkThreadListItem* item = zelk_thread_list_get_or_insert(instance, task.handle);
        item->thread = task.handle;
        item->app_id = zelk_thread_get_appid(task.handle);
        // Only the pointer is kept, so the text is not the list's to free.
        item->name = task.name;
        item->priority = (ZelkThreadPriority)task.current_priority;
        item->stack_address = (uintptr_t)task.stack_base;
        const size_t heap = memmgr_heap_get_thread_memory(task.handle);
        // The "not traced" marker becomes 0, so a reader can't tell it from a traced thread that
        // holds no memory.
        item->heap = heap == kMemmgrThreadNotTraced ? 0 : heap;
        // The kernel counts the stack in 4-byte words: 256 words are shown as 1024 bytes.
        item->stack_size = task.stack_words * 4u;
        item->stack_min_free = zelk_thread_get_stack_space(task.handle);
        item->state = state_text(task.state);
        // The old reading has to be moved before the new one overwrites it; the load is computed
        // from this pair.
        item->counter_previous = item->counter_current;
        item->counter_current = task.runtime_counter;
        item->tick = tick;
    }

    vPortFree(status);
    zelk_thread_list_process(instance, total_runtime, tick);
    kern_resume_all();
    return true;
}
