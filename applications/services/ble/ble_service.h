// The GATT service mirror: for each service the co-processor serves to
// phones, an object that keeps one buffer per characteristic, sends values
// to the co-processor when they change (Update Requests, each answered by a
// transmit-done per characteristic) and takes the values a phone writes.
// Values travel in packs: a count byte, then per characteristic its index,
// its size and its bytes.
//
// Threading rules:
//   - ble_service_process runs on the BLE service thread, one step per
//     entry of the queue the objects share;
//   - ble_service_process_mailbox runs on the link's receive thread;
//   - ble_service_write_data, ble_service_enqueue_run and the callback
//     registrations may come from any thread; they take the object's
//     service lock (2000 ms at most, a log line and nothing done otherwise);
//   - misuse by firmware code (a characteristic index beyond the service's,
//     an empty or oversized value, a message of 500 bytes or more) halts;
//     what arrives over the link is checked and dropped with a log line.
#pragma once

#include "ble_frame.h"

#include <zelk/core/message_queue.h>
#include <zelk/core/mutex.h>
#include <zelk/core/semaphore.h>
#include <zelk/core/zelk_string.h>

#include <cstddef>
#include <cstdint>

typedef struct IntercomChannel IntercomChannel;

typedef enum : uint8_t {
    BleServiceIndexDeviceInfo = 0,
    BleServiceIndexBattery = 1,
    BleServiceIndexNordicUart = 2,
    BleServiceIndexHm10Uart = 3,
    BleServiceIndexDeviceEvents = 4,
    BleServiceIndexCount = 5,
} BleServiceIndex;

typedef enum : uint8_t {
    BleServiceInitMethodLocal = 0,
    BleServiceInitMethodRemote = 1,
} BleServiceInitMethod;

typedef struct BleServiceObject BleServiceObject;

typedef struct {
    uint16_t intercom_index;    // the characteristic's number within its service
    uint8_t initial_data_size;  // capacity; 0: sized by the first value
    uint8_t security_permissions;
    const char* name;
} BleCharacteristicDescriptor;

typedef struct {
    BleServiceIndex index;
    uint8_t char_count;
    BleServiceInitMethod init_method;
    const BleCharacteristicDescriptor* char_descriptors;  // char_count, by intercom_index
    const char* name;
    bool (*init)(BleServiceObject* service);  // or NULL
    bool (*run)(BleServiceObject* service);   // or NULL
} BleServiceDescriptor;

// A value that arrived; `data` is the characteristic's buffer.
typedef void (*BleCharacteristicUpdateCallback)(size_t size, const uint8_t* data, void* context);
typedef void (*BleCharacteristicTxDoneCallback)(void* context);

typedef struct {
    bool modified;  // set, not yet sent
    size_t max_data_size;
    size_t data_size;
    uint16_t cccd_value;
    uint16_t cccd_handle;
    uint16_t handle;  // the co-processor's; unused here
    uint8_t* data;
    BleCharacteristicUpdateCallback update_cb;
    void* update_ctx;
    BleCharacteristicTxDoneCallback tx_done_cb;
    void* tx_done_ctx;
    const BleCharacteristicDescriptor* descriptor;
} BleCharacteristicObject;

struct BleServiceObject {
    bool ready;  // the co-processor accepted the service
    const BleServiceDescriptor* config;
    BleCharacteristicObject** chars;  // config->char_count, by intercom_index
    ZelkMessageQueue* message_queue;  // shared: BleServiceObject* with work
    ZelkMutex* service_lock;
    IntercomChannel* intercom_ch;
    ZelkSemaphore* frame_lock;  // taken while frame_buf holds a frame to process
    bool frame_pending;
    size_t buffer_size;
    uint8_t* frame_buf;
    ZelkString* error;
    void* context;  // the service's own data
    void* owner;    // the thread that processes the queue
};

// Characteristics ------------------------------------------------------------

BleCharacteristicObject* ble_characteristic_alloc(const BleCharacteristicDescriptor* descriptor);
// Stores a value and marks it modified; with an update callback installed
// the callback gets it and it is not sent back. A value above the capacity
// is a crash (the firmware's own writes never exceed it).
void ble_characteristic_set_data(BleCharacteristicObject* ch, const uint8_t* data, size_t size);
size_t ble_characteristic_get_data_size(const BleCharacteristicObject* ch);
bool ble_characteristic_is_modified(const BleCharacteristicObject* ch);
// Writes the pack entry {index, size, value} to `out` and clears modified;
// returns the entry's length.
size_t ble_characteristic_fill_update_struct(BleCharacteristicObject* ch, uint8_t* out);
void ble_characteristic_tx_done(BleCharacteristicObject* ch);
void ble_characteristic_register_update_callback(BleCharacteristicObject* ch, BleCharacteristicUpdateCallback callback,
                                                 void* context);
void ble_characteristic_register_tx_done_callback(BleCharacteristicObject* ch, BleCharacteristicTxDoneCallback callback,
                                                  void* context);

// Services --------------------------------------------------------------------

// Made on the thread that will process `queue`.
BleServiceObject* ble_service_alloc(const BleServiceDescriptor* descriptor, ZelkMessageQueue* queue,
                                    IntercomChannel* channel);
// Queues the Init step: the service's init, then an Init Request with all
// values.
void ble_service_enqueue_init(BleServiceObject* service);
// Queues a Run step: the service's run, then an Update Request with the
// modified values.
void ble_service_enqueue_run(BleServiceObject* service);
// One step. False for a refused frame, a failed init or run, and an empty
// Update Request.
bool ble_service_process(BleServiceObject* service);
// A Service frame from the co-processor, already checked by
// ble_frame_check_received: kept until the service's next step.
void ble_service_process_mailbox(BleServiceObject* service, const uint8_t* frame, size_t size);
void ble_service_write_data(BleServiceObject* service, uint8_t char_index, const uint8_t* data, size_t size);
void ble_service_register_update_callback(BleServiceObject* service, uint8_t char_index,
                                          BleCharacteristicUpdateCallback callback, void* context);
void ble_service_register_transmission_done_callback(BleServiceObject* service, uint8_t char_index,
                                                     BleCharacteristicTxDoneCallback callback, void* context);
bool ble_service_is_ready(const BleServiceObject* service);
const char* ble_service_get_name(const BleServiceObject* service);
void ble_service_get_error(const BleServiceObject* service, ZelkString* text);

// Sends one Service frame of this service with `data` as its body.
void ble_service_send(BleServiceObject* service, BleIntercomFrameType type, BleServiceCommandEnum command,
                      const uint8_t* data, size_t size);

// Takes and gives the service lock with the log lines of a failure.
bool ble_service_lock(BleServiceObject* service);
void ble_service_unlock(BleServiceObject* service);

// Packs ------------------------------------------------------------------------

// All characteristics or only the modified ones (which are then no longer
// modified), in index order; the caller frees the pack.
uint8_t* ble_service_create_intercom_service_data_pack(BleServiceObject* service, bool modified_only, size_t* size);
// Stores each entry of a pack a phone wrote into its characteristic.
// Entries for a characteristic the service does not have, values above a
// capacity and a pack that runs past its end are dropped with a log line.
void ble_service_parse_intercom_service_data(BleServiceObject* service, const uint8_t* pack, size_t size);
