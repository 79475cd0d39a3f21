/*
 * Routes the chip's exceptions and interrupts to their handlers through a vector table that the
 * early init hands to the CPU. Device entries are small template instances that look up a slot by
 * id and call the ISR stored there, EXTI lines go straight to the GPIO driver, and faults print
 * what the status register says and then crash. Installing an ISR fills the slot before the NVIC
 * line goes on, and removing it turns the line off before the slot is emptied. The early init has
 * to run first, because the later init enables lines and fault exceptions that enter through this
 * table.
 */
#include "zelk_hal_interrupt.h"

#include "zelk_hal_cortex.h"
#include "zelk_hal_reg.h"

#include <chip/core.h>

#include <zelk/core/check.h>
#include <zelk/core/crash_i.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

// The front matrix's row scan owns TIM5's vector.
extern "C" void TIM5_IRQHandler() __attribute__((weak));

namespace {

constexpr const char* kTag = "ZelkHalInterrupt";

// Zero is a real interrupt number (WWDG in the name table below), but no slot id maps to it, so it
// can mark the ids without a line. Their slots can be filled, and the NVIC is then left alone.
const uint8_t kIrqNone = 0;  // GPU2D has no line on this chip

// One installed handler. A null isr means the slot is free; context is handed back to the ISR as
// it was given and is not looked into here.
struct Slot {
    ZelkHalInterruptISR isr;
    void* context;
};
// Indexed by ZelkHalInterruptId and zeroed at start, so the slots begin free. Interrupt context
// reads it without a lock; the order of steps in zelk_hal_interrupt_set_isr_ex() is what keeps a
// reader from meeting an empty slot.
Slot zelk_hal_interrupt_isr[ZelkHalInterruptIdMax];

// Takes one copy of the slot, so the check and the call see the same pair even if the ISR removes
// itself. An interrupt that arrives with no ISR installed is a crash, not a silent return.
void call_slot(ZelkHalInterruptId id) {
    Slot slot = zelk_hal_interrupt_isr[id];
    zelk_check(slot.isr);
    slot.isr(slot.context);
}

// A hardware vector gets no arguments, so the slot id is baked into a separate function for each
// table entry.
template <ZelkHalInterruptId Id>
void vector() {
    call_slot(Id);
}

// Raw output for the fault reports: the log's unlocked byte path.
void put(const char* text) { zelk_log_puts(text); }

// MemManage and BusFault know the same three stacking errors but keep them at different bits of
// CFSR, so the caller passes its own masks. More than one line can be printed.
void report_stacking(uint32_t cfsr, uint32_t lazy, uint32_t stacking, uint32_t unstacking) {
    if(cfsr & lazy) put(" - lazy stacking for exception entry\r\n");
    if(cfsr & stacking) put(" - stacking for exception entry\r\n");
    if(cfsr & unstacking) put(" - unstacking for exception return\r\n");
}

// Also takes the memory, bus and usage faults until zelk_hal_interrupt_init() enables those
// exceptions, since a disabled fault escalates to HardFault.
void hard_fault() { zelk_crash("HardFault"); }

// Decodes the memory part of CFSR. The bits are tested one by one because several can be set
// together, and the report goes out before zelk_crash().
void mem_manage() {
    uint32_t cfsr = reg_read(CHIP_SCB_CFSR);
    put("\r\n\033[0;31mMem fault:\r\n");
    report_stacking(cfsr, CHIP_CFSR_MLSPERR, CHIP_CFSR_MSTKERR, CHIP_CFSR_MUNSTKERR);
    if(cfsr & CHIP_CFSR_DACCVIOL) put(" - data access violation\r\n");
    if(cfsr & CHIP_CFSR_IACCVIOL) put(" - instruction access violation\r\n");
    // MMFAR holds a meaningful address only while this bit is set; a stacking error, for instance,
    // may come without one.
    if(cfsr & CHIP_CFSR_MMARVALID) {
        uint32_t address = reg_read(CHIP_SCB_MMFAR);
        put(" -- at 0x");
        zelk_log_puthex32(address);
        put("\r\n");
        // The limit equals the 1 MiB guard that the MPU code places at address 0. A write through
        // a NULL struct pointer to a field at offset 0x24 faults at 0x24 and is reported as NULL;
        // an address such as 0x20001000 gets the other text.
        put(address < 0x100000u ? " -- NULL pointer dereference" : " -- MPU fault, possibly stack overflow");
    }
    put("\033[0m\r\n");
    zelk_crash("MemManage");
}

// Same scheme as mem_manage(), with the bus bits of CFSR and the address in BFAR.
void bus_fault() {
    uint32_t cfsr = reg_read(CHIP_SCB_CFSR);
    put("\r\n\033[0;31mBus fault:\r\n");
    report_stacking(cfsr, CHIP_CFSR_LSPERR, CHIP_CFSR_STKERR, CHIP_CFSR_UNSTKERR);
    // An imprecise error is raised after the access has left the pipeline, so the stacked PC need
    // not point at the guilty instruction and BFAR gives no address for it.
    if(cfsr & CHIP_CFSR_IMPRECISERR) put(" - imprecise data access\r\n");
    if(cfsr & CHIP_CFSR_PRECISERR) put(" - precise data access\r\n");
    if(cfsr & CHIP_CFSR_IBUSERR) put(" - instruction\r\n");
    if(cfsr & CHIP_CFSR_BFARVALID) {
        uint32_t address = reg_read(CHIP_SCB_BFAR);
        put(" -- at 0x");
        zelk_log_puthex32(address);
        put("\r\n");
        // Exactly 0 counts as NULL here, unlike the 1 MiB range in mem_manage(); a bus fault at
        // 0x24 prints the address alone.
        if(address == 0) put(" -- NULL pointer dereference");
    }
    put("\033[0m\r\n");
    zelk_crash("BusFault");
}

// There is no address register for usage faults, so the cause bits are the whole report. The core
// sets the division bit only when trapping of division by zero is switched on, which is not done
// here.
void usage_fault() {
    uint32_t cfsr = reg_read(CHIP_SCB_CFSR);
    put("\r\n\033[0;31mUsage fault\r\n");
    if(cfsr & CHIP_CFSR_DIVBYZERO) put(" - division by zero\r\n");
    if(cfsr & CHIP_CFSR_UNALIGNED) put(" - unaligned access\r\n");
    if(cfsr & CHIP_CFSR_STKOF) put(" - stack overflow\r\n");
    if(cfsr & CHIP_CFSR_NOCP) put(" - no coprocessor\r\n");
    if(cfsr & CHIP_CFSR_INVPC) put(" - invalid PC\r\n");
    if(cfsr & CHIP_CFSR_INVSTATE) put(" - invalid state\r\n");
    if(cfsr & CHIP_CFSR_UNDEFINSTR) put(" - undefined instruction\r\n");
    put("\033[0m");
    zelk_crash("UsageFault");
}

// The clock-security messages are written on the raw path the fault reports
// use: from an exception the formatted log path drops lines while a task
// holds the log, and the device resets right after.
void raw_error_line(const char* text) {
    put("\r\n\033[0;31m[E][");
    put(kTag);
    put("] ");
    put(text);
    put("\033[0m\r\n");
}

// The NMI cannot be masked and needs no NVIC enable, so this works as soon as the table is
// installed. An NMI without the HSE failure flag returns with nothing done.
void nmi() {
    if(reg_read(CHIP_RCC_CIFR) & CHIP_RCC_CIFR_HSECSSF) {
        // The flag keeps the NMI asserted, so it is cleared before the message and the reset.
        reg_write(CHIP_RCC_CICR, CHIP_RCC_CICR_HSECSSC);
        raw_error_line("HSE CSS fired: resetting system");
        zelk_hal_cortex_system_reset();
    }
}

// Handles a failure reported by the LSE clock monitor; an interrupt without that flag falls
// through.
void tamp() {
    if(reg_read(CHIP_RCC_BDCR) & CHIP_RCC_BDCR_LSECSSD) {
        // The monitor goes off before the ready bit decides the case: LSE not ready means a reset,
        // LSE still ready means a message and the monitor goes on again.
        reg_clear(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSECSSON);
        if(!(reg_read(CHIP_RCC_BDCR) & CHIP_RCC_BDCR_LSERDY)) {
            raw_error_line("LSE CSS fired: resetting system");
            zelk_hal_cortex_system_reset();
        }
        raw_error_line("LSE CSS fired: but LSE is alive");
        reg_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSECSSON);
    }
}

// An FPU interrupt is treated as fatal; zelk_hal_interrupt_init() clears the mask bits of its
// sources before it enables the line.
void fpu() { zelk_crash("FpuFault"); }
void debug_mon() {}

}  // namespace

// Declared outside the unnamed namespace, because inside it the name would get internal linkage
// and not match the GPIO driver's function.
extern void zelk_hal_gpio_exti_vector(uint32_t line);

namespace {

// EXTI lines bypass the slots: the GPIO code gets the line number and finds the handler itself.
template <uint32_t Line>
void exti_vector() {
    zelk_hal_gpio_exti_vector(Line);
}

// The array is wrapped in a struct because a C++ function cannot return a plain array.
struct VectorTable {
    ChipVector entries[kChipVectorCount];
};

#define ZELK_HAL_VECTOR_ID(id) vector<id>
// Device entries sit at CHIP_EXC_IRQ0 plus the interrupt number and must agree with
// zelk_hal_interrupt_irqn: Usart1 has id 24, the array gives 61 for it, and the entry is at +61. A
// mismatch would enable one line and dispatch another. Entries not assigned stay null through the
// value initialisation of t.
constexpr VectorTable build_table() {
    VectorTable t{};
    t.entries[CHIP_EXC_NMI] = nmi;
    t.entries[CHIP_EXC_HARDFAULT] = hard_fault;
    t.entries[CHIP_EXC_MEMMANAGE] = mem_manage;
    t.entries[CHIP_EXC_BUSFAULT] = bus_fault;
    t.entries[CHIP_EXC_USAGEFAULT] = usage_fault;
    t.entries[CHIP_EXC_DEBUGMON] = debug_mon;
    t.entries[CHIP_EXC_IRQ0 + CHIP_IRQ_TAMP] = tamp;
    t.entries[CHIP_EXC_IRQ0 + CHIP_IRQ_FPU] = fpu;
    t.entries[CHIP_EXC_IRQ0 + 11] = exti_vector<0>;
    t.entries[CHIP_EXC_IRQ0 + 12] = exti_vector<1>;
    t.entries[CHIP_EXC_IRQ0 + 13] = exti_vector<2>;
    t.entries[CHIP_EXC_IRQ0 + 14] = exti_vector<3>;
    t.entries[CHIP_EXC_IRQ0 + 15] = exti_vector<4>;
    t.entries[CHIP_EXC_IRQ0 + 16] = exti_vector<5>;
    t.entries[CHIP_EXC_IRQ0 + 17] = exti_vector<6>;
    t.entries[CHIP_EXC_IRQ0 + 18] = exti_vector<7>;
    t.entries[CHIP_EXC_IRQ0 + 19] = exti_vector<8>;
    t.entries[CHIP_EXC_IRQ0 + 20] = exti_vector<9>;
    t.entries[CHIP_EXC_IRQ0 + 21] = exti_vector<10>;
    t.entries[CHIP_EXC_IRQ0 + 22] = exti_vector<11>;
    t.entries[CHIP_EXC_IRQ0 + 23] = exti_vector<12>;
    t.entries[CHIP_EXC_IRQ0 + 24] = exti_vector<13>;
    t.entries[CHIP_EXC_IRQ0 + 25] = exti_vector<14>;
    t.entries[CHIP_EXC_IRQ0 + 26] = exti_vector<15>;
    t.entries[CHIP_EXC_IRQ0 + 78] = vector<ZelkHalInterruptIdSdMmc1>;
    // The header names just the first and last channel of a DMA block, hence the casts. GPDMA1
    // channel n has id n + 1, and its numbers come in two runs: channel 7 (id 8) is 36, channel 8
    // (id 9) jumps to 80.
    t.entries[CHIP_EXC_IRQ0 + 29] = vector<(ZelkHalInterruptId)1>;
    t.entries[CHIP_EXC_IRQ0 + 30] = vector<(ZelkHalInterruptId)2>;
    t.entries[CHIP_EXC_IRQ0 + 31] = vector<(ZelkHalInterruptId)3>;
    t.entries[CHIP_EXC_IRQ0 + 32] = vector<(ZelkHalInterruptId)4>;
    t.entries[CHIP_EXC_IRQ0 + 33] = vector<(ZelkHalInterruptId)5>;
    t.entries[CHIP_EXC_IRQ0 + 34] = vector<(ZelkHalInterruptId)6>;
    t.entries[CHIP_EXC_IRQ0 + 35] = vector<(ZelkHalInterruptId)7>;
    t.entries[CHIP_EXC_IRQ0 + 36] = vector<(ZelkHalInterruptId)8>;
    t.entries[CHIP_EXC_IRQ0 + 80] = vector<(ZelkHalInterruptId)9>;
    t.entries[CHIP_EXC_IRQ0 + 81] = vector<(ZelkHalInterruptId)10>;
    t.entries[CHIP_EXC_IRQ0 + 82] = vector<(ZelkHalInterruptId)11>;
    t.entries[CHIP_EXC_IRQ0 + 83] = vector<(ZelkHalInterruptId)12>;
    t.entries[CHIP_EXC_IRQ0 + 84] = vector<(ZelkHalInterruptId)13>;
    t.entries[CHIP_EXC_IRQ0 + 85] = vector<(ZelkHalInterruptId)14>;
    t.entries[CHIP_EXC_IRQ0 + 86] = vector<(ZelkHalInterruptId)15>;
    t.entries[CHIP_EXC_IRQ0 + 87] = vector<(ZelkHalInterruptId)16>;
    // LPDMA1 channels 0 to 3 are ids 17 to 20 on interrupts 114 to 117.
    t.entries[CHIP_EXC_IRQ0 + 114] = vector<(ZelkHalInterruptId)17>;
    t.entries[CHIP_EXC_IRQ0 + 115] = vector<(ZelkHalInterruptId)18>;
    t.entries[CHIP_EXC_IRQ0 + 116] = vector<(ZelkHalInterruptId)19>;
    t.entries[CHIP_EXC_IRQ0 + 117] = vector<(ZelkHalInterruptId)20>;
    t.entries[CHIP_EXC_IRQ0 + 118] = vector<ZelkHalInterruptIdDMA2D>;
    t.entries[CHIP_EXC_IRQ0 + 61] = vector<ZelkHalInterruptIdUsart1>;
    t.entries[CHIP_EXC_IRQ0 + 62] = vector<ZelkHalInterruptIdUsart2>;
    t.entries[CHIP_EXC_IRQ0 + 63] = vector<ZelkHalInterruptIdUsart3>;
    t.entries[CHIP_EXC_IRQ0 + 126] = vector<ZelkHalInterruptIdUsart6>;
    t.entries[CHIP_EXC_IRQ0 + 64] = vector<ZelkHalInterruptIdUart4>;
    t.entries[CHIP_EXC_IRQ0 + 65] = vector<ZelkHalInterruptIdUart5>;
    t.entries[CHIP_EXC_IRQ0 + 9] = vector<ZelkHalInterruptIdRcc>;
    t.entries[CHIP_EXC_IRQ0 + 66] = vector<ZelkHalInterruptIdLPUART1>;
    t.entries[CHIP_EXC_IRQ0 + 67] = vector<ZelkHalInterruptIdLPTIM1>;
    t.entries[CHIP_EXC_IRQ0 + 68] = vector<ZelkHalInterruptIdLPTIM2>;
    t.entries[CHIP_EXC_IRQ0 + 98] = vector<ZelkHalInterruptIdLPTIM3>;
    t.entries[CHIP_EXC_IRQ0 + 110] = vector<ZelkHalInterruptIdLPTIM4>;
    t.entries[CHIP_EXC_IRQ0 + 106] = vector<ZelkHalInterruptIdUCPD1>;
    t.entries[CHIP_EXC_IRQ0 + 73] = vector<ZelkHalInterruptIdUSBHS>;
    // Handlers that their drivers name themselves, when linked.
    if(TIM5_IRQHandler) t.entries[CHIP_EXC_IRQ0 + CHIP_IRQ_TIM5] = TIM5_IRQHandler;
    return t;
}
const VectorTable s_vectors = build_table();

// Fits the name lookup to the crash code's callback type; an exception without a name yields null.
const char* crash_name(uint32_t exception) { return zelk_hal_interrupt_get_name((uint8_t)exception); }

}  // namespace

// clang-format off
const uint8_t zelk_hal_interrupt_irqn[ZelkHalInterruptIdMax] = {
    78, 29, 30, 31, 32, 33, 34, 35, 36, 80, 81, 82, 83, 84, 85, 86, 87, 114, 115, 116,
    117, 118, kIrqNone, kIrqNone, 61, 62, 63, 126, 64, 65, 9, 66, 67, 68, 98, 110, 106, 73,
};
// clang-format on

void zelk_hal_nvic_enable(uint32_t irqn, uint32_t preemption_priority, uint32_t) {
    // Each 32-bit IPR register holds four one-byte priorities. Interrupt 61 uses the register at
    // offset 60 with a shift of 8, and its enable bit is bit 29 of the second ISER word.
    uint32_t ipr = CHIP_NVIC_IPR + (irqn & ~3u);
    uint32_t shift = 8 * (irqn % 4);
    // The priority is written before the enable, so the first interrupt already runs at the right
    // level. The hardware keeps it in the upper bits of the byte, hence the inner shift.
    reg_modify(ipr, 0xFFu << shift, ((preemption_priority & 0xF) << CHIP_NVIC_PRIO_BITS) << shift);
    reg_write(CHIP_NVIC_ISER + 4 * (irqn / 32), 1u << (irqn % 32));
}

// Writing a one to ICER disables that line and zeros have no effect, so no read is needed and
// other lines are untouched.
void zelk_hal_nvic_disable(uint32_t irqn) { reg_write(CHIP_NVIC_ICER + 4 * (irqn / 32), 1u << (irqn % 32)); }

void zelk_hal_interrupt_init_early() {
    chip_cpu_set_vector_table(s_vectors.entries);
    zelk_crash_set_interrupt_name_callback(crash_name);
}

// Expects the vector table to be installed, since lines and fault exceptions go live here.
void zelk_hal_interrupt_init() {
    zelk_hal_nvic_enable(CHIP_IRQ_TAMP, 0, 0);
    // Level 15 is the least urgent, so a context switch requested in an ISR waits until other
    // handlers have finished.
    reg_modify(CHIP_SCB_SHPR3, 0xFFu << 16, (15u << CHIP_NVIC_PRIO_BITS) << 16);  // PendSV
    reg_write(CHIP_SYSCFG_FPUIMR, reg_read(CHIP_SYSCFG_FPUIMR) & ~CHIP_SYSCFG_FPUIMR_ALL);
    zelk_hal_nvic_enable(CHIP_IRQ_FPU, 15, 0);
    // From here these three faults reach their own reports instead of escalating to HardFault.
    reg_set(CHIP_SCB_SHCSR, CHIP_SHCSR_USGFAULTENA | CHIP_SHCSR_BUSFAULTENA | CHIP_SHCSR_MEMFAULTENA);
    ZELK_LOG_I(kTag, "Init OK");
}

// Installs an ISR, or removes it when isr is null. Replacing a handler takes a removal first,
// since a filled slot is a crash. The priority is checked on removal too, though it is not used
// there.
void zelk_hal_interrupt_set_isr_ex(ZelkHalInterruptId id, ZelkHalInterruptPriority priority, ZelkHalInterruptISR isr,
                                   void* context) {
    zelk_check((uint32_t)id < ZelkHalInterruptIdMax);
    zelk_check((priority >= ZelkHalInterruptPriorityLowest && priority <= ZelkHalInterruptPriorityHighest) ||
               priority == ZelkHalInterruptPriorityKamiSama);
    uint32_t irqn = zelk_hal_interrupt_irqn[id];
    bool has_line = irqn != kIrqNone;
    if(isr) {
        zelk_check(zelk_hal_interrupt_isr[id].isr == nullptr);
        // The slot is complete, and the barrier has made the write visible, before the line can
        // fire; the other order could send an interrupt into an empty slot and crash.
        zelk_hal_interrupt_isr[id] = {isr, context};
        chip_cpu_dsb();
        if(has_line) {
            // Drops a request left pending from before, so the new ISR does not start with a stale
            // interrupt.
            reg_write(CHIP_NVIC_ICPR + 4 * (irqn / 32), 1u << (irqn % 32));
            // A lower NVIC number is more urgent, so the scale is turned round: Lowest (-3) gives
            // 13, Normal gives 10, Highest (3) gives 7 and KamiSama (6) gives 4.
            zelk_hal_nvic_enable(irqn, (uint32_t)(10 - priority), 0);
        }
    } else {
        // The reverse order of installing: line off, pending request dropped, barrier, and then
        // the slot is emptied, so call_slot() does not find a null ISR.
        if(has_line) {
            zelk_hal_nvic_disable(irqn);
            reg_write(CHIP_NVIC_ICPR + 4 * (irqn / 32), 1u << (irqn % 32));
        }
        chip_cpu_dsb();
        zelk_hal_interrupt_isr[id] = {nullptr, nullptr};
    }
}

// The priority follows the kernel state at the time of the call and is not adjusted later: a
// handler installed before the kernel runs stays at NVIC level 4, one installed afterwards gets
// 10.
void zelk_hal_interrupt_set_isr(ZelkHalInterruptId id, ZelkHalInterruptISR isr, void* context) {
    zelk_hal_interrupt_set_isr_ex(
        id, zelk_kernel_is_running() ? ZelkHalInterruptPriorityNormal : ZelkHalInterruptPriorityKamiSama, isr, context);
}

// Takes the exception number, not the interrupt number. Core exceptions are matched one by one;
// device interrupts start at 16, so 77 becomes index 61, "USART1". Numbers such as 7 or 13, and
// those past the table, give null, which callers must expect.
const char* zelk_hal_interrupt_get_name(uint8_t exception_number) {
    switch(exception_number) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemMgmt";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVC";
    case 12: return "DebugMon";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: break;
    }
    // clang-format off
    static const char* const kIrqNames[] = {
        "WWDG", "PVD_PVM", "RTC", "RTC_S", "TAMP", "RAMCFG", "FLASH", "FLASH_S", "GTZC", "RCC", "RCC_S", "EXTI0",
        "EXTI1", "EXTI2", "EXTI3", "EXTI4", "EXTI5", "EXTI6", "EXTI7", "EXTI8", "EXTI9", "EXTI10", "EXTI11",
        "EXTI12", "EXTI13", "EXTI14", "EXTI15", "IWDG", "SAES", "GPDMA1_CH0", "GPDMA1_CH1", "GPDMA1_CH2",
        "GPDMA1_CH3", "GPDMA1_CH4", "GPDMA1_CH5", "GPDMA1_CH6", "GPDMA1_CH7", "ADC1_2", "DAC1", "FDCAN1_IT0",
        "FDCAN1_IT1", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "TIM5", "TIM6",
        "TIM7", "TIM8_BRK", "TIM8_UP", "TIM8_TRG_COM", "TIM8_CC", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER",
        "SPI1", "SPI2", "USART1", "USART2", "USART3", "UART4", "UART5", "LPUART1", "LPTIM1", "LPTIM2", "TIM15",
        "TIM16", "TIM17", "COMP", "OTG_HS", "CRS", "FMC", "OCTOSPI1", "PWR_S3WU", "SDMMC1", "SDMMC2", "GPDMA1_CH8",
        "GPDMA1_CH9", "GPDMA1_CH10", "GPDMA1_CH11", "GPDMA1_CH12", "GPDMA1_CH13", "GPDMA1_CH14", "GPDMA1_CH15",
        "I2C3_EV", "I2C3_ER", "SAI1", "SAI2", "TSC", "AES", "RNG", "FPU", "HASH", "PKA", "LPTIM3", "SPI3",
        "I2C4_ER", "I2C4_EV", "MDF1_FLT0", "MDF1_FLT1", "MDF1_FLT2", "MDF1_FLT3", "UCPD1", "ICACHE", "OTFDEC1",
        "OTFDEC2", "LPTIM4", "DCACHE1", "ADF1_FLT0", "ADC4", "LPDMA1_CH0", "LPDMA1_CH1", "LPDMA1_CH2",
        "LPDMA1_CH3", "DMA2D", "DCMI_PSSI", "OCTOSPI2", "MDF1_FLT4", "MDF1_FLT5", "CORDIC", "FMAC", "LSECSSD",
        "USART6", "I2C5_ER", "I2C5_EV", "I2C6_ER", "I2C6_EV", "HSPI1",
    };
    // clang-format on
    if(exception_number >= 16 && (uint32_t)(exception_number - 16) < sizeof(kIrqNames) / sizeof(kIrqNames[0])) {
        return kIrqNames[exception_number - 16];
    }
    return nullptr;
}

// No time is measured, so the total stays 0.
uint32_t zelk_hal_interrupt_get_time_in_isr_total() { return 0; }
