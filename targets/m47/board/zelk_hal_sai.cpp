/*
 * Plays a caller's sample buffer in a loop through a DMA channel that feeds the SAI data register.
 * One static record holds the channel, buffer, callback and amplifier, and is shared by the
 * calling thread and the DMA interrupt. Init must have returned true and a buffer must be set
 * before start. Start arms the channel and then enables the block; from then on the interrupt
 * reports progress through the callback until stop.
 */
#include "zelk_hal_sai.h"

#include "zelk_hal_bus.h"
#include "zelk_hal_bus_table.h"
#include "zelk_hal_cortex.h"
#include "zelk_hal_gpio.h"
#include "zelk_hal_interrupt.h"
#include "zelk_hal_reg.h"

#include <ns4168.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>

namespace {

constexpr const char* kTag = "ZelkHalSAI";
constexpr uint8_t kSaiAltFn = 13;
constexpr uint32_t kMaxDivider = 63;
constexpr uint32_t kReferenceHz = 44100;
constexpr uint32_t kBlock = CHIP_SAI1_BASE;

// The linked-list item the DMA channel reloads after each pass over the
// buffer: its block size and source address, in the order the channel reads
// them (BR1 before SAR).
struct ZelkHalSaiLinkedItem {
    uint32_t dma_data_size;  // bytes
    uint32_t dma_data_ptr;   // the buffer's bus address
};

struct ZelkHalSai {
    ZelkHalSaiCallback callback;
    void* callback_context;
    uint32_t dma_channel;
    // The running channel fetches this from memory again and again, so it has to stay at a fixed
    // address.
    ZelkHalSaiLinkedItem item;
    // Not copied: the caller keeps the samples valid until stop.
    const int16_t* buffer;
    NS4168* ns4168;
};

ZelkHalSai zelk_hal_sai;

uint32_t channel_reg(uint32_t offset) { return CHIP_GPDMA_CH_BASE(zelk_hal_sai.dma_channel) + offset; }

// A number of register reads, not a time: a 160 MHz core clock gives 22857 x 4 = 91428.
uint32_t poll_limit() { return zelk_hal_clock_get_core_hz() / 7000u * 4u; }

// With set false this succeeds as soon as one of the bits is clear, so pass a single bit when
// waiting for a clear.
bool wait_reads(uint32_t address, uint32_t bits, bool set) {
    for(uint32_t i = 0, limit = poll_limit(); i < limit; ++i) {
        if(((reg_read(address) & bits) == bits) == set) return true;
    }
    return false;
}

bool block_enable(bool enable) {
    if(enable) {
        reg_set(kBlock + CHIP_SAI_ACR1, CHIP_SAI_ACR1_SAIEN);
    } else {
        reg_clear(kBlock + CHIP_SAI_ACR1, CHIP_SAI_ACR1_SAIEN);
    }
    return wait_reads(kBlock + CHIP_SAI_ACR1, CHIP_SAI_ACR1_SAIEN, enable);
}

// Suspends the channel and waits for the flag before the reset, so that the reset does not cut
// into a transfer. On a timeout the channel is left unreset.
bool dma_stop() {
    uint32_t ccr = channel_reg(CHIP_DMA_CCR);
    if(!(reg_read(ccr) & CHIP_DMA_CCR_EN)) return true;  // not running counts as stopped
    reg_set(ccr, CHIP_DMA_CCR_SUSP);
    if(!wait_reads(channel_reg(CHIP_DMA_CSR), CHIP_DMA_CSR_SUSPF, true)) return false;
    reg_write(ccr, CHIP_DMA_CCR_RESET);
    return true;
}

void dma_start() {
    zelk_check(zelk_hal_sai.buffer);
    // Tested before the first register write, so a second start crashes without altering the
    // running channel.
    zelk_check(reg_read(channel_reg(CHIP_DMA_CSR)) & CHIP_DMA_CSR_IDLEF);
    zelk_hal_sai.item.dma_data_ptr = chip_dma_address(zelk_hal_sai.buffer);
    uint32_t item = chip_dma_address(&zelk_hal_sai.item);
    reg_write(channel_reg(CHIP_DMA_CCR), CHIP_DMA_CCR_RESET);
    // Clears flags of an earlier run before the interrupts are enabled; a stale error flag would
    // crash in dma_irq.
    reg_write(channel_reg(CHIP_DMA_CFCR), 0x7F00u);
    // Reads 16-bit samples and writes 32-bit words. Only the source address advances; the
    // destination stays on the data register.
    reg_write(channel_reg(CHIP_DMA_CTR1),
              CHIP_DMA_CTR1_SINC | CHIP_DMA_CTR1_SDW_HALF | (7u << CHIP_DMA_CTR1_SBL_SHIFT) | CHIP_DMA_CTR1_DDW_WORD);
    reg_write(channel_reg(CHIP_DMA_CTR2), CHIP_DMA_REQ_SAI1_A | CHIP_DMA_CTR2_DREQ);
    // The first pass runs from these registers; the linked item supplies the later ones.
    reg_write(channel_reg(CHIP_DMA_CBR1), zelk_hal_sai.item.dma_data_size);
    reg_write(channel_reg(CHIP_DMA_CSAR), zelk_hal_sai.item.dma_data_ptr);
    reg_write(channel_reg(CHIP_DMA_CDAR), kBlock + CHIP_SAI_ADR);
    // The item points back at itself, so the buffer plays in a loop.
    reg_write(channel_reg(CHIP_DMA_CLBAR), item & 0xFFFF0000u);
    // The item's address is split: one at 0x20001234 puts 0x20000000 in CLBAR and its low part
    // here. The two update bits must match the fields of ZelkHalSaiLinkedItem and their order.
    reg_write(channel_reg(CHIP_DMA_CLLR), CHIP_DMA_CLLR_UB1 | CHIP_DMA_CLLR_USA | (item & CHIP_DMA_CLLR_LA_MASK));
    uint32_t ccr = (2u << CHIP_DMA_CCR_PRIO_SHIFT) | CHIP_DMA_CCR_TCIE | CHIP_DMA_CCR_HTIE | CHIP_DMA_CCR_DTEIE |
                   CHIP_DMA_CCR_ULEIE | CHIP_DMA_CCR_USEIE | CHIP_DMA_CCR_TOIE;
    reg_write(channel_reg(CHIP_DMA_CCR), ccr);
    reg_write(channel_reg(CHIP_DMA_CCR), ccr | CHIP_DMA_CCR_EN);
}

// Works from one reading of the flags and clears only those it handles, so an event of the other
// kind arriving meanwhile keeps its flag.
void dma_irq(void*) {
    uint32_t csr = reg_read(channel_reg(CHIP_DMA_CSR));
    if(csr & CHIP_DMA_CSR_TOF) zelk_crash("SAI DMA trigger overrun");
    if(csr & CHIP_DMA_CSR_USEF) zelk_crash("SAI DMA user setting error Hi");
    if(csr & CHIP_DMA_CSR_ULEF) zelk_crash("SAI DMA user setting error Lo");
    if(csr & CHIP_DMA_CSR_DTEF) zelk_crash("SAI DMA data transfer error");
    if(csr & CHIP_DMA_CSR_TCF) {
        // Cleared before the callback, so that an event raised while it runs is not wiped out.
        reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CSR_TCF);
        if(zelk_hal_sai.callback) zelk_hal_sai.callback(ZelkHalSaiEventTransferComplete, zelk_hal_sai.callback_context);
    }
    if(csr & CHIP_DMA_CSR_HTF) {
        reg_write(channel_reg(CHIP_DMA_CFCR), CHIP_DMA_CSR_HTF);
        if(zelk_hal_sai.callback) zelk_hal_sai.callback(ZelkHalSaiEventHalfTransfer, zelk_hal_sai.callback_context);
    }
}

void configure_pin(const GpioPin* pin) {
    zelk_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedLow, kSaiAltFn);
}

}  // namespace

// q is the ratio in tenths, cut off, so only a last digit of 9 rounds up. 22.5 MHz gives q = 19
// and divider 2; 10 MHz gives q = 8 and divider 0. The 64-bit product cannot overflow for any
// 32-bit clock.
uint32_t zelk_hal_sai_mckdiv(uint32_t kernel_hz) {
    uint64_t q = (10ull * kernel_hz) / 11289600ull;
    uint64_t divider = q / 10 + (q % 10 == 9 ? 1 : 0);
    return (uint32_t)divider;
}

double zelk_hal_sai_rate(uint32_t kernel_hz, uint32_t mckdiv) {
    // Init logs the rate before it refuses a zero divider, so that case must not divide; the log
    // then shows 0 and -100.00%.
    return mckdiv ? (double)kernel_hz / (mckdiv * 256.0) : 0.0;
}

bool zelk_hal_sai_init() {
    reg_modify(CHIP_RCC_CCIPR2, CHIP_RCC_CCIPR2_SAI1SEL_MASK,
               CHIP_RCC_CCIPR2_SAI1SEL_PLL1P << CHIP_RCC_CCIPR2_SAI1SEL_SHIFT);
    zelk_hal_bus_enable(ZelkHalBusSAI1);
    configure_pin(&gpio_i2s_sck);
    configure_pin(&gpio_i2s_fs);
    configure_pin(&gpio_i2s_sd);
    zelk_hal_sai.ns4168 = ns4168_alloc(&gpio_audio_en);
    ns4168_init(zelk_hal_sai.ns4168);
    if(!block_enable(false)) {
        ZELK_LOG_E(kTag, "zelk_hal_sai_disable failed");
        return false;
    }
    uint32_t kernel_hz = zelk_hal_clock_get_freq(ZelkHalClockHwSAI1);
    uint32_t mckdiv = zelk_hal_sai_mckdiv(kernel_hz);
    double rate = zelk_hal_sai_rate(kernel_hz, mckdiv);
    ZELK_LOG_I(kTag, "mckdiv: %lu, real_freq: %lu", (unsigned long)mckdiv, (unsigned long)rate);
    ZELK_LOG_I(kTag, "error: %.2f%%", (rate - kReferenceHz) * 100.0 / kReferenceHz);
    if(mckdiv == 0 || mckdiv > kMaxDivider) {
        ZELK_LOG_E(kTag, "mckdiv %lu out of range", (unsigned long)mckdiv);
        return false;
    }
    // Master transmitter, free protocol shaped as I2S: 32-bit frames of two
    // 16-bit slots, frame sync active low for 16 bits, one bit early, as
    // channel identification; mono (each sample in both slots); the FIFO
    // asks for data when empty.
    reg_write(kBlock + CHIP_SAI_ACR1,
              CHIP_SAI_ACR1_DS_16 | CHIP_SAI_ACR1_MONO | (mckdiv << CHIP_SAI_ACR1_MCKDIV_SHIFT));
    reg_write(kBlock + CHIP_SAI_ACR2, 0);
    // The length fields hold one less than the length: 31 for 32 bits, 15 for 16.
    reg_write(kBlock + CHIP_SAI_AFRCR,
              31u | (15u << CHIP_SAI_AFRCR_FSALL_SHIFT) | CHIP_SAI_AFRCR_FSDEF | CHIP_SAI_AFRCR_FSOFF);
    // The slot count is also stored less one, while the slot enable field is a mask: 3 turns on
    // slots 0 and 1.
    reg_write(kBlock + CHIP_SAI_ASLOTR,
              CHIP_SAI_ASLOTR_SLOTSZ_16 | (1u << CHIP_SAI_ASLOTR_NBSLOT_SHIFT) | (3u << CHIP_SAI_ASLOTR_SLOTEN_SHIFT));
    reg_clear(kBlock + CHIP_SAI_PDMCR, CHIP_SAI_PDMCR_PDMEN);
    zelk_check(zelk_hal_dma_allocate_gpdma_channel(&zelk_hal_sai.dma_channel));
    // Comes after the allocation, since the interrupt number and each register address in dma_irq
    // depend on the channel.
    zelk_hal_interrupt_set_isr((ZelkHalInterruptId)zelk_hal_dma_get_gpdma_interrupt_id(zelk_hal_sai.dma_channel),
                               dma_irq, nullptr);
    reg_set(kBlock + CHIP_SAI_ACR1, CHIP_SAI_ACR1_DMAEN);
    ZELK_LOG_I(kTag, "zelk_hal_sai_init done");
    return true;
}

// Call only while stopped: the size goes straight into the item a running channel reloads, but the
// address gets there only in dma_start.
void zelk_hal_sai_set_buffer(const int16_t* buffer, uint32_t buffer_depth) {
    zelk_check(buffer && buffer_depth > 0);
    zelk_hal_sai.buffer = buffer;
    zelk_hal_sai.item.dma_data_size = buffer_depth * (uint32_t)sizeof(int16_t);
}

void zelk_hal_sai_set_callback(ZelkHalSaiCallback callback, void* context) {
    // Keeps the interrupt from pairing a new callback with the old context.
    ZELK_CRITICAL_ENTER();
    zelk_hal_sai.callback = callback;
    zelk_hal_sai.callback_context = context;
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_sai_start() {
    zelk_check(zelk_hal_sai.ns4168);
    ns4168_power_on(zelk_hal_sai.ns4168, Ns4168Hpf_65Hz);
    ZELK_CRITICAL_ENTER();
    // Armed before the block is enabled, so the channel is ready for its first request.
    dma_start();
    if(!block_enable(true)) zelk_crash("SAI enable failed");
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_sai_stop() {
    zelk_check(zelk_hal_sai.ns4168);
    ZELK_CRITICAL_ENTER();
    // The block goes first, so that it no longer asks for data when the channel is reset.
    if(!block_enable(false)) zelk_crash("SAI disable failed");
    if(!dma_stop()) zelk_crash("SAI DMA stop failed");
    ZELK_CRITICAL_EXIT();
    ns4168_power_off(zelk_hal_sai.ns4168);
}
