#include "zelk_hal_bus_table.h"

#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

namespace {

constexpr uint32_t b(uint32_t bit) { return 1u << bit; }
constexpr uint32_t kAll = 0xFFFFFFFFu;

struct Group {
    ZelkHalBus first;
    uint32_t enable;
    uint32_t reset;
    bool apb;
};

// In id order; a group runs up to the next one's first id.
constexpr Group kGroups[] = {
    {ZelkHalBusAHB1_GRP1, CHIP_RCC_AHB1ENR, CHIP_RCC_AHB1RSTR, false},
    {ZelkHalBusAHB2_GRP1, CHIP_RCC_AHB2ENR1, CHIP_RCC_AHB2RSTR1, false},
    {ZelkHalBusAHB3_GRP1, CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3RSTR, false},
    {ZelkHalBusAHB2_GRP2, CHIP_RCC_AHB2ENR2, CHIP_RCC_AHB2RSTR2, false},
    {ZelkHalBusAPB1_GRP1, CHIP_RCC_APB1ENR1, CHIP_RCC_APB1RSTR1, true},
    {ZelkHalBusAPB1_GRP2, CHIP_RCC_APB1ENR2, CHIP_RCC_APB1RSTR2, true},
    {ZelkHalBusAPB2_GRP1, CHIP_RCC_APB2ENR, CHIP_RCC_APB2RSTR, true},
    {ZelkHalBusAPB3_GRP1, CHIP_RCC_APB3ENR, CHIP_RCC_APB3RSTR, true},
};

const Group& group_of(ZelkHalBus bus) {
    const Group* found = &kGroups[0];
    for(const Group& g : kGroups) {
        if(bus >= g.first) found = &g;
    }
    return *found;
}

}  // namespace

// Bit positions of the chip's reference manual. PKA and OTFDEC1 stay off
// limits (empty), as do the AHB and APB2 group ids; the APB1 and APB3 group
// ids cover their whole register.
// clang-format off
constexpr uint32_t zelk_hal_bus[ZelkHalBusMAX] = {
    // AHB1
    0, b(0), b(1), b(2), b(3), b(8), b(12), b(16), b(17), b(18), b(24), b(28), b(29), b(30), b(31),
    // AHB2 (first register): GPIOA-J, ADC12, DCMI_PSSI, OTG_HS and USBHS (one bit), USBPHY, RNG, PKA, OCTOSPIM,
    // OTFDEC1, SDMMC1, SDMMC2, SRAM2, SRAM3
    0, b(0), b(1), b(2), b(3), b(4), b(5), b(6), b(7), b(8), b(9), b(10), b(12), b(14), b(14), b(15), b(18), 0,
    b(21), 0, b(27), b(28), b(30), b(31),
    // AHB3: LPGPIO1, PWR, ADC4, DAC1, LPDMA1, ADF1, GTZC2, SRAM4
    0, b(0), b(2), b(5), b(6), b(9), b(10), b(12), b(31),
    // AHB2 (second register): FSMC, OCTOSPI1, OCTOSPI2, HSPI1, SRAM5
    0, b(0), b(4), b(8), b(12), b(31),
    // APB1 (first register): TIM2-TIM7, WWDG, SPI2, USART2, USART3, UART4, UART5, I2C1, I2C2, CRS, USART6
    kAll, b(0), b(1), b(2), b(3), b(4), b(5), b(11), b(14), b(17), b(18), b(19), b(20), b(21), b(22), b(24), b(25),
    // APB1 (second register): I2C4, LPTIM2, FDCAN1, UCPD1, I2C5, I2C6
    kAll, b(1), b(5), b(9), b(23), b(24), b(25),
    // APB2: TIM1, SPI1, TIM8, USART1, TIM15, TIM16, TIM17, SAI1, SAI2
    0, b(11), b(12), b(13), b(14), b(16), b(17), b(18), b(21), b(22),
    // APB3: SYSCFG, SPI3, LPUART1, I2C3, LPTIM1, LPTIM3, LPTIM4, OPAMP, COMP, VREF, RTCAPB
    kAll, b(1), b(5), b(6), b(7), b(11), b(12), b(13), b(14), b(15), b(20), b(21),
};
// clang-format on
// A missing or extra entry shifts every id after it: pin each group's
// boundaries and the bits other modules also use.
static_assert(zelk_hal_bus[ZelkHalBusSRAM1] == b(31) && zelk_hal_bus[ZelkHalBusAHB2_GRP1] == 0);
static_assert(zelk_hal_bus[ZelkHalBusGPIOA] == b(0) && zelk_hal_bus[ZelkHalBusSRAM3] == b(31));
static_assert(zelk_hal_bus[ZelkHalBusLPGPIO1] == b(0) && zelk_hal_bus[ZelkHalBusSRAM4] == b(31));
static_assert(zelk_hal_bus[ZelkHalBusFSMC] == b(0) && zelk_hal_bus[ZelkHalBusSRAM5] == b(31));
static_assert(zelk_hal_bus[ZelkHalBusAPB1_GRP1] == kAll && zelk_hal_bus[ZelkHalBusUSART6] == b(25));
static_assert(zelk_hal_bus[ZelkHalBusAPB1_GRP2] == kAll && zelk_hal_bus[ZelkHalBusI2C6] == b(25));
static_assert(zelk_hal_bus[ZelkHalBusSPI1] == b(12) && zelk_hal_bus[ZelkHalBusSAI2] == b(22));
static_assert(zelk_hal_bus[ZelkHalBusAPB3_GRP1] == kAll &&
              zelk_hal_bus[ZelkHalBusSYSCFG] == CHIP_RCC_APB3ENR_SYSCFGEN &&
              zelk_hal_bus[ZelkHalBusRTCAPB] == CHIP_RCC_APB3ENR_RTCAPBEN);

void zelk_hal_bus_enable(ZelkHalBus bus) {
    zelk_check((uint32_t)bus < ZelkHalBusMAX);
    uint32_t mask = zelk_hal_bus[bus];
    if(mask == 0) return;
    const Group& g = group_of(bus);
    ZELK_CRITICAL_ENTER();
    if(g.apb) {
        zelk_check((reg_read(g.enable) & mask) == 0);
        zelk_check((reg_read(g.reset) & mask) == mask);
    }
    reg_set(g.enable, mask);
    (void)reg_read(g.enable);  // the clock is running once the write has landed
    reg_clear(g.reset, mask);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_bus_reset(ZelkHalBus bus) {
    zelk_check((uint32_t)bus < ZelkHalBusMAX);
    uint32_t mask = zelk_hal_bus[bus];
    if(mask == 0) return;
    const Group& g = group_of(bus);
    ZELK_CRITICAL_ENTER();
    reg_set(g.reset, mask);
    reg_clear(g.reset, mask);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_bus_disable(ZelkHalBus bus) {
    zelk_check((uint32_t)bus < ZelkHalBusMAX);
    uint32_t mask = zelk_hal_bus[bus];
    if(mask == 0) return;
    const Group& g = group_of(bus);
    ZELK_CRITICAL_ENTER();
    if(g.apb) {
        zelk_check((reg_read(g.enable) & mask) == mask);
        zelk_check((reg_read(g.reset) & mask) == 0);
    }
    reg_set(g.reset, mask);
    reg_clear(g.enable, mask);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_bus_init_early() {
    for(const Group& g : kGroups) {
        if(!g.apb) continue;
        reg_write(g.reset, kAll);
        reg_write(g.enable, 0);
    }
}

void zelk_hal_bus_deinit_early() {
    for(const Group& g : kGroups) {
        if(!g.apb) continue;
        reg_write(g.enable, kAll);
        reg_write(g.reset, 0);
    }
}
