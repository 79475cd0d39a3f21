// Binary (max 1) and counting semaphores.
#pragma once

#include "base.h"

typedef struct ZelkSemaphore ZelkSemaphore;

ZelkSemaphore* zelk_semaphore_alloc(uint32_t max_count, uint32_t initial_count);
void zelk_semaphore_free(ZelkSemaphore* sem);
// With timeout 0 an empty semaphore gives ZelkStatusErrorResource at once; after a wait it gives
// ZelkStatusErrorTimeout. Interrupt handlers must pass 0.
ZelkStatus zelk_semaphore_acquire(ZelkSemaphore* sem, uint32_t timeout);
ZelkStatus zelk_semaphore_release(ZelkSemaphore* sem);
uint32_t zelk_semaphore_get_count(ZelkSemaphore* sem);
uint32_t zelk_semaphore_get_space(ZelkSemaphore* sem);
