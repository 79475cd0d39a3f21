// The GATT mirror's objects: characteristics, service steps and packs.
#include "ble_service.h"

#include "intercom.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/thread.h>

#include <cstdlib>
#include <cstring>

// Keeps the characteristic values of a service in step with the co-processor, one queued step at a
// time. A queue entry is just the object's pointer; ble_service_process looks at frame_pending to
// decide whether the step handles the frame in frame_buf or sends the modified values. The service
// lock covers whole steps, while the frame lock is held from the storing of a frame until its step
// is over, so the receive thread can hand one over without the service lock. Init takes two
// frames: the queued Request makes this side send its values, and the co-processor's Response sets
// ready.
#define TAG "BleServiceBase"

namespace {

constexpr uint32_t kLockTimeoutMs = 2000;
constexpr uint32_t kEnqueueTimeoutMs = 100;
// A pack entry: index and size bytes before the value.
constexpr size_t kPackEntryHeader = 2;

// Queues a step of `service`. The processing thread itself never waits for
// room in its own queue.
bool enqueue(BleServiceObject* service) {
    // The owner is the thread that empties the queue, so waiting here for room would only stall
    // it: no slot can come free while it sleeps.
    const uint32_t timeout = zelk_thread_get_current_id() == service->owner ? 0 : zelk_ms_to_ticks(kEnqueueTimeoutMs);
    if(zelk_message_queue_put(service->message_queue, &service, timeout) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "%s - unable to enqueue for processing", service->config->name);
        return false;
    }
    return true;
}

// Waits for an earlier frame to be processed. After false the caller must leave frame_buf alone,
// since it still belongs to that frame.
bool frame_lock_take(BleServiceObject* service) {
    if(zelk_semaphore_acquire(service->frame_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "%s - frame lock failed", service->config->name);
        return false;
    }
    service->frame_pending = true;
    return true;
}

// The flag is cleared before the release because a waiting taker sets it to true once it has the
// semaphore; in the other order this could wipe the mark of the new frame.
void frame_lock_give(BleServiceObject* service) {
    service->frame_pending = false;
    if(zelk_semaphore_release(service->frame_lock) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "%s - frame unlock failed", service->config->name);
    }
}

// Grows the buffer and never shrinks it. The old bytes are not carried over, so call it with the
// frame lock held and before copying a frame in.
void frame_buf_fit(BleServiceObject* service, size_t size) {
    if(service->buffer_size >= size) return;
    free(service->frame_buf);
    service->frame_buf = static_cast<uint8_t*>(malloc(size));
    service->buffer_size = size;
}

// For indexes that come over the link: one beyond the service gives nullptr, which callers must
// handle, instead of a halt.
BleCharacteristicObject* find_char(BleServiceObject* service, size_t index) {
    return index < service->config->char_count ? service->chars[index] : nullptr;
}

// With nothing modified the pack is the single byte 0, and the request is still sent.
void send_update_request(BleServiceObject* service) {
    size_t size = 0;
    uint8_t* pack = ble_service_create_intercom_service_data_pack(service, true, &size);
    ble_service_send(service, BleIntercomFrameTypeRequest, BleServiceCommandUpdate, pack, size);
    free(pack);
}

// Runs with the service lock held and frame_buf reserved, so the body can be read in place until
// it returns.
bool process_frame(BleServiceObject* service) {
    BleIntercomFrameHeader header;
    memcpy(&header, service->frame_buf, sizeof(header));
    const uint8_t* body = service->frame_buf + sizeof(header);
    // A zero result means the frame reports an error. The service stops being ready, and a later
    // Init Response is what makes it ready again.
    if(header.result == 0) {
        zelk_string_printf(service->error, "Error, frame_type: %d, cmd: %d,", header.frame_type, header.command);
        service->ready = false;
        return false;
    }
    const bool request = header.frame_type == BleIntercomFrameTypeRequest;
    switch(header.command) {
    case BleServiceCommandInit:
        if(!request) {
            service->ready = true;
            return true;
        } else {
            // The init hook runs before the pack is built, so values it stores travel in this same
            // request. Packing clears their modified marks, and the next Update Request does not
            // repeat them.
            const bool ok = !service->config->init || service->config->init(service);
            if(ok) {
                size_t size = 0;
                uint8_t* pack = ble_service_create_intercom_service_data_pack(service, false, &size);
                ble_service_send(service, BleIntercomFrameTypeRequest, BleServiceCommandInit, pack, size);
                free(pack);
            }
            return ok;
        }
    case BleServiceCommandUpdate:
        if(request) {
            // Without this check body[0], the pack's count, would be read from beyond the frame's
            // data.
            if(header.data_size == 0) {
                ZELK_LOG_W(TAG, "Data_size == 0");
                return false;
            }
            ble_service_parse_intercom_service_data(service, body, header.data_size);
            // The answer repeats the count the pack announced, even when the parser dropped some
            // of its entries.
            const uint8_t count = body[0];
            ble_service_send(service, BleIntercomFrameTypeResponse, BleServiceCommandUpdate, &count, 1);
            return true;
        } else {
            // Transmit-done: a count and the characteristic it is for.
            if(header.data_size < 2) {
                ZELK_LOG_W(TAG, "%s - transmit-done of %lu bytes dropped", service->config->name,
                           (unsigned long)header.data_size);
                return true;
            }
            BleCharacteristicObject* ch = find_char(service, body[1]);
            if(!ch) {
                ZELK_LOG_W(TAG, "%s - transmit-done for characteristic %u dropped", service->config->name, body[1]);
                return true;
            }
            // One callback per completed transmission: a body of {2, 1} calls the callback of
            // characteristic 1 twice.
            for(uint8_t i = 0; i < body[0]; i++) ble_characteristic_tx_done(ch);
            return true;
        }
    default: zelk_crash("Unknown command");
    }
}

// Values the run hook stores go out in this step's request. When the hook fails nothing is sent,
// and modified values keep their marks for a later step.
bool process_run(BleServiceObject* service) {
    if(service->config->run && !service->config->run(service)) {
        ZELK_LOG_W("BleServiceU5", "%s - run error", service->config->name);
        return false;
    }
    send_update_request(service);
    return true;
}

}  // namespace

// Characteristics ------------------------------------------------------------

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor) {
    zelk_check(descriptor);
    auto* ch = static_cast<BleCharacteristicObject*>(calloc(1, sizeof(BleCharacteristicObject)));
    ch->descriptor = descriptor;
    // A fixed capacity also gives a full-length value of zeros: with a size of 20, the Init pack
    // carries 20 zero bytes until something else is stored. With 0 there is no buffer yet and the
    // value is empty.
    if(descriptor->initial_data_size) {
        ch->max_data_size = descriptor->initial_data_size;
        ch->data_size = descriptor->initial_data_size;
        ch->data = static_cast<uint8_t*>(calloc(1, ch->max_data_size));
    }
    return ch;
}

void ble_characteristic_set_data(BleCharacteristicObject* ch, const uint8_t* data, size_t size) {
    zelk_check(ch);
    zelk_check(data || size == 0);
    // The first non-empty value sets the capacity for good: after a first value of 5 bytes, one of
    // 6 halts at the check below. An empty first value leaves the capacity open.
    if(!ch->data && ch->max_data_size == 0 && size > 0) {
        ch->data = static_cast<uint8_t*>(malloc(size));
        ch->max_data_size = size;
    }
    zelk_check(size <= ch->max_data_size);
    if(size) memcpy(ch->data, data, size);
    ch->data_size = size;
    ch->modified = true;
    // The callback runs on the calling thread, before the mark is cleared, and its data pointer
    // leads into this buffer, which the next value overwrites.
    if(ch->update_cb) {
        ch->update_cb(ch->data_size, ch->data, ch->update_ctx);
        ch->modified = false;
    }
}

size_t ble_characteristic_get_data_size(const BleCharacteristicObject* ch) {
    zelk_check(ch);
    return ch->data_size;
}

bool ble_characteristic_is_modified(const BleCharacteristicObject* ch) {
    zelk_check(ch);
    return ch->modified;
}

// The caller must provide room for 2 + data_size bytes at out; a value {7, 8} of characteristic 3
// becomes {3, 2, 7, 8}.
size_t ble_characteristic_fill_update_struct(BleCharacteristicObject* ch, uint8_t* out) {
    zelk_check(ch && out);
    out[0] = (uint8_t)ch->descriptor->intercom_index;
    out[1] = (uint8_t)ch->data_size;
    if(ch->data_size) memcpy(out + kPackEntryHeader, ch->data, ch->data_size);
    ch->modified = false;
    return kPackEntryHeader + ch->data_size;
}

void ble_characteristic_tx_done(BleCharacteristicObject* ch) {
    zelk_check(ch);
    if(ch->tx_done_cb) ch->tx_done_cb(ch->tx_done_ctx);
}

// A null callback removes the current one; values stored from then on stay modified and go out
// with the next Update Request.
void ble_characteristic_register_update_callback(BleCharacteristicObject* ch, BleCharacteristicUpdateCallback callback,
                                                 void* context) {
    zelk_check(ch);
    ch->update_cb = callback;
    ch->update_ctx = callback ? context : nullptr;
}

void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* ch, BleCharacteristicTxDoneCallback callback,
                                                  void* context) {
    zelk_check(ch);
    ch->tx_done_cb = callback;
    ch->tx_done_ctx = callback ? context : nullptr;
}

// Services --------------------------------------------------------------------

BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, ZelkMessageQueue* queue,
                                    IntercomChannel* channel) {
    zelk_check(descriptor && queue && channel);
    zelk_check(descriptor->char_count > 0 && descriptor->char_descriptors);
    auto* service = static_cast<BleServiceObject*>(calloc(1, sizeof(BleServiceObject)));
    service->config = descriptor;
    service->chars =
        static_cast<BleCharacteristicObject**>(calloc(descriptor->char_count, sizeof(BleCharacteristicObject*)));
    for(uint8_t i = 0; i < descriptor->char_count; i++) {
        const BleCharacteristicDescriptor* ch = &descriptor->char_descriptors[i];
        // Indexes must be in range and distinct. As there are as many descriptors as slots, this
        // also proves that every slot gets filled, so the rest of the code uses chars[i] without a
        // null check.
        zelk_check(ch->intercom_index < descriptor->char_count && !service->chars[ch->intercom_index]);
        service->chars[ch->intercom_index] = ble_characteristic_alloc(ch);
    }
    service->message_queue = queue;
    service->service_lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    service->intercom_ch = channel;
    // A semaphore rather than a mutex, because the thread that stores a frame is usually not the
    // one that releases it after processing.
    service->frame_lock = zelk_semaphore_alloc(1, 1);
    service->error = zelk_string_alloc();
    // Recorded so that enqueue can recognise the processing thread; an object made on another
    // thread would get the wrong queue timeout.
    service->owner = zelk_thread_get_current_id();
    return service;
}

bool ble_service_lock(BleServiceObject* service) {
    if(zelk_mutex_acquire(service->service_lock, zelk_ms_to_ticks(kLockTimeoutMs)) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "%s - service lock failed", service->config->name);
        return false;
    }
    return true;
}

void ble_service_unlock(BleServiceObject* service) {
    if(zelk_mutex_release(service->service_lock) != ZelkStatusOk) {
        ZELK_LOG_W(TAG, "%s - service unlock failed", service->config->name);
    }
}

// Puts a header without data into frame_buf as if it had arrived over the link, so that
// process_frame does the real work on the processing thread.
void ble_service_enqueue_init(BleServiceObject* service) {
    zelk_check(service);
    if(!ble_service_lock(service)) return;
    if(frame_lock_take(service)) {
        const BleIntercomFrameHeader header =
            ble_frame_header(BleIntercomFrameSourceService, BleIntercomFrameTypeRequest, BleServiceCommandInit,
                             service->config->index, 0);
        frame_buf_fit(service, sizeof(header));
        memcpy(service->frame_buf, &header, sizeof(header));
        ZELK_LOG_I(TAG, "%s - enqueue init", service->config->name);
        enqueue(service);
    }
    ble_service_unlock(service);
}

// Touches neither lock. If the queue stays full the step is lost, but modified values keep their
// marks for the next one.
void ble_service_enqueue_run(BleServiceObject* service) {
    zelk_check(service);
    enqueue(service);
}

bool ble_service_process(BleServiceObject* service) {
    zelk_check(service);
    if(!ble_service_lock(service)) return false;
    bool result;
    // A pending frame goes first, whichever call queued the entry. If a write queues one and a
    // frame then queues another, the first step handles the frame and the second sends the value.
    // Two writes before any step make the first send both changes and the second an empty pack.
    if(service->frame_pending) {
        result = process_frame(service);
        // Given back only now, because process_frame reads the body straight from frame_buf and
        // the receive thread may replace the buffer once it has the lock.
        frame_lock_give(service);
    } else {
        result = process_run(service);
    }
    ble_service_unlock(service);
    return result;
}

void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size) {
    zelk_check(service && frame && size >= sizeof(BleIntercomFrameHeader));
    // If the previous frame is still unprocessed when the wait ends, the new one is dropped and
    // the old one stays.
    if(!frame_lock_take(service)) return;
    frame_buf_fit(service, size);
    memcpy(service->frame_buf, frame, size);
    // When the queue is full the frame waits for the service's next step.
    enqueue(service);
}

// Storing and queueing happen under one lock, so a step sees the whole value. When the queue is
// full the value stays modified and leaves with the service's next Run step; a second write before
// that replaces it, and just the latest is sent.
void ble_service_write_data(BleServiceObject* service, uint8_t char_index, const uint8_t* data, size_t size) {
    zelk_check(service);
    zelk_check(char_index < service->config->char_count);
    zelk_check(data && size);
    if(!ble_service_lock(service)) return;
    ble_characteristic_set_data(service->chars[char_index], data, size);
    enqueue(service);
    ble_service_unlock(service);
}

void ble_service_register_update_callback(BleServiceObject* service, uint8_t char_index,
                                          BleCharacteristicUpdateCallback callback, void* context) {
    zelk_check(service && char_index < service->config->char_count);
    // Callback and context change together under the lock, so a step cannot pair a new callback
    // with an old context.
    if(!ble_service_lock(service)) return;
    ble_characteristic_register_update_callback(service->chars[char_index], callback, context);
    ble_service_unlock(service);
}

void ble_service_register_transmission_done_callback(BleServiceObject* service, uint8_t char_index,
                                                     BleCharacteristicTxDoneCallback callback, void* context) {
    zelk_check(service && char_index < service->config->char_count);
    if(!ble_service_lock(service)) return;
    ble_characteristic_register_tx_done_callback(service->chars[char_index], callback, context);
    ble_service_unlock(service);
}

// Not a lasting state: it becomes true with the Init Response and false again with a frame that
// reports an error.
bool ble_service_is_ready(const BleServiceObject* service) {
    zelk_check(service);
    return service->ready;
}

const char* ble_service_get_name(const BleServiceObject* service) {
    zelk_check(service);
    return service->config->name;
}

// Copies the text of the last reported error, which stays after a later success; use
// ble_service_is_ready for the present state.
void ble_service_get_error(const BleServiceObject* service, ZelkString* text) {
    zelk_check(service && text);
    zelk_string_set(text, service->error);
}

void ble_service_send(BleServiceObject* service, BleIntercomFrameType type, BleServiceCommandEnum command,
                      const uint8_t* data, size_t size) {
    const size_t total = sizeof(BleIntercomFrameHeader) + size;
    // Header and body together must stay below the limit, which also keeps the copies below within
    // the stack buffer.
    zelk_check(total < BLE_INTERCOM_MESSAGE_LIMIT);
    uint8_t message[BLE_INTERCOM_MESSAGE_LIMIT];
    const BleIntercomFrameHeader header =
        ble_frame_header(BleIntercomFrameSourceService, type, command, service->config->index, (uint32_t)size);
    memcpy(message, &header, sizeof(header));
    if(size) memcpy(message + sizeof(header), data, size);
    // Waits as long as the channel needs, and during a step the service lock stays held meanwhile.
    // A partly sent frame halts.
    zelk_check(intercom_tx(service->intercom_ch, message, total, ZelkWaitForever) == total);
}

// Packs ------------------------------------------------------------------------

uint8_t* ble_service_create_intercom_service_data_pack(BleServiceObject* service, bool modified_only, size_t* size) {
    zelk_check(service && size);
    size_t count = 0, bytes = 0;
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        const BleCharacteristicObject* ch = service->chars[i];
        if(modified_only && !ch->modified) continue;
        count++;
        bytes += ch->data_size;
    }
    *size = 1 + kPackEntryHeader * count + bytes;
    auto* pack = static_cast<uint8_t*>(malloc(*size));
    pack[0] = (uint8_t)count;
    size_t at = 1;
    for(uint8_t i = 0; i < service->config->char_count; i++) {
        BleCharacteristicObject* ch = service->chars[i];
        if(modified_only && !ch->modified) continue;
        at += ble_characteristic_fill_update_struct(ch, pack + at);
    }
    return pack;
}

void ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* pack, size_t size) {
    zelk_check(service && pack && size > 0);
    const char* name = service->config->name;
    size_t at = 1;
    for(uint8_t entry = 0; entry < pack[0]; entry++) {
        // The first test makes sure that the size byte can be read before the second uses it. For
        // {1, 0, 3, a, b, c} of 6 bytes, 1 + 2 + 3 = 6 passes; with 5 bytes the entry is dropped.
        // Later entries go too, as their start is unknown, but those already stored remain.
        if(at + kPackEntryHeader > size || at + kPackEntryHeader + pack[at + 1] > size) {
            ZELK_LOG_W(TAG, "%s - pack runs past its frame, entries from %u dropped", name, entry);
            return;
        }
        const uint8_t index = pack[at], value_size = pack[at + 1];
        const uint8_t* value = pack + at + kPackEntryHeader;
        // Moves on before the entry is judged, so that the continue statements below skip just
        // this one.
        at += kPackEntryHeader + value_size;
        BleCharacteristicObject* ch = find_char(service, index);
        if(!ch) {
            ZELK_LOG_W(TAG, "%s - value for characteristic %u dropped: no such characteristic", name, index);
            continue;
        }
        // Tested here because ble_characteristic_set_data would halt on a value that is too long.
        // A characteristic without a capacity yet passes, and this value then sets it.
        if(value_size > ch->max_data_size && (ch->data || ch->max_data_size)) {
            ZELK_LOG_W(TAG, "%s - %s: value of %u bytes above its %u dropped", name, ch->descriptor->name, value_size,
                       (unsigned)ch->max_data_size);
            continue;
        }
        // An index that appears twice is stored twice, with a callback each time, and the last
        // value stays.
        ble_characteristic_set_data(ch, value, value_size);
    }
}
