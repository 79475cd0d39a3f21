// The loader: its requests, handled one at a time on "LoaderSrv", the
// application thread's life and the start-up hooks.
#include "loader_i.h"

#include <zelk_hal_cortex.h>
#include <zelk_hal_memory.h>

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/memmgr.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t kHookStackSize = 2048;
// The application thread's end reaches the loader as this custom event bit:
// its state callback runs on the thread scrubber "Init", which must never
// wait for room in the loader's queue (every other thread's end would wait
// behind it).
constexpr uint32_t kLoaderEventAppClosed = 1u << 0;

// A synchronous call from the loader's own thread would wait for a reply
// that only this thread can give.
void loader_check_caller(const Loader* loader) {
    zelk_check(loader);
    if(zelk_thread_get_current_id() == loader->thread_id) {
        zelk_crash("Loader API called from the loader thread");
    }
}

// Hands a request to the loader thread and blocks until it has been handled. The lock must be in
// the message before the put, because the queue holds a copy. Result pointers may point to the
// caller's stack, since the caller does not return before the handler is done with them.
void loader_send_message(Loader* loader, LoaderMessage* message) {
    message->api_lock = zelk_api_lock_alloc();
    zelk_check(zelk_message_queue_put(loader->queue, message, ZelkWaitForever) == ZelkStatusOk);
    zelk_api_lock_wait_and_free(message->api_lock);
}

void loader_publish(Loader* loader, LoaderEventType type) {
    LoaderEvent event = {type};
    zelk_pubsub_publish(loader->pubsub, &event);
}

// Needs a running application; callers test app.thread first.
const char* loader_running_name(const Loader* loader) {
    return zelk_thread_get_name(zelk_thread_get_id(loader->app.thread));
}

// Thread state callback, on "Init" when it has scrubbed the application.
void loader_thread_state_callback(ZelkThread* thread, ZelkThreadState state, void* context) {
    (void)thread;
    // Other state changes are ignored: the loader acts on an application's end, not on its start.
    if(state != ZelkThreadStateStopped) return;
    zelk_event_loop_set_custom_event(static_cast<Loader*>(context)->event_loop, kLoaderEventAppClosed);
}

// Runs on the loader thread with no application present. It announces the load, copies the
// arguments, prepares the thread and starts it last; loader_handle_app_closed later undoes these
// steps.
void loader_start_application(Loader* loader, const VarnockInternalApplication* row, const char* args) {
    ZELK_LOG_I(LOADER_TAG, "Starting %s", row->name);
    loader_publish(loader, LoaderEventTypeApplicationBeforeLoad);

    // Cleared when the previous application was closed; a pointer left here would be overwritten
    // and its memory lost.
    zelk_check(loader->app.args == nullptr);
    // Copied because the caller is released as soon as the start is answered, while the
    // application may use its arguments until it ends. Null and empty text both arrive as null.
    if(args && args[0] != '\0') loader->app.args = strdup(args);

    ZelkThread* thread = zelk_thread_alloc_ex(row->name, (uint32_t)row->stack_size, row->app, loader->app.args);
    zelk_thread_set_appid(thread, row->appid);

    if(zelk_hal_memory_get_heap_track_mode() >= ZelkHalMemoryHeapTrackModeMain) {
        zelk_thread_enable_heap_trace(thread);
    } else {
        zelk_thread_disable_heap_trace(thread);
    }

    // An application without this flag keeps the device awake while it runs. The entry is noted in
    // insomniac so that closing makes exactly one matching exit.
    if(!(row->flags & VarnockInternalApplicationFlagInsomniaSafe)) {
        zelk_hal_power_insomnia_enter();
        loader->app.insomniac = true;
    }

    // The thread is stored and its callback set before the start, so even an application that ends
    // at once is reported and found by loader_handle_app_closed.
    loader->app.thread = thread;
    zelk_thread_set_state_context(thread, loader);
    zelk_thread_set_state_callback(thread, loader_thread_state_callback);
    zelk_thread_start(thread);
}

// Starts an application if none is running and the name is known. A running one is reported before
// the name is looked up, so an unknown name also gets AppStarted then. It returns once the thread
// is started and does not wait for the application to end.
LoaderStatus loader_do_start_by_name(Loader* loader, const char* name, const char* args, ZelkString* error_message) {
    LoaderStatus status;
    // The result text is made only for a caller who asked for it.
    ZelkString* text = error_message;
    if(loader->app.thread) {
        status = LoaderStatusErrorAppStarted;
        if(text)
            zelk_string_printf(text, "Loader is locked, please close the \"%s\" first", loader_running_name(loader));
    } else if(const VarnockInternalApplication* row = loader_find_application(loader->tables, name)) {
        loader_start_application(loader, row, args);
        if(text) zelk_string_set_str(text, "App started");
        return LoaderStatusOk;
    } else {
        status = LoaderStatusErrorUnknownApp;
        if(text) zelk_string_printf(text, "Application \"%s\" not found", name);
    }
    // Reached by the two failures alone, since a successful start has returned above.
    if(text) {
        ZELK_LOG_E(LOADER_TAG, "Status [%d]: %s", (int)status, zelk_string_get_cstr(text));
    } else {
        ZELK_LOG_E(LOADER_TAG, "Status [%d]", (int)status);
    }
    return status;
}

// Handlers, one per message type ------------------------------------------------

void loader_handle_start(Loader* loader, LoaderMessage* message) {
    message->status_value->value =
        loader_do_start_by_name(loader, message->start.name, message->start.args, message->start.error_message);
}

void loader_handle_stop(Loader* loader, LoaderMessage* message) {
    LoaderStatus status;
    if(!loader->app.thread) {
        status = LoaderStatusErrorAppNotRunning;
    } else if(zelk_thread_signal(loader->app.thread, ZelkSignalExit, nullptr)) {
        // The application ends in its own time; AppClosed follows.
        status = LoaderStatusOk;
    } else {
        status = LoaderStatusErrorNoSignalHandler;
    }
    message->status_value->value = status;
}

// Frees what the application held and unlocks the loader. It comes from the custom event with a
// null message, so it must not read the message.
void loader_handle_app_closed(Loader* loader, LoaderMessage* message) {
    (void)message;
    zelk_assert(loader->app.thread);
    // The join comes before the frees because the thread could use its arguments up to its end.
    // The return code is then read while the thread object still exists.
    zelk_thread_join(loader->app.thread);
    ZELK_LOG_I(LOADER_TAG, "App returned: %li", (long)zelk_thread_get_return_code(loader->app.thread));

    free(loader->app.args);
    loader->app.args = nullptr;
    if(loader->app.insomniac) {
        zelk_hal_power_insomnia_exit();
        loader->app.insomniac = false;
    }
    zelk_thread_free(loader->app.thread);
    loader->app.thread = nullptr;

    ZELK_LOG_I(LOADER_TAG, "Application stopped. Free heap: %zu", memmgr_get_free_heap());
    // Published last, when app.thread is already null and the next start can be accepted.
    loader_publish(loader, LoaderEventTypeApplicationStopped);
}

void loader_handle_is_locked(Loader* loader, LoaderMessage* message) {
    // Still true between the application's own end and the handling of its closed event.
    message->bool_value->value = loader->app.thread != nullptr;
}

void loader_handle_get_application_name(Loader* loader, LoaderMessage* message) {
    if(loader->app.thread) {
        // Copied into the caller's string, so it stays valid after the application's thread is
        // freed. With no application running the string is left unchanged.
        zelk_string_set_str(message->application_name, loader_running_name(loader));
        message->bool_value->value = true;
    } else {
        message->bool_value->value = false;
    }
}

void loader_handle_send_custom_signal(Loader* loader, LoaderMessage* message) {
    // False covers both cases: no application is running, or the signal call itself returned
    // false.
    message->bool_value->value =
        loader->app.thread &&
        zelk_thread_signal(loader->app.thread, message->custom_signal.signal, message->custom_signal.arg);
}

typedef void (*LoaderMessageHandler)(Loader* loader, LoaderMessage* message);

// Indexed by message type, so the order must follow the enum. A null entry stops the device at the
// check in loader_queue_callback.
constexpr std::array<LoaderMessageHandler, LoaderMessageTypeMax> kLoaderMessageHandlers = {
    loader_handle_start,
    loader_handle_stop,
    loader_handle_app_closed,
    nullptr,  // Lock
    nullptr,  // Unlock
    loader_handle_is_locked,
    loader_handle_get_application_name,
    loader_handle_send_custom_signal,
};

// Handles one message per call, on the loader thread, so handlers can change the application's
// state without a lock.
void loader_queue_callback(void* object, void* context) {
    auto* loader = static_cast<Loader*>(context);
    LoaderMessage message;
    zelk_check(zelk_message_queue_get(static_cast<ZelkMessageQueue*>(object), &message, ZelkWaitForever) ==
               ZelkStatusOk);
    // The unsigned cast also turns a negative type into a large number, which fails the check
    // before the table is indexed.
    zelk_check((uint32_t)message.type < LoaderMessageTypeMax);
    LoaderMessageHandler handler = kLoaderMessageHandlers[message.type];
    zelk_check(handler);
    handler(loader, &message);
    // Must come last: it lets the caller return, and the result pointers in the message may then
    // point to a stack frame that is gone.
    zelk_api_lock_unlock(message.api_lock);
}

void loader_custom_event_callback(uint32_t events, void* context) {
    // One bit is enough, because a second application cannot start before the first one's end has
    // been handled.
    if(events & kLoaderEventAppClosed) loader_handle_app_closed(static_cast<Loader*>(context), nullptr);
}

int32_t loader_hook_thread_body(void* context) {
    // The hook's function pointer travels as the thread's context and is turned back into its own
    // type for the call.
    reinterpret_cast<VarnockInternalOnStartHook>(context)();
    return 0;
}

// Nobody joins a hook thread, so it is freed here once it has stopped.
void loader_hook_thread_state_callback(ZelkThread* thread, ZelkThreadState state, void* context) {
    (void)context;
    if(state == ZelkThreadStateStopped) zelk_thread_free(thread);
}

}  // namespace

// Public calls --------------------------------------------------------------------

LoaderStatus loader_start(Loader* loader, const char* name, const char* args, ZelkString* error_message) {
    // Must precede the send: a call from the loader thread would block on its own queue.
    loader_check_caller(loader);
    zelk_check(name);
    LoaderMessageLoaderStatusResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStart;
    // The pointers are borrowed, not copied. The loader thread writes error_message while this
    // caller waits, so the string needs no lock; null asks for no text.
    message.start = {name, args, error_message};
    message.status_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

// Returns when the exit signal has been delivered or refused, possibly before the application has
// ended. ApplicationStopped on the hub marks the real end.
LoaderStatus loader_stop(Loader* loader) {
    loader_check_caller(loader);
    LoaderMessageLoaderStatusResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeStop;
    message.status_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

bool loader_is_locked(Loader* loader) {
    loader_check_caller(loader);
    LoaderMessageBoolResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeIsLocked;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

// On false, name keeps what it held before the call.
bool loader_get_application_name(Loader* loader, ZelkString* name) {
    loader_check_caller(loader);
    zelk_check(name);
    LoaderMessageBoolResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeGetApplicationName;
    message.application_name = name;
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

bool loader_send_signal(Loader* loader, uint32_t signal, void* arg) {
    loader_check_caller(loader);
    LoaderMessageBoolResult result = {};
    LoaderMessage message = {};
    message.type = LoaderMessageTypeSendCustomSignal;
    message.custom_signal = {signal, arg};
    message.bool_value = &result;
    loader_send_message(loader, &message);
    return result.value;
}

// Sends no message, so it may also be called on the loader thread. The pointer is set in
// loader_alloc and stays the same until loader_free.
ZelkPubSub* loader_get_pubsub(Loader* loader) {
    zelk_check(loader);
    return loader->pubsub;
}

// Internals -------------------------------------------------------------------------

const VarnockInternalApplication* loader_find_application(const LoaderAppTable tables[kLoaderAppTableCount],
                                                          const char* name) {
    // The first match wins, so earlier tables take precedence over later ones. A row matches on
    // its name or its appid, and case matters.
    for(size_t t = 0; t < kLoaderAppTableCount; ++t) {
        for(size_t i = 0; i < tables[t].count; ++i) {
            const VarnockInternalApplication* row = &tables[t].rows[i];
            if(strcmp(name, row->name) == 0 || strcmp(name, row->appid) == 0) return row;
        }
    }
    return nullptr;
}

// Must be called on the thread that will run the event loop, because the current thread's id is
// what loader_check_caller later compares against.
Loader* loader_alloc(const LoaderAppTable tables[kLoaderAppTableCount]) {
    auto* loader = static_cast<Loader*>(malloc(sizeof(Loader)));
    loader->event_loop = zelk_event_loop_alloc();
    // Room for one message: while it is full, a further caller waits inside the put until the
    // loader has taken the waiting request.
    loader->queue = zelk_message_queue_alloc(1, sizeof(LoaderMessage));
    loader->pubsub = zelk_pubsub_alloc();
    loader->app = {};
    // Copies each table's pointer and count, not its rows, so the rows must outlive the loader.
    for(size_t t = 0; t < kLoaderAppTableCount; ++t) loader->tables[t] = tables[t];
    loader->thread_id = zelk_thread_get_current_id();
    zelk_event_loop_subscribe_message_queue(loader->event_loop, loader->queue, ZelkEventLoopEventIn,
                                            loader_queue_callback, loader);
    zelk_event_loop_set_custom_event_callback(loader->event_loop, loader_custom_event_callback, loader);
    return loader;
}

// Allowed only without an application, whose closing needs this event loop. The queue is taken off
// the loop before either is freed.
void loader_free(Loader* loader) {
    zelk_check(loader && !loader->app.thread);
    zelk_event_loop_unsubscribe(loader->event_loop, loader->queue);
    zelk_event_loop_free(loader->event_loop);
    zelk_message_queue_free(loader->queue);
    zelk_pubsub_free(loader->pubsub);
    free(loader);
}

// Starts the hooks in table order, each on its own thread, and returns without waiting for them.
// Hooks can therefore overlap and must not rely on an earlier one having finished.
void loader_run_start_hooks(const VarnockInternalOnStartHook* hooks, size_t count) {
    ZELK_LOG_I(LOADER_TAG, "Executing %d system start hooks", (int)count);
    for(size_t i = 0; i < count; ++i) {
        ZelkThread* thread = zelk_thread_alloc_ex("Hook thread", kHookStackSize, loader_hook_thread_body,
                                                  reinterpret_cast<void*>(hooks[i]));
        zelk_thread_set_priority(thread, ZelkThreadPriorityNormal);
        zelk_thread_set_appid(thread, "loader");
        // Set before the start, so the end of even a very short hook is seen and its thread is
        // freed.
        zelk_thread_set_state_callback(thread, loader_hook_thread_state_callback);
        zelk_thread_start(thread);
    }
}

void loader_start_autorun(Loader* loader, const char* name) {
    // A null or empty name means no autorun. For any other name the status is dropped, and a
    // failure shows in the log alone.
    if(!name || name[0] == '\0') return;
    ZELK_LOG_I(LOADER_TAG, "Starting autorun app: %s", name);
    // On the loader thread itself: the handler, not the synchronous call.
    loader_do_start_by_name(loader, name, nullptr, nullptr);
}
