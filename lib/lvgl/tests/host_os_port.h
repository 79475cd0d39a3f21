// An OS port on host threads for tests and benchmarks, with the device port's semantics: named
// threads that are never deleted, non-recursive mutexes, and thread signals where one thread
// waits at a time and a signal with nobody waiting is remembered once.
//
// host_os_port_hook, when set, is called on the calling thread as a signal is given and as a
// wait returns, so that a test can look at shared state at the hand-over points.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lvgl.h"

enum HostSyncPoint { HostSyncSignal, HostSyncWaitReturned };

struct HostThreadInfo {
    std::string name;
    lv_thread_prio_t prio;
    size_t stack;
};

inline thread_local std::string host_thread_name;  // "" on threads the port did not make
inline void (*host_os_port_hook)(HostSyncPoint point) = nullptr;

// Threads made through the port so far, in order (under host_threads_mutex()).
inline std::vector<HostThreadInfo>& host_threads() {
    static auto* v = new std::vector<HostThreadInfo>;  // never destroyed: threads outlive main
    return *v;
}
inline std::mutex& host_threads_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

namespace host_port_detail {

// Mutexes and signals are never deleted (a worker may wait on one after lv_deinit); they are
// kept here so that they stay reachable.
template <typename T>
T* keep(T* p) {
    static auto* kept = new std::vector<void*>;
    static auto* m = new std::mutex;
    std::lock_guard<std::mutex> l(*m);
    kept->push_back(p);
    return p;
}

struct Sync {
    std::mutex m;
    std::condition_variable cv;
    bool pending = false;
};

inline lv_result_t thread_init(lv_thread_t* t, const char* name, lv_thread_prio_t prio, void (*cb)(void*), size_t stack,
                               void* user_data) {
    {
        std::lock_guard<std::mutex> l(host_threads_mutex());
        host_threads().push_back({name, prio, stack});
    }
    t->callback = cb;
    t->user_data = user_data;
    std::string n = name;
    // Detached: threads are never deleted, and the process may end while one is parked.
    std::thread([n, cb, user_data] {
        host_thread_name = n;
        cb(user_data);
    }).detach();
    return LV_RESULT_OK;
}
inline lv_result_t thread_delete(lv_thread_t*) { return LV_RESULT_INVALID; }
inline lv_result_t mutex_init(lv_mutex_t* m) {
    m->port = keep(new std::mutex);
    return LV_RESULT_OK;
}
inline lv_result_t mutex_lock(lv_mutex_t* m) {
    static_cast<std::mutex*>(m->port)->lock();
    return LV_RESULT_OK;
}
inline lv_result_t mutex_unlock(lv_mutex_t* m) {
    static_cast<std::mutex*>(m->port)->unlock();
    return LV_RESULT_OK;
}
inline lv_result_t sync_init(lv_thread_sync_t* s) {
    s->port = keep(new Sync);
    return LV_RESULT_OK;
}
inline lv_result_t sync_wait(lv_thread_sync_t* s) {
    auto* y = static_cast<Sync*>(s->port);
    {
        std::unique_lock<std::mutex> l(y->m);
        y->cv.wait(l, [y] { return y->pending; });
        y->pending = false;
    }
    if (host_os_port_hook) host_os_port_hook(HostSyncWaitReturned);
    return LV_RESULT_OK;
}
inline lv_result_t sync_signal(lv_thread_sync_t* s) {
    if (host_os_port_hook) host_os_port_hook(HostSyncSignal);
    auto* y = static_cast<Sync*>(s->port);
    {
        std::lock_guard<std::mutex> l(y->m);
        y->pending = true;
    }
    y->cv.notify_one();
    return LV_RESULT_OK;
}
inline lv_result_t sync_delete(lv_thread_sync_t*) { return LV_RESULT_OK; }

}  // namespace host_port_detail

inline const lv_os_port_t* host_os_port() {
    namespace d = host_port_detail;
    static const lv_os_port_t port = {d::thread_init, d::thread_delete, d::mutex_init, d::mutex_lock,  d::mutex_unlock,
                                      d::sync_init,   d::sync_wait,     d::sync_signal, d::sync_delete};
    return &port;
}
