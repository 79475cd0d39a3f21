/*
 * Wraps a kernel stream buffer, allocated in one block with its control structure and byte
 * storage, and ties it to the event loop. Send and receive choose the interrupt or the task
 * variant of the kernel call and return the number of bytes moved, which callers must compare with
 * the length they asked for. Sending notifies In once enough bytes are waiting, receiving notifies
 * Out as soon as room appears, and the contract lets a loop query both conditions.
 */
#include "stream_buffer.h"

#include "check.h"
#include "primitives_i.h"

#include <kernel/kernel.h>

#include <cstdlib>

struct ZelkStreamBuffer {
    KernStaticStreamBuffer container;
    ZelkEventLoopLink link;
    KernStreamBuffer* handle;
    size_t trigger_level;
    // The kernel keeps one byte of its storage free, so `size` bytes fit in size + 1.
    uint8_t storage[];
};

ZelkStreamBuffer* zelk_stream_buffer_alloc(size_t size, size_t trigger_level) {
    zelk_check(size != 0);
    auto* buffer = static_cast<ZelkStreamBuffer*>(malloc(sizeof(ZelkStreamBuffer) + size + 1));
    buffer->trigger_level = trigger_level;
    // The kernel is told the full storage size: for a `size` of 64 it gets 65 bytes, of which 64
    // can hold data.
    buffer->handle = kern_stream_buffer_create_static(size + 1, trigger_level, buffer->storage, &buffer->container);
    return buffer;
}

void zelk_stream_buffer_free(ZelkStreamBuffer* buffer) {
    zelk_check(buffer);
    // The buffer must be detached from event loops first, since the link is part of the memory
    // freed below.
    zelk_check(buffer->link.item_in == nullptr && buffer->link.item_out == nullptr);
    kern_stream_buffer_delete(buffer->handle);
    free(buffer);
}

size_t zelk_stream_buffer_send(ZelkStreamBuffer* buffer, const void* data, size_t length, uint32_t timeout) {
    zelk_check(buffer);
    size_t written;
    if(kern_in_isr()) {
        bool woken = false;
        written = kern_stream_buffer_send_from_isr(buffer->handle, data, length, &woken);
        kern_yield_from_isr(woken);
    } else {
        written = kern_stream_buffer_send(buffer->handle, data, length, timeout);
    }
    // With a trigger level of 4, a send that leaves 3 bytes waiting does not notify; one more byte
    // brings the total to 4 and does.
    if(written > 0 && kern_stream_buffer_bytes_available(buffer->handle) >= buffer->trigger_level) {
        zelk_event_loop_link_notify(&buffer->link, ZelkEventLoopEventIn);
    }
    return written;
}

size_t zelk_stream_buffer_receive(ZelkStreamBuffer* buffer, void* data, size_t length, uint32_t timeout) {
    zelk_check(buffer);
    size_t read;
    if(kern_in_isr()) {
        bool woken = false;
        read = kern_stream_buffer_receive_from_isr(buffer->handle, data, length, &woken);
        kern_yield_from_isr(woken);
    } else {
        read = kern_stream_buffer_receive(buffer->handle, data, length, timeout);
    }
    // The trigger level plays no part here: a single byte read already makes room for the writer.
    if(read > 0) zelk_event_loop_link_notify(&buffer->link, ZelkEventLoopEventOut);
    return read;
}

size_t zelk_stream_buffer_bytes_available(ZelkStreamBuffer* buffer) {
    zelk_check(buffer);
    return kern_stream_buffer_bytes_available(buffer->handle);
}

size_t zelk_stream_buffer_spaces_available(ZelkStreamBuffer* buffer) {
    zelk_check(buffer);
    return kern_stream_buffer_spaces_available(buffer->handle);
}

// Gives ZelkStatusError when the kernel refuses the reset. Event loops are not notified, although
// a reset makes room.
ZelkStatus zelk_stream_buffer_reset(ZelkStreamBuffer* buffer) {
    zelk_check(buffer);
    return kern_stream_buffer_reset(buffer->handle) ? ZelkStatusOk : ZelkStatusError;
}

static ZelkEventLoopLink* sb_get_link(void* object) { return &static_cast<ZelkStreamBuffer*>(object)->link; }

// In holds from one waiting byte on, whatever the trigger level; Out holds while at least one byte
// fits. Another event value halts.
static bool sb_get_level(void* object, ZelkEventLoopEvent event) {
    auto* buffer = static_cast<ZelkStreamBuffer*>(object);
    if(event == ZelkEventLoopEventIn) return zelk_stream_buffer_bytes_available(buffer) > 0;
    if(event == ZelkEventLoopEventOut) return zelk_stream_buffer_spaces_available(buffer) > 0;
    zelk_crash(ZELK_CRASH_MESSAGE_DEFAULT);
}

const ZelkEventLoopContract* zelk_stream_buffer_contract() {
    static const ZelkEventLoopContract contract = {sb_get_link, sb_get_level};
    return &contract;
}
