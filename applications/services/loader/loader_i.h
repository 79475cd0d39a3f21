// The loader's internals, for its service entry, its command and its tests.
#pragma once

#include "loader.h"

#include <applications.h>

#include <zelk/core/api_lock.h>
#include <zelk/core/event_flag.h>
#include <zelk/core/event_loop.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/thread.h>

#include <cstddef>

#define LOADER_TAG "Loader"

// One of the start-up tables the loader searches.
typedef struct {
    const VarnockInternalApplication* rows;
    size_t count;
} LoaderAppTable;

// The tables in search order: settings, system, debug, then the user
// applications.
inline constexpr size_t kLoaderAppTableCount = 4;

typedef struct {
    char* args;          // owned copy of the running application's argument, or NULL
    ZelkThread* thread;  // the running application, or NULL
    bool insomniac;      // an insomnia request is held for it
} LoaderAppData;

typedef enum {
    LoaderMessageTypeStart = 0,
    LoaderMessageTypeStop = 1,
    LoaderMessageTypeAppClosed = 2,
    // Reserved: no caller sends them and they have no handler.
    LoaderMessageTypeLock = 3,
    LoaderMessageTypeUnlock = 4,
    LoaderMessageTypeIsLocked = 5,
    LoaderMessageTypeGetApplicationName = 6,
    LoaderMessageTypeSendCustomSignal = 7,
    LoaderMessageTypeMax = 8,
} LoaderMessageType;

typedef struct {
    const char* name;
    const char* args;
    ZelkString* error_message;  // the caller's, or NULL
} LoaderMessageStartByName;

typedef struct {
    uint32_t signal;
    void* arg;
} LoaderMessageLoaderSendCustomSignal;

typedef struct {
    LoaderStatus value;
} LoaderMessageLoaderStatusResult;

typedef struct {
    bool value;
} LoaderMessageBoolResult;

typedef struct {
    ZelkApiLock api_lock;  // unlocked when handled; NULL: no reply
    LoaderMessageType type;
    union {
        LoaderMessageStartByName start;
        LoaderMessageLoaderSendCustomSignal custom_signal;
        ZelkString* application_name;  // the caller's
    };
    union {
        LoaderMessageLoaderStatusResult* status_value;
        LoaderMessageBoolResult* bool_value;
    };
} LoaderMessage;

struct Loader {
    ZelkEventLoop* event_loop;
    ZelkMessageQueue* queue;  // 1 LoaderMessage
    ZelkPubSub* pubsub;
    LoaderAppData app;
    // Where applications are looked up (the start-up tables on the device).
    LoaderAppTable tables[kLoaderAppTableCount];
    // The thread that owns the loop: the synchronous calls refuse it.
    ZelkThreadId thread_id;
};

// On the thread that will run the loop: the loop, the queue and the hub.
// The record is the caller's business.
Loader* loader_alloc(const LoaderAppTable tables[kLoaderAppTableCount]);
// Owner thread, loop stopped, no application running.
void loader_free(Loader* loader);

// The first row whose name or application id is `name`, tables in order;
// NULL when none.
const VarnockInternalApplication* loader_find_application(const LoaderAppTable tables[kLoaderAppTableCount],
                                                          const char* name);

// Starts each hook in its own thread "Hook thread", back to back without
// waiting for any of them; each thread frees itself when it has ended.
void loader_run_start_hooks(const VarnockInternalOnStartHook* hooks, size_t count);

// On the loader thread before its loop runs: starts `name` when it is a
// non-empty text.
void loader_start_autorun(Loader* loader, const char* name);

// The service entry (start-up table row "LoaderSrv").
int32_t loader_srv(void* context);
