// Inside of the event loop, shared by the loop and its timers only.
#pragma once

#include "event_loop.h"
#include "event_loop_timer.h"
#include "kernel.h"
#include "mutex.h"  // ZelkThreadId

#include <deque>
#include <map>

// Holds a critical section for the enclosing scope.
class ZelkEventLoopCriticalSection {
public:
    ZelkEventLoopCriticalSection() : info_(__zelk_critical_enter()) {}
    ~ZelkEventLoopCriticalSection() { __zelk_critical_exit(info_); }
    ZelkEventLoopCriticalSection(const ZelkEventLoopCriticalSection&) = delete;
    ZelkEventLoopCriticalSection& operator=(const ZelkEventLoopCriticalSection&) = delete;

private:
    __ZelkCriticalInfo info_;
};

// Circular intrusive list with a sentinel; a node is a member while linked.
// Nodes record their container so that lists of different record types
// share one implementation.
struct ZelkEventLoopListNode {
    ZelkEventLoopListNode* prev = nullptr;
    ZelkEventLoopListNode* next = nullptr;
    void* owner = nullptr;
    bool linked() const { return next != nullptr; }
};

template <typename T>
class ZelkEventLoopList {
public:
    ZelkEventLoopList() { head_.prev = head_.next = &head_; }
    ZelkEventLoopList(const ZelkEventLoopList&) = delete;
    ZelkEventLoopList& operator=(const ZelkEventLoopList&) = delete;

    bool empty() const { return head_.next == &head_; }
    T* front() const { return empty() ? nullptr : static_cast<T*>(head_.next->owner); }
    T* back() const { return empty() ? nullptr : static_cast<T*>(head_.prev->owner); }

    void push_back(ZelkEventLoopListNode* node) { insert_after(head_.prev, node); }
    void push_front(ZelkEventLoopListNode* node) { insert_after(&head_, node); }
    // `position` NULL inserts at the front.
    void insert_after(ZelkEventLoopListNode* position, ZelkEventLoopListNode* node) {
        if(!position) position = &head_;
        node->prev = position;
        node->next = position->next;
        position->next->prev = node;
        position->next = node;
    }
    T* pop_front() {
        if(empty()) return nullptr;
        ZelkEventLoopListNode* node = head_.next;
        remove(node);
        return static_cast<T*>(node->owner);
    }
    // Walking from the back: the node before `node`, NULL at the front.
    ZelkEventLoopListNode* prev_of(ZelkEventLoopListNode* node) const {
        return node->prev == &head_ ? nullptr : node->prev;
    }
    ZelkEventLoopListNode* last() const { return empty() ? nullptr : head_.prev; }

    static void remove(ZelkEventLoopListNode* node) {
        if(!node->linked()) return;
        node->prev->next = node->next;
        node->next->prev = node->prev;
        node->prev = node->next = nullptr;
    }

private:
    ZelkEventLoopListNode head_;
};

struct ZelkEventLoopItem {
    ZelkEventLoop* owner;  // NULL once released during its own callback
    ZelkEventLoopEvent event;
    void* object;
    const ZelkEventLoopContract* contract;
    ZelkEventLoopEventCallback callback;
    void* callback_context;
    ZelkEventLoopListNode waiting;  // "waiting" while linked
};

typedef enum {
    ZelkEventLoopTimerRequestNone = 0,
    ZelkEventLoopTimerRequestStart = 1,
    ZelkEventLoopTimerRequestStop = 2,
    ZelkEventLoopTimerRequestFree = 3,
} ZelkEventLoopTimerRequest;

struct ZelkEventLoopTimer {
    ZelkEventLoop* owner;
    ZelkEventLoopTimerCallback callback;
    void* context;
    uint32_t interval;       // ticks of the current run
    uint32_t start_time;     // tick at which the current period began
    uint32_t next_interval;  // used by the next applied Start
    ZelkEventLoopListNode timer_node;
    ZelkEventLoopListNode queue_node;
    ZelkEventLoopTimerRequest request;
    bool active;  // in the loop's timer list
    bool periodic;
};

struct ZelkEventLoopPendingQueueItem {
    ZelkEventLoopPendingCallback callback;
    void* context;
};

struct ZelkEventLoopTick {
    uint32_t interval;
    uint32_t prev_time;
    ZelkEventLoopTickCallback callback;
    void* callback_context;
};

struct ZelkEventLoopCustom {
    uint32_t events;
    ZelkEventLoopCustomCallback callback;
    void* context;
};

struct ZelkEventLoop {
    ZelkThreadId thread_id;
    ZelkEventLoopState state;
    ZelkEventLoopItem* current_item;
    std::map<void*, ZelkEventLoopItem*> tree;
    // Touched by other threads and interrupts (link notification): only
    // inside critical sections.
    ZelkEventLoopList<ZelkEventLoopItem> waiting_list;
    ZelkEventLoopList<ZelkEventLoopTimer> timer_list;   // by remaining time
    ZelkEventLoopList<ZelkEventLoopTimer> timer_queue;  // pending requests, FIFO
    std::deque<ZelkEventLoopPendingQueueItem> pending_queue;
    ZelkEventLoopTick tick;
    ZelkEventLoopCustom custom;  // `events` only inside critical sections
};

// Posts wake bits on the owner's notification index 2; any context.
void zelk_event_loop_post(ZelkEventLoop* loop, uint32_t flags);
// Check failure unless called by the owner.
void zelk_event_loop_check_owner(const ZelkEventLoop* loop);

// Timer side of a pass (event_loop_timer.cpp).
void zelk_event_loop_timer_process_queue(ZelkEventLoop* loop);
// Delivers at most one expired timer; true when one fired.
bool zelk_event_loop_timer_process_expired(ZelkEventLoop* loop);
// Ticks until the first timer expires, or ZelkWaitForever.
uint32_t zelk_event_loop_timer_get_wait_time(ZelkEventLoop* loop);
