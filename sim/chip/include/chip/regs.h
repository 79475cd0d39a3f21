// Register map of the simulated microcontroller: base addresses, register
// offsets and the bit fields the hardware layer programs. Shared by the chip
// models and the firmware's drivers, as a vendor device header would be.
#pragma once

#include <cstdint>

// ---------------------------------------------------------------------------
// Memories
inline constexpr uint32_t CHIP_ROM_BOOTLOADER = 0x0BF90000u;
inline constexpr uint32_t CHIP_OTP_BASE = 0x0BFA0000u;
inline constexpr uint32_t CHIP_OTP_SIZE = 512u;
// The three words take 12 bytes, up to 0x0BFA070B. The OTP area ends at 0x0BFA01FF, so the two
// regions do not touch.
inline constexpr uint32_t CHIP_UID_BASE = 0x0BFA0700u;  // three 32-bit words
// The heap's part starts 0x437C0 (276416) bytes above this base. A plain SRAM address below
// CHIP_SRAM_HEAP_BASE has no simulated memory behind it.
inline constexpr uint32_t CHIP_SRAM_BASE = 0x20000000u;
// The RAM left after the firmware's static data, which its heap takes. It is
// the only part of SRAM the simulation backs with memory of its own (the
// kernel's heap arena); static data and stacks are the host process's.
inline constexpr uint32_t CHIP_SRAM_HEAP_BASE = 0x200437C0u;
inline constexpr uint32_t CHIP_FLASH_BASE = 0x08000000u;
// The two banks of the main flash: the one a reset starts is mapped at
// CHIP_FLASH_BASE, the other right after it (the option byte SWAP_BANK
// chooses which is which). The chip's banks hold 2 MiB each; a host image is
// larger (a sanitizer build's several times), so the simulated ones hold
// 16 MiB and the second starts at 0x09000000, still below the system memory.
inline constexpr uint32_t CHIP_FLASH_BANK_SIZE = 16u * 1024 * 1024;
// The second bank ends just below 0x0A000000. Banks of 32 MiB would end at 0x0C000000 and run over
// the boot loader at 0x0BF90000, so the bank size cannot simply be doubled.
inline constexpr uint32_t CHIP_FLASH_BANK2_BASE = CHIP_FLASH_BASE + CHIP_FLASH_BANK_SIZE;
// A 16 MiB bank holds 2048 such pages; a page number worked out from an address depends on the
// bank size above.
inline constexpr uint32_t CHIP_FLASH_PAGE_SIZE = 8192u;
inline constexpr uint32_t CHIP_BKPSRAM_BASE = 0x40036400u;
inline constexpr uint32_t CHIP_BKPSRAM_SIZE = 2048u;

// ---------------------------------------------------------------------------
// Core (System Control Space)
inline constexpr uint32_t CHIP_SCB_ICSR = 0xE000ED04u;
inline constexpr uint32_t CHIP_SCB_AIRCR = 0xE000ED0Cu;
inline constexpr uint32_t CHIP_SCB_SHPR3 = 0xE000ED20u;  // byte 2: PendSV, byte 3: SysTick
inline constexpr uint32_t CHIP_SCB_SHCSR = 0xE000ED24u;
inline constexpr uint32_t CHIP_SCB_CFSR = 0xE000ED28u;
inline constexpr uint32_t CHIP_SCB_HFSR = 0xE000ED2Cu;
// Holds a meaningful address just while CHIP_CFSR_MMARVALID is set; BFAR below depends on
// CHIP_CFSR_BFARVALID in the same way. Test the bit before reporting the address.
inline constexpr uint32_t CHIP_SCB_MMFAR = 0xE000ED34u;
inline constexpr uint32_t CHIP_SCB_BFAR = 0xE000ED38u;
inline constexpr uint32_t CHIP_SCB_DEMCR = 0xE000EDFCu;
// The core ignores a write to AIRCR without this key in the top half. The half reads back as
// another value, so a read-modify-write has to replace it rather than keep it.
inline constexpr uint32_t CHIP_AIRCR_VECTKEY = 0x05FAu << 16;
// A reset request should carry these bits over from the value read: with grouping 3 the word
// written is 0x05FA0000 | 0x300 | 4 = 0x05FA0304.
inline constexpr uint32_t CHIP_AIRCR_PRIGROUP_MASK = 7u << 8;
inline constexpr uint32_t CHIP_AIRCR_SYSRESETREQ = 1u << 2;
// While its enable bit is clear, a memory, bus or usage fault escalates to HardFault, and its own
// handler does not run.
inline constexpr uint32_t CHIP_SHCSR_MEMFAULTENA = 1u << 16;
inline constexpr uint32_t CHIP_SHCSR_BUSFAULTENA = 1u << 17;
inline constexpr uint32_t CHIP_SHCSR_USGFAULTENA = 1u << 18;
inline constexpr uint32_t CHIP_DEMCR_MON_EN = 1u << 16;
// Needed before the DWT cycle counter below can count.
inline constexpr uint32_t CHIP_DEMCR_TRCENA = 1u << 24;
// CFSR: MemManage (bits 0-7), BusFault (8-15), UsageFault (16-31).
inline constexpr uint32_t CHIP_CFSR_IACCVIOL = 1u << 0;
inline constexpr uint32_t CHIP_CFSR_DACCVIOL = 1u << 1;
inline constexpr uint32_t CHIP_CFSR_MUNSTKERR = 1u << 3;
inline constexpr uint32_t CHIP_CFSR_MSTKERR = 1u << 4;
inline constexpr uint32_t CHIP_CFSR_MLSPERR = 1u << 5;
inline constexpr uint32_t CHIP_CFSR_MMARVALID = 1u << 7;
inline constexpr uint32_t CHIP_CFSR_IBUSERR = 1u << 8;
inline constexpr uint32_t CHIP_CFSR_PRECISERR = 1u << 9;
// The access that failed is already over when this is raised, so BFAR and the stacked program
// counter need not point at it, unlike with PRECISERR.
inline constexpr uint32_t CHIP_CFSR_IMPRECISERR = 1u << 10;
inline constexpr uint32_t CHIP_CFSR_UNSTKERR = 1u << 11;
inline constexpr uint32_t CHIP_CFSR_STKERR = 1u << 12;
inline constexpr uint32_t CHIP_CFSR_LSPERR = 1u << 13;
inline constexpr uint32_t CHIP_CFSR_BFARVALID = 1u << 15;
inline constexpr uint32_t CHIP_CFSR_UNDEFINSTR = 1u << 16;
inline constexpr uint32_t CHIP_CFSR_INVSTATE = 1u << 17;
inline constexpr uint32_t CHIP_CFSR_INVPC = 1u << 18;
inline constexpr uint32_t CHIP_CFSR_NOCP = 1u << 19;
inline constexpr uint32_t CHIP_CFSR_STKOF = 1u << 20;
inline constexpr uint32_t CHIP_CFSR_UNALIGNED = 1u << 24;
inline constexpr uint32_t CHIP_CFSR_DIVBYZERO = 1u << 25;

inline constexpr uint32_t CHIP_SYSTICK_CTRL = 0xE000E010u;
// The counter runs from this value down to 0, so a period takes LOAD + 1 clocks: a 1 ms tick at
// 160 MHz needs 159999. The field is 24 bits wide.
inline constexpr uint32_t CHIP_SYSTICK_LOAD = 0xE000E014u;
// Writing whatever value clears the counter, which makes the first period after a new LOAD a full
// one.
inline constexpr uint32_t CHIP_SYSTICK_VAL = 0xE000E018u;
inline constexpr uint32_t CHIP_SYSTICK_ENABLE = 1u << 0;
inline constexpr uint32_t CHIP_SYSTICK_TICKINT = 1u << 1;
inline constexpr uint32_t CHIP_SYSTICK_CLKSOURCE = 1u << 2;

inline constexpr uint32_t CHIP_DWT_CTRL = 0xE0001000u;
// Wraps after 2^32 cycles, about 26.8 s at 160 MHz. The unsigned difference of two readings stays
// right across one wrap.
inline constexpr uint32_t CHIP_DWT_CYCCNT = 0xE0001004u;
inline constexpr uint32_t CHIP_DWT_CYCCNTENA = 1u << 0;

// NVIC: five words of enable / pending bits, one priority byte per line.
inline constexpr uint32_t CHIP_NVIC_ISER = 0xE000E100u;
inline constexpr uint32_t CHIP_NVIC_ICER = 0xE000E180u;
inline constexpr uint32_t CHIP_NVIC_ISPR = 0xE000E200u;
inline constexpr uint32_t CHIP_NVIC_ICPR = 0xE000E280u;
inline constexpr uint32_t CHIP_NVIC_IPR = 0xE000E400u;
inline constexpr uint32_t CHIP_NVIC_LINES = 160u;
// Priority 5 is written as the byte 0x50, because the low nibble is not implemented. That leaves
// sixteen levels, with 0 the most urgent; BASEPRI uses the same position.
inline constexpr uint32_t CHIP_NVIC_PRIO_BITS = 4u;  // priority in the high nibble

inline constexpr uint32_t CHIP_MPU_CTRL = 0xE000ED94u;
// Selects the region that RBAR and RLAR then address, so it is written before them, with nothing
// in between that could select another region.
inline constexpr uint32_t CHIP_MPU_RNR = 0xE000ED98u;
inline constexpr uint32_t CHIP_MPU_RBAR = 0xE000ED9Cu;
inline constexpr uint32_t CHIP_MPU_RLAR = 0xE000EDA0u;
inline constexpr uint32_t CHIP_MPU_MAIR0 = 0xE000EDC0u;
inline constexpr uint32_t CHIP_MPU_CTRL_ENABLE = 1u << 0;
// Privileged code keeps the default memory map outside the regions. Without it, turning the MPU on
// makes accesses that no region covers fault.
inline constexpr uint32_t CHIP_MPU_CTRL_PRIVDEFENA = 1u << 2;
inline constexpr uint32_t CHIP_MPU_RBAR_XN = 1u << 0;
inline constexpr uint32_t CHIP_MPU_RBAR_AP_RO_PRIV = 2u << 1;  // read-only, privileged only
// The access field sits in bits 1 and 2, hence the shift: 3 << 1 is 6, and with XN the low bits of
// RBAR become 7.
inline constexpr uint32_t CHIP_MPU_RBAR_AP_RO_ANY = 3u << 1;   // read-only, any privilege
inline constexpr uint32_t CHIP_MPU_RLAR_EN = 1u << 0;

inline constexpr uint32_t CHIP_DBGMCU_CR = 0xE0044004u;
inline constexpr uint32_t CHIP_DBGMCU_DBG_STOP = 1u << 1;
inline constexpr uint32_t CHIP_DBGMCU_DBG_STANDBY = 1u << 2;

// Core exception numbers.
inline constexpr uint32_t CHIP_EXC_NMI = 2u;
inline constexpr uint32_t CHIP_EXC_HARDFAULT = 3u;
inline constexpr uint32_t CHIP_EXC_MEMMANAGE = 4u;
inline constexpr uint32_t CHIP_EXC_BUSFAULT = 5u;
inline constexpr uint32_t CHIP_EXC_USAGEFAULT = 6u;
inline constexpr uint32_t CHIP_EXC_SVC = 11u;
inline constexpr uint32_t CHIP_EXC_DEBUGMON = 12u;
inline constexpr uint32_t CHIP_EXC_PENDSV = 14u;
inline constexpr uint32_t CHIP_EXC_SYSTICK = 15u;
inline constexpr uint32_t CHIP_EXC_IRQ0 = 16u;

// Interrupt numbers used by the models.
inline constexpr uint32_t CHIP_IRQ_RCC = 9u;
inline constexpr uint32_t CHIP_IRQ_TAMP = 4u;
inline constexpr uint32_t CHIP_IRQ_EXTI0 = 11u;       // EXTI line n: 11 + n
inline constexpr uint32_t CHIP_IRQ_GPDMA1_CH0 = 29u;  // channels 0-7: 29-36
// The channels' interrupts lie in two runs, so one formula does not do: channel 9 is 80 + 1 = 81,
// not 29 + 9 = 38.
inline constexpr uint32_t CHIP_IRQ_GPDMA1_CH8 = 80u;  // channels 8-15: 80-87
inline constexpr uint32_t CHIP_IRQ_USART1 = 61u;
inline constexpr uint32_t CHIP_IRQ_USART2 = 62u;
inline constexpr uint32_t CHIP_IRQ_USART3 = 63u;
inline constexpr uint32_t CHIP_IRQ_UART4 = 64u;
inline constexpr uint32_t CHIP_IRQ_UART5 = 65u;
inline constexpr uint32_t CHIP_IRQ_FPU = 95u;
// USART1 to UART5 are 61 to 65 in a row, but USART6 stands apart: adding the port index to
// CHIP_IRQ_USART1 works for indexes 0 to 4 and fails for 5.
inline constexpr uint32_t CHIP_IRQ_USART6 = 126u;

// ---------------------------------------------------------------------------
// RCC
inline constexpr uint32_t CHIP_RCC_BASE = 0x46020C00u;
inline constexpr uint32_t CHIP_RCC_CR = CHIP_RCC_BASE + 0x00u;
inline constexpr uint32_t CHIP_RCC_ICSCR1 = CHIP_RCC_BASE + 0x08u;
inline constexpr uint32_t CHIP_RCC_CFGR1 = CHIP_RCC_BASE + 0x1Cu;
inline constexpr uint32_t CHIP_RCC_CFGR2 = CHIP_RCC_BASE + 0x20u;
inline constexpr uint32_t CHIP_RCC_CFGR3 = CHIP_RCC_BASE + 0x24u;
inline constexpr uint32_t CHIP_RCC_PLL1CFGR = CHIP_RCC_BASE + 0x28u;
inline constexpr uint32_t CHIP_RCC_PLL1DIVR = CHIP_RCC_BASE + 0x34u;
inline constexpr uint32_t CHIP_RCC_CIFR = CHIP_RCC_BASE + 0x50u;
inline constexpr uint32_t CHIP_RCC_CICR = CHIP_RCC_BASE + 0x58u;
inline constexpr uint32_t CHIP_RCC_AHB1RSTR = CHIP_RCC_BASE + 0x60u;
inline constexpr uint32_t CHIP_RCC_AHB2RSTR1 = CHIP_RCC_BASE + 0x64u;
inline constexpr uint32_t CHIP_RCC_AHB2RSTR2 = CHIP_RCC_BASE + 0x68u;
inline constexpr uint32_t CHIP_RCC_AHB3RSTR = CHIP_RCC_BASE + 0x6Cu;
inline constexpr uint32_t CHIP_RCC_APB1RSTR1 = CHIP_RCC_BASE + 0x74u;
inline constexpr uint32_t CHIP_RCC_APB1RSTR2 = CHIP_RCC_BASE + 0x78u;
inline constexpr uint32_t CHIP_RCC_APB2RSTR = CHIP_RCC_BASE + 0x7Cu;
inline constexpr uint32_t CHIP_RCC_APB3RSTR = CHIP_RCC_BASE + 0x80u;
// For the eight buses listed here the enable register lies 0x28 above the reset register: 0x88
// against 0x60 for AHB1, 0xA8 against 0x80 for APB3.
inline constexpr uint32_t CHIP_RCC_AHB1ENR = CHIP_RCC_BASE + 0x88u;
inline constexpr uint32_t CHIP_RCC_AHB2ENR1 = CHIP_RCC_BASE + 0x8Cu;
inline constexpr uint32_t CHIP_RCC_AHB2ENR2 = CHIP_RCC_BASE + 0x90u;
inline constexpr uint32_t CHIP_RCC_AHB3ENR = CHIP_RCC_BASE + 0x94u;
inline constexpr uint32_t CHIP_RCC_APB1ENR1 = CHIP_RCC_BASE + 0x9Cu;
inline constexpr uint32_t CHIP_RCC_APB1ENR2 = CHIP_RCC_BASE + 0xA0u;
inline constexpr uint32_t CHIP_RCC_APB2ENR = CHIP_RCC_BASE + 0xA4u;
inline constexpr uint32_t CHIP_RCC_APB3ENR = CHIP_RCC_BASE + 0xA8u;
inline constexpr uint32_t CHIP_RCC_APB3SMENR = CHIP_RCC_BASE + 0xD0u;
inline constexpr uint32_t CHIP_RCC_CCIPR1 = CHIP_RCC_BASE + 0xE0u;
inline constexpr uint32_t CHIP_RCC_CCIPR2 = CHIP_RCC_BASE + 0xE4u;
inline constexpr uint32_t CHIP_RCC_CCIPR3 = CHIP_RCC_BASE + 0xE8u;
inline constexpr uint32_t CHIP_RCC_BDCR = CHIP_RCC_BASE + 0xF0u;
// CR
inline constexpr uint32_t CHIP_RCC_CR_MSISON = 1u << 0;
inline constexpr uint32_t CHIP_RCC_CR_MSIKON = 1u << 4;
inline constexpr uint32_t CHIP_RCC_CR_MSIKRDY = 1u << 5;
inline constexpr uint32_t CHIP_RCC_CR_HSION = 1u << 8;
// HSI has its ready bit two places above its enable bit, while MSIK, HSI48, HSE and PLL1 have it
// next to theirs. Shifting an enable bit left by one therefore does not find this one.
inline constexpr uint32_t CHIP_RCC_CR_HSIRDY = 1u << 10;
inline constexpr uint32_t CHIP_RCC_CR_HSI48ON = 1u << 12;
inline constexpr uint32_t CHIP_RCC_CR_HSI48RDY = 1u << 13;
inline constexpr uint32_t CHIP_RCC_CR_HSEON = 1u << 16;
inline constexpr uint32_t CHIP_RCC_CR_HSERDY = 1u << 17;
// When HSE fails with this set, the chip raises an NMI and sets CHIP_RCC_CIFR_HSECSSF. The handler
// has to clear the flag through CHIP_RCC_CICR_HSECSSC, or the NMI comes back.
inline constexpr uint32_t CHIP_RCC_CR_CSSON = 1u << 19;
inline constexpr uint32_t CHIP_RCC_CR_PLL1ON = 1u << 24;
inline constexpr uint32_t CHIP_RCC_CR_PLL1RDY = 1u << 25;
// ICSCR1: MSIKRANGE (bits 19-22 hold 0-14; the simulation keeps all four
// bits), MSIRGSEL bit 23, MSIKTRIM bits 0-4 here.
inline constexpr uint32_t CHIP_RCC_ICSCR1_MSIRGSEL = 1u << 23;
inline constexpr uint32_t CHIP_RCC_ICSCR1_MSIKRANGE_SHIFT = 24u;
inline constexpr uint32_t CHIP_RCC_ICSCR1_MSIKRANGE_MASK = 0xFu << 24;
inline constexpr uint32_t CHIP_RCC_ICSCR1_MSICAL_TRIM_MASK = 0x1Fu;
// CFGR1: SW bits 0-1 (3 = PLL1), SWS bits 2-3.
inline constexpr uint32_t CHIP_RCC_CFGR1_SW_MASK = 3u;
inline constexpr uint32_t CHIP_RCC_CFGR1_SW_PLL1 = 3u;
// SW is the request and SWS the clock in use. After asking for PLL1, wait until (CFGR1 >> 2) & 3
// reads 3, that is until the masked bits are 0x0C, before relying on the new clock.
inline constexpr uint32_t CHIP_RCC_CFGR1_SWS_SHIFT = 2u;
// CFGR2: HPRE bits 0-3 (8 = /2), PPRE1 bits 4-6, PPRE2 bits 8-10. CFGR3:
// PPRE3 bits 4-6. 0 divides by 1.
inline constexpr uint32_t CHIP_RCC_CFGR2_HPRE_MASK = 0xFu;
inline constexpr uint32_t CHIP_RCC_CFGR2_HPRE_DIV2 = 8u;
inline constexpr uint32_t CHIP_RCC_CFGR2_PPRE1_MASK = 7u << 4;
inline constexpr uint32_t CHIP_RCC_CFGR2_PPRE2_MASK = 7u << 8;
inline constexpr uint32_t CHIP_RCC_CFGR3_PPRE3_MASK = 7u << 4;
// PLL1CFGR: source bits 0-1 (3 = HSE), RGE bits 2-3 (3 = 8-16 MHz), M-1 bits
// 8-11, P, Q, R output enables bits 16, 17, 18.
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_SRC_HSE = 3u;
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_RGE_8_16 = 3u << 2;
// The field holds M - 1, so M = 1 is stored as 0 and M = 2 as 0x100. Writing M itself would divide
// by one more than meant.
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_M_SHIFT = 8u;
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_PEN = 1u << 16;
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_QEN = 1u << 17;
inline constexpr uint32_t CHIP_RCC_PLL1CFGR_REN = 1u << 18;
// PLL1DIVR: N-1 bits 0-8, P-1 bits 9-15, Q-1 bits 16-22, R-1 bits 24-30.
inline constexpr uint32_t CHIP_RCC_PLL1DIVR_N_SHIFT = 0u;
// Fields hold the divider minus one, so N = 10, P = 2, Q = 1 and R = 1 make 9 | (1 << 9) = 0x209.
// A field left at zero divides by 1; it does not switch the output off.
inline constexpr uint32_t CHIP_RCC_PLL1DIVR_P_SHIFT = 9u;
inline constexpr uint32_t CHIP_RCC_PLL1DIVR_R_SHIFT = 24u;
// CCIPR1: USART1SEL bits 0-1, USART2SEL 2-3, USART3SEL 4-5, UART4SEL 6-7,
// UART5SEL 8-9, I2C1SEL 10-11 (0 = PCLK1 or PCLK2, 1 = SYSCLK). CCIPR2:
// SAI1SEL bits 5-7 (1 = PLL1 P here), RNGSEL bits 12-13 (0 = HSI48),
// SDMMCSEL bit 14 (1 = PLL1 P), USART6SEL bits 16-17.
inline constexpr uint32_t CHIP_RCC_CCIPR_SEL_SYSCLK = 1u;
inline constexpr uint32_t CHIP_RCC_CCIPR1_I2C1SEL_SHIFT = 10u;
inline constexpr uint32_t CHIP_RCC_CCIPR2_SAI1SEL_SHIFT = 5u;
inline constexpr uint32_t CHIP_RCC_CCIPR2_SAI1SEL_PLL1P = 1u;
// Clearing both bits selects HSI48, so the random number generator then needs CHIP_RCC_CR_HSI48ON
// set and ready.
inline constexpr uint32_t CHIP_RCC_CCIPR2_RNGSEL_MASK = 3u << 12;
inline constexpr uint32_t CHIP_RCC_CCIPR2_SDMMCSEL = 1u << 14;
// USART1 to UART5 have their selectors in CCIPR1 at twice the port index, up to shift 8 for UART5.
// The same sum for USART6 would give 10, which is I2C1SEL; its selector is in CCIPR2 instead.
inline constexpr uint32_t CHIP_RCC_CCIPR2_USART6SEL_SHIFT = 16u;
// BDCR (backup domain: kept across resets)
inline constexpr uint32_t CHIP_RCC_BDCR_LSEON = 1u << 0;
inline constexpr uint32_t CHIP_RCC_BDCR_LSERDY = 1u << 1;
inline constexpr uint32_t CHIP_RCC_BDCR_LSEDRV_MASK = 3u << 3;
inline constexpr uint32_t CHIP_RCC_BDCR_LSECSSON = 1u << 5;
inline constexpr uint32_t CHIP_RCC_BDCR_LSECSSD = 1u << 6;
inline constexpr uint32_t CHIP_RCC_BDCR_LSESYSEN = 1u << 7;
inline constexpr uint32_t CHIP_RCC_BDCR_RTCSEL_MASK = 3u << 8;
// The hardware accepts a choice of RTC clock once. Moving to another source takes a backup-domain
// reset through CHIP_RCC_BDCR_BDRST.
inline constexpr uint32_t CHIP_RCC_BDCR_RTCSEL_LSE = 1u << 8;
inline constexpr uint32_t CHIP_RCC_BDCR_RTCEN = 1u << 15;
// Wipes the RTC and the backup registers along with the clock setup. It has to be set and then
// cleared again, since the domain stays in reset while the bit is 1.
inline constexpr uint32_t CHIP_RCC_BDCR_BDRST = 1u << 16;
inline constexpr uint32_t CHIP_RCC_CIFR_HSECSSF = 1u << 10;
inline constexpr uint32_t CHIP_RCC_CICR_HSECSSC = 1u << 10;
// Enable bits used by the drivers.
inline constexpr uint32_t CHIP_RCC_AHB1ENR_GPDMA1EN = 1u << 0;
inline constexpr uint32_t CHIP_RCC_AHB1ENR_FLASHEN = 1u << 8;
inline constexpr uint32_t CHIP_RCC_AHB1ENR_BKPSRAMEN = 1u << 28;
inline constexpr uint32_t CHIP_RCC_AHB2ENR1_GPIOAEN = 1u << 0;  // ports A-J: bits 0-9
inline constexpr uint32_t CHIP_RCC_AHB2ENR1_RNGEN = 1u << 18;
inline constexpr uint32_t CHIP_RCC_AHB3ENR_PWREN = 1u << 2;
inline constexpr uint32_t CHIP_RCC_AHB3ENR_LPDMA1EN = 1u << 9;
inline constexpr uint32_t CHIP_RCC_APB3ENR_SYSCFGEN = 1u << 1;
inline constexpr uint32_t CHIP_RCC_APB3ENR_RTCAPBEN = 1u << 21;

// ---------------------------------------------------------------------------
// PWR
inline constexpr uint32_t CHIP_PWR_BASE = 0x46020800u;
inline constexpr uint32_t CHIP_PWR_VOSR = CHIP_PWR_BASE + 0x0Cu;
inline constexpr uint32_t CHIP_PWR_SVMCR = CHIP_PWR_BASE + 0x10u;
inline constexpr uint32_t CHIP_PWR_DBPR = CHIP_PWR_BASE + 0x28u;
inline constexpr uint32_t CHIP_PWR_UCPDR = CHIP_PWR_BASE + 0x2Cu;
// Pull-up and pull-down registers alternate, hence the step of 8: port C (n = 2) has its pull-up
// register at offset 0x60 and its pull-down register at 0x64.
inline constexpr uint32_t CHIP_PWR_PUCRA = CHIP_PWR_BASE + 0x50u;  // port n: + 8 n
inline constexpr uint32_t CHIP_PWR_PDCRA = CHIP_PWR_BASE + 0x54u;
inline constexpr uint32_t CHIP_PWR_VOSR_VOS_SHIFT = 16u;
inline constexpr uint32_t CHIP_PWR_VOSR_VOS_MASK = 3u << 16;
// After raising the voltage scale, wait for this bit before raising the clock. Going down, the
// clock is lowered first and the voltage after it.
inline constexpr uint32_t CHIP_PWR_VOSR_VOSRDY = 1u << 15;
inline constexpr uint32_t CHIP_PWR_SVMCR_IO2SV = 1u << 29;
// Until it is set, writes to BDCR, the RTC and the backup registers are ignored, which looks like
// a register that does not take its value.
inline constexpr uint32_t CHIP_PWR_DBPR_DBP = 1u << 0;
inline constexpr uint32_t CHIP_PWR_UCPDR_UCPD_DBDIS = 1u << 0;

// ---------------------------------------------------------------------------
// FLASH (non-secure registers)
inline constexpr uint32_t CHIP_FLASH_REG_BASE = 0x40022000u;
inline constexpr uint32_t CHIP_FLASH_ACR = CHIP_FLASH_REG_BASE + 0x00u;
inline constexpr uint32_t CHIP_FLASH_NSKEYR = CHIP_FLASH_REG_BASE + 0x08u;
inline constexpr uint32_t CHIP_FLASH_OPTKEYR = CHIP_FLASH_REG_BASE + 0x10u;
inline constexpr uint32_t CHIP_FLASH_NSSR = CHIP_FLASH_REG_BASE + 0x20u;
inline constexpr uint32_t CHIP_FLASH_NSCR = CHIP_FLASH_REG_BASE + 0x28u;
inline constexpr uint32_t CHIP_FLASH_OPTR = CHIP_FLASH_REG_BASE + 0x40u;
// Wait states go up before the clock is raised and come down after it is lowered; in the other
// order the flash is read faster than it can answer.
inline constexpr uint32_t CHIP_FLASH_ACR_LATENCY_MASK = 0xFu;
inline constexpr uint32_t CHIP_FLASH_ACR_PRFTEN = 1u << 8;
inline constexpr uint32_t CHIP_FLASH_KEY1 = 0x45670123u;
// Has to follow KEY1 in NSKEYR with nothing between them. A wrong sequence leaves the controller
// locked until the next reset.
inline constexpr uint32_t CHIP_FLASH_KEY2 = 0xCDEF89ABu;
inline constexpr uint32_t CHIP_FLASH_OPTKEY1 = 0x08192A3Bu;
// Written to OPTKEYR after OPTKEY1, once the flash itself has been unlocked: OPTLOCK cannot be
// opened while LOCK is still set.
inline constexpr uint32_t CHIP_FLASH_OPTKEY2 = 0x4C5D6E7Fu;
inline constexpr uint32_t CHIP_FLASH_SR_EOP = 1u << 0;
inline constexpr uint32_t CHIP_FLASH_SR_OPERR = 1u << 1;
inline constexpr uint32_t CHIP_FLASH_SR_PROGERR = 1u << 3;
inline constexpr uint32_t CHIP_FLASH_SR_WRPERR = 1u << 4;
inline constexpr uint32_t CHIP_FLASH_SR_PGAERR = 1u << 5;
inline constexpr uint32_t CHIP_FLASH_SR_SIZERR = 1u << 6;
inline constexpr uint32_t CHIP_FLASH_SR_PGSERR = 1u << 7;
inline constexpr uint32_t CHIP_FLASH_SR_OPTWERR = 1u << 13;
inline constexpr uint32_t CHIP_FLASH_SR_BSY = 1u << 16;
// Comes to 0x20FA. EOP and BSY are left out, so the mask tells a failed operation from a finished
// or running one. Flags are cleared by writing ones, so the same mask serves to test and to clear.
inline constexpr uint32_t CHIP_FLASH_SR_ERRORS = CHIP_FLASH_SR_OPERR | CHIP_FLASH_SR_PROGERR | CHIP_FLASH_SR_WRPERR |
                                                 CHIP_FLASH_SR_PGAERR | CHIP_FLASH_SR_SIZERR | CHIP_FLASH_SR_PGSERR |
                                                 CHIP_FLASH_SR_OPTWERR;
inline constexpr uint32_t CHIP_FLASH_CR_PG = 1u << 0;
inline constexpr uint32_t CHIP_FLASH_CR_MER1 = 1u << 2;   // erase the bank at CHIP_FLASH_BASE
inline constexpr uint32_t CHIP_FLASH_CR_MER2 = 1u << 15;  // erase the bank at CHIP_FLASH_BANK2_BASE
// Starts the erase that the other bits of the register select, so those are set first. BSY then
// stays up until the operation ends.
inline constexpr uint32_t CHIP_FLASH_CR_STRT = 1u << 16;
inline constexpr uint32_t CHIP_FLASH_CR_OPTSTRT = 1u << 17;
// Resets the chip so that the option bytes are loaded again. A new SWAP_BANK needs OPTSTRT first
// and BSY clear before this bit is written.
inline constexpr uint32_t CHIP_FLASH_CR_OBL_LAUNCH = 1u << 27;
inline constexpr uint32_t CHIP_FLASH_CR_OPTLOCK = 1u << 30;
// Software can set the lock but not clear it: writing 0 here does nothing, and the two keys are
// the way back. The unsigned literal matters, because bit 31 is the sign bit of a signed int.
inline constexpr uint32_t CHIP_FLASH_CR_LOCK = 1u << 31;
inline constexpr uint32_t CHIP_FLASH_OPTR_PA15_PUPEN = 1u << 28;
inline constexpr uint32_t CHIP_FLASH_OPTR_SWAP_BANK = 1u << 20;

// ---------------------------------------------------------------------------
// ICACHE, SYSCFG
inline constexpr uint32_t CHIP_ICACHE_CR = 0x40030400u;
inline constexpr uint32_t CHIP_ICACHE_SR = 0x40030404u;
inline constexpr uint32_t CHIP_ICACHE_CR_EN = 1u << 0;
inline constexpr uint32_t CHIP_ICACHE_CR_CACHEINV = 1u << 1;
// The cache takes a change of this bit just while it is disabled, so it has to be written before
// CHIP_ICACHE_CR_EN.
inline constexpr uint32_t CHIP_ICACHE_CR_WAYSEL = 1u << 2;  // 0: direct mapped
inline constexpr uint32_t CHIP_SYSCFG_FPUIMR = 0x46000408u;
inline constexpr uint32_t CHIP_SYSCFG_FPUIMR_ALL = 0x3Fu;

// ---------------------------------------------------------------------------
// GPIO ports A to J, 0x400 apart
inline constexpr uint32_t CHIP_GPIOA_BASE = 0x42020000u;
// Port C's ODR is 0x42020000 + 2 * 0x400 + 0x14 = 0x42020814. gpio.cpp divides an offset by this
// to get the port back.
inline constexpr uint32_t CHIP_GPIO_STRIDE = 0x400u;
// Also the size of the port table in gpio.cpp and the bound for a port number in EXTICR, so ports
// count from 0 (A) to 9 (J).
inline constexpr uint32_t CHIP_GPIO_PORTS = 10u;
inline constexpr uint32_t CHIP_GPIO_MODER = 0x00u;
inline constexpr uint32_t CHIP_GPIO_OTYPER = 0x04u;
inline constexpr uint32_t CHIP_GPIO_OSPEEDR = 0x08u;
inline constexpr uint32_t CHIP_GPIO_PUPDR = 0x0Cu;
inline constexpr uint32_t CHIP_GPIO_IDR = 0x10u;
inline constexpr uint32_t CHIP_GPIO_ODR = 0x14u;
// The low half sets pins and the high half clears them: 0x20 sets pin 5, 0x200000 clears it. ODR
// need not be read first, so an interrupt that changes another pin in between loses nothing.
inline constexpr uint32_t CHIP_GPIO_BSRR = 0x18u;
inline constexpr uint32_t CHIP_GPIO_AFRL = 0x20u;
// Four bits per pin: AFRL serves pins 0 to 7 and AFRH pins 8 to 15. Pin 9 is in AFRH bits 4 to 7,
// a shift of 4 * (9 - 8).
inline constexpr uint32_t CHIP_GPIO_AFRH = 0x24u;
inline constexpr uint32_t CHIP_GPIO_BRR = 0x28u;
inline constexpr uint32_t CHIP_GPIO_MODE_INPUT = 0u;
inline constexpr uint32_t CHIP_GPIO_MODE_OUTPUT = 1u;
inline constexpr uint32_t CHIP_GPIO_MODE_ALTERNATE = 2u;
inline constexpr uint32_t CHIP_GPIO_MODE_ANALOG = 3u;
inline constexpr uint32_t CHIP_GPIO_PULL_UP = 1u;
inline constexpr uint32_t CHIP_GPIO_PULL_DOWN = 2u;

// EXTI
inline constexpr uint32_t CHIP_EXTI_BASE = 0x46022000u;
inline constexpr uint32_t CHIP_EXTI_RTSR1 = CHIP_EXTI_BASE + 0x00u;
inline constexpr uint32_t CHIP_EXTI_FTSR1 = CHIP_EXTI_BASE + 0x04u;
inline constexpr uint32_t CHIP_EXTI_SWIER1 = CHIP_EXTI_BASE + 0x08u;
inline constexpr uint32_t CHIP_EXTI_RPR1 = CHIP_EXTI_BASE + 0x0Cu;
inline constexpr uint32_t CHIP_EXTI_FPR1 = CHIP_EXTI_BASE + 0x10u;
inline constexpr uint32_t CHIP_EXTI_EXTICR1 = CHIP_EXTI_BASE + 0x60u;  // four lines per register, 8 bits each
inline constexpr uint32_t CHIP_EXTI_IMR1 = CHIP_EXTI_BASE + 0x80u;
inline constexpr uint32_t CHIP_EXTI_EMR1 = CHIP_EXTI_BASE + 0x84u;

// ---------------------------------------------------------------------------
// RTC and TAMP (backup domain)
inline constexpr uint32_t CHIP_RTC_BASE = 0x46007800u;
inline constexpr uint32_t CHIP_RTC_TR = CHIP_RTC_BASE + 0x00u;
inline constexpr uint32_t CHIP_RTC_DR = CHIP_RTC_BASE + 0x04u;
// Reading SSR or TR freezes the calendar's shadow registers until DR is read. Reading DR last
// gives a matching set; leaving it out keeps the values frozen.
inline constexpr uint32_t CHIP_RTC_SSR = CHIP_RTC_BASE + 0x08u;
inline constexpr uint32_t CHIP_RTC_ICSR = CHIP_RTC_BASE + 0x0Cu;
inline constexpr uint32_t CHIP_RTC_PRER = CHIP_RTC_BASE + 0x10u;
inline constexpr uint32_t CHIP_RTC_CR = CHIP_RTC_BASE + 0x18u;
inline constexpr uint32_t CHIP_RTC_PRIVCFGR = CHIP_RTC_BASE + 0x1Cu;
inline constexpr uint32_t CHIP_RTC_SECCFGR = CHIP_RTC_BASE + 0x20u;
inline constexpr uint32_t CHIP_RTC_WPR = CHIP_RTC_BASE + 0x24u;
inline constexpr uint32_t CHIP_RTC_SHIFTR = CHIP_RTC_BASE + 0x2Cu;
inline constexpr uint32_t CHIP_RTC_ICSR_INITS = 1u << 4;
inline constexpr uint32_t CHIP_RTC_ICSR_RSF = 1u << 5;
// Setting INIT is a request. TR, DR and PRER take new values once INITF reads 1, and the calendar
// runs on when INIT is cleared.
inline constexpr uint32_t CHIP_RTC_ICSR_INITF = 1u << 6;
inline constexpr uint32_t CHIP_RTC_ICSR_INIT = 1u << 7;
inline constexpr uint32_t CHIP_RTC_ICSR_SHPF = 1u << 3;
inline constexpr uint32_t CHIP_RTC_CR_FMT = 1u << 6;
// Adds a second while the register's low field takes a fraction off again, which moves the clock
// forward by less than a second. With PREDIV_S = 255 and 64 in that field, the step is 1 - 64 /
// 256 = 0.75 s.
inline constexpr uint32_t CHIP_RTC_SHIFTR_ADD1S = 1u << 31;
inline constexpr uint32_t CHIP_RTC_PRER_PREDIV_S_MASK = 0x7FFFu;
// The calendar's second is the clock divided by (A + 1) * (S + 1). A 32768 Hz crystal with A = 127
// and S = 255 gives 128 * 256 = 32768, written as 0x007F00FF.
inline constexpr uint32_t CHIP_RTC_PRER_PREDIV_A_SHIFT = 16u;
// TR: PM bit 22, hour tens 20-21, units 16-19, minute 8-14, second 0-6.
inline constexpr uint32_t CHIP_RTC_TR_PM = 1u << 22;
// Covers bits 7, 15 and 23 and the top byte, which hold no time. The rest is BCD, so 23:59:58
// reads 0x00235958.
inline constexpr uint32_t CHIP_RTC_TR_RESERVED = 0xFF808080u;
// DR: year tens/units 16-23, weekday 13-15, month 8-12, day 0-5.
inline constexpr uint32_t CHIP_RTC_DR_RESERVED = 0xFF0000C0u;
inline constexpr uint32_t CHIP_TAMP_BASE = 0x46007C00u;
inline constexpr uint32_t CHIP_TAMP_SECCFGR = CHIP_TAMP_BASE + 0x20u;
inline constexpr uint32_t CHIP_TAMP_PRIVCFGR = CHIP_TAMP_BASE + 0x24u;
// Register n is at + 4 n; the last one, 31, lies at offset 0x17C, address 0x46007D7C.
inline constexpr uint32_t CHIP_TAMP_BKP0R = CHIP_TAMP_BASE + 0x100u;  // 32 registers
inline constexpr uint32_t CHIP_TAMP_BKP_COUNT = 32u;

// ---------------------------------------------------------------------------
// RNG
inline constexpr uint32_t CHIP_RNG_BASE = 0x420C0800u;
inline constexpr uint32_t CHIP_RNG_CR = CHIP_RNG_BASE + 0x00u;
inline constexpr uint32_t CHIP_RNG_SR = CHIP_RNG_BASE + 0x04u;
inline constexpr uint32_t CHIP_RNG_DR = CHIP_RNG_BASE + 0x08u;
inline constexpr uint32_t CHIP_RNG_CR_RNGEN = 1u << 2;
inline constexpr uint32_t CHIP_RNG_SR_DRDY = 1u << 0;
inline constexpr uint32_t CHIP_RNG_SR_CECS = 1u << 1;
inline constexpr uint32_t CHIP_RNG_SR_SECS = 1u << 2;
inline constexpr uint32_t CHIP_RNG_SR_CEIS = 1u << 5;
// SEIS and CEIS record that an error happened and stay set until cleared, while SECS and CECS show
// whether it is still there. Checking just the current bits can miss a short one.
inline constexpr uint32_t CHIP_RNG_SR_SEIS = 1u << 6;

// ---------------------------------------------------------------------------
// USART
inline constexpr uint32_t CHIP_USART1_BASE = 0x40013800u;
inline constexpr uint32_t CHIP_USART2_BASE = 0x40004400u;
inline constexpr uint32_t CHIP_USART3_BASE = 0x40004800u;
inline constexpr uint32_t CHIP_UART4_BASE = 0x40004C00u;
inline constexpr uint32_t CHIP_UART5_BASE = 0x40005000u;
// USART2 to UART5 lie 0x400 apart, but USART1 and this one do not fit the row: the next step after
// UART5 would be 0x40005400, which is I2C1. A port index needs a table of bases.
inline constexpr uint32_t CHIP_USART6_BASE = 0x40006400u;
inline constexpr uint32_t CHIP_USART_CR1 = 0x00u;
inline constexpr uint32_t CHIP_USART_CR2 = 0x04u;
inline constexpr uint32_t CHIP_USART_CR3 = 0x08u;
// With 16-fold oversampling this is the port clock divided by the baud rate: 160 MHz / 115200 is
// 1388.9, and 1389 gives about 115191 baud. With OVER8 the value is coded differently.
inline constexpr uint32_t CHIP_USART_BRR = 0x0Cu;
inline constexpr uint32_t CHIP_USART_RQR = 0x18u;
inline constexpr uint32_t CHIP_USART_ISR = 0x1Cu;
inline constexpr uint32_t CHIP_USART_ICR = 0x20u;
inline constexpr uint32_t CHIP_USART_RDR = 0x24u;
inline constexpr uint32_t CHIP_USART_TDR = 0x28u;
inline constexpr uint32_t CHIP_USART_PRESC = 0x2Cu;
inline constexpr uint32_t CHIP_USART_CR1_UE = 1u << 0;
inline constexpr uint32_t CHIP_USART_CR1_RE = 1u << 2;
inline constexpr uint32_t CHIP_USART_CR1_TE = 1u << 3;
inline constexpr uint32_t CHIP_USART_CR1_RXNEIE = 1u << 5;
inline constexpr uint32_t CHIP_USART_CR1_TCIE = 1u << 6;
inline constexpr uint32_t CHIP_USART_CR1_PEIE = 1u << 8;
inline constexpr uint32_t CHIP_USART_CR1_PS = 1u << 9;
// The parity bit takes a place in the word. Eight data bits plus parity therefore need the 9-bit
// length (M0 set); with the 8-bit length seven data bits remain.
inline constexpr uint32_t CHIP_USART_CR1_PCE = 1u << 10;
inline constexpr uint32_t CHIP_USART_CR1_M0 = 1u << 12;
inline constexpr uint32_t CHIP_USART_CR1_OVER8 = 1u << 15;
// Together with M0 this gives the word length: neither bit set is 8 bits, M0 alone is 9 and M1
// alone is 7. The two lie far apart, so changing the length means writing both.
inline constexpr uint32_t CHIP_USART_CR1_M1 = 1u << 28;
inline constexpr uint32_t CHIP_USART_CR1_FIFOEN = 1u << 29;
inline constexpr uint32_t CHIP_USART_CR2_STOP_SHIFT = 12u;
inline constexpr uint32_t CHIP_USART_CR2_STOP_MASK = 3u << 12;
inline constexpr uint32_t CHIP_USART_CR2_ABREN = 1u << 20;
inline constexpr uint32_t CHIP_USART_CR2_ABRMOD_SHIFT = 21u;
// Mode 2 measures a 0x7F byte and mode 3 a 0x55 byte. Modes 0 and 1 time the start bit or a
// falling edge and depend less on the whole byte.
inline constexpr uint32_t CHIP_USART_CR2_ABRMOD_MASK = 3u << 21;
inline constexpr uint32_t CHIP_USART_CR3_EIE = 1u << 0;
inline constexpr uint32_t CHIP_USART_CR3_DMAR = 1u << 6;
inline constexpr uint32_t CHIP_USART_CR3_DMAT = 1u << 7;
inline constexpr uint32_t CHIP_USART_CR3_RTSE = 1u << 8;
inline constexpr uint32_t CHIP_USART_CR3_CTSE = 1u << 9;
inline constexpr uint32_t CHIP_USART_RQR_ABRRQ = 1u << 0;
inline constexpr uint32_t CHIP_USART_RQR_RXFRQ = 1u << 3;
inline constexpr uint32_t CHIP_USART_RQR_TXFRQ = 1u << 4;
inline constexpr uint32_t CHIP_USART_ISR_PE = 1u << 0;
inline constexpr uint32_t CHIP_USART_ISR_FE = 1u << 1;
inline constexpr uint32_t CHIP_USART_ISR_NE = 1u << 2;
inline constexpr uint32_t CHIP_USART_ISR_ORE = 1u << 3;
inline constexpr uint32_t CHIP_USART_ISR_RXFNE = 1u << 5;
// Set when the last bit has left the line, whereas TXFNF just says that the FIFO has room. Wait
// for this one before switching the transmitter or its clock off, or the final byte is cut short.
inline constexpr uint32_t CHIP_USART_ISR_TC = 1u << 6;
inline constexpr uint32_t CHIP_USART_ISR_TXFNF = 1u << 7;
inline constexpr uint32_t CHIP_USART_ISR_ABRE = 1u << 14;
inline constexpr uint32_t CHIP_USART_ISR_ABRF = 1u << 15;
inline constexpr uint32_t CHIP_USART_ISR_TEACK = 1u << 21;
inline constexpr uint32_t CHIP_USART_ISR_REACK = 1u << 22;
inline constexpr uint32_t CHIP_USART_ISR_TXFE = 1u << 23;
inline constexpr uint32_t CHIP_USART_ISR_RXFF = 1u << 24;
// The clear bits sit where their flags sit in ISR (0 to 3 and 6), so a flag read there can be
// written back here. RXFNE has no clear bit: it goes away when RDR has been read empty.
inline constexpr uint32_t CHIP_USART_ICR_PECF = 1u << 0;
inline constexpr uint32_t CHIP_USART_ICR_FECF = 1u << 1;
inline constexpr uint32_t CHIP_USART_ICR_NECF = 1u << 2;
inline constexpr uint32_t CHIP_USART_ICR_ORECF = 1u << 3;
inline constexpr uint32_t CHIP_USART_ICR_TCCF = 1u << 6;

// ---------------------------------------------------------------------------
// I2C1
inline constexpr uint32_t CHIP_I2C1_BASE = 0x40005400u;
inline constexpr uint32_t CHIP_I2C_CR1 = 0x00u;
inline constexpr uint32_t CHIP_I2C_CR2 = 0x04u;
inline constexpr uint32_t CHIP_I2C_OAR1 = 0x08u;
inline constexpr uint32_t CHIP_I2C_OAR2 = 0x0Cu;
inline constexpr uint32_t CHIP_I2C_TIMINGR = 0x10u;
inline constexpr uint32_t CHIP_I2C_ISR = 0x18u;
inline constexpr uint32_t CHIP_I2C_ICR = 0x1Cu;
inline constexpr uint32_t CHIP_I2C_RXDR = 0x24u;
inline constexpr uint32_t CHIP_I2C_TXDR = 0x28u;
inline constexpr uint32_t CHIP_I2C_CR1_PE = 1u << 0;
inline constexpr uint32_t CHIP_I2C_CR1_ANFOFF = 1u << 12;
inline constexpr uint32_t CHIP_I2C_CR1_DNF_MASK = 0xFu << 8;
inline constexpr uint32_t CHIP_I2C_CR1_NOSTRETCH = 1u << 17;
inline constexpr uint32_t CHIP_I2C_CR1_GCEN = 1u << 19;
// A 7-bit address belongs in bits 1 to 7, so device 0x50 is written as 0xA0. All ten bits are used
// when ADD10 is set.
inline constexpr uint32_t CHIP_I2C_CR2_SADD_MASK = 0x3FFu;
inline constexpr uint32_t CHIP_I2C_CR2_RD_WRN = 1u << 10;
inline constexpr uint32_t CHIP_I2C_CR2_ADD10 = 1u << 11;
inline constexpr uint32_t CHIP_I2C_CR2_HEAD10R = 1u << 12;
inline constexpr uint32_t CHIP_I2C_CR2_START = 1u << 13;
inline constexpr uint32_t CHIP_I2C_CR2_STOP = 1u << 14;
inline constexpr uint32_t CHIP_I2C_CR2_NBYTES_SHIFT = 16u;
inline constexpr uint32_t CHIP_I2C_CR2_NBYTES_MASK = 0xFFu << 16;
// NBYTES holds at most 255, so longer transfers go in pieces: 300 bytes are 255 with RELOAD set,
// then 45 without it once TCR is up.
inline constexpr uint32_t CHIP_I2C_CR2_RELOAD = 1u << 24;
// Sends the stop condition by itself after the last byte. Without it the bus is held and TC is
// set, which is what a repeated start needs, as in writing a register number and then reading.
inline constexpr uint32_t CHIP_I2C_CR2_AUTOEND = 1u << 25;
inline constexpr uint32_t CHIP_I2C_OAR1_OA1EN = 1u << 15;
inline constexpr uint32_t CHIP_I2C_OAR2_OA2EN = 1u << 15;
inline constexpr uint32_t CHIP_I2C_ISR_TXE = 1u << 0;
inline constexpr uint32_t CHIP_I2C_ISR_TXIS = 1u << 1;
inline constexpr uint32_t CHIP_I2C_ISR_RXNE = 1u << 2;
inline constexpr uint32_t CHIP_I2C_ISR_NACKF = 1u << 4;
inline constexpr uint32_t CHIP_I2C_ISR_STOPF = 1u << 5;
inline constexpr uint32_t CHIP_I2C_ISR_TC = 1u << 6;
inline constexpr uint32_t CHIP_I2C_ISR_TCR = 1u << 7;
inline constexpr uint32_t CHIP_I2C_ISR_BUSY = 1u << 15;
// Has the same position as NACKF in ISR, as STOPCF has with STOPF. After a refused byte both flags
// need clearing, or the next transfer starts with stale ones.
inline constexpr uint32_t CHIP_I2C_ICR_NACKCF = 1u << 4;
inline constexpr uint32_t CHIP_I2C_ICR_STOPCF = 1u << 5;

// ---------------------------------------------------------------------------
// SPI1
inline constexpr uint32_t CHIP_SPI1_BASE = 0x40013000u;
inline constexpr uint32_t CHIP_SPI_CR1 = 0x00u;
inline constexpr uint32_t CHIP_SPI_CR2 = 0x04u;
inline constexpr uint32_t CHIP_SPI_CFG1 = 0x08u;
inline constexpr uint32_t CHIP_SPI_CFG2 = 0x0Cu;
inline constexpr uint32_t CHIP_SPI_SR = 0x14u;
inline constexpr uint32_t CHIP_SPI_IFCR = 0x18u;
inline constexpr uint32_t CHIP_SPI_TXDR = 0x20u;
inline constexpr uint32_t CHIP_SPI_CRCPOLY = 0x40u;
inline constexpr uint32_t CHIP_SPI_CR1_SPE = 1u << 0;
inline constexpr uint32_t CHIP_SPI_CR1_CSTART = 1u << 9;
// With software chip-select (SSM) a master takes this bit as its select input. It has to be 1
// before SPE is set, or the port sees another master and drops out of master mode.
inline constexpr uint32_t CHIP_SPI_CR1_SSI = 1u << 12;
// Holds the frame size minus one: 7 for bytes, 15 for half-words.
inline constexpr uint32_t CHIP_SPI_CFG1_DSIZE_MASK = 0x1Fu;
inline constexpr uint32_t CHIP_SPI_CFG1_CRCEN = 1u << 22;
// The clock is divided by 2 to the power of the field plus one, so 0 gives / 2 and 3 gives / 16.
// From 160 MHz the latter is 10 MHz.
inline constexpr uint32_t CHIP_SPI_CFG1_MBR_SHIFT = 28u;
inline constexpr uint32_t CHIP_SPI_CFG2_COMM_SHIFT = 17u;
inline constexpr uint32_t CHIP_SPI_CFG2_MASTER = 1u << 22;
inline constexpr uint32_t CHIP_SPI_CFG2_LSBFRST = 1u << 23;
inline constexpr uint32_t CHIP_SPI_CFG2_CPHA = 1u << 24;
inline constexpr uint32_t CHIP_SPI_CFG2_CPOL = 1u << 25;
inline constexpr uint32_t CHIP_SPI_CFG2_SSM = 1u << 26;
inline constexpr uint32_t CHIP_SPI_SR_TXP = 1u << 1;
inline constexpr uint32_t CHIP_SPI_SR_EOT = 1u << 3;
inline constexpr uint32_t CHIP_SPI_SR_OVR = 1u << 6;
inline constexpr uint32_t CHIP_SPI_SR_TXC = 1u << 12;
inline constexpr uint32_t CHIP_SPI_IFCR_EOTC = 1u << 3;
inline constexpr uint32_t CHIP_SPI_IFCR_OVRC = 1u << 6;

// ---------------------------------------------------------------------------
// GPDMA1: 16 channels, LPDMA1: 4 channels (clock only in this model)
inline constexpr uint32_t CHIP_GPDMA1_BASE = 0x40020000u;
inline constexpr uint32_t CHIP_GPDMA_CHANNELS = 16u;
// Channel 5 starts at 0x40020000 + 0x50 + 0x280 = 0x400202D0. The number is not checked; 15 is the
// highest that exists. The CHIP_DMA_ offsets below are added to this.
inline constexpr uint32_t CHIP_GPDMA_CH_BASE(uint32_t channel) { return CHIP_GPDMA1_BASE + 0x50u + 0x80u * channel; }
inline constexpr uint32_t CHIP_DMA_CFCR = 0x0Cu;
inline constexpr uint32_t CHIP_DMA_CSR = 0x10u;
inline constexpr uint32_t CHIP_DMA_CCR = 0x14u;
inline constexpr uint32_t CHIP_DMA_CTR1 = 0x40u;
inline constexpr uint32_t CHIP_DMA_CTR2 = 0x44u;
inline constexpr uint32_t CHIP_DMA_CBR1 = 0x48u;
inline constexpr uint32_t CHIP_DMA_CSAR = 0x4Cu;
inline constexpr uint32_t CHIP_DMA_CDAR = 0x50u;
inline constexpr uint32_t CHIP_DMA_CCR_EN = 1u << 0;
inline constexpr uint32_t CHIP_DMA_CCR_RESET = 1u << 1;
inline constexpr uint32_t CHIP_DMA_CCR_TCIE = 1u << 8;
inline constexpr uint32_t CHIP_DMA_CCR_PRIO_SHIFT = 22u;
inline constexpr uint32_t CHIP_DMA_CSR_IDLEF = 1u << 0;
inline constexpr uint32_t CHIP_DMA_CSR_TCF = 1u << 8;
inline constexpr uint32_t CHIP_DMA_CFCR_TCF = 1u << 8;
inline constexpr uint32_t CHIP_DMA_CTR1_SINC = 1u << 3;
// An increment bit goes with the memory side: sending to a data register sets SINC and leaves this
// clear, receiving does the reverse. Both are set for a copy from memory to memory.
inline constexpr uint32_t CHIP_DMA_CTR1_DINC = 1u << 19;
inline constexpr uint32_t CHIP_DMA_CTR2_REQSEL_MASK = 0x7Fu;
inline constexpr uint32_t CHIP_DMA_CTR2_DREQ = 1u << 10;  // request from the destination
// Counts bytes whatever the data width, so one block moves at most 65535 bytes and 100 half-words
// are written as 200.
inline constexpr uint32_t CHIP_DMA_CBR1_BNDT_MASK = 0xFFFFu;
// Channel registers beyond the basic block transfer: the linked list (base
// and next item), suspend, half transfer and the error flags.
inline constexpr uint32_t CHIP_DMA_CLBAR = 0x00u;
inline constexpr uint32_t CHIP_DMA_CLLR = 0x7Cu;
inline constexpr uint32_t CHIP_DMA_CCR_SUSP = 1u << 2;
// The interrupt enables from TCIE (8) to TOIE (14) sit at the positions of their flags in CSR, so
// CSR & CCR over bits 8 to 14 leaves the events that may interrupt.
inline constexpr uint32_t CHIP_DMA_CCR_HTIE = 1u << 9;
inline constexpr uint32_t CHIP_DMA_CCR_DTEIE = 1u << 10;
inline constexpr uint32_t CHIP_DMA_CCR_ULEIE = 1u << 11;
inline constexpr uint32_t CHIP_DMA_CCR_USEIE = 1u << 12;
inline constexpr uint32_t CHIP_DMA_CCR_SUSPIE = 1u << 13;
inline constexpr uint32_t CHIP_DMA_CCR_TOIE = 1u << 14;
inline constexpr uint32_t CHIP_DMA_CSR_HTF = 1u << 9;
inline constexpr uint32_t CHIP_DMA_CSR_DTEF = 1u << 10;
inline constexpr uint32_t CHIP_DMA_CSR_ULEF = 1u << 11;
inline constexpr uint32_t CHIP_DMA_CSR_USEF = 1u << 12;
inline constexpr uint32_t CHIP_DMA_CSR_SUSPF = 1u << 13;
inline constexpr uint32_t CHIP_DMA_CSR_TOF = 1u << 14;
// Comes to 0x5C00. SUSPF lies between these bits, at 13, but is left out because a suspended
// channel has not failed.
inline constexpr uint32_t CHIP_DMA_CSR_ERRORS =
    CHIP_DMA_CSR_DTEF | CHIP_DMA_CSR_ULEF | CHIP_DMA_CSR_USEF | CHIP_DMA_CSR_TOF;
// CTR1: source data width bits 0-1 (0 byte, 1 half-word, 2 word), source
// burst length - 1 bits 4-9, destination data width bits 16-17.
inline constexpr uint32_t CHIP_DMA_CTR1_SDW_MASK = 3u;
inline constexpr uint32_t CHIP_DMA_CTR1_SDW_HALF = 1u;
// Stored as length minus one: a burst of four items is 3 << 4 = 0x30.
inline constexpr uint32_t CHIP_DMA_CTR1_SBL_SHIFT = 4u;
inline constexpr uint32_t CHIP_DMA_CTR1_DDW_SHIFT = 16u;
inline constexpr uint32_t CHIP_DMA_CTR1_DDW_WORD = 2u << 16;
// CTR2: SWREQ bit 9 (memory to memory), DREQ bit 10.
inline constexpr uint32_t CHIP_DMA_CTR2_SWREQ = 1u << 9;
// CLLR: update bits of the next linked-list item (in the order the channel
// reads its words: TR1, TR2, BR1, SAR, DAR, TR3, BR2, LLR) and the item's
// address within the 64 KiB page of CLBAR (bits 15-2).
inline constexpr uint32_t CHIP_DMA_CLLR_UT1 = 1u << 31;
inline constexpr uint32_t CHIP_DMA_CLLR_UT2 = 1u << 30;
inline constexpr uint32_t CHIP_DMA_CLLR_UB1 = 1u << 29;
inline constexpr uint32_t CHIP_DMA_CLLR_USA = 1u << 28;
inline constexpr uint32_t CHIP_DMA_CLLR_UDA = 1u << 27;
inline constexpr uint32_t CHIP_DMA_CLLR_UT3 = 1u << 26;
inline constexpr uint32_t CHIP_DMA_CLLR_UB2 = 1u << 25;
// Loads the following link word as well. An item whose link points to itself with this set repeats
// for ever, which makes a circular buffer; a CLLR of 0 ends the list after the present block.
inline constexpr uint32_t CHIP_DMA_CLLR_ULL = 1u << 16;
// An item at 0x20041238 needs 0x20040000 in CLBAR and 0x1238 here. Linked items must be word
// aligned and must not cross into the next 64 KiB.
inline constexpr uint32_t CHIP_DMA_CLLR_LA_MASK = 0xFFFCu;

// Hardware request lines of the peripherals served by DMA here.
inline constexpr uint32_t CHIP_DMA_REQ_SAI1_A = 36u;
inline constexpr uint32_t CHIP_DMA_REQ_UCPD1_TX = 90u;
// The UCPD numbers run transmit first, then receive. Exchanging them would leave both channels
// waiting on the wrong side's requests.
inline constexpr uint32_t CHIP_DMA_REQ_UCPD1_RX = 91u;

// ---------------------------------------------------------------------------
// SAI1 (block A only)
inline constexpr uint32_t CHIP_SAI1_BASE = 0x40015400u;
inline constexpr uint32_t CHIP_SAI_GCR = 0x00u;
inline constexpr uint32_t CHIP_SAI_ACR1 = 0x04u;
inline constexpr uint32_t CHIP_SAI_ACR2 = 0x08u;
inline constexpr uint32_t CHIP_SAI_AFRCR = 0x0Cu;
inline constexpr uint32_t CHIP_SAI_ASLOTR = 0x10u;
inline constexpr uint32_t CHIP_SAI_AIM = 0x14u;
inline constexpr uint32_t CHIP_SAI_ASR = 0x18u;
inline constexpr uint32_t CHIP_SAI_ACLRFR = 0x1Cu;
inline constexpr uint32_t CHIP_SAI_ADR = 0x20u;
inline constexpr uint32_t CHIP_SAI_PDMCR = 0x44u;
// ACR1: MODE bits 0-1 (0 master transmitter), PRTCFG bits 2-3 (0 free),
// DS bits 5-7 (4 = 16 bits), CKSTR bit 9, MONO bit 12, SAIEN bit 16, DMAEN
// bit 17, NODIV bit 19, MCKDIV bits 20-25.
inline constexpr uint32_t CHIP_SAI_ACR1_MODE_MASK = 3u;
inline constexpr uint32_t CHIP_SAI_ACR1_PRTCFG_MASK = 3u << 2;
inline constexpr uint32_t CHIP_SAI_ACR1_DS_SHIFT = 5u;
inline constexpr uint32_t CHIP_SAI_ACR1_DS_MASK = 7u << 5;
inline constexpr uint32_t CHIP_SAI_ACR1_DS_16 = 4u << 5;
inline constexpr uint32_t CHIP_SAI_ACR1_CKSTR = 1u << 9;
inline constexpr uint32_t CHIP_SAI_ACR1_MONO = 1u << 12;
inline constexpr uint32_t CHIP_SAI_ACR1_SAIEN = 1u << 16;
inline constexpr uint32_t CHIP_SAI_ACR1_DMAEN = 1u << 17;
// Without a master clock the bit clock is the kernel clock / MCKDIV, and the sample rate is that /
// the frame length. 160 MHz with MCKDIV = 40 and 256-bit frames gives 15625 Hz.
inline constexpr uint32_t CHIP_SAI_ACR1_NODIV = 1u << 19;
inline constexpr uint32_t CHIP_SAI_ACR1_MCKDIV_SHIFT = 20u;
inline constexpr uint32_t CHIP_SAI_ACR1_MCKDIV_MASK = 0x3Fu << 20;
// ACR2: FTH bits 0-2 (0 = FIFO empty), FFLUSH bit 3.
inline constexpr uint32_t CHIP_SAI_ACR2_FTH_MASK = 7u;
// Throws away samples left in the FIFO. Do it while the block is disabled, or the next playback
// begins with the end of the last one.
inline constexpr uint32_t CHIP_SAI_ACR2_FFLUSH = 1u << 3;
// AFRCR: FRL bits 0-7 (frame length - 1), FSALL bits 8-14 (active length -
// 1), FSDEF bit 16 (start of frame and channel side), FSPOL bit 17 (1 =
// active high), FSOFF bit 18 (one bit before the first data bit).
inline constexpr uint32_t CHIP_SAI_AFRCR_FSALL_SHIFT = 8u;
inline constexpr uint32_t CHIP_SAI_AFRCR_FSDEF = 1u << 16;
inline constexpr uint32_t CHIP_SAI_AFRCR_FSPOL = 1u << 17;
inline constexpr uint32_t CHIP_SAI_AFRCR_FSOFF = 1u << 18;
// ASLOTR: SLOTSZ bits 6-7 (1 = 16 bits), NBSLOT bits 8-11 (slots - 1),
// SLOTEN bits 16-31.
inline constexpr uint32_t CHIP_SAI_ASLOTR_SLOTSZ_16 = 1u << 6;
inline constexpr uint32_t CHIP_SAI_ASLOTR_NBSLOT_SHIFT = 8u;
// One enable bit per slot, next to a count that holds slots - 1. Two 16-bit slots are 0x40 | (1 <<
// 8) | (3 << 16) = 0x30140; a slot counted but not enabled carries no data.
inline constexpr uint32_t CHIP_SAI_ASLOTR_SLOTEN_SHIFT = 16u;
// ASR / ACLRFR: OVRUDR bit 0 (underrun for a transmitter).
inline constexpr uint32_t CHIP_SAI_ASR_OVRUDR = 1u << 0;
inline constexpr uint32_t CHIP_SAI_PDMCR_PDMEN = 1u << 0;
// The SAI kernel clock when CCIPR2 selects PLL1 P.
inline constexpr uint32_t CHIP_SAI_KERNEL_CLOCK_HZ = 160000000u;
// Clear these three bits before putting in CHIP_RCC_CCIPR2_SAI1SEL_PLL1P << 5 = 0x20, since a bare
// OR would keep bits of the old choice.
inline constexpr uint32_t CHIP_RCC_CCIPR2_SAI1SEL_MASK = 7u << 5;

// ---------------------------------------------------------------------------
// UCPD1 (USB Type-C and Power Delivery)
inline constexpr uint32_t CHIP_UCPD1_BASE = 0x4000DC00u;
inline constexpr uint32_t CHIP_UCPD_CFG1 = 0x00u;
inline constexpr uint32_t CHIP_UCPD_CFG2 = 0x04u;
inline constexpr uint32_t CHIP_UCPD_CFG3 = 0x08u;
inline constexpr uint32_t CHIP_UCPD_CR = 0x0Cu;
inline constexpr uint32_t CHIP_UCPD_IMR = 0x10u;
inline constexpr uint32_t CHIP_UCPD_SR = 0x14u;
inline constexpr uint32_t CHIP_UCPD_ICR = 0x18u;
inline constexpr uint32_t CHIP_UCPD_TX_ORDSET = 0x1Cu;
inline constexpr uint32_t CHIP_UCPD_TX_PAYSZ = 0x20u;
inline constexpr uint32_t CHIP_UCPD_TXDR = 0x24u;
inline constexpr uint32_t CHIP_UCPD_RX_ORDSET = 0x28u;
inline constexpr uint32_t CHIP_UCPD_RX_PAYSZ = 0x2Cu;
inline constexpr uint32_t CHIP_UCPD_RXDR = 0x30u;
// CFG1: HBITCLKDIV bits 0-5, IFRGAP bits 6-10, TRANSWIN bits 11-15,
// PSC_UCPDCLK bits 17-19, RXORDSETEN bits 20-28 (bit 20 SOP, bit 23 Hard
// Reset), TXDMAEN bit 29, RXDMAEN bit 30, UCPDEN bit 31.
inline constexpr uint32_t CHIP_UCPD_CFG1_IFRGAP_SHIFT = 6u;
inline constexpr uint32_t CHIP_UCPD_CFG1_TRANSWIN_SHIFT = 11u;
inline constexpr uint32_t CHIP_UCPD_CFG1_PSC_SHIFT = 17u;
inline constexpr uint32_t CHIP_UCPD_CFG1_RXORDSETEN_SOP = 1u << 20;
// Hard Reset is an ordered set that the receiver has to be told to look for. With just the SOP bit
// set, messages arrive but a reset from the other end goes unseen.
inline constexpr uint32_t CHIP_UCPD_CFG1_RXORDSETEN_HRST = 1u << 23;
inline constexpr uint32_t CHIP_UCPD_CFG1_TXDMAEN = 1u << 29;
inline constexpr uint32_t CHIP_UCPD_CFG1_RXDMAEN = 1u << 30;
inline constexpr uint32_t CHIP_UCPD_CFG1_UCPDEN = 1u << 31;
// CR: TXMODE bits 0-1, TXSEND bit 2, TXHRST bit 3, RXMODE bit 4, PHYRXEN
// bit 5, PHYCCSEL bit 6 (0 = CC1), ANAMODE bit 9 (1 = sink, Rd),
// CCENABLE bits 10-11, CC1TCDIS bit 20, CC2TCDIS bit 21.
inline constexpr uint32_t CHIP_UCPD_CR_TXMODE_MASK = 3u;
// Starts the message described by TX_ORDSET and TX_PAYSZ, so both are written first, and the
// transmit DMA is set up to feed TXDR.
inline constexpr uint32_t CHIP_UCPD_CR_TXSEND = 1u << 2;
inline constexpr uint32_t CHIP_UCPD_CR_TXHRST = 1u << 3;
inline constexpr uint32_t CHIP_UCPD_CR_PHYRXEN = 1u << 5;
// Chooses the CC line used for messages, 0 for CC1 and 1 for CC2. A cable connects one of the two
// depending on how the plug is turned, so it follows from the VSTATE fields in SR.
inline constexpr uint32_t CHIP_UCPD_CR_PHYCCSEL = 1u << 6;
inline constexpr uint32_t CHIP_UCPD_CR_ANAMODE = 1u << 9;
inline constexpr uint32_t CHIP_UCPD_CR_CCENABLE_SHIFT = 10u;
inline constexpr uint32_t CHIP_UCPD_CR_CCENABLE_MASK = 3u << 10;
inline constexpr uint32_t CHIP_UCPD_CR_CC1TCDIS = 1u << 20;
inline constexpr uint32_t CHIP_UCPD_CR_CC2TCDIS = 1u << 21;
// SR / IMR / ICR share the positions of the events.
inline constexpr uint32_t CHIP_UCPD_SR_TXMSGDISC = 1u << 1;
inline constexpr uint32_t CHIP_UCPD_SR_TXMSGSENT = 1u << 2;
inline constexpr uint32_t CHIP_UCPD_SR_TXMSGABT = 1u << 3;
inline constexpr uint32_t CHIP_UCPD_SR_HRSTDISC = 1u << 4;
inline constexpr uint32_t CHIP_UCPD_SR_HRSTSENT = 1u << 5;
inline constexpr uint32_t CHIP_UCPD_SR_RXNE = 1u << 8;
inline constexpr uint32_t CHIP_UCPD_SR_RXORDDET = 1u << 9;
inline constexpr uint32_t CHIP_UCPD_SR_RXHRSTDET = 1u << 10;
inline constexpr uint32_t CHIP_UCPD_SR_RXOVR = 1u << 11;
inline constexpr uint32_t CHIP_UCPD_SR_RXMSGEND = 1u << 12;
inline constexpr uint32_t CHIP_UCPD_SR_RXERR = 1u << 13;
inline constexpr uint32_t CHIP_UCPD_SR_TYPECEVT1 = 1u << 14;
inline constexpr uint32_t CHIP_UCPD_SR_TYPECEVT2 = 1u << 15;
inline constexpr uint32_t CHIP_UCPD_SR_VSTATE_CC1_SHIFT = 16u;
// Two bits per line: (SR >> 16) & 3 is CC1 and (SR >> 18) & 3 is CC2. SR bits of 0x00020000 mean
// level 2 (1.5 A) on CC1 and none on CC2, using the scale at chip_ucpd_set_cc.
inline constexpr uint32_t CHIP_UCPD_SR_VSTATE_CC2_SHIFT = 18u;
// Ordered sets: the K-code words of SOP and Hard Reset; RX_ORDSET holds the
// detected set's number (0 SOP, 5 Hard Reset here).
inline constexpr uint32_t CHIP_UCPD_ORDSET_SOP = 0x0008E318u;
// Not the value TX_ORDSET takes. That one packs four 5-bit K-codes, first in the lowest bits:
// 0x18, 0x18, 0x18, 0x11 give 0x18 + 0x300 + 0x6000 + 0x88000 = 0x8E318.
inline constexpr uint32_t CHIP_UCPD_RX_ORDSET_SOP = 0u;
inline constexpr uint32_t CHIP_UCPD_IRQ = 106u;

// ---------------------------------------------------------------------------
// OCTOSPI1 and its I/O manager (indirect write with DMA only)
inline constexpr uint32_t CHIP_OCTOSPI1_BASE = 0x420D1400u;
inline constexpr uint32_t CHIP_OCTOSPIM_BASE = 0x420C4000u;
inline constexpr uint32_t CHIP_OCTOSPI_CR = 0x000u;
inline constexpr uint32_t CHIP_OCTOSPI_DCR1 = 0x008u;
inline constexpr uint32_t CHIP_OCTOSPI_DCR2 = 0x00Cu;
inline constexpr uint32_t CHIP_OCTOSPI_DCR3 = 0x010u;
inline constexpr uint32_t CHIP_OCTOSPI_SR = 0x020u;
inline constexpr uint32_t CHIP_OCTOSPI_FCR = 0x024u;
// Holds the number of bytes minus one, so 0 still sends one byte and a 512-byte block is 511.
inline constexpr uint32_t CHIP_OCTOSPI_DLR = 0x040u;
inline constexpr uint32_t CHIP_OCTOSPI_DR = 0x050u;
inline constexpr uint32_t CHIP_OCTOSPI_CCR = 0x100u;
inline constexpr uint32_t CHIP_OCTOSPI_WCCR = 0x180u;
inline constexpr uint32_t CHIP_OCTOSPI_CR_EN = 1u << 0;
inline constexpr uint32_t CHIP_OCTOSPI_CR_DMAEN = 1u << 2;
inline constexpr uint32_t CHIP_OCTOSPI_CR_FMODE_MASK = 3u << 28;  // 0: indirect write
inline constexpr uint32_t CHIP_OCTOSPI_DCR1_DEVSIZE_SHIFT = 16u;
// The clock is divided by the field plus one: 0 passes it unchanged, 3 divides by 4.
inline constexpr uint32_t CHIP_OCTOSPI_DCR2_PRESCALER_MASK = 0xFFu;
inline constexpr uint32_t CHIP_OCTOSPI_CCR_DMODE_SHIFT = 24u;  // 2: two lines
inline constexpr uint32_t CHIP_OCTOSPI_SR_TCF = 1u << 1;
// Transfer setup belongs in the time when this is clear. TCF tells that the data count is reached
// and is cleared through FCR.
inline constexpr uint32_t CHIP_OCTOSPI_SR_BUSY = 1u << 5;
inline constexpr uint32_t CHIP_OCTOSPIM_PCR1 = 0x04u;
inline constexpr uint32_t CHIP_OCTOSPIM_PCR_CLKEN = 1u << 0;
inline constexpr uint32_t CHIP_OCTOSPIM_PCR_DQSEN = 1u << 4;
inline constexpr uint32_t CHIP_DMA_REQ_OCTOSPI1 = 40u;

// ---------------------------------------------------------------------------
// TIM5 (scan lines) and TIM8 (grey-scale clock bursts)
inline constexpr uint32_t CHIP_TIM5_BASE = 0x40000C00u;
inline constexpr uint32_t CHIP_TIM8_BASE = 0x40013400u;
inline constexpr uint32_t CHIP_TIM_CR1 = 0x00u;
inline constexpr uint32_t CHIP_TIM_CR2 = 0x04u;
inline constexpr uint32_t CHIP_TIM_SMCR = 0x08u;
inline constexpr uint32_t CHIP_TIM_DIER = 0x0Cu;
inline constexpr uint32_t CHIP_TIM_SR = 0x10u;
inline constexpr uint32_t CHIP_TIM_EGR = 0x14u;
inline constexpr uint32_t CHIP_TIM_CCMR1 = 0x18u;
inline constexpr uint32_t CHIP_TIM_CCMR2 = 0x1Cu;
inline constexpr uint32_t CHIP_TIM_CCER = 0x20u;
inline constexpr uint32_t CHIP_TIM_CNT = 0x24u;
inline constexpr uint32_t CHIP_TIM_PSC = 0x28u;
// Counts 0 to ARR, and PSC divides by its value plus one, so a period is (PSC + 1) * (ARR + 1)
// clocks. 159 and 999 at 160 MHz make 160000 clocks, 1 ms.
inline constexpr uint32_t CHIP_TIM_ARR = 0x2Cu;
inline constexpr uint32_t CHIP_TIM_RCR = 0x30u;
inline constexpr uint32_t CHIP_TIM_CCR1 = 0x34u;
inline constexpr uint32_t CHIP_TIM_CCR2 = 0x38u;
inline constexpr uint32_t CHIP_TIM_CCR3 = 0x3Cu;
inline constexpr uint32_t CHIP_TIM_CCR4 = 0x40u;
inline constexpr uint32_t CHIP_TIM_BDTR = 0x44u;
inline constexpr uint32_t CHIP_TIM_CR1_CEN = 1u << 0;
// Stops the counter at the next update. With a repetition count in RCR the update comes after RCR
// + 1 periods, so one start gives a burst of that many pulses.
inline constexpr uint32_t CHIP_TIM_CR1_OPM = 1u << 3;
inline constexpr uint32_t CHIP_TIM_CR1_ARPE = 1u << 7;
inline constexpr uint32_t CHIP_TIM_CR2_MMS_UPDATE = 2u << 4;
inline constexpr uint32_t CHIP_TIM_SMCR_TS_ITR4 = 4u << 4;
inline constexpr uint32_t CHIP_TIM_SMCR_SMS_TRIGGER = 6u;
inline constexpr uint32_t CHIP_TIM_DIER_UIE = 1u << 0;
inline constexpr uint32_t CHIP_TIM_DIER_CC1IE = 1u << 1;
inline constexpr uint32_t CHIP_TIM_DIER_CC2IE = 1u << 2;
// Status flags are cleared by writing 0 to them and 1 to the rest. Write ~CHIP_TIM_SR_UIF
// directly; a read-modify-write could wipe a flag that was set in between.
inline constexpr uint32_t CHIP_TIM_SR_UIF = 1u << 0;
inline constexpr uint32_t CHIP_TIM_SR_CC1IF = 1u << 1;
inline constexpr uint32_t CHIP_TIM_SR_CC2IF = 1u << 2;
// Forces an update, which loads PSC and the preloaded registers at once instead of at the end of
// the period. It can set UIF too, so clear that before enabling the interrupt.
inline constexpr uint32_t CHIP_TIM_EGR_UG = 1u << 0;
inline constexpr uint32_t CHIP_TIM_CCMR_OCM_TOGGLE = 3u << 4;
// Placed for channel 1 in CCMR1 or channel 3 in CCMR2. Channels 2 and 4 use the next byte of the
// same register, so the mode and OCPE need a further shift of 8.
inline constexpr uint32_t CHIP_TIM_CCMR_OCM_PWM1 = 6u << 4;
inline constexpr uint32_t CHIP_TIM_CCMR_OCPE = 1u << 3;
inline constexpr uint32_t CHIP_TIM_CCER_CC1E = 1u << 0;
inline constexpr uint32_t CHIP_TIM_CCER_CC1P = 1u << 1;
// Each channel has four bits in CCER: CC1P is bit 1, this is 1 + 4 = 5, and CC4NP, bit 3 of its
// group, is 3 + 12 = 15.
inline constexpr uint32_t CHIP_TIM_CCER_CC2P = 1u << 5;
inline constexpr uint32_t CHIP_TIM_CCER_CC4NE = 1u << 14;
inline constexpr uint32_t CHIP_TIM_CCER_CC4NP = 1u << 15;
// TIM8 is a timer with break inputs, whose pins stay off until this is set, even with the channel
// enabled in CCER and the counter running.
inline constexpr uint32_t CHIP_TIM_BDTR_MOE = 1u << 15;
inline constexpr uint32_t CHIP_IRQ_TIM5 = 48u;

// SPI2 (the row shift registers): registers as SPI1.
inline constexpr uint32_t CHIP_SPI2_BASE = 0x40003800u;
inline constexpr uint32_t CHIP_SPI_CFG1_TXDMAEN = 1u << 15;
inline constexpr uint32_t CHIP_DMA_REQ_SPI2_TX = 9u;
// The DMA trigger input the scan DMA waits on (one byte per trigger).
inline constexpr uint32_t CHIP_DMA_TRIGGER_SCAN = 46u;
// Trigger 46 goes in as 46 << 16 = 0x002E0000. With the rising edge, single mode and the SPI2
// request this makes 0x012EC009, before DREQ is added.
inline constexpr uint32_t CHIP_DMA_CTR2_TRIGSEL_SHIFT = 16u;
inline constexpr uint32_t CHIP_DMA_CTR2_TRIGPOL_RISING = 1u << 24;
inline constexpr uint32_t CHIP_DMA_CTR2_TRIGM_SINGLE = 3u << 14;
inline constexpr uint32_t CHIP_DMA_CTR2_BREQ = 1u << 11;
