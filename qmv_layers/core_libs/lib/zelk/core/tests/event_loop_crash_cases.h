// The crash cases of the event loop, its timers and the kernel timers (run
// by the crash case runner) with the message each must halt with.
#pragma once

namespace crash_cases {

struct EventLoopCrashExpectation {
    const char* name;
    const char* message;
};

inline constexpr EventLoopCrashExpectation kEventLoopCrashExpectations[] = {
    {"event_loop_free_with_active_timer", "zelk_check failed"},
    {"event_loop_free_with_waiting_subscription", "zelk_check failed"},
    {"event_loop_free_while_running", "zelk_check failed"},
    {"event_loop_pend_from_another_thread", "zelk_check failed"},
    {"event_loop_subscribe_twice", "zelk_check failed"},
    {"event_loop_second_reader_in_another_loop", "zelk_check failed"},
    {"event_loop_subscribe_without_direction", "Fatal Error"},
    {"event_loop_unsubscribe_not_subscribed", "zelk_check failed"},
    {"event_loop_free_subscribed_queue", "zelk_check failed"},
    {"event_loop_tick_with_zero_interval", "zelk_check failed"},
    {"event_loop_timer_request_after_free", "zelk_check failed"},
    {"event_loop_timer_of_unknown_type", "zelk_check failed"},
    {"event_loop_periodic_timer_of_zero_interval", "zelk_check failed"},
    {"kernel_timer_start_forever", "zelk_check failed"},
    {"kernel_timer_alloc_in_interrupt", "zelk_check failed"},
};

}  // namespace crash_cases
