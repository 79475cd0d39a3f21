// USB Power Delivery sink on the USB-C port (UCPD1): follows the CC lines
// for the attached line and its Type-C current, acknowledges PD messages
// itself (GoodCRC), parses the source's capabilities, requests 5 V first
// and, when asked, another voltage (fixed or programmable), keeps a
// programmable (PPS) contract alive, falls back to passive Type-C
// operation after three hard resets, and reports every contract change to
// the power service (power_on_usb_pd_update). Log tag "UsbPD".
//
// Threading rules:
//   - every decision runs on the power service's thread, whose event loop
//     subscribes this sink's queue with power_usb_pd_msg_handler;
//   - the UCPD interrupt only moves data, sends GoodCRC and queues events
//     without waiting; the sink's timers only queue events;
//   - start and request_power queue a message (from the power thread they
//     never wait on the queue the same thread drains);
//   - get_capabilities may be called from any thread (a mutex guards the
//     capabilities).
#pragma once

#include "power.h"

#include <zelk/core/message_queue.h>

#include <cstdint>

typedef struct PowerUsbPd PowerUsbPd;

// 124 bytes on the device.
typedef struct {
    uint32_t passive_mode_current;  // mA
    uint32_t cap_number;            // 0..7
    uint8_t cc_line;                // 0 detached, 1 or 2
    uint8_t cap_id_current;         // position of the accepted capability, 0 none
    PowerPdCapabilityEntry cap[7];
} PowerUsbPdCapability;

// Creates the sink (never freed) and hands out its queue for the power
// service's event loop.
PowerUsbPd* power_usb_pd_alloc(ZelkMessageQueue** queue_out);
void power_usb_pd_start(PowerUsbPd* pd);
// Current 0: the chosen capability's maximum.
void power_usb_pd_request_power(PowerUsbPd* pd, uint32_t voltage_mv, uint32_t current_ma);
void power_usb_pd_get_capabilities(PowerUsbPd* pd, PowerUsbPdCapability* out);
// The queue's handler: one message per call. `context` is the sink.
void power_usb_pd_msg_handler(void* queue, void* context);
