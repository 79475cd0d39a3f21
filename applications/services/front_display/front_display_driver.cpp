/*
 * Sends register settings and encoded frames through OCTOSPI1 by DMA, all from one static buffer.
 * Init sends the register messages by polling; a frame is encoded and armed on the caller's
 * thread, then started from the row scan's TIM5 interrupt. The DMA interrupt counts the first
 * eleven completed frames as warm-up and calls back for those after them. The buffer has no lock,
 * so a frame may be encoded only once the transfer before it has completed. Call init first, then
 * set the callback and start the scan, then call start.
 */
#include "front_display_driver.h"

#include <zelk_hal_bus.h>
#include <zelk_hal_bus_table.h>
#include <zelk_hal_cortex.h>
#include <zelk_hal_gpio.h>
#include <zelk_hal_interrupt.h>
#include <zelk_hal_reg.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

#include <atomic>
#include <cstring>
#include <initializer_list>

namespace {

constexpr GpioAltFn kOspiAltFn = 10;
constexpr uint32_t kOspi = CHIP_OCTOSPI1_BASE;

struct FrontDisplayDriver {
    // Holds an encoded frame or, during init, a 40-byte register message. The DMA reads it
    // directly, so writing here during a transfer would send a mix of old and new bytes.
    uint8_t spi_buf[LED_DRIVER_BUFFER_SIZE];
    uint16_t gamma_lut[256];
    uint16_t index_lut[FRONT_DISPLAY_PIXELS];
    uint32_t dma_channel;
    std::atomic<uint32_t> refresh_count;  // written by the DMA interrupt, polled by start
    uint32_t vsync_count;
    FrontDisplayCallback load_done_callback;
    void* callback_context;
};
FrontDisplayDriver led_driver;

uint32_t channel_reg(uint32_t offset) { return CHIP_GPDMA_CH_BASE(led_driver.dma_channel) + offset; }

void pins_init() {
    for(const GpioPin* pin :
        {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1, &gpio_front_display_dclk_ospi_clk}) {
        zelk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, kOspiAltFn);
    }
}

void octospi_init() {
    zelk_hal_bus_enable(ZelkHalBusOCTOSPI1);
    zelk_hal_bus_enable(ZelkHalBusOCTOSPIM);
    // Standard memory, device size field 31, kernel clock / 8 (20 MHz), no
    // chip-select high time, no timeouts.
    reg_write(kOspi + CHIP_OCTOSPI_DCR1, 31u << CHIP_OCTOSPI_DCR1_DEVSIZE_SHIFT);
    reg_write(kOspi + CHIP_OCTOSPI_DCR2, 7u);
    reg_write(kOspi + CHIP_OCTOSPI_DCR3, 0);
    // With the device size field at 31, this length gives an indirect write without an end, so
    // successive messages and frames simply feed the data register.
    reg_write(kOspi + CHIP_OCTOSPI_DLR, 0xFFFFFFFFu);
    // Data on two lines only, for reads and writes.
    reg_write(kOspi + CHIP_OCTOSPI_CCR, 2u << CHIP_OCTOSPI_CCR_DMODE_SHIFT);
    reg_write(kOspi + CHIP_OCTOSPI_WCCR, 2u << CHIP_OCTOSPI_CCR_DMODE_SHIFT);
    reg_write(CHIP_OCTOSPIM_BASE + CHIP_OCTOSPIM_PCR1, CHIP_OCTOSPIM_PCR_CLKEN | CHIP_OCTOSPIM_PCR_DQSEN);
    // Indirect write with DMA, then enabled.
    reg_write(kOspi + CHIP_OCTOSPI_CR, CHIP_OCTOSPI_CR_DMAEN);
    reg_set(kOspi + CHIP_OCTOSPI_CR, CHIP_OCTOSPI_CR_EN);
    pins_init();
}

void octospi_dma_tc_irq(void* context);

void octospi_dma_init() {
    // An unavailable channel is not detected: the number stays 0.
    (void)zelk_hal_dma_allocate_gpdma_channel(&led_driver.dma_channel);
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    // Bytes, source incremented, bursts of 64 both sides, request OCTOSPI1
    // at block level toward the peripheral.
    reg_write(channel_reg(CHIP_DMA_CTR1), CHIP_DMA_CTR1_SINC | (63u << CHIP_DMA_CTR1_SBL_SHIFT) | (63u << 20));
    reg_write(channel_reg(CHIP_DMA_CTR2), CHIP_DMA_REQ_OCTOSPI1 | CHIP_DMA_CTR2_DREQ | CHIP_DMA_CTR2_BREQ);
    reg_write(channel_reg(CHIP_DMA_CDAR), kOspi + CHIP_OCTOSPI_DR);
    reg_write(channel_reg(CHIP_DMA_CCR), 2u << CHIP_DMA_CCR_PRIO_SHIFT);
    zelk_hal_interrupt_set_isr_ex((ZelkHalInterruptId)zelk_hal_dma_get_gpdma_interrupt_id(led_driver.dma_channel),
                                  ZelkHalInterruptPriorityHighest, octospi_dma_tc_irq, &led_driver);
}

// Reprograms the whole channel, because a finished transfer has used up its byte count and moved
// its source address. The control register is saved without EN and restored last, so an interrupt
// enable set beforehand survives the reset while the channel stays stopped.
void octospi_send_buf_prepare(uint32_t size) {
    uint32_t ccr = reg_read(channel_reg(CHIP_DMA_CCR)) & ~CHIP_DMA_CCR_EN;
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    reg_write(channel_reg(CHIP_DMA_CTR1), CHIP_DMA_CTR1_SINC | (63u << CHIP_DMA_CTR1_SBL_SHIFT) | (63u << 20));
    reg_write(channel_reg(CHIP_DMA_CTR2), CHIP_DMA_REQ_OCTOSPI1 | CHIP_DMA_CTR2_DREQ | CHIP_DMA_CTR2_BREQ);
    reg_write(channel_reg(CHIP_DMA_CSAR), chip_dma_address(led_driver.spi_buf));
    reg_write(channel_reg(CHIP_DMA_CDAR), kOspi + CHIP_OCTOSPI_DR);
    reg_write(channel_reg(CHIP_DMA_CBR1), size);
    reg_write(channel_reg(CHIP_DMA_CCR), ccr);
}

// Polls without a timeout. Once the channel is idle the DMA has finished reading spi_buf, which
// may then be rewritten.
void octospi_wait_end() {
    while(!(reg_read(channel_reg(CHIP_DMA_CSR)) & CHIP_DMA_CSR_IDLEF)) {
    }
}

void led_driver_write_reg_message(LedDriverCommand command, const uint16_t values[3]) {
    led_driver_write_reg(led_driver.spi_buf, command, values);
    octospi_send_buf_prepare(LED_DRIVER_REG_MESSAGE_SIZE);
    reg_set(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_EN);
    octospi_wait_end();
    reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CFCR_TCF);
}

void front_display_driver_send_init() {
    for(const LedDriverRegWrite& w : led_driver_init_table) led_driver_write_reg_message(w.command, w.values);
}

// Arms a transfer without starting it. A stale completion flag is cleared first so that it is not
// counted as this frame. The scan sync comes last, because from then on TIM5's interrupt may set
// EN and the channel must already be fully programmed.
void front_display_driver_send_buffer() {
    reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CFCR_TCF);
    reg_set(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_TCIE);
    octospi_send_buf_prepare(LED_DRIVER_BUFFER_SIZE);
    front_display_scan_data_sync_enable();
}

void octospi_dma_tc_irq(void* context) {
    auto* driver = static_cast<FrontDisplayDriver*>(context);
    uint32_t ccr = reg_read(channel_reg(CHIP_DMA_CCR));
    uint32_t csr = reg_read(channel_reg(CHIP_DMA_CSR));
    if(!(ccr & CHIP_DMA_CCR_TCIE) || !(csr & CHIP_DMA_CSR_TCF)) return;
    // Each armed frame is counted once; the next front_display_driver_send_buffer turns the
    // interrupt on again.
    reg_clear(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_TCIE);
    reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CFCR_TCF);
    uint32_t count = driver->refresh_count.load();
    if(count <= 9) {
        driver->refresh_count.store(count + 1);
        return;
    }
    // The eleventh completion switches the row outputs on, after blank data only, and leaves the
    // count at 11, where it stays.
    if(count == 10) {
        front_display_scan_output_enable(true);
        driver->refresh_count.store(count + 1);
        return;
    }
    if(driver->load_done_callback) driver->load_done_callback(driver->callback_context);
}

}  // namespace

// Restarts the warm-up counts and drops the callback, so the callback has to be set after this.
// The register messages go last because they need both the OCTOSPI and its DMA channel.
void front_display_driver_init(uint8_t brightness) {
    memset(led_driver.spi_buf, 0, sizeof(led_driver.spi_buf));
    memset(led_driver.gamma_lut, 0, sizeof(led_driver.gamma_lut));
    led_driver.dma_channel = 0;
    led_driver.refresh_count.store(0);
    led_driver.vsync_count = 0;
    led_driver.load_done_callback = nullptr;
    led_driver.callback_context = nullptr;
    led_driver_build_index_lut(led_driver.index_lut);
    front_display_gamma_lut_generate(led_driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
    octospi_init();
    octospi_dma_init();
    front_display_driver_send_init();
}

void front_display_driver_set_update_callback(FrontDisplayCallback callback, void* context) {
    // Keeps the interrupt handler from pairing the new function with the old context.
    ZELK_CRITICAL_ENTER();
    led_driver.load_done_callback = callback;
    led_driver.callback_context = context;
    ZELK_CRITICAL_EXIT();
}

// Runs until the count is 11: passes that begin at counts 0 to 10 send eleven blank frames.
// Transfers begin in TIM5's interrupt, so the scan must already be running or the inner wait does
// not end.
void front_display_driver_start() {
    static const uint8_t black[FRONT_DISPLAY_FRAME_SIZE] = {};
    led_driver_encode_buffer(led_driver.spi_buf, black, led_driver.index_lut, led_driver.gamma_lut);
    // Each blank frame is armed once the one before has completed.
    while(led_driver.refresh_count.load() <= 10) {
        // Read before arming, so that a completion earlier than the first poll still shows as a
        // change.
        uint32_t before = led_driver.refresh_count.load();
        zelk_delay_ms(5);
        front_display_driver_send_buffer();
        while(led_driver.refresh_count.load() == before) zelk_delay_ms(1);
    }
}

void front_display_driver_send_frame(const uint8_t* frame) {
    zelk_check(frame);
    led_driver_encode_buffer(led_driver.spi_buf, frame, led_driver.index_lut, led_driver.gamma_lut);
    front_display_driver_send_buffer();
}

// Replaces only the table: the new level shows from the next encoded frame on.
void front_display_driver_set_brightness(uint8_t brightness) {
    front_display_gamma_lut_generate(led_driver.gamma_lut, brightness, FRONT_DISPLAY_GAMMA);
}

void front_display_driver_deinit() {
    ZELK_CRITICAL_ENTER();
    // The channel is stopped before it is given back, so it cannot keep running under another
    // owner.
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    zelk_hal_dma_free_gpdma_channel(led_driver.dma_channel);
    ZELK_CRITICAL_EXIT();
    reg_write(kOspi + CHIP_OCTOSPI_CR, 0);
    zelk_hal_bus_reset(ZelkHalBusOCTOSPI1);
    zelk_hal_bus_disable(ZelkHalBusOCTOSPI1);
    zelk_hal_bus_reset(ZelkHalBusOCTOSPIM);
    zelk_hal_bus_disable(ZelkHalBusOCTOSPIM);
    for(const GpioPin* pin :
        {&gpio_front_display_sdi_ospi_d0, &gpio_front_display_le_ospi_d1, &gpio_front_display_dclk_ospi_clk}) {
        zelk_hal_gpio_init_simple(pin, GpioModeAnalog);
    }
}

// Runs just before a frame's transfer starts. The first ten frames after init are preceded by a
// VSYNC byte, later ones are not.
void front_display_driver_vsync_trig() {
    if(led_driver.vsync_count > 9) return;
    reg_write(kOspi + CHIP_OCTOSPI_DR, LED_DRIVER_VSYNC_BYTE);
    led_driver.vsync_count++;
}

void front_display_driver_send_buf_start() { reg_set(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_EN); }

uint32_t front_display_driver_refresh_count() { return led_driver.refresh_count.load(); }
