// Misuse of the loader that must halt the device, one case per child process
// (see loader_crash_test.cpp). Each case brings up what it needs itself: the
// scrub queue, the records, a scrubber and a "LoaderSrv" thread.
#include "crash_cases.h"

#include "loader_i.h"

#include <zelk/core/kernel.h>
#include <zelk/core/record.h>
#include <zelk/core/thread.h>

#include <atomic>

namespace {

// Set by the loader thread and read by the callbacks, which are registered with a NULL context and
// have no other way to the loader.
std::atomic<Loader*> s_loader{nullptr};

// Its signal callback runs on the loader thread and calls the loader back.
bool reentrant_signal(uint32_t, void*, void*) { return loader_is_locked(s_loader.load()); }

// Waits for a flag that no case sets, so it is still running when the signal arrives.
int32_t reentrant_app(void*) {
    zelk_thread_set_signal_callback(zelk_thread_get_current(), reentrant_signal, nullptr);
    zelk_thread_flags_wait(0x1, ZelkFlagWaitAny, ZelkWaitForever);
    return 0;
}

const VarnockInternalApplication kApps[] = {
    {reentrant_app, "Reentrant", "reentrant", 2048, VarnockInternalApplicationFlagDefault},
};
const LoaderAppTable kTables[kLoaderAppTableCount] = {{nullptr, 0}, {nullptr, 0}, {nullptr, 0}, {kApps, 1}};

int32_t scrubber(void*) {
    for(;;) zelk_thread_scrub();
}

int32_t loader_thread(void*) {
    // Allocated on the thread that runs the loop, because calls from the loader's own thread are
    // told by the thread id it keeps.
    Loader* loader = loader_alloc(kTables);
    // Stored only after loader_alloc has returned, so start_loader cannot hand out a half-built
    // loader.
    s_loader = loader;
    for(;;) zelk_event_loop_run(loader->event_loop);
}

Loader* start_loader() {
    zelk_thread_init();
    zelk_record_init();
    ZelkThread* init = zelk_thread_alloc_ex("Init", 1024, scrubber, nullptr);
    zelk_thread_set_priority(init, ZelkThreadPriorityInit);
    zelk_thread_start(init);
    // The expected crash reports name this thread, so the name must stay as it is.
    zelk_thread_start(zelk_thread_alloc_ex("LoaderSrv", 2048, loader_thread, nullptr));
    while(!s_loader.load()) zelk_delay_ms(1);
    return s_loader.load();
}

// Hub callbacks run on the loader thread. The first event comes while loader_start is being
// handled, so that call never returns to the case.
void call_back_on_before_load(const void*, void*) {
    ZelkString* name = zelk_string_alloc();
    loader_get_application_name(s_loader.load(), name);
}

}  // namespace

// The signal is sent from the case's thread, but the halt is reported on "LoaderSrv", where the
// callback makes its call.
CRASH_CASE(call_from_an_application_signal_callback, InTask) {
    Loader* loader = start_loader();
    loader_start(loader, "Reentrant", nullptr, nullptr);
    loader_send_signal(loader, ZelkSignalCustom, nullptr);
}
CRASH_CASE(call_from_a_hub_callback, InTask) {
    Loader* loader = start_loader();
    zelk_pubsub_subscribe(loader_get_pubsub(loader), call_back_on_before_load, nullptr);
    loader_start(loader, "Reentrant", nullptr, nullptr);
}
// Put straight into the queue, since no public call sends such a type. LoaderMessageTypeMax is 8,
// one past the last real type, 7.
CRASH_CASE(message_type_out_of_range, InTask) {
    Loader* loader = start_loader();
    LoaderMessage message = {};
    message.type = LoaderMessageTypeMax;
    zelk_message_queue_put(loader->queue, &message, ZelkWaitForever);
    // Gives the loader thread time to take the message and halt before the case itself ends.
    zelk_delay_ms(1000);
}
// Lock is 3 and thus within the range, so here it is the lack of a handler that must halt.
CRASH_CASE(reserved_message_type, InTask) {
    Loader* loader = start_loader();
    LoaderMessage message = {};
    message.type = LoaderMessageTypeLock;
    zelk_message_queue_put(loader->queue, &message, ZelkWaitForever);
    zelk_delay_ms(1000);
}
// Fails on the calling thread, so no loader has to be running.
CRASH_CASE(start_on_null, InTask) { loader_start(nullptr, "Reentrant", nullptr, nullptr); }
CRASH_CASE(start_without_name, InTask) { loader_start(start_loader(), nullptr, nullptr, nullptr); }
CRASH_CASE(pubsub_of_null, InTask) { loader_get_pubsub(nullptr); }
