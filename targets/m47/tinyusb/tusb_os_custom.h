/* TinyUSB's operating-system layer on the runtime: binary semaphores,
 * plain mutexes and message queues (tusb_os.cpp). Timeouts are in
 * milliseconds; OSAL_TIMEOUT_WAIT_FOREVER waits without limit. */
#ifndef KIVO_TUSB_OS_CUSTOM_H
#define KIVO_TUSB_OS_CUSTOM_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZelkSemaphore ZelkSemaphore;
typedef struct ZelkMutex ZelkMutex;
typedef struct ZelkMessageQueue ZelkMessageQueue;

/* The runtime allocates the objects itself: the definitions carry nothing. */
typedef struct {
    uint8_t unused;
} osal_semaphore_def_t;
typedef ZelkSemaphore* osal_semaphore_t;
typedef osal_semaphore_def_t osal_mutex_def_t;
typedef ZelkMutex* osal_mutex_t;

typedef struct {
    uint16_t depth;
    uint16_t item_size;
    ZelkMessageQueue* queue;
} osal_queue_def_t;
typedef osal_queue_def_t* osal_queue_t;

#define OSAL_QUEUE_DEF(_int_set, _name, _depth, _type) osal_queue_def_t _name = {_depth, sizeof(_type), NULL}

void osal_task_delay(uint32_t msec);

osal_semaphore_t osal_semaphore_create(osal_semaphore_def_t* semdef);
bool osal_semaphore_delete(osal_semaphore_t sem);
bool osal_semaphore_post(osal_semaphore_t sem, bool in_isr);
bool osal_semaphore_wait(osal_semaphore_t sem, uint32_t msec);
void osal_semaphore_reset(osal_semaphore_t sem);

osal_mutex_t osal_mutex_create(osal_mutex_def_t* mdef);
bool osal_mutex_delete(osal_mutex_t mutex);
bool osal_mutex_lock(osal_mutex_t mutex, uint32_t msec);
bool osal_mutex_unlock(osal_mutex_t mutex);

osal_queue_t osal_queue_create(osal_queue_def_t* qdef);
bool osal_queue_delete(osal_queue_t queue);
bool osal_queue_receive(osal_queue_t queue, void* data, uint32_t msec);
bool osal_queue_send(osal_queue_t queue, const void* data, bool in_isr);
bool osal_queue_empty(osal_queue_t queue);

/* Waits until an event was sent to one of the stack's queues since the
 * last wait (or until `msec` passed); true when one was. The USB service's
 * task loop waits here, and then runs the stack's task without waiting. */
bool tusb_os_wait_for_event(uint32_t msec);

#ifdef __cplusplus
}
#endif

#endif /* KIVO_TUSB_OS_CUSTOM_H */
