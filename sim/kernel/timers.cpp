// Software timers and deferred calls, run by the timer task "TimersSrv".
//
// Commands reach the timer task through its own kernel queue, as on the real
// kernel, so a timer started from a task takes effect when the timer task
// next runs. Auto-reload timers re-arm from their previous expiry, so a
// periodic timer does not drift when the task is late.
#include "kernel_internal.h"

#include <new>

using namespace kern;

namespace {

struct Timer {
    ListNode node;  // active list, ordered by expiry
    uint64_t expiry;
    KernTick period;
    bool auto_reload;
    bool active;
    void* id;
    KernTimerCallback callback;
    const char* name;
};
static_assert(sizeof(Timer) <= sizeof(KernStaticTimer), "KernStaticTimer too small");

enum CommandKind : uint32_t { CmdStart, CmdStop, CmdReset, CmdChangePeriod, CmdDelete, CmdPend };

struct Command {
    CommandKind kind;
    Timer* timer;
    uint64_t issued;  // tick at which the command was given
    KernTick value;
    KernPendedFunction fn;
    void* arg1;
    uint32_t arg2;
};

KernStaticQueue s_queue_object;
Command s_queue_storage[kKernTimerQueueLength];
KernQueue* s_queue = nullptr;
List s_active;  // touched only by the timer task

Timer* T(KernTimer* t) { return reinterpret_cast<Timer*>(t); }

void insert_active(Timer* timer) {
    List::remove(&timer->node);
    for(ListNode* node = s_active.head.next; node != &s_active.head; node = node->next) {
        if(static_cast<Timer*>(node->owner)->expiry > timer->expiry) {
            s_active.insert_before(node, &timer->node);
            return;
        }
    }
    s_active.push_back(&timer->node);
}

bool send(const Command& command, KernTick timeout) { return kern_queue_send(s_queue, &command, timeout); }

bool send_from_isr(const Command& command, bool* woken) { return kern_queue_send_from_isr(s_queue, &command, woken); }

Command make(CommandKind kind, Timer* timer, KernTick value = 0) {
    Command command{};
    command.kind = kind;
    command.timer = timer;
    command.issued = g_kernel.tick.load();
    command.value = value;
    return command;
}

void process(const Command& c) {
    Timer* timer = c.timer;
    switch(c.kind) {
    case CmdStart:
    case CmdReset:
        timer->active = true;
        timer->expiry = c.issued + timer->period;
        insert_active(timer);
        break;
    case CmdChangePeriod:
        timer->period = c.value;
        timer->active = true;
        timer->expiry = c.issued + timer->period;
        insert_active(timer);
        break;
    case CmdStop:
    case CmdDelete:
        timer->active = false;
        List::remove(&timer->node);
        break;
    case CmdPend: c.fn(c.arg1, c.arg2); break;
    }
}

}  // namespace

void kern::timers_start() {
    s_active.init();
    s_queue = kern_queue_create_static(kKernTimerQueueLength, sizeof(Command), s_queue_storage, &s_queue_object);
}

void kern::timer_task_main(void*) {
    for(;;) {
        KernTick wait = kKernWaitForever;
        if(!s_active.empty()) {
            uint64_t now = g_kernel.tick.load();
            uint64_t next = static_cast<Timer*>(s_active.first()->owner)->expiry;
            wait = next > now ? (KernTick)(next - now) : 0;
        }
        Command command;
        if(kern_queue_receive(s_queue, &command, wait)) {
            process(command);
            continue;
        }
        uint64_t now = g_kernel.tick.load();
        while(!s_active.empty()) {
            Timer* timer = static_cast<Timer*>(s_active.first()->owner);
            if(timer->expiry > now) break;
            List::remove(&timer->node);
            if(timer->auto_reload && timer->period > 0) {
                timer->expiry += timer->period;
                // A timer that fell more than a period behind fires once and
                // moves on rather than firing in a burst.
                if(timer->expiry <= now) timer->expiry = now + timer->period - (now - timer->expiry) % timer->period;
                insert_active(timer);
            } else {
                timer->active = false;
            }
            timer->callback(reinterpret_cast<KernTimer*>(timer));
        }
    }
}

KernTimer* kern_timer_create_static(const char* name, KernTick period, bool auto_reload, void* id,
                                    KernTimerCallback callback, KernStaticTimer* object) {
    if(!callback) fatal("timer without callback");
    Timer* timer = new(static_cast<void*>(object)) Timer{};
    timer->node.owner = timer;
    timer->period = period;
    timer->auto_reload = auto_reload;
    timer->id = id;
    timer->callback = callback;
    timer->name = name;
    return reinterpret_cast<KernTimer*>(timer);
}

bool kern_timer_start(KernTimer* t, KernTick timeout) { return send(make(CmdStart, T(t)), timeout); }
bool kern_timer_stop(KernTimer* t, KernTick timeout) { return send(make(CmdStop, T(t)), timeout); }
bool kern_timer_reset(KernTimer* t, KernTick timeout) { return send(make(CmdReset, T(t)), timeout); }
bool kern_timer_change_period(KernTimer* t, KernTick period, KernTick timeout) {
    return send(make(CmdChangePeriod, T(t), period), timeout);
}
bool kern_timer_delete(KernTimer* t, KernTick timeout) { return send(make(CmdDelete, T(t)), timeout); }
bool kern_timer_start_from_isr(KernTimer* t, bool* woken) { return send_from_isr(make(CmdStart, T(t)), woken); }
bool kern_timer_stop_from_isr(KernTimer* t, bool* woken) { return send_from_isr(make(CmdStop, T(t)), woken); }

// The active flag and expiry belong to the timer task; reading them from
// elsewhere is a snapshot, as on the real kernel.
bool kern_timer_is_active(KernTimer* t) {
    Region region;
    return T(t)->active;
}
KernTick kern_timer_expiry(KernTimer* t) {
    Region region;
    return (KernTick)T(t)->expiry;
}
KernTick kern_timer_period(KernTimer* t) { return T(t)->period; }
void* kern_timer_id(KernTimer* t) { return T(t)->id; }
void kern_timer_set_id(KernTimer* t, void* id) { T(t)->id = id; }
KernTaskHandle kern_timer_task() { return reinterpret_cast<KernTaskHandle>(g_kernel.timer_task); }

bool kern_pend_function_call(KernPendedFunction fn, void* arg1, uint32_t arg2, KernTick timeout) {
    Command command = make(CmdPend, nullptr);
    command.fn = fn;
    command.arg1 = arg1;
    command.arg2 = arg2;
    return send(command, timeout);
}

bool kern_pend_function_call_from_isr(KernPendedFunction fn, void* arg1, uint32_t arg2, bool* woken) {
    Command command = make(CmdPend, nullptr);
    command.fn = fn;
    command.arg1 = arg1;
    command.arg2 = arg2;
    return send_from_isr(command, woken);
}
