// Service calls that may wait long (the Wi-Fi and BLE commands wait for the
// co-processor, without limit when it never answers) run on a short-lived
// thread of their own, so that the web server keeps serving every other
// connection meanwhile. The request stays open and is answered later on the
// web server thread: with the call's result once it returns, or with the
// route's time-out answer when the deadline passes first. Exactly one of
// the two is sent; a call that ends after its deadline, or after its
// connection closed, is dropped.
//
// Threading: http_api_defer on the web server thread; run() on the call's
// own thread; answer() and answer_late() on the web server thread.
#pragma once

#include "http_router.h"

#include <cstdint>

class HttpDeferredCall {
public:
    virtual ~HttpDeferredCall() = default;
    // The blocking service call, on the call's own thread.
    virtual void run() = 0;
    // The answer from run()'s result.
    virtual void answer(struct mg_connection* connection) = 0;
    // The answer when run() has not returned by the deadline.
    virtual void answer_late(struct mg_connection* connection) = 0;
};

// The most calls running at once, across all connections.
inline constexpr int kHttpDeferredCallsMax = 4;

// Starts `call` (taken over) for the connection's request. False, with
// `call` freed and nothing answered, when kHttpDeferredCallsMax calls run
// already or the connection is waiting for an answer of its own.
bool http_api_defer(struct mg_connection* connection, HttpDeferredCall* call, uint32_t deadline_ms);

// True while the connection waits for a late answer (a deferred call, or a
// route of its own kind that set the connection's wake-up and close
// callbacks): a request pipelined behind it must not take them over.
bool http_api_connection_busy(struct mg_connection* connection);

// The start of such a wait: the connection's context, its close and
// wake-up callbacks, and a one-shot timer of `deadline_ms` calling
// `on_deadline(arg)`, which is returned.
struct mg_timer* http_api_connection_wait_begin(struct mg_connection* connection, void* context,
                                                ConnectionOnClose on_close, ConnectionOnWakeup on_wakeup,
                                                uint32_t deadline_ms, void (*on_deadline)(void*), void* arg);

// The end of such a wait: frees the wait's one-shot timer unless it is
// NULL (one that has fired is the manager's to free) and clears the
// connection's wake-up and close callbacks and context, so that the
// connection serves its next request as any other.
void http_api_connection_wait_end(struct mg_connection* connection, struct mg_timer* timer);
