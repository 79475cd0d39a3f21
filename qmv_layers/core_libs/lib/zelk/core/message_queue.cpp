/*
 * Wraps a statically created kernel queue in one heap block that also holds the message storage
 * and an event loop link. Put and get choose the kernel call by context, then tell the link that
 * messages arrived or space appeared; reset reports space too. An event loop reaches the queue
 * through the contract, whose callbacks return the link and the current level. A queue must be out
 * of its event loop before it is freed.
 */
#include "message_queue.h"

#include "check.h"
#include "kernel.h"
#include "primitives_i.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkMessageQueue {
    KernStaticQueue container;
    ZelkEventLoopLink link;
    KernQueue* handle;
    uint32_t msg_count;
    uint32_t msg_size;
    // Message bytes follow the struct in the same allocation, so the single free() also releases
    // them.
    uint8_t storage[];
};

ZelkMessageQueue* zelk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size) {
    zelk_check(!zelk_kernel_is_irq_or_masked());
    zelk_check(msg_count > 0 && msg_size > 0);
    // Four messages of 12 bytes add 48 bytes to the struct. `link` is never set here, so the null
    // tests in zelk_message_queue_free rely on the heap handing out zeroed memory.
    auto* queue = static_cast<ZelkMessageQueue*>(malloc(sizeof(ZelkMessageQueue) + (size_t)msg_count * msg_size));
    queue->msg_count = msg_count;
    queue->msg_size = msg_size;
    queue->handle = kern_queue_create_static(msg_count, msg_size, queue->storage, &queue->container);
    return queue;
}

void zelk_message_queue_free(ZelkMessageQueue* queue) {
    zelk_check(queue);
    zelk_check(!zelk_kernel_is_irq_or_masked());
    // Both link items must be null, or an event loop would still refer to memory about to be
    // released.
    zelk_check(queue->link.item_in == nullptr && queue->link.item_out == nullptr);
    // The kernel object lives in `container`, inside this block, so it has to be deleted before
    // the block goes.
    kern_queue_delete(queue->handle);
    free(queue);
}

ZelkStatus zelk_message_queue_put(ZelkMessageQueue* queue, const void* msg, uint32_t timeout) {
    zelk_check(queue);
    if(zelk_kernel_is_irq_or_masked()) {
        // This path cannot wait, so a non-zero timeout is refused as a parameter error before the
        // queue is touched.
        if(msg == nullptr || timeout != 0) return ZelkStatusErrorParameter;
        bool woken = false;
        if(!kern_queue_send_from_isr(queue->handle, msg, &woken)) return ZelkStatusErrorResource;
        kern_yield_from_isr(woken);
    } else {
        if(msg == nullptr) return ZelkStatusErrorParameter;
        if(!kern_queue_send(queue->handle, msg, timeout)) {
            // A failed send with timeout 0 reports a resource error; one that was allowed to wait
            // reports a timeout.
            return timeout != 0 ? ZelkStatusErrorTimeout : ZelkStatusErrorResource;
        }
    }
    zelk_event_loop_link_notify(&queue->link, ZelkEventLoopEventIn);
    return ZelkStatusOk;
}

ZelkStatus zelk_message_queue_get(ZelkMessageQueue* queue, void* msg, uint32_t timeout) {
    zelk_check(queue);
    if(zelk_kernel_is_irq_or_masked()) {
        if(msg == nullptr || timeout != 0) return ZelkStatusErrorParameter;
        bool woken = false;
        if(!kern_queue_receive_from_isr(queue->handle, msg, &woken)) return ZelkStatusErrorResource;
        kern_yield_from_isr(woken);
    } else {
        if(msg == nullptr) return ZelkStatusErrorParameter;
        if(!kern_queue_receive(queue->handle, msg, timeout)) {
            return timeout != 0 ? ZelkStatusErrorTimeout : ZelkStatusErrorResource;
        }
    }
    // Runs only after a message was really taken: the slot it freed is what a waiter for space
    // needs.
    zelk_event_loop_link_notify(&queue->link, ZelkEventLoopEventOut);
    return ZelkStatusOk;
}

uint32_t zelk_message_queue_get_capacity(ZelkMessageQueue* queue) {
    zelk_check(queue);
    return queue->msg_count;
}

uint32_t zelk_message_queue_get_message_size(ZelkMessageQueue* queue) {
    zelk_check(queue);
    return queue->msg_size;
}

uint32_t zelk_message_queue_get_count(ZelkMessageQueue* queue) {
    zelk_check(queue);
    return kern_queue_count(queue->handle);
}

uint32_t zelk_message_queue_get_space(ZelkMessageQueue* queue) {
    zelk_check(queue);
    if(zelk_kernel_is_irq_or_masked()) {
        uint32_t saved = kern_critical_enter_from_isr();
        // Space is derived as capacity minus count, so 8 slots holding 3 messages give 5. The
        // saved state is handed back on exit.
        uint32_t space = queue->msg_count - kern_queue_count(queue->handle);
        kern_critical_exit_from_isr(saved);
        return space;
    }
    return kern_queue_spaces(queue->handle);
}

ZelkStatus zelk_message_queue_reset(ZelkMessageQueue* queue) {
    zelk_check(queue);
    if(zelk_kernel_is_irq_or_masked()) return ZelkStatusErrorISR;
    kern_queue_reset(queue->handle);
    zelk_event_loop_link_notify(&queue->link, ZelkEventLoopEventOut);
    return ZelkStatusOk;
}

static ZelkEventLoopLink* queue_get_link(void* object) { return &static_cast<ZelkMessageQueue*>(object)->link; }

static bool queue_get_level(void* object, ZelkEventLoopEvent event) {
    auto* queue = static_cast<ZelkMessageQueue*>(object);
    if(event == ZelkEventLoopEventIn) return zelk_message_queue_get_count(queue) > 0;
    if(event == ZelkEventLoopEventOut) return zelk_message_queue_get_space(queue) > 0;
    // Events are compared for equality, so a value other than exactly In or Out ends here.
    zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
}

const ZelkEventLoopContract* zelk_message_queue_contract() {
    static const ZelkEventLoopContract contract = {queue_get_link, queue_get_level};
    return &contract;
}
