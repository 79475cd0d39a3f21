// Misuse of pipes that must halt the device, run one per child process (see
// pipe_crash_test.cpp). Each case runs in the task "crasher".
#include "crash_cases.h"

#include "containers/pipe.h"

#include <zelk/core/event_loop.h>

namespace {

// Never called: both cases that pass it halt before subscribing.
void on_data(PipeSide*, void*) {}

}  // namespace

CRASH_CASE(pipe_free_attached, InTask) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    // The loop stays attached so that pipe_free stops at its check of event_loop, before it
    // touches the shared state.
    pipe_attach_to_event_loop(pipe.alices_side, zelk_event_loop_alloc());
    pipe_free(pipe.alices_side);
}
CRASH_CASE(pipe_attach_twice, InTask) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    ZelkEventLoop* loop = zelk_event_loop_alloc();
    pipe_attach_to_event_loop(pipe.alices_side, loop);
    // The same loop again: the check refuses any attached side, not just a change of loop.
    pipe_attach_to_event_loop(pipe.alices_side, loop);
}
CRASH_CASE(pipe_attach_to_no_loop, InTask) { pipe_attach_to_event_loop(pipe_alloc(16, 1).alices_side, nullptr); }
CRASH_CASE(pipe_detach_detached, InTask) { pipe_detach_from_event_loop(pipe_alloc(16, 1).alices_side); }
CRASH_CASE(pipe_callback_on_detached_side, InTask) {
    // Event 0 is valid, so the missing loop alone causes the halt.
    pipe_set_data_arrived_callback(pipe_alloc(16, 1).alices_side, on_data, (ZelkEventLoopEvent)0);
}
CRASH_CASE(pipe_callback_event_with_in, InTask) {
    PipeSideBundle pipe = pipe_alloc(16, 1);
    // Attached first, so that the In flag is what fails rather than a missing loop.
    pipe_attach_to_event_loop(pipe.alices_side, zelk_event_loop_alloc());
    pipe_set_broken_callback(pipe.alices_side, on_data, ZelkEventLoopEventIn);
}
CRASH_CASE(pipe_send_on_null_side, InTask) { pipe_send(nullptr, "x", 1); }
