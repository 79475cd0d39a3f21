#include "http_api_deferred.h"

#include "http_router.h"

#include <zelk/core/check.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <atomic>
#include <cstring>

#define TAG "HttpApi"

namespace {

constexpr uint32_t kCallStack = 3072;

// One call, shared by its thread and its connection: whichever lets go
// last frees it.
struct Job {
    std::atomic<int> refs{2};
    std::atomic<bool> done{false};  // run() has returned
    uint32_t serial;                // names the call in its wake-up
    unsigned long conn_id;
    struct mg_mgr* mgr;
    HttpDeferredCall* call;
};

// What the connection holds while it waits.
struct Pending {
    Job* job;
    struct mg_connection* connection;
    struct mg_timer* deadline;  // one-shot; NULL once it has fired
};

std::atomic<int> s_running{0};
uint32_t s_next_serial = 1;  // web server thread only

void release(Job* job) {
    if(job->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete job->call;
        delete job;
    }
}

// The connection is done waiting: its answer is out, or it closed.
void finish(struct mg_connection* connection) {
    Pending* pending = static_cast<Pending*>(http_connection_context(connection)->context);
    http_api_connection_wait_end(connection, pending->deadline);
    release(pending->job);
    delete pending;
}

void on_wakeup(struct mg_connection* connection, const char* data, size_t length) {
    Pending* pending = static_cast<Pending*>(http_connection_context(connection)->context);
    uint32_t serial = 0;
    if(length != sizeof(serial)) return;
    memcpy(&serial, data, sizeof(serial));
    // A wake-up of an earlier call of this connection, answered late, is
    // not this one's.
    if(serial != pending->job->serial || !pending->job->done.load(std::memory_order_acquire)) return;
    pending->job->call->answer(connection);
    finish(connection);
}

void on_close(struct mg_connection* connection) { finish(connection); }

void on_deadline(void* arg) {
    Pending* pending = static_cast<Pending*>(arg);
    // A one-shot timer: the manager frees it after this call.
    pending->deadline = nullptr;
    ZELK_LOG_W(TAG, "Service call not done in time");
    pending->job->call->answer_late(pending->connection);
    finish(pending->connection);
}

int32_t call_thread(void* arg) {
    Job* job = static_cast<Job*>(arg);
    job->call->run();
    job->done.store(true, std::memory_order_release);
    // A connection that has gone by now drops it (no such id).
    mg_wakeup(job->mgr, job->conn_id, &job->serial, sizeof(job->serial));
    release(job);
    return 0;
}

void on_thread_state(ZelkThread* thread, ZelkThreadState state, void*) {
    if(state != ZelkThreadStateStopped) return;
    zelk_thread_free(thread);
    s_running.fetch_sub(1);
}

}  // namespace

struct mg_timer* http_api_connection_wait_begin(struct mg_connection* connection, void* context,
                                                ConnectionOnClose on_close, ConnectionOnWakeup on_wakeup,
                                                uint32_t deadline_ms, void (*on_deadline)(void*), void* arg) {
    struct mg_timer* timer = mg_timer_add(connection->mgr, deadline_ms, MG_TIMER_ONCE, on_deadline, arg);
    zelk_check(timer);
    ConnectionContext* connection_context = http_connection_context(connection);
    connection_context->context = context;
    connection_context->on_close = on_close;
    connection_context->on_wakeup = on_wakeup;
    return timer;
}

void http_api_connection_wait_end(struct mg_connection* connection, struct mg_timer* timer) {
    if(timer) {
        mg_timer_free(&connection->mgr->timers, timer);
        mg_free(timer);
    }
    ConnectionContext* context = http_connection_context(connection);
    context->on_close = nullptr;
    context->on_wakeup = nullptr;
    context->context = nullptr;
}

bool http_api_connection_busy(struct mg_connection* connection) {
    const ConnectionContext* context = http_connection_context(connection);
    return context->on_wakeup != nullptr || context->on_close != nullptr;
}

bool http_api_defer(struct mg_connection* connection, HttpDeferredCall* call, uint32_t deadline_ms) {
    if(http_api_connection_busy(connection)) {
        delete call;
        return false;
    }
    if(s_running.fetch_add(1) >= kHttpDeferredCallsMax) {
        s_running.fetch_sub(1);
        delete call;
        return false;
    }
    Job* job = new Job;
    job->serial = s_next_serial++;
    job->conn_id = connection->id;
    job->mgr = connection->mgr;
    job->call = call;
    Pending* pending = new Pending{job, connection, nullptr};
    pending->deadline =
        http_api_connection_wait_begin(connection, pending, on_close, on_wakeup, deadline_ms, on_deadline, pending);

    ZelkThread* thread = zelk_thread_alloc_ex("HttpApiCall", kCallStack, call_thread, job);
    zelk_thread_set_state_callback(thread, on_thread_state);
    zelk_thread_start(thread);
    return true;
}
