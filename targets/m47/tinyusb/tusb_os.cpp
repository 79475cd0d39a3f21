// TinyUSB's operating-system layer on the runtime.
#include "tusb_os_custom.h"

#include "osal/osal.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>

namespace {

// OSAL_TIMEOUT_WAIT_FOREVER is a marker and not a length of time, so it is mapped to the kernel's
// own marker before the millisecond conversion can treat it as a number.
uint32_t ticks(uint32_t msec) { return msec == OSAL_TIMEOUT_WAIT_FOREVER ? ZelkWaitForever : zelk_ms_to_ticks(msec); }

// Given by every send to a stack queue, taken by tusb_os_wait_for_event.
ZelkSemaphore* event_posted() {
    // Allocated on the first call. The limit of 1 merges sends: three events posted before a wait
    // leave one token, so whoever wakes has to empty the queues and not take one event per wake.
    static ZelkSemaphore* sem = zelk_semaphore_alloc(1, 0);
    return sem;
}

}  // namespace

extern "C" {

void osal_task_delay(uint32_t msec) { zelk_delay_ms(msec); }

osal_semaphore_t osal_semaphore_create(osal_semaphore_def_t*) { return zelk_semaphore_alloc(1, 0); }

bool osal_semaphore_delete(osal_semaphore_t sem) {
    zelk_semaphore_free(sem);
    return true;
}

bool osal_semaphore_post(osal_semaphore_t sem, bool) {
    zelk_semaphore_release(sem);
    return true;
}

bool osal_semaphore_wait(osal_semaphore_t sem, uint32_t msec) {
    return zelk_semaphore_acquire(sem, ticks(msec)) == ZelkStatusOk;
}

// Takes tokens with a zero timeout until none is left, so it does not block.
void osal_semaphore_reset(osal_semaphore_t sem) {
    while(zelk_semaphore_acquire(sem, 0) == ZelkStatusOk) {
    }
}

osal_mutex_t osal_mutex_create(osal_mutex_def_t*) { return zelk_mutex_alloc(ZelkMutexTypeNormal); }

bool osal_mutex_delete(osal_mutex_t mutex) {
    zelk_mutex_free(mutex);
    return true;
}

bool osal_mutex_lock(osal_mutex_t mutex, uint32_t msec) {
    return zelk_mutex_acquire(mutex, ticks(msec)) == ZelkStatusOk;
}

bool osal_mutex_unlock(osal_mutex_t mutex) { return zelk_mutex_release(mutex) == ZelkStatusOk; }

osal_queue_t osal_queue_create(osal_queue_def_t* qdef) {
    // A definition can back one live queue at a time; osal_queue_delete sets the pointer back to
    // null, which allows a new create.
    zelk_check(qdef && qdef->queue == nullptr);
    // Makes the shared semaphore exist before the first send, which may come from an interrupt.
    event_posted();
    qdef->queue = zelk_message_queue_alloc(qdef->depth, qdef->item_size);
    // The handle is the definition itself, so the definition must outlive the queue.
    return qdef;
}

bool osal_queue_delete(osal_queue_t queue) {
    zelk_message_queue_free(queue->queue);
    queue->queue = nullptr;
    return true;
}

bool osal_queue_receive(osal_queue_t queue, void* data, uint32_t msec) {
    return zelk_message_queue_get(queue->queue, data, ticks(msec)) == ZelkStatusOk;
}

// From an interrupt the event is dropped when the queue is full, as the
// stack expects (it reports that as a failed assertion in its log).
bool osal_queue_send(osal_queue_t queue, const void* data, bool in_isr) {
    bool sent = zelk_message_queue_put(queue->queue, data, in_isr ? 0u : (uint32_t)ZelkWaitForever) == ZelkStatusOk;
    // Released after the put, so that a woken waiter finds the event already queued.
    if(sent) zelk_semaphore_release(event_posted());
    return sent;
}

bool osal_queue_empty(osal_queue_t queue) { return zelk_message_queue_get_count(queue->queue) == 0; }

bool tusb_os_wait_for_event(uint32_t msec) {
    return zelk_semaphore_acquire(event_posted(), ticks(msec)) == ZelkStatusOk;
}

}  // extern "C"
