// Crash cases of the kernel objects, the log, the crash routine and the heap.
#include "crash_cases.h"

#include <zelk/core/check.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>

// Library assertions must stay on in this file whatever the build type.
#undef NDEBUG
#include <cassert>
#include <cstdlib>
#include <cstring>

CRASH_CASE(check_in_task, InTask) { zelk_check(1 == 2); }
CRASH_CASE(assert_in_task, InTask) { zelk_assert(false); }
CRASH_CASE(default_message, InTask) { zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT); }
CRASH_CASE(text_message, InTask) { zelk_crash("You are doing it wrong"); }
CRASH_CASE(check_in_interrupt, InInterrupt) { zelk_check(false); }
CRASH_CASE(check_before_scheduler, BeforeScheduler) { zelk_check(false); }
CRASH_CASE(library_assert, InTask) {
    volatile int one = 1;
    assert(one == 2);
}
CRASH_CASE(abort_call, InTask) { abort(); }

// A check that fails inside a log handler, which holds the log mutex: the
// report must still come out.
static void failing_handler(const uint8_t* data, size_t size, void*) {
    if(size == 7 && memcmp(data, "boom!\r\n", 7) == 0) zelk_check(false);
}
CRASH_CASE(check_inside_log_handler, InTask) {
    zelk_log_add_handler({failing_handler, nullptr});
    zelk_log_tx(reinterpret_cast<const uint8_t*>("boom!\r\n"), 7);
}

// Kept in a global so that the compiler cannot drop the allocations.
void* volatile g_block;
CRASH_CASE(malloc_zero, InTask) {
    volatile size_t zero = 0;
    g_block = malloc(zero);
}
CRASH_CASE(out_of_memory, InTask) { g_block = malloc(3u * 1024u * 1024u); }
CRASH_CASE(malloc_in_interrupt, InInterrupt) { g_block = malloc(16); }
// The process's own string duplicates, as every library linked into the
// firmware calls them.
// The host C library declares their text never null, which the undefined-
// behaviour checks would enforce before the firmware's own check is reached.
const char* volatile g_no_text = nullptr;
static __attribute__((no_sanitize("nonnull-attribute"))) void copy_no_text() { g_block = strdup(g_no_text); }
static __attribute__((no_sanitize("nonnull-attribute"))) void copy_no_text_up_to_4() {
    g_block = strndup(g_no_text, 4);
}
CRASH_CASE(strdup_null, InTask) { copy_no_text(); }
CRASH_CASE(strndup_null, InTask) { copy_no_text_up_to_4(); }
CRASH_CASE(event_flag_above_24_bits, InTask) { zelk_event_flag_set(zelk_event_flag_alloc(), 0x1000000); }
CRASH_CASE(queue_of_zero_messages, InTask) { zelk_message_queue_alloc(0, 4); }
CRASH_CASE(null_queue, InTask) { zelk_message_queue_get_count(nullptr); }
CRASH_CASE(unknown_mutex_type, InTask) { zelk_mutex_alloc((ZelkMutexType)7); }
CRASH_CASE(semaphore_initial_above_max, InTask) { zelk_semaphore_alloc(2, 3); }
CRASH_CASE(delay_in_interrupt, InInterrupt) { zelk_delay_tick(1); }
CRASH_CASE(log_level_above_trace, InTask) { zelk_log_set_level((ZelkLogLevel)7); }
CRASH_CASE(no_crash_control, InTask) {}
