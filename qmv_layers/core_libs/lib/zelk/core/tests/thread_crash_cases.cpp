// Crash cases of threads, records, hubs and observable states: misuse that
// must halt the device. Each case runs in the task "crasher" (priority 16)
// or in an interrupt handler; see crash_cases.h.
#include "crash_cases.h"

#include <zelk/core/kernel.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/state.h>
#include <zelk/core/thread.h>

namespace {

// Serves two ends: in thread_service_returns its return is the misuse itself, while elsewhere it
// is only a valid callback, so that the missing stack or the service kind is all that can be
// refused.
int32_t return_at_once(void*) { return 0; }

// The flag a helper thread sets on the case's thread once it is where the
// case needs it.
constexpr uint32_t kHelperInPlace = 0x2;

// The context is the id of the task that started the helper, passed in as an opaque pointer and
// cast back here.
void tell_starter(void* starter) { zelk_thread_flags_set(static_cast<ZelkThreadId>(starter), kHelperInPlace); }

// Waits with no timeout, so a helper that ends or blocks before calling tell_starter would hang
// the case. Bit 0x2 is kept apart from bit 0x1, on which the helpers park.
void wait_for_helper() { zelk_thread_flags_wait(kHelperInPlace, ZelkFlagWaitAny, ZelkWaitForever); }

// Reports to its starter first, then parks on a flag that no case sets. thread_join_service passes
// a null starter, which does no harm because that thread is never started.
int32_t wait_forever(void* starter) {
    tell_starter(starter);
    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
    return 0;
}

// A started thread that stays Running until the process ends.
ZelkThread* running_thread() {
    // The current id goes along as the context, so this must be called on the task that then waits
    // for the helper.
    ZelkThread* thread = zelk_thread_alloc_ex("waiter", 1024, wait_forever, zelk_thread_get_current_id());
    zelk_thread_start(thread);
    // Without this wait the caller could act on a thread that has not yet entered its callback,
    // and would test a state other than Running.
    wait_for_helper();
    return thread;
}

int32_t join_itself(void* context) {
    zelk_thread_join(static_cast<ZelkThread*>(context));
    return 0;
}

// An arbitrary non-null value; the cases only register it and never dereference it.
void* const kSomeData = reinterpret_cast<void*>(0x1234);

}  // namespace

// Threads ----------------------------------------------------------------------

CRASH_CASE(thread_service_returns, InTask) {
    zelk_thread_init();
    zelk_thread_start(zelk_thread_alloc_service("svc", 1024, return_at_once, nullptr));
    // Gives "svc" time to run and return. The halt has to come from that thread, since the report
    // names it as the origin.
    zelk_delay_ms(100);
}
CRASH_CASE(thread_stack_size_zero, InTask) { zelk_thread_set_stack_size(zelk_thread_alloc(), 0); }
// 1022 is 4 * 255 + 2, so it breaks only the rule on multiples of 4.
CRASH_CASE(thread_stack_size_not_multiple_of_4, InTask) { zelk_thread_set_stack_size(zelk_thread_alloc(), 1022); }
CRASH_CASE(thread_stack_size_above_max, InTask) { zelk_thread_set_stack_size(zelk_thread_alloc(), 262144); }
CRASH_CASE(thread_stack_size_of_service, InTask) {
    // 2048 would be a valid size, so what is refused is changing a service's stack.
    zelk_thread_set_stack_size(zelk_thread_alloc_service("svc", 1024, return_at_once, nullptr), 2048);
}
CRASH_CASE(thread_priority_above_31, InTask) { zelk_thread_set_priority(zelk_thread_alloc(), (ZelkThreadPriority)32); }
CRASH_CASE(thread_start_without_callback, InTask) {
    ZelkThread* thread = zelk_thread_alloc();
    // The stack is set so that the callback is the only thing missing at the start.
    zelk_thread_set_stack_size(thread, 1024);
    zelk_thread_start(thread);
}
CRASH_CASE(thread_start_without_stack, InTask) {
    ZelkThread* thread = zelk_thread_alloc();
    zelk_thread_set_callback(thread, return_at_once);
    zelk_thread_start(thread);
}
CRASH_CASE(thread_setter_while_running, InTask) { zelk_thread_set_name(running_thread(), "renamed"); }
CRASH_CASE(thread_start_while_running, InTask) { zelk_thread_start(running_thread()); }
CRASH_CASE(thread_signal_callback_from_other_thread_while_running, InTask) {
    // The calling task is what counts here: thread_test.cpp shows a running thread changing its
    // own callback.
    zelk_thread_set_signal_callback(running_thread(), nullptr, nullptr);
}
CRASH_CASE(thread_free_running, InTask) { zelk_thread_free(running_thread()); }
CRASH_CASE(thread_free_service, InTask) {
    // The service has not been started, so the refusal cannot come from a Running state.
    zelk_thread_free(zelk_thread_alloc_service("svc", 1024, return_at_once, nullptr));
}
CRASH_CASE(thread_return_code_while_running, InTask) { zelk_thread_get_return_code(running_thread()); }
CRASH_CASE(thread_join_itself, InTask) {
    ZelkThread* thread = zelk_thread_alloc_ex("selfjoin", 1024, join_itself, nullptr);
    // The handle exists only after the allocation, so the thread gets itself as context here,
    // before the start, because setters are refused on a running thread.
    zelk_thread_set_context(thread, thread);
    zelk_thread_start(thread);
    zelk_delay_ms(100);
}
CRASH_CASE(thread_join_service, InTask) {
    zelk_thread_join(zelk_thread_alloc_service("svc", 1024, wait_forever, nullptr));
}
CRASH_CASE(thread_local_storage_slot_1, InTask) {
    zelk_thread_local_storage_pointer_get(zelk_thread_get_current_id(), 1);
}
// "crasher" is a plain kernel task, not a ZelkThread.
CRASH_CASE(thread_stdout_outside_a_thread, InTask) { zelk_thread_stdout_write("x\n", 2); }
CRASH_CASE(thread_stdin_outside_a_thread, InTask) {
    char c;
    zelk_thread_stdin_read(&c, 1, 0);
}
// The list is never touched: the context check comes first, and an
// interrupt cannot allocate one.
CRASH_CASE(thread_enumerate_in_interrupt, InInterrupt) {
    alignas(16) static unsigned char not_a_list[64];
    zelk_thread_enumerate(reinterpret_cast<ZelkThreadList*>(not_a_list));
}
CRASH_CASE(thread_yield_in_interrupt, InInterrupt) { zelk_thread_yield(); }

// Records ----------------------------------------------------------------------

CRASH_CASE(record_without_registry, InTask) { zelk_record_exists("loader"); }
CRASH_CASE(record_create_twice, InTask) {
    zelk_record_init();
    zelk_record_create("loader", kSomeData);
    zelk_record_create("loader", kSomeData);
}
CRASH_CASE(record_null_name, InTask) {
    zelk_record_init();
    zelk_record_open(nullptr);
}
CRASH_CASE(record_close_unknown, InTask) {
    zelk_record_init();
    zelk_record_close("loader");
}
CRASH_CASE(record_close_more_often_than_opened, InTask) {
    zelk_record_init();
    zelk_record_create("loader", kSomeData);
    zelk_record_open("loader");
    zelk_record_close("loader");
    // One open allows one close. The first close used it up, so this one has no open to match.
    zelk_record_close("loader");
}
CRASH_CASE(record_destroy_unknown, InTask) {
    zelk_record_init();
    zelk_record_destroy("loader");
}

// Hubs and states ----------------------------------------------------------------

CRASH_CASE(pubsub_unsubscribe_unknown, InTask) {
    ZelkPubSub* hub = zelk_pubsub_alloc();
    ZelkPubSub* other = zelk_pubsub_alloc();
    // The subscription is valid but belongs to the other hub, which tests ownership and not a bad
    // pointer.
    ZelkPubSubSubscription* sub = zelk_pubsub_subscribe(
        other, [](const void*, void*) {}, nullptr);
    zelk_pubsub_unsubscribe(hub, sub);
}
CRASH_CASE(pubsub_subscribe_without_callback, InTask) { zelk_pubsub_subscribe(zelk_pubsub_alloc(), nullptr, nullptr); }
CRASH_CASE(state_of_zero_bytes, InTask) { zelk_state_alloc(0); }
CRASH_CASE(state_release_without_acquire, InTask) { zelk_state_release(zelk_state_alloc(4)); }
CRASH_CASE(state_set_without_value, InTask) { zelk_state_set(zelk_state_alloc(4), nullptr); }

namespace {
// Must be set before the holder starts, as hold_state reads it at once.
ZelkState* s_held_state;
// Takes the lock before it reports, so the starter's wait ends only once the state is held. It
// then parks without releasing.
int32_t hold_state(void* starter) {
    zelk_state_acquire(s_held_state);
    tell_starter(starter);
    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
    return 0;
}
}  // namespace

// The lock is held elsewhere for good: after 5000 ms the device halts.
CRASH_CASE(state_lock_not_had_in_5000_ms, InTask) {
    s_held_state = zelk_state_alloc(4);
    ZelkThread* holder = zelk_thread_alloc_ex("holder", 1024, hold_state, zelk_thread_get_current_id());
    zelk_thread_start(holder);
    wait_for_helper();
    uint32_t value;
    // Reading needs the lock that the holder keeps, so this call blocks until the time limit halts
    // the device; the value is never used.
    zelk_state_get(s_held_state, &value);
}
