// Tasks of the simulated kernel: the host thread behind each task, and the
// task calls (creation, deletion, delays, suspension, priorities, status).
#include "kernel_internal.h"

#include <kernel/host.h>
#include <kernel/host_process.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace kern {

namespace {
constexpr size_t kHostStackSize = 256 * 1024;
constexpr size_t kAltStackSize = 64 * 1024;
constexpr uint8_t kStackPaint = 0xA5;
constexpr int kTaskHostNice = -20;
}  // namespace

// Host threads

void set_thread_realtime(int priority) {
    if(!g_kernel.realtime) return;
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// Paints the thread's stack below the current frame (for its high-water
// mark) and publishes the stack's bounds and the thread's CPU clock.
static void paint_stack(HostThread* host) {
    uintptr_t low = 0;
    uint8_t marker;
    uintptr_t top = (uintptr_t)&marker;
    pthread_attr_t attr;
    if(pthread_getattr_np(pthread_self(), &attr) == 0) {
        void* address = nullptr;
        size_t size = 0;
        size_t guard = 0;
        pthread_attr_getstack(&attr, &address, &size);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
        low = (uintptr_t)address + guard + 64;
        // Leave a margin for this function.
        uintptr_t paint_top = top - 1024;
        if(paint_top > low) memset((void*)low, kStackPaint, paint_top - low);
    }
    clockid_t cpu_clock;
    if(pthread_getcpuclockid(pthread_self(), &cpu_clock) != 0) cpu_clock = CLOCK_MONOTONIC;
    // Other threads read these under the lock (a task's status, the tick's
    // pacing) from the moment the task exists: they see the painted stack
    // once they see its bounds.
    Lock lock(g_kernel.lock);
    host->stack_low = low;
    host->stack_top = low ? top : 0;
    host->cpu_clock = cpu_clock;
}

// A deleted task's thread on its way out. The deleter posts the permit that
// woke it with the kernel lock held and may still be inside that call: once
// this thread has had the lock too, no other thread can reach the record.
static void release_host_thread(HostThread* host) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // no kick is meant for it any more
    self().no_preempt = 1;
    self().host = nullptr;
    self().firmware = false;
    { Lock lock(g_kernel.lock); }
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
    sem_destroy(&host->run);
    std::free(host->alt_stack);
    delete host;
}

static void* task_thread_main(void* raw) {
    HostThread* host = static_cast<HostThread*>(raw);
    self().host = host;
    self().firmware = true;
    self().no_preempt = 1;
    stack_t alt{};
    alt.ss_sp = host->alt_stack;
    alt.ss_size = kAltStackSize;
    sigaltstack(&alt, nullptr);
    {
        // pthread_getattr_np allocates; this thread does not hold the CPU yet.
        KernHostHeapScope host_heap;
        paint_stack(host);
    }
    // top -H, perf and gdb show the task, not the program.
    kern_host_thread_name(host->task->name);
    // With real-time scheduling, task threads run at the highest nice level:
    // still below the tick and the device models, but ahead of the host's
    // ordinary work, so that a hand-over lands at once on a busy core.
    if(g_kernel.realtime) setpriority(PRIO_PROCESS, (id_t)gettid(), kTaskHostNice);
    if(sigsetjmp(host->exit_jump, 1) == 0) {
        wait_permit(host);
        Task* task = host->task;
        {
            Lock lock(g_kernel.lock);
            land_locked();
            update_attention_locked();
        }
        kern_switch_release();
        task->fn(task->arg);
        // A task function must not return on the real kernel.
        fatal("task function returned");
    }
    // The task was deleted: release the host side and end the thread.
    release_host_thread(host);
    return nullptr;
}

static void start_host_thread(Task* task) {
    KernHostHeapScope host_heap;
    HostThread* host = new HostThread;
    host->task = task;
    sem_init(&host->run, 0, 0);
    host->alt_stack = std::malloc(kAltStackSize);
    task->host = host;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kHostStackSize + (size_t)task->stack_words * 4u * 4u);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    // Task threads run under the host's normal policy whatever their
    // creator runs at: which task runs is the kernel's decision, and a busy
    // task must not use up the host's real-time budget, which would stall
    // the tick and the device models that do run at real-time priority.
    sched_param normal{};
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &normal);
    // The new thread must not take signals meant for the CPU holder before
    // it has its alternate stack; it inherits this mask and unblocks later.
    int rc = pthread_create(&host->thread, &attr, task_thread_main, host);
    pthread_attr_destroy(&attr);
    if(rc != 0) fatal("cannot create a host thread for a task");
}

}  // namespace kern

using namespace kern;

// ---------------------------------------------------------------------------
// Tasks

KernTaskHandle kern_task_create_static(KernTaskFunction fn, const char* name, uint32_t stack_words, void* arg,
                                       uint32_t priority, void* stack, KernStaticTask* tcb) {
    if(!fn || !tcb || priority >= kKernPriorities) fatal("bad task parameters");
    Task* task = new(static_cast<void*>(tcb)) Task{};
    task->state_node.owner = task->event_node.owner = task->all_node.owner = task;
    task->priority = task->base_priority = priority;
    task->fn = fn;
    task->arg = arg;
    task->stack = stack;
    task->stack_words = stack_words;
    if(name) {
        strncpy(task->name, name, kKernTaskNameMax);
        task->name[kKernTaskNameMax] = '\0';
    }
    start_host_thread(task);
    Region region;
    task->number = g_kernel.next_number++;
    g_kernel.all.push_back(&task->all_node);
    g_kernel.task_count++;
    make_ready_locked(task);
    preempt_check_locked(region.lock);
    return reinterpret_cast<KernTaskHandle>(task);
}

KernTaskHandle kern_task_current() {
    if(!g_kernel.started) return nullptr;
    return reinterpret_cast<KernTaskHandle>(g_kernel.current);
}

void kern_task_delete(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || task->state == KernTaskDeleted) return;
    List::remove(&task->event_node);
    remove_from_ready_locked(task);
    List::remove(&task->all_node);
    g_kernel.task_count--;
    task->state = KernTaskDeleted;
    if(task == g_kernel.current) {
        reschedule_locked(region.lock);  // does not return
        fatal("deleted task resumed");
    }
    // Its thread leaves at its permit wait; it frees its host record only
    // after this region has released the lock (release_host_thread).
    HostThread* host = task->host;
    host->killed.store(true);
    sem_post(&host->run);
}

void kern_task_delay(KernTick ticks) {
    Region region;
    if(ticks == 0) {
        Task* me = g_kernel.current;
        List::remove(&me->state_node);
        g_kernel.ready[me->priority].push_back(&me->state_node);
        reschedule_locked(region.lock);
        return;
    }
    block_current_locked(region.lock, nullptr, ticks);
}

void kern_task_yield() { kern_task_delay(0); }

void kern_task_suspend(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    List::remove(&task->event_node);
    remove_from_ready_locked(task);
    task->delayed = false;
    task->state = KernTaskSuspended;
    g_kernel.suspended.push_back(&task->state_node);
    if(task == g_kernel.current) reschedule_locked(region.lock);
}

void kern_task_resume(KernTaskHandle handle) {
    Region region;
    Task* task = as_task(handle);
    if(task->state != KernTaskSuspended) return;
    make_ready_locked(task);
    preempt_check_locked(region.lock);
}

uint32_t kern_task_priority_get(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return task->priority;
}

static void set_priority_locked(Task* task, uint32_t priority) {
    if(task->priority == priority) return;
    bool ready = task->state == KernTaskReady || task->state == KernTaskRunning;
    if(ready) remove_from_ready_locked(task);
    task->priority = priority;
    if(ready) {
        g_kernel.ready[priority].push_back(&task->state_node);
        g_kernel.ready_mask |= 1u << priority;
    }
}

void kern_task_priority_set(KernTaskHandle handle, uint32_t priority) {
    if(priority >= kKernPriorities) fatal("bad priority");
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    task->base_priority = priority;
    if(task->mutexes_held == 0 || priority > task->priority) set_priority_locked(task, priority);
    if(g_kernel.started) {
        Task* best = highest_ready_locked();
        if(best != g_kernel.current) {
            if(g_kernel.suspended_depth > 0) {
                g_kernel.yield_pending = true;
            } else {
                reschedule_locked(region.lock);
            }
        }
    }
}

// Priority inheritance helpers for mutexes (lock held).
void kern::inherit_priority_locked(Task* holder, uint32_t priority) {
    if(holder->priority < priority) set_priority_locked(holder, priority);
}
void kern::disinherit_priority_locked(Task* holder) {
    if(holder->mutexes_held == 0 && holder->priority != holder->base_priority) {
        set_priority_locked(holder, holder->base_priority);
    }
}

const char* kern_task_name(KernTaskHandle handle) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return task ? task->name : nullptr;
}

KernTaskState kern_task_state(KernTaskHandle handle) {
    Region region;
    Task* task = as_task(handle);
    if(!task) return KernTaskInvalid;
    return task->state;
}

static uint32_t high_water_words(Task* task) {
    HostThread* host = task->host;
    if(!host || host->stack_low == 0) return task->stack_words;
    const uint8_t* p = reinterpret_cast<const uint8_t*>(host->stack_low);
    const uint8_t* end = reinterpret_cast<const uint8_t*>(host->stack_top);
    while(p < end && *p == kStackPaint) ++p;
    size_t used = (size_t)(end - p);
    // The painting stopped 1 KiB below the entry frame; what the task used
    // is what lies below that margin.
    size_t task_used = used > 1024 ? used - 1024 : 0;
    size_t requested = (size_t)task->stack_words * 4u;
    return task_used >= requested ? 0u : (uint32_t)((requested - task_used) / 4u);
}

uint32_t kern_task_stack_high_water(KernTaskHandle handle) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    return high_water_words(task);
}

void* kern_task_tls_get(KernTaskHandle handle, uint32_t index) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || index >= kKernTlsSlots) return nullptr;
    return task->tls[index];
}

void kern_task_tls_set(KernTaskHandle handle, uint32_t index, void* value) {
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task || index >= kKernTlsSlots) return;
    task->tls[index] = value;
}

KernTaskTicks kern_task_ticks(KernTaskHandle handle) {
    Region region;
    Task* task = handle ? as_task(handle) : g_kernel.current;
    if(!task) return {};
    return {(KernTick)task->blocked_tick, (KernTick)task->ready_tick, (KernTick)task->ran_tick};
}

uint32_t kern_task_count() {
    Region region;
    return g_kernel.task_count;
}

uint32_t kern_task_status_all(KernTaskStatus* array, uint32_t capacity, uint32_t* total_runtime) {
    Region region;
    uint32_t n = 0;
    uint64_t now = now_us();
    // A hand-over still under way counts as waited up to now.
    uint64_t waiting = g_kernel.handover ? now - g_kernel.handover_began_us : 0;
    for(ListNode* node = g_kernel.all.head.next; node != &g_kernel.all.head && n < capacity; node = node->next) {
        Task* task = task_of(node);
        KernTaskStatus& s = array[n++];
        s.handle = reinterpret_cast<KernTaskHandle>(task);
        s.name = task->name;
        s.number = task->number;
        s.state = task->state;
        s.current_priority = task->priority;
        s.base_priority = task->base_priority;
        uint64_t runtime = task->runtime_us;
        if(task == g_kernel.current) runtime += now - task->switched_in_us - waiting;
        s.runtime_counter = (uint32_t)runtime;
        s.stack_base = task->stack;
        s.stack_words = task->stack_words;
        s.stack_high_water = high_water_words(task);
    }
    if(total_runtime) *total_runtime = (uint32_t)(now - g_kernel.start_us - g_kernel.handover_wait_us - waiting);
    return n;
}
