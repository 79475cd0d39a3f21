// The row scan: TIM5 sets the scan line (18 us at 10 MHz counting, a pass
// over the 24 lines 432 us), each of its updates triggers a burst of 138
// grey-scale clocks on TIM8 and one row-select byte of the circular scan
// DMA into SPI2. The processor only enables the row outputs and takes part
// in arming frames at the end of a pass.
#include "front_display_driver.h"

#include <zelk_hal_bus.h>
#include <zelk_hal_bus_table.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_interrupt.h>
#include <zelk_hal_reg.h>

#include <zelk/core/kernel.h>

#include <cstring>
#include <initializer_list>

namespace {

constexpr uint32_t kTim5 = CHIP_TIM5_BASE;
constexpr uint32_t kTim8 = CHIP_TIM8_BASE;
constexpr uint32_t kSpi2 = CHIP_SPI2_BASE;

// The DMA controller's linked-list node: the link registers in the order
// the channel reloads them.
struct DmaLinkNode {
    uint32_t ctr1, ctr2, cbr1, csar, cdar, cllr, reserved[2];
};

struct FrontDisplayScan {
    DmaLinkNode dma_link_node;
    uint32_t dma_channel;
    uint8_t scan_order_table[FRONT_DISPLAY_SCAN_LINES];
};
FrontDisplayScan led_scan;

uint32_t channel_reg(uint32_t offset) { return CHIP_GPDMA_CH_BASE(led_scan.dma_channel) + offset; }

void scan_tim_init() {
    zelk_hal_bus_enable(ZelkHalBusTIM5);
    reg_write(kTim5 + CHIP_TIM_CR1, CHIP_TIM_CR1_ARPE);
    reg_write(kTim5 + CHIP_TIM_PSC, 15);
    reg_write(kTim5 + CHIP_TIM_ARR, 179);
    reg_write(kTim5 + CHIP_TIM_RCR, 0);
    reg_write(kTim5 + CHIP_TIM_CR2, CHIP_TIM_CR2_MMS_UPDATE);
    // Channel 1 toggles the row latch at 170, channel 2 (no pin) at 176.
    reg_write(kTim5 + CHIP_TIM_CCMR1, CHIP_TIM_CCMR_OCM_TOGGLE | (CHIP_TIM_CCMR_OCM_PWM1 << 8));
    reg_write(kTim5 + CHIP_TIM_CCR1, 170);
    reg_write(kTim5 + CHIP_TIM_CCR2, 176);
    reg_write(kTim5 + CHIP_TIM_CCER, CHIP_TIM_CCER_CC1E | CHIP_TIM_CCER_CC1P | CHIP_TIM_CCER_CC2P);
    reg_write(kTim5 + CHIP_TIM_BDTR, CHIP_TIM_BDTR_MOE);
    zelk_hal_gpio_init_ex(&gpio_front_display_scan_latch, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 2);
    reg_write(kTim5 + CHIP_TIM_SR, 0);
    zelk_hal_nvic_enable(CHIP_IRQ_TIM5, 0, 0);
}

void gclk_tim_init() {
    zelk_hal_bus_enable(ZelkHalBusTIM8);
    // One pulse of 138 periods (repetition 137) at 8 MHz per trigger from
    // TIM5's update (internal trigger 4).
    reg_write(kTim8 + CHIP_TIM_CR1, CHIP_TIM_CR1_OPM);
    reg_write(kTim8 + CHIP_TIM_PSC, 9);
    reg_write(kTim8 + CHIP_TIM_ARR, 1);
    reg_write(kTim8 + CHIP_TIM_RCR, 137);
    reg_write(kTim8 + CHIP_TIM_SMCR, CHIP_TIM_SMCR_TS_ITR4 | CHIP_TIM_SMCR_SMS_TRIGGER);
    reg_write(kTim8 + CHIP_TIM_CCMR2, (CHIP_TIM_CCMR_OCM_PWM1 | CHIP_TIM_CCMR_OCPE) << 8);
    reg_write(kTim8 + CHIP_TIM_CCR4, 1);
    reg_write(kTim8 + CHIP_TIM_CCER, CHIP_TIM_CCER_CC4NE | CHIP_TIM_CCER_CC4NP);
    reg_write(kTim8 + CHIP_TIM_BDTR, CHIP_TIM_BDTR_MOE);
    zelk_hal_gpio_init_ex(&gpio_front_display_gclk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 3);
}

void spi_595_init() {
    zelk_hal_bus_enable(ZelkHalBusSPI2);
    // Master, transmit only, /8 (20 MHz), 8-bit frames MSB first, mode 0,
    // software slave select, transmit DMA.
    reg_write(kSpi2 + CHIP_SPI_CFG1, (2u << CHIP_SPI_CFG1_MBR_SHIFT) | 7u | CHIP_SPI_CFG1_TXDMAEN);
    reg_write(kSpi2 + CHIP_SPI_CFG2, CHIP_SPI_CFG2_MASTER | CHIP_SPI_CFG2_SSM | (1u << CHIP_SPI_CFG2_COMM_SHIFT));
    reg_write(kSpi2 + CHIP_SPI_CR1, CHIP_SPI_CR1_SSI | CHIP_SPI_CR1_SPE);
    reg_set(kSpi2 + CHIP_SPI_CR1, CHIP_SPI_CR1_CSTART);
    zelk_hal_gpio_init_ex(&gpio_front_display_scan_clk, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 5);
    zelk_hal_gpio_init_ex(&gpio_front_display_scan_sdi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, 3);
    reg_write(kSpi2 + CHIP_SPI_TXDR, FRONT_DISPLAY_SCAN_BLANK);
}

void scan_dma_tc_irq(void*) {
    uint32_t ccr = reg_read(channel_reg(CHIP_DMA_CCR));
    uint32_t csr = reg_read(channel_reg(CHIP_DMA_CSR));
    if(!(ccr & CHIP_DMA_CCR_TCIE) || !(csr & CHIP_DMA_CSR_TCF)) return;
    reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CFCR_TCF);
    reg_clear(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_TCIE);
    reg_clear(kTim5 + CHIP_TIM_SR, CHIP_TIM_SR_CC1IF);
    reg_set(kTim5 + CHIP_TIM_DIER, CHIP_TIM_DIER_CC1IE);
}

void spi_dma_init() {
    zelk_hal_dma_allocate_gpdma_channel(&led_scan.dma_channel);
    uint32_t ctr1 = CHIP_DMA_CTR1_SINC;  // bytes, bursts of 1
    uint32_t ctr2 = CHIP_DMA_REQ_SPI2_TX | CHIP_DMA_CTR2_DREQ | (CHIP_DMA_TRIGGER_SCAN << CHIP_DMA_CTR2_TRIGSEL_SHIFT) |
                    CHIP_DMA_CTR2_TRIGPOL_RISING | CHIP_DMA_CTR2_TRIGM_SINGLE;
    uint32_t node = chip_dma_address(&led_scan.dma_link_node);
    uint32_t link = CHIP_DMA_CLLR_UT1 | CHIP_DMA_CLLR_UT2 | CHIP_DMA_CLLR_UB1 | CHIP_DMA_CLLR_USA | CHIP_DMA_CLLR_UDA |
                    CHIP_DMA_CLLR_ULL | (node & CHIP_DMA_CLLR_LA_MASK);
    led_scan.dma_link_node = DmaLinkNode{
        ctr1, ctr2, FRONT_DISPLAY_SCAN_LINES, chip_dma_address(led_scan.scan_order_table), kSpi2 + CHIP_SPI_TXDR,
        link, {}};
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    reg_write(channel_reg(CHIP_DMA_CTR1), ctr1);
    reg_write(channel_reg(CHIP_DMA_CTR2), ctr2);
    reg_write(channel_reg(CHIP_DMA_CBR1), FRONT_DISPLAY_SCAN_LINES);
    reg_write(channel_reg(CHIP_DMA_CSAR), led_scan.dma_link_node.csar);
    reg_write(channel_reg(CHIP_DMA_CDAR), led_scan.dma_link_node.cdar);
    reg_write(channel_reg(CHIP_DMA_CLBAR), node & 0xFFFF0000u);
    reg_write(channel_reg(CHIP_DMA_CLLR), link);
    zelk_hal_interrupt_set_isr_ex((ZelkHalInterruptId)zelk_hal_dma_get_gpdma_interrupt_id(led_scan.dma_channel),
                                  ZelkHalInterruptPriorityKamiSama, scan_dma_tc_irq, nullptr);
    reg_write(channel_reg(CHIP_DMA_CCR), (2u << CHIP_DMA_CCR_PRIO_SHIFT) | CHIP_DMA_CCR_EN);
}

}  // namespace

extern "C" void TIM5_IRQHandler() {
    uint32_t dier = reg_read(kTim5 + CHIP_TIM_DIER);
    uint32_t sr = reg_read(kTim5 + CHIP_TIM_SR);
    if(!(dier & CHIP_TIM_DIER_CC1IE) || !(sr & CHIP_TIM_SR_CC1IF)) {
        // Flags of events whose interrupt is off: nothing waits on them.
        reg_write(kTim5 + CHIP_TIM_SR, ~sr);
        return;
    }
    reg_write(kTim5 + CHIP_TIM_SR, ~CHIP_TIM_SR_CC1IF);
    front_display_driver_vsync_trig();
    front_display_driver_send_buf_start();
    reg_clear(kTim5 + CHIP_TIM_DIER, CHIP_TIM_DIER_CC1IE);
}

void front_display_scan_init() {
    memset(&led_scan, 0, sizeof(led_scan));
    memset(led_scan.scan_order_table, FRONT_DISPLAY_SCAN_BLANK, sizeof(led_scan.scan_order_table));
    scan_tim_init();
    gclk_tim_init();
    spi_595_init();
    spi_dma_init();
}

void front_display_scan_start() { reg_set(kTim5 + CHIP_TIM_CR1, CHIP_TIM_CR1_CEN); }

void front_display_scan_data_sync_enable() {
    reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CFCR_TCF);
    reg_set(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_TCIE);
}

// The circular scan DMA reads the table all the time, also while it
// changes: byte by byte, so that a pass sends each row either as it was or
// as it is now, never a torn byte.
void front_display_scan_output_enable(bool enable) {
    for(size_t line = 0; line < sizeof(led_scan.scan_order_table); ++line) {
        const uint8_t row = enable ? front_display_scan_order[line] : (uint8_t)FRONT_DISPLAY_SCAN_BLANK;
        __atomic_store_n(&led_scan.scan_order_table[line], row, __ATOMIC_RELAXED);
    }
}

void front_display_scan_deinit() {
    ZELK_CRITICAL_ENTER();
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    zelk_hal_dma_free_gpdma_channel(led_scan.dma_channel);
    ZELK_CRITICAL_EXIT();
    reg_write(kSpi2 + CHIP_SPI_CR1, 0);
    zelk_hal_bus_reset(ZelkHalBusSPI2);
    zelk_hal_bus_disable(ZelkHalBusSPI2);
    reg_write(kTim8 + CHIP_TIM_CR1, 0);
    zelk_hal_bus_reset(ZelkHalBusTIM8);
    zelk_hal_bus_disable(ZelkHalBusTIM8);
    reg_write(kTim5 + CHIP_TIM_CR1, 0);
    reg_write(kTim5 + CHIP_TIM_DIER, 0);
    zelk_hal_bus_reset(ZelkHalBusTIM5);
    zelk_hal_bus_disable(ZelkHalBusTIM5);
    for(const GpioPin* pin : {&gpio_front_display_scan_latch, &gpio_front_display_gclk, &gpio_front_display_scan_clk,
                              &gpio_front_display_scan_sdi}) {
        zelk_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
    zelk_hal_nvic_disable(CHIP_IRQ_TIM5);
}
