// Message queues of fixed-size messages, copied in and out.
#pragma once

#include "base.h"

typedef struct ZelkMessageQueue ZelkMessageQueue;

ZelkMessageQueue* zelk_message_queue_alloc(uint32_t msg_count, uint32_t msg_size);
void zelk_message_queue_free(ZelkMessageQueue* queue);
// In an interrupt or with interrupts masked, timeout must be 0. Failure is ZelkStatusErrorResource
// for timeout 0, otherwise ZelkStatusErrorTimeout.
ZelkStatus zelk_message_queue_put(ZelkMessageQueue* queue, const void* msg, uint32_t timeout);
ZelkStatus zelk_message_queue_get(ZelkMessageQueue* queue, void* msg, uint32_t timeout);
uint32_t zelk_message_queue_get_capacity(ZelkMessageQueue* queue);
uint32_t zelk_message_queue_get_message_size(ZelkMessageQueue* queue);
uint32_t zelk_message_queue_get_count(ZelkMessageQueue* queue);
uint32_t zelk_message_queue_get_space(ZelkMessageQueue* queue);
// Returns ZelkStatusErrorISR, leaving the queue untouched, in an interrupt or with interrupts
// masked.
ZelkStatus zelk_message_queue_reset(ZelkMessageQueue* queue);
