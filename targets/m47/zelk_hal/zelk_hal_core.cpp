// Cortex utilities, clock tree, debug port, OS hooks and power state.
#include "zelk_hal_cortex.h"
#include "zelk_hal_debug.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_reg.h"

#include <chip/core.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

namespace {
// A software copy of the core clock, not read back from the registers. The timers scale by it, so
// whatever changes the clock tree must change it too.
uint32_t s_core_hz = 4000000;
// Holds the count of open insomnia requests; sleep is allowed only at zero.
ZelkHalPower s_power;

// Spins with no timeout, so the caller goes no further until the hardware reports ready.
void wait_set(uint32_t address, uint32_t bits) {
    while(!reg_is_set(address, bits)) {
    }
}
}  // namespace

// ---------------------------------------------------------------------------
// Cortex

void zelk_hal_cortex_init_early() {
    // TRCENA comes first because the DWT cycle counter below works only with trace enabled.
    reg_set(CHIP_SCB_DEMCR, CHIP_DEMCR_TRCENA | CHIP_DEMCR_MON_EN);
    reg_write(CHIP_DWT_CYCCNT, 0);
    reg_set(CHIP_DWT_CTRL, CHIP_DWT_CYCCNTENA);
    reg_set(CHIP_FLASH_ACR, CHIP_FLASH_ACR_PRFTEN);
    // The cache layout is chosen while the cache is still off; the enable follows.
    reg_clear(CHIP_ICACHE_CR, CHIP_ICACHE_CR_WAYSEL);  // direct mapped
    reg_set(CHIP_ICACHE_CR, CHIP_ICACHE_CR_EN);
}

// Whole cycles per microsecond: 4 before the clock switch, 160 after it. This is the scale for the
// timers and delays.
uint32_t zelk_hal_cortex_instructions_per_microsecond() { return s_core_hz / 1000000u; }

// Turns microseconds into cycles at the present core clock: 100 us at 160 MHz becomes 16000. The
// product is 64 bits wide so that an overlong timeout is caught by the check instead of being cut
// short; at 160 MHz the limit is about 26.8 s. A timer taken before the clock switch keeps its old
// cycle count and so runs out sooner in real time.
ZelkHalCortexTimer zelk_hal_cortex_timer_get(uint32_t timeout_us) {
    uint64_t cycles = (uint64_t)timeout_us * zelk_hal_cortex_instructions_per_microsecond();
    zelk_check(cycles <= UINT32_MAX);
    return ZelkHalCortexTimer{reg_read(CHIP_DWT_CYCCNT), (uint32_t)cycles};
}

// A start of 0xFFFFFFF0 and a counter of 0x10 give 32 elapsed cycles. A zero length has expired at
// once. Poll more often than the counter goes round (about 26.8 s at 160 MHz), since the
// difference then starts again from zero.
bool zelk_hal_cortex_timer_is_expired(ZelkHalCortexTimer timer) {
    // Unsigned difference: correct across a wrap of the counter.
    return reg_read(CHIP_DWT_CYCCNT) - timer.start >= timer.value;
}

// Counts the cycle counter, which follows host time, not the kernel's tick:
// callers time signals for the board, whose models keep host time (the
// amplifier counts its pulse train by it), and the amplifier's driver waits
// with interrupts off, where the tick, and with it device time, stands still.
void zelk_hal_cortex_delay_us(uint32_t microseconds) {
    ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(microseconds);
    while(!zelk_hal_cortex_timer_is_expired(timer)) {
    }
}

void zelk_hal_cortex_system_reset() {
    // Lets outstanding memory writes finish before the reset is asked for.
    chip_cpu_dsb();
    // AIRCR ignores a write without the key, and the write replaces the whole register, so the
    // priority grouping is carried over.
    uint32_t aircr = reg_read(CHIP_SCB_AIRCR) & CHIP_AIRCR_PRIGROUP_MASK;
    reg_write(CHIP_SCB_AIRCR, CHIP_AIRCR_VECTKEY | aircr | CHIP_AIRCR_SYSRESETREQ);
    chip_cpu_dsb();
    // The reset may take a few cycles to arrive; the loop keeps the function from returning
    // meanwhile.
    for(;;) chip_cpu_wfi();
}

// Brings the core close to its state after reset, then branches to the chosen memory. An unknown
// type crashes before anything has been changed.
void zelk_hal_cortex_jump(ZelkHalCortexJumpType type) {
    uint32_t target;
    switch(type) {
    case ZelkHalCortexJumpDFU: target = CHIP_ROM_BOOTLOADER; break;
    case ZelkHalCortexJumpSRAM: target = CHIP_SRAM_BASE; break;
    case ZelkHalCortexJumpFlash: target = CHIP_FLASH_BASE; break;
    default: zelk_crash("Invalid parameter");
    }
    __zelk_critical_enter();  // interrupts stay off: nothing returns here
    // SysTick is a core exception that the NVIC enable bits do not cover, so it is stopped
    // separately.
    reg_write(CHIP_SYSTICK_CTRL, 0);
    // Five words of 32 bits cover 160 interrupt lines. Each is disabled and its pending state
    // dropped, so that the next program does not receive an interrupt meant for this one.
    for(uint32_t word = 0; word < 5; ++word) {
        reg_write(CHIP_NVIC_ICER + 4 * word, 0xFFFFFFFFu);
        reg_write(CHIP_NVIC_ICPR + 4 * word, 0xFFFFFFFFu);
    }
    reg_set(CHIP_PWR_UCPDR, CHIP_PWR_UCPDR_UCPD_DBDIS);
    // Invalidated and switched off, so that the target does not run from stale cached code.
    reg_set(CHIP_ICACHE_CR, CHIP_ICACHE_CR_CACHEINV);
    reg_clear(CHIP_ICACHE_CR, CHIP_ICACHE_CR_EN);
    // No priority mask, and privileged thread mode on the main stack, as after a reset. The
    // barrier makes the new CONTROL value count before the branch.
    chip_cpu_set_basepri(0);
    chip_cpu_set_control(0);
    chip_cpu_isb();
    chip_cpu_branch(target);
    zelk_crash("Jump failed");
}

// ---------------------------------------------------------------------------
// Clock

uint32_t zelk_hal_clock_get_core_hz() { return s_core_hz; }

// SysTick counts from the reload value down to 0, so 3999 gives 4000 cycles, 1 ms at 4 MHz. Its
// interrupt stays off here; zelk_hal_clock_init turns it on.
void zelk_hal_clock_init_early() {
    s_core_hz = 4000000;
    reg_write(CHIP_SYSTICK_LOAD, 3999);
    reg_write(CHIP_SYSTICK_CTRL, CHIP_SYSTICK_ENABLE | CHIP_SYSTICK_CLKSOURCE);
}

// Moves the core from 4 MHz to 160 MHz on PLL1. Supply and flash timing are prepared first, then
// the oscillators and the PLL, then the switch, and only then the software's idea of the clock.
// The order matters throughout.
void zelk_hal_clock_init() {
    // No tick interrupts while the frequency changes and the reload value does not match it.
    reg_clear(CHIP_SYSTICK_CTRL, CHIP_SYSTICK_TICKINT);
    reg_set(CHIP_RCC_APB3ENR, CHIP_RCC_APB3ENR_SYSCFGEN);
    reg_clear(CHIP_RCC_APB3RSTR, CHIP_RCC_APB3ENR_SYSCFGEN);  // held since the bus early init
    reg_set(CHIP_PWR_SVMCR, CHIP_PWR_SVMCR_IO2SV);
    // More flash wait states and a higher core voltage must be in force before the clock rises,
    // hence the read-back and the ready wait.
    reg_modify(CHIP_FLASH_ACR, CHIP_FLASH_ACR_LATENCY_MASK, 4);
    while((reg_read(CHIP_FLASH_ACR) & CHIP_FLASH_ACR_LATENCY_MASK) != 4) {
    }
    reg_modify(CHIP_PWR_VOSR, CHIP_PWR_VOSR_VOS_MASK, 3u << CHIP_PWR_VOSR_VOS_SHIFT);
    wait_set(CHIP_PWR_VOSR, CHIP_PWR_VOSR_VOSRDY);
    reg_set(CHIP_RCC_CR, CHIP_RCC_CR_HSEON);
    wait_set(CHIP_RCC_CR, CHIP_RCC_CR_HSERDY);
    reg_modify(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSEDRV_MASK, 0);
    reg_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSESYSEN | CHIP_RCC_BDCR_LSEON);
    wait_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSERDY);
    reg_write(CHIP_RCC_PLL1CFGR, CHIP_RCC_PLL1CFGR_SRC_HSE | CHIP_RCC_PLL1CFGR_RGE_8_16 |
                                     (0u << CHIP_RCC_PLL1CFGR_M_SHIFT) | CHIP_RCC_PLL1CFGR_PEN | CHIP_RCC_PLL1CFGR_REN);
    // The fields hold the factor minus one: N of 9 multiplies by 10, P and R of 0 divide by 1, so
    // 16 MHz becomes 160 MHz. zelk_hal_clock_get_freq checks for these same N and P values.
    reg_write(CHIP_RCC_PLL1DIVR, (9u << CHIP_RCC_PLL1DIVR_N_SHIFT) | (0u << CHIP_RCC_PLL1DIVR_P_SHIFT) |
                                     (0u << CHIP_RCC_PLL1DIVR_R_SHIFT));
    reg_set(CHIP_RCC_CR, CHIP_RCC_CR_PLL1ON);
    wait_set(CHIP_RCC_CR, CHIP_RCC_CR_PLL1RDY);
    // The bus starts at half speed, 80 MHz, and goes to 160 MHz only after the short wait below,
    // so that the load rises in two steps.
    reg_modify(CHIP_RCC_CFGR2, CHIP_RCC_CFGR2_HPRE_MASK, CHIP_RCC_CFGR2_HPRE_DIV2);
    reg_modify(CHIP_RCC_CFGR1, CHIP_RCC_CFGR1_SW_MASK, CHIP_RCC_CFGR1_SW_PLL1);
    while(((reg_read(CHIP_RCC_CFGR1) >> CHIP_RCC_CFGR1_SWS_SHIFT) & 3u) != CHIP_RCC_CFGR1_SW_PLL1) {
    }
    for(uint32_t count = 80; count > 0; --count) chip_cpu_isb();  // about 1 us
    reg_modify(CHIP_RCC_CFGR2, CHIP_RCC_CFGR2_HPRE_MASK | CHIP_RCC_CFGR2_PPRE1_MASK | CHIP_RCC_CFGR2_PPRE2_MASK, 0);
    reg_modify(CHIP_RCC_CFGR3, CHIP_RCC_CFGR3_PPRE3_MASK, 0);
    // Changed only once the core really runs at full speed. The reload value below is again one
    // less than the cycles in 1 ms.
    s_core_hz = 160000000;
    reg_write(CHIP_SYSTICK_LOAD, 159999);
    reg_write(CHIP_SYSTICK_CTRL, CHIP_SYSTICK_ENABLE | CHIP_SYSTICK_CLKSOURCE | CHIP_SYSTICK_TICKINT);
    reg_set(CHIP_RCC_CR, CHIP_RCC_CR_HSION);
    wait_set(CHIP_RCC_CR, CHIP_RCC_CR_HSIRDY);
    // Makes ICSCR1 the source of the MSI ranges, so that the range written next takes effect
    // before MSIK is started.
    reg_set(CHIP_RCC_ICSCR1, CHIP_RCC_ICSCR1_MSIRGSEL);
    reg_modify(CHIP_RCC_ICSCR1, CHIP_RCC_ICSCR1_MSIKRANGE_MASK | CHIP_RCC_ICSCR1_MSICAL_TRIM_MASK,
               (15u << CHIP_RCC_ICSCR1_MSIKRANGE_SHIFT) | 16u);
    reg_set(CHIP_RCC_CR, CHIP_RCC_CR_MSIKON);
    wait_set(CHIP_RCC_CR, CHIP_RCC_CR_MSIKRDY);
    ZELK_LOG_I("ZelkHalClock", "Init OK");
}

void zelk_hal_clock_deinit_early() {}

// Checks the registers against one known setup and returns its constant frequency; it does not
// compute a rate from them. A change to the PLL1 source, M, N or P in zelk_hal_clock_init must be
// made here too.
uint32_t zelk_hal_clock_get_freq(ZelkHalClockHW hardware) {
    uint32_t ccipr2 = reg_read(CHIP_RCC_CCIPR2);
    switch(hardware) {
    case ZelkHalClockHwSdMmc12: zelk_check(ccipr2 & CHIP_RCC_CCIPR2_SDMMCSEL); break;
    case ZelkHalClockHwSAI1:
        zelk_check(((ccipr2 >> CHIP_RCC_CCIPR2_SAI1SEL_SHIFT) & 7u) == CHIP_RCC_CCIPR2_SAI1SEL_PLL1P);
        break;
    default: zelk_crash("Unknown hardware");
    }
    // PLL1 as the clock switch sets it: 16 MHz HSE / 1 * 10 / 1 on P.
    constexpr uint32_t kCfgMask = 3u | (3u << 2) | (0xFu << CHIP_RCC_PLL1CFGR_M_SHIFT) | CHIP_RCC_PLL1CFGR_PEN;
    constexpr uint32_t kCfg = CHIP_RCC_PLL1CFGR_SRC_HSE | CHIP_RCC_PLL1CFGR_RGE_8_16 | CHIP_RCC_PLL1CFGR_PEN;
    // The R divider is left out of the comparison, as is its enable bit above, because only the P
    // output matters here.
    constexpr uint32_t kDivMask = (0x1FFu << CHIP_RCC_PLL1DIVR_N_SHIFT) | (0x7Fu << CHIP_RCC_PLL1DIVR_P_SHIFT);
    constexpr uint32_t kDiv = 9u << CHIP_RCC_PLL1DIVR_N_SHIFT;
    zelk_check(reg_is_set(CHIP_RCC_CR, CHIP_RCC_CR_HSERDY | CHIP_RCC_CR_PLL1RDY));
    zelk_check((reg_read(CHIP_RCC_PLL1CFGR) & kCfgMask) == kCfg);
    zelk_check((reg_read(CHIP_RCC_PLL1DIVR) & kDivMask) == kDiv);
    return 160000000;
}

// ---------------------------------------------------------------------------
// Debug

void zelk_hal_debug_enable() { reg_set(CHIP_DBGMCU_CR, CHIP_DBGMCU_DBG_STOP | CHIP_DBGMCU_DBG_STANDBY); }
void zelk_hal_debug_disable() { reg_clear(CHIP_DBGMCU_CR, CHIP_DBGMCU_DBG_STOP | CHIP_DBGMCU_DBG_STANDBY); }

// ---------------------------------------------------------------------------
// OS

void zelk_hal_os_init() { ZELK_LOG_I("ZelkHalOs", "Init OK"); }

// The simulated kernel counts its 1 ms tick itself (its tick thread raises
// the SysTick exception), so there is nothing to forward here.
void zelk_hal_os_tick() {}

// ---------------------------------------------------------------------------
// Power

void zelk_hal_power_insomnia_enter() {
    // Requests nest, and each needs its own exit. The count is one byte, so a 256th open request
    // crashes instead of wrapping to 0 and allowing sleep.
    ZELK_CRITICAL_ENTER();
    zelk_check(s_power.insomnia < UINT8_MAX);
    s_power.insomnia++;
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_power_insomnia_exit() {
    ZELK_CRITICAL_ENTER();
    // An exit without an enter would wrap 0 to 255 and block sleep, so it crashes.
    zelk_check(s_power.insomnia > 0);
    s_power.insomnia--;
    ZELK_CRITICAL_EXIT();
}

bool zelk_hal_power_sleep_available() { return s_power.insomnia == 0; }

void zelk_hal_power_reset() { zelk_hal_cortex_system_reset(); }

void zelk_hal_power_reset_917(bool to_dfu) {
    const GpioPin* boot = &gpio_917_swo;
    const GpioPin* reset = &gpio_917_rst;
    // Levels first, so that neither line glitches low when it becomes an output.
    zelk_hal_gpio_write(boot, true);
    zelk_hal_gpio_write(reset, true);
    zelk_hal_gpio_init_simple(boot, GpioModeOutputPushPull);
    zelk_hal_gpio_init_simple(reset, GpioModeOutputPushPull);
    // Low selects the boot loader. It must be low before reset is released and stay so through the
    // wait below.
    if(to_dfu) zelk_hal_gpio_write(boot, false);
    zelk_hal_gpio_write(reset, false);
    zelk_delay_ms(20);
    zelk_hal_gpio_write(reset, true);
    // The co-processor samples the boot-select line while it starts.
    if(to_dfu) zelk_delay_ms(150);
    // With no pull and no driver, both lines are left to the circuit around them.
    zelk_hal_gpio_init_simple(boot, GpioModeAnalog);
    zelk_hal_gpio_init_simple(reset, GpioModeAnalog);
}
