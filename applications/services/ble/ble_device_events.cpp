// Device Events: the Event Flags characteristic carries the events a phone
// has not seen yet. Events set while a value is in flight wait in `shadow`
// and go out together once the co-processor confirms the transmission;
// without that confirmation within 500 ms the events in flight are put back
// and sent again.
#include "ble_services_u5.h"

#include <device_name.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/pubsub.h>
#include <zelk/core/record.h>
#include <zelk/core/timer.h>

#include <cstdlib>

#define TAG "BleDeviceEvents"

typedef struct {
    bool waiting_tx_done;
    bool run_enqueued;
    ZelkMutex* lock;
    ZelkTimer* wait_tx_timer;  // one-shot
    uint32_t shadow;           // events to send
    uint32_t sent_shadow;      // events in flight
} BleServiceDeviceEventContext;

namespace {

constexpr uint8_t kEventFlagsIndex = 0;

BleServiceDeviceEventContext* context_of(BleServiceObject* service) {
    return static_cast<BleServiceDeviceEventContext*>(service->context);
}

// Under the context lock.
void enqueue_run_once(BleServiceObject* service) {
    BleServiceDeviceEventContext* context = context_of(service);
    if(context->run_enqueued) return;
    context->run_enqueued = true;
    ble_service_enqueue_run(service);
}

// Timer task.
void tx_timeout(void* arg) {
    auto* service = static_cast<BleServiceObject*>(arg);
    BleServiceDeviceEventContext* context = context_of(service);
    ZelkMutexLock lock(context->lock);
    context->waiting_tx_done = false;
    context->shadow |= context->sent_shadow;
    ZELK_LOG_W(TAG, "Events restored");
    // Nothing else would send them until the next event.
    enqueue_run_once(service);
}

// BLE thread, from the Update Response.
void tx_done(void* arg) {
    auto* service = static_cast<BleServiceObject*>(arg);
    BleServiceDeviceEventContext* context = context_of(service);
    ZelkMutexLock lock(context->lock);
    zelk_timer_stop(context->wait_tx_timer);
    context->waiting_tx_done = false;
    if(context->shadow) enqueue_run_once(service);
}

// The setter's thread, inside the device name's lock.
void device_name_changed(const void*, void* arg) {
    ble_service_device_events_set_bit(static_cast<BleServiceObject*>(arg), BleServiceDeviceEventFlagBitNameChange);
}

}  // namespace

bool ble_service_device_events_init(BleServiceObject* service) {
    auto* context = static_cast<BleServiceDeviceEventContext*>(calloc(1, sizeof(BleServiceDeviceEventContext)));
    context->lock = zelk_mutex_alloc(ZelkMutexTypeNormal);
    context->wait_tx_timer = zelk_timer_alloc(tx_timeout, ZelkTimerTypeOnce, service);
    service->context = context;
    auto* device_name = static_cast<DeviceName*>(zelk_record_open(RECORD_DEVICE_NAME));
    zelk_pubsub_subscribe(device_name_get_pubsub(device_name), device_name_changed, service);
    zelk_record_close(RECORD_DEVICE_NAME);
    ble_characteristic_register_tx_done_callback(service->chars[kEventFlagsIndex], tx_done, service);
    return true;
}

bool ble_service_device_events_run(BleServiceObject* service) {
    BleServiceDeviceEventContext* context = context_of(service);
    ZelkMutexLock lock(context->lock);
    if(context->shadow && !context->waiting_tx_done) {
        const uint32_t mask = context->shadow;
        const uint8_t value[4] = {(uint8_t)mask, (uint8_t)(mask >> 8), (uint8_t)(mask >> 16), (uint8_t)(mask >> 24)};
        ble_characteristic_set_data(service->chars[kEventFlagsIndex], value, sizeof(value));
        context->sent_shadow = mask;
        context->shadow = 0;
        context->waiting_tx_done = true;
        zelk_timer_start(context->wait_tx_timer, zelk_ms_to_ticks(BLE_DEVICE_EVENTS_TX_TIMEOUT_MS));
    }
    context->run_enqueued = false;
    return true;
}

void ble_service_device_events_set_bit(BleServiceObject* service, uint8_t bit) {
    zelk_check(service && service->context);
    zelk_check(bit < BleServiceDeviceEventFlagBitCount);
    if(!ble_service_lock(service)) return;
    {
        BleServiceDeviceEventContext* context = context_of(service);
        ZelkMutexLock lock(context->lock);
        context->shadow |= 1u << bit;
        if(!context->waiting_tx_done) enqueue_run_once(service);
    }
    ble_service_unlock(service);
}
