// Interrupt dispatch through one table of 38 slots, and the fault exceptions'
// reports. Handlers are installed in thread context during driver set-up;
// they run in interrupt context and may only signal threads.
#pragma once

#include <cstdint>

typedef enum {
    ZelkHalInterruptIdSdMmc1 = 0,
    ZelkHalInterruptIdGPDMA1Channel0 = 1,
    ZelkHalInterruptIdGPDMA1Channel15 = 16,
    ZelkHalInterruptIdLPDMA1Channel0 = 17,
    ZelkHalInterruptIdLPDMA1Channel3 = 20,
    ZelkHalInterruptIdDMA2D = 21,
    ZelkHalInterruptIdGPU2D = 22,
    ZelkHalInterruptIdGPU2DError = 23,
    ZelkHalInterruptIdUsart1 = 24,
    ZelkHalInterruptIdUsart2 = 25,
    ZelkHalInterruptIdUsart3 = 26,
    ZelkHalInterruptIdUsart6 = 27,
    ZelkHalInterruptIdUart4 = 28,
    ZelkHalInterruptIdUart5 = 29,
    ZelkHalInterruptIdRcc = 30,
    ZelkHalInterruptIdLPUART1 = 31,
    ZelkHalInterruptIdLPTIM1 = 32,
    ZelkHalInterruptIdLPTIM2 = 33,
    ZelkHalInterruptIdLPTIM3 = 34,
    ZelkHalInterruptIdLPTIM4 = 35,
    ZelkHalInterruptIdUCPD1 = 36,
    ZelkHalInterruptIdUSBHS = 37,
    ZelkHalInterruptIdMax = 38,
} ZelkHalInterruptId;

typedef enum {
    ZelkHalInterruptPriorityLowest = -3,
    ZelkHalInterruptPriorityLower = -2,
    ZelkHalInterruptPriorityLow = -1,
    ZelkHalInterruptPriorityNormal = 0,
    ZelkHalInterruptPriorityHigh = 1,
    ZelkHalInterruptPriorityHigher = 2,
    ZelkHalInterruptPriorityHighest = 3,
    ZelkHalInterruptPriorityKamiSama = 6,
} ZelkHalInterruptPriority;

typedef void (*ZelkHalInterruptISR)(void* context);

extern const uint8_t zelk_hal_interrupt_irqn[ZelkHalInterruptIdMax];

// Installs the vector table and names interrupts in crash reports; part of
// the cortex early init.
void zelk_hal_interrupt_init_early();
void zelk_hal_interrupt_init();
void zelk_hal_interrupt_set_isr_ex(ZelkHalInterruptId id, ZelkHalInterruptPriority priority, ZelkHalInterruptISR isr,
                                   void* context);
void zelk_hal_interrupt_set_isr(ZelkHalInterruptId id, ZelkHalInterruptISR isr, void* context);
const char* zelk_hal_interrupt_get_name(uint8_t exception_number);
uint32_t zelk_hal_interrupt_get_time_in_isr_total();

// NVIC helpers: preemption priority 0-15, sub-priority ignored (4 bits).
void zelk_hal_nvic_enable(uint32_t irqn, uint32_t preemption_priority, uint32_t sub_priority);
void zelk_hal_nvic_disable(uint32_t irqn);
