// GPDMA1 channels, I2C1 and SPI1 with their attached device models.
//
// DMA moves bytes between memory (buffers given by chip_dma_address) and a
// USART at once when the request is active; at the end of the block the
// transfer-complete flag rises and, with TCIE, the channel's interrupt.
// I2C1 runs transactions byte by byte against the device models: each
// register access by the driver moves the transfer one step.
#include "model.h"

#include <chip/models.h>

#include <kernel/host.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

namespace chip {
namespace {

// ---------------------------------------------------------------------------
// DMA

struct Channel {
    uint32_t ccr, csr, ctr1, ctr2, cbr1, csar, cdar, clbar, cllr;
    uint32_t block_bytes;  // BNDT when the block (or the linked-list item) began
};
Channel s_dma[CHIP_GPDMA_CHANNELS];

uint32_t channel_irq(uint32_t channel) {
    return channel < 8 ? CHIP_IRQ_GPDMA1_CH0 + channel : CHIP_IRQ_GPDMA1_CH8 + (channel - 8);
}

void channel_irq_update(uint32_t c) {
    const Channel& ch = s_dma[c];
    // Each flag raises the line when its enable bit (same position in CCR) is set.
    constexpr uint32_t kEvents = CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_HTF | CHIP_DMA_CSR_ERRORS | CHIP_DMA_CSR_SUSPF;
    irq_level(channel_irq(c), (ch.csr & ch.ccr & kEvents) != 0);
}

void channel_complete(uint32_t c) {
    s_dma[c].ccr &= ~CHIP_DMA_CCR_EN;
    s_dma[c].csr |= CHIP_DMA_CSR_TCF | CHIP_DMA_CSR_IDLEF;
    channel_irq_update(c);
}

bool channel_serving(const Channel& ch, uint32_t request) {
    return (ch.ccr & CHIP_DMA_CCR_EN) && !(ch.ccr & CHIP_DMA_CCR_SUSP) &&
           (ch.ctr2 & CHIP_DMA_CTR2_REQSEL_MASK) == request;
}

uint32_t bndt(const Channel& ch) { return ch.cbr1 & CHIP_DMA_CBR1_BNDT_MASK; }

// The next linked-list item's address: in CLBAR's page.
uint32_t linked_item_address(const Channel& ch) { return (ch.clbar & 0xFFFF0000u) | (ch.cllr & CHIP_DMA_CLLR_LA_MASK); }

bool has_linked_item(const Channel& ch) { return ch.cllr & ~CHIP_DMA_CLLR_LA_MASK; }

// Reads the next linked-list item into `ch`: the words whose update bits
// are set, in the channel's order. `memory` gives an item's bytes (NULL:
// not mapped, and false).
template <typename Memory>
bool read_linked_item(Channel& ch, Memory memory) {
    uint32_t address = linked_item_address(ch);
    uint32_t* targets[] = {&ch.ctr1, &ch.ctr2, &ch.cbr1, &ch.csar, &ch.cdar, nullptr, nullptr, &ch.cllr};
    constexpr uint32_t kBits[] = {CHIP_DMA_CLLR_UT1, CHIP_DMA_CLLR_UT2, CHIP_DMA_CLLR_UB1, CHIP_DMA_CLLR_USA,
                                  CHIP_DMA_CLLR_UDA, CHIP_DMA_CLLR_UT3, CHIP_DMA_CLLR_UB2, CHIP_DMA_CLLR_ULL};
    uint32_t update = ch.cllr;
    for(size_t i = 0; i < 8; ++i) {
        if(!(update & kBits[i])) continue;
        uint32_t word = 0;
        const uint8_t* bytes = memory(address);
        if(!bytes) return false;
        for(int b = 0; b < 4; ++b) word |= (uint32_t)bytes[b] << (8 * b);
        address += 4;
        if(targets[i]) *targets[i] = word;
    }
    return true;
}

// Loads the next linked-list item.
void load_linked_item(Channel& ch) {
    read_linked_item(ch, [](uint32_t address) -> const uint8_t* { return dma_memory(address); });
    ch.block_bytes = bndt(ch);
}

// `bytes` of the block moved: half transfer at the middle, transfer complete
// at the end, where a channel with a linked-list item reloads and goes on
// and one without ends.
void unit_done(uint32_t c, uint32_t bytes) {
    Channel& ch = s_dma[c];
    uint32_t before = bndt(ch);
    uint32_t after = before > bytes ? before - bytes : 0;
    ch.cbr1 = (ch.cbr1 & ~CHIP_DMA_CBR1_BNDT_MASK) | after;
    uint32_t half = ch.block_bytes / 2;
    if(ch.block_bytes >= 2 && before > half && after <= half) ch.csr |= CHIP_DMA_CSR_HTF;
    if(after > 0) {
        channel_irq_update(c);
        return;
    }
    if(has_linked_item(ch)) {
        ch.csr |= CHIP_DMA_CSR_TCF;
        load_linked_item(ch);
        channel_irq_update(c);
        return;
    }
    channel_complete(c);
}

constexpr uint32_t kUsartTxRequest[6] = {25, 27, 29, 31, 33, 122};
constexpr uint32_t kUsartRxRequest[6] = {24, 26, 28, 30, 32, 121};

int usart_of_tx_request(uint32_t request) {
    for(int i = 0; i < 6; ++i) {
        if(kUsartTxRequest[i] == request) return i;
    }
    return -1;
}

void run_channel(uint32_t c) {
    Channel& ch = s_dma[c];
    if(!(ch.ccr & CHIP_DMA_CCR_EN) || (ch.ccr & CHIP_DMA_CCR_SUSP)) return;
    uint32_t request = ch.ctr2 & CHIP_DMA_CTR2_REQSEL_MASK;
    if(request == CHIP_DMA_REQ_OCTOSPI1) {
        octospi_dma_ready();
        return;
    }
    int usart = usart_of_tx_request(request);
    if(usart < 0 || !usart_dma_tx_enabled((uint32_t)usart)) return;
    while((ch.ccr & CHIP_DMA_CCR_EN) && bndt(ch) > 0) {
        uint8_t byte = __atomic_load_n(dma_memory(ch.csar), __ATOMIC_RELAXED);
        if(ch.ctr1 & CHIP_DMA_CTR1_SINC) ch.csar++;
        unit_done(c, 1);
        usart_transmit((uint32_t)usart, byte);
    }
}

uint32_t dma_read(uint32_t offset) {
    if(offset < 0x50) return 0;  // global registers: nothing secure or privileged here
    scan_catch_up();             // the scan's channel moves with TIM5's clock
    uint32_t c = (offset - 0x50) / 0x80;
    uint32_t reg = (offset - 0x50) % 0x80;
    if(c >= CHIP_GPDMA_CHANNELS) return 0;
    const Channel& ch = s_dma[c];
    switch(reg) {
    case CHIP_DMA_CSR: {
        bool idle = !(ch.ccr & CHIP_DMA_CCR_EN) || (ch.ccr & CHIP_DMA_CCR_SUSP);
        return ch.csr | (idle ? CHIP_DMA_CSR_IDLEF : 0u);
    }
    case CHIP_DMA_CLBAR: return ch.clbar;
    case CHIP_DMA_CLLR: return ch.cllr;
    case CHIP_DMA_CCR: return ch.ccr;
    case CHIP_DMA_CTR1: return ch.ctr1;
    case CHIP_DMA_CTR2: return ch.ctr2;
    case CHIP_DMA_CBR1: return ch.cbr1;
    case CHIP_DMA_CSAR: return ch.csar;
    case CHIP_DMA_CDAR: return ch.cdar;
    default: return 0;
    }
}

void dma_write(uint32_t offset, uint32_t value) {
    if(offset < 0x50) return;
    scan_catch_up();
    uint32_t c = (offset - 0x50) / 0x80;
    uint32_t reg = (offset - 0x50) % 0x80;
    if(c >= CHIP_GPDMA_CHANNELS) return;
    Channel& ch = s_dma[c];
    switch(reg) {
    case CHIP_DMA_CFCR: ch.csr &= ~(value & 0x7F00u); break;
    case CHIP_DMA_CCR:
        if(value & CHIP_DMA_CCR_RESET) {
            ch = Channel{};
            break;
        }
        if((value & CHIP_DMA_CCR_EN) && !(ch.ccr & CHIP_DMA_CCR_EN)) ch.block_bytes = bndt(ch);
        // A suspend request takes effect at once here (no burst in flight).
        if(value & CHIP_DMA_CCR_SUSP) ch.csr |= CHIP_DMA_CSR_SUSPF;
        ch.ccr = value;
        break;
    case CHIP_DMA_CLBAR: ch.clbar = value & 0xFFFF0000u; break;
    case CHIP_DMA_CLLR: ch.cllr = value & ~3u; break;
    case CHIP_DMA_CTR1: ch.ctr1 = value; break;
    case CHIP_DMA_CTR2: ch.ctr2 = value; break;
    case CHIP_DMA_CBR1: ch.cbr1 = value; break;
    case CHIP_DMA_CSAR: ch.csar = value; break;
    case CHIP_DMA_CDAR: ch.cdar = value; break;
    default: break;
    }
    channel_irq_update(c);
    if(reg == CHIP_DMA_CCR) run_channel(c);
    scan_plan();
}

// ---------------------------------------------------------------------------
// I2C1

struct I2c {
    uint32_t cr1, cr2, oar1, oar2, timingr;
    uint32_t flags;  // TXIS, RXNE, NACKF, STOPF, TC, TCR, BUSY
    ChipI2cDevice* device;
    bool reading;
    uint32_t remaining;
    uint8_t rx_byte;
};
I2c s_i2c;
std::vector<ChipI2cDevice>* s_devices = nullptr;

std::vector<ChipI2cDevice>& devices() {
    if(!s_devices) {
        KernHostHeapScope host_heap;
        s_devices = new std::vector<ChipI2cDevice>();
    }
    return *s_devices;
}

void i2c_stop() {
    if(s_i2c.device && s_i2c.device->on_stop) s_i2c.device->on_stop();
    s_i2c.device = nullptr;
    s_i2c.flags &= ~(CHIP_I2C_ISR_TXIS | CHIP_I2C_ISR_RXNE | CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR | CHIP_I2C_ISR_BUSY);
    s_i2c.flags |= CHIP_I2C_ISR_STOPF;
}

void i2c_next_read_byte() {
    s_i2c.rx_byte = s_i2c.device->on_read ? s_i2c.device->on_read() : 0xFF;
    s_i2c.flags |= CHIP_I2C_ISR_RXNE;
}

// The chunk's NBYTES are done.
void i2c_chunk_end() {
    s_i2c.flags &= ~(CHIP_I2C_ISR_TXIS | CHIP_I2C_ISR_RXNE);
    if(s_i2c.cr2 & CHIP_I2C_CR2_RELOAD) {
        s_i2c.flags |= CHIP_I2C_ISR_TCR;
    } else if(s_i2c.cr2 & CHIP_I2C_CR2_AUTOEND) {
        i2c_stop();
    } else {
        s_i2c.flags |= CHIP_I2C_ISR_TC;
    }
}

void i2c_chunk_begin() {
    s_i2c.remaining = (s_i2c.cr2 & CHIP_I2C_CR2_NBYTES_MASK) >> CHIP_I2C_CR2_NBYTES_SHIFT;
    s_i2c.flags &= ~(CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
    if(s_i2c.remaining == 0) {
        i2c_chunk_end();
    } else if(s_i2c.reading) {
        i2c_next_read_byte();
    } else {
        s_i2c.flags |= CHIP_I2C_ISR_TXIS;
    }
}

void i2c_start() {
    uint32_t sadd = s_i2c.cr2 & CHIP_I2C_CR2_SADD_MASK;
    uint8_t address7 = (uint8_t)((sadd >> 1) & 0x7F);
    s_i2c.reading = s_i2c.cr2 & CHIP_I2C_CR2_RD_WRN;
    s_i2c.flags |= CHIP_I2C_ISR_BUSY;
    s_i2c.flags &= ~(CHIP_I2C_ISR_TC | CHIP_I2C_ISR_TCR);
    ChipI2cDevice* found = nullptr;
    if(!(s_i2c.cr2 & CHIP_I2C_CR2_ADD10)) {
        for(auto& d : devices()) {
            if(d.address7 == address7) found = &d;
        }
    }
    if(!found) {
        // Address not acknowledged: the master sends a stop by itself.
        if(s_i2c.device && s_i2c.device->on_stop) s_i2c.device->on_stop();
        s_i2c.device = nullptr;
        s_i2c.flags |= CHIP_I2C_ISR_NACKF;
        i2c_stop();
        return;
    }
    s_i2c.device = found;
    if(found->on_start) found->on_start(s_i2c.reading);
    i2c_chunk_begin();
}

uint32_t i2c_read(uint32_t offset) {
    switch(offset) {
    case CHIP_I2C_CR1: return s_i2c.cr1;
    case CHIP_I2C_CR2: return s_i2c.cr2;
    case CHIP_I2C_OAR1: return s_i2c.oar1;
    case CHIP_I2C_OAR2: return s_i2c.oar2;
    case CHIP_I2C_TIMINGR: return s_i2c.timingr;
    case CHIP_I2C_ISR: return s_i2c.flags | CHIP_I2C_ISR_TXE;
    case CHIP_I2C_RXDR: {
        if(!(s_i2c.flags & CHIP_I2C_ISR_RXNE)) return s_i2c.rx_byte;
        uint8_t byte = s_i2c.rx_byte;
        s_i2c.flags &= ~CHIP_I2C_ISR_RXNE;
        if(--s_i2c.remaining > 0) {
            i2c_next_read_byte();
        } else {
            i2c_chunk_end();
        }
        return byte;
    }
    default: return 0;
    }
}

void i2c_write(uint32_t offset, uint32_t value) {
    switch(offset) {
    case CHIP_I2C_CR1:
        s_i2c.cr1 = value;
        if(!(value & CHIP_I2C_CR1_PE)) {
            // Disabling the peripheral resets the transfer state.
            s_i2c.flags = 0;
            s_i2c.device = nullptr;
        }
        break;
    case CHIP_I2C_CR2:
        s_i2c.cr2 = value & ~(CHIP_I2C_CR2_START | CHIP_I2C_CR2_STOP);
        if(!(s_i2c.cr1 & CHIP_I2C_CR1_PE)) break;
        if(value & CHIP_I2C_CR2_START) {
            i2c_start();
        } else if(value & CHIP_I2C_CR2_STOP) {
            i2c_stop();
        } else if(s_i2c.flags & CHIP_I2C_ISR_TCR) {
            i2c_chunk_begin();  // reload: the next chunk of the same transfer
        }
        break;
    case CHIP_I2C_OAR1: s_i2c.oar1 = value; break;
    case CHIP_I2C_OAR2: s_i2c.oar2 = value; break;
    case CHIP_I2C_TIMINGR: s_i2c.timingr = value; break;
    case CHIP_I2C_ICR:
        if(value & CHIP_I2C_ICR_STOPCF) s_i2c.flags &= ~CHIP_I2C_ISR_STOPF;
        if(value & CHIP_I2C_ICR_NACKCF) s_i2c.flags &= ~CHIP_I2C_ISR_NACKF;
        break;
    case CHIP_I2C_TXDR: {
        if(!(s_i2c.flags & CHIP_I2C_ISR_TXIS) || !s_i2c.device) break;
        s_i2c.flags &= ~CHIP_I2C_ISR_TXIS;
        bool ack = s_i2c.device->on_write ? s_i2c.device->on_write((uint8_t)value) : false;
        --s_i2c.remaining;
        if(!ack) {
            s_i2c.flags |= CHIP_I2C_ISR_NACKF;
            i2c_stop();
        } else if(s_i2c.remaining > 0) {
            s_i2c.flags |= CHIP_I2C_ISR_TXIS;
        } else {
            i2c_chunk_end();
        }
        break;
    }
    default: break;
    }
}

// ---------------------------------------------------------------------------
// SPI1

struct Spi {
    // Written under the chip lock; the status it makes is read without it.
    std::atomic<uint32_t> cr1{0};
    uint32_t cr2 = 0, cfg1 = 0, cfg2 = 0, crcpoly = 0;
    ChipSpiDevice* device = nullptr;
};
Spi s_spi;

// The transmit FIFO: bytes the driver wrote to TXDR while the bus was
// running, taken without the chip lock (one producer: the task that holds
// the bus) and handed to the device in order under the lock (g_spi_fifo_*).
constexpr uint32_t kSpiFifoBytes = 1024;  // a power of two
uint8_t s_spi_fifo[kSpiFifoBytes];

void spi_deliver(const uint8_t* bytes, size_t size) {
    ChipSpiDevice* d = s_spi.device;
    if(!d) return;
    if(d->on_bytes) {
        d->on_bytes(bytes, size);
    } else if(d->on_byte) {
        for(size_t i = 0; i < size; ++i) d->on_byte(bytes[i]);
    }
}

bool spi_shifting(uint32_t cr1) { return (cr1 & CHIP_SPI_CR1_SPE) && (cr1 & CHIP_SPI_CR1_CSTART); }

uint32_t spi_status() {
    return (s_spi.cr1.load(std::memory_order_relaxed) & CHIP_SPI_CR1_SPE) ? (CHIP_SPI_SR_TXP | CHIP_SPI_SR_TXC)
                                                                          : CHIP_SPI_SR_TXC;
}

// The status a driver polls before every byte it shifts.
bool spi_read_relaxed(uint32_t offset, uint32_t* value) {
    if(offset != CHIP_SPI_SR) return false;
    *value = spi_status();
    return true;
}

uint32_t spi_read(uint32_t offset) {
    switch(offset) {
    case CHIP_SPI_CR1: return s_spi.cr1;
    case CHIP_SPI_CR2: return s_spi.cr2;
    case CHIP_SPI_CFG1: return s_spi.cfg1;
    case CHIP_SPI_CFG2: return s_spi.cfg2;
    case CHIP_SPI_CRCPOLY: return s_spi.crcpoly;
    case CHIP_SPI_SR: return spi_status();
    default: return 0;
    }
}

void spi_write(uint32_t offset, uint32_t value) {
    bool enabled = s_spi.cr1 & CHIP_SPI_CR1_SPE;
    switch(offset) {
    case CHIP_SPI_CR1: s_spi.cr1 = value; break;
    case CHIP_SPI_CR2: s_spi.cr2 = value; break;
    case CHIP_SPI_CFG1:
        if(!enabled) s_spi.cfg1 = value;  // locked while enabled
        break;
    case CHIP_SPI_CFG2:
        if(!enabled) s_spi.cfg2 = value;
        break;
    case CHIP_SPI_CRCPOLY:
        if(!enabled) s_spi.crcpoly = value;
        break;
    case CHIP_SPI_TXDR:
        // The FIFO was emptied when the lock was taken, so this byte follows it.
        if(spi_shifting(s_spi.cr1)) {
            const uint8_t byte = (uint8_t)value;
            spi_deliver(&byte, 1);
        }
        break;
    default: break;
    }
}

// A byte for a running bus goes into the FIFO; with the FIFO full, or the bus
// stopped, the write takes the lock (which empties the FIFO first).
bool spi_write_relaxed(uint32_t offset, uint32_t value) {
    if(offset != CHIP_SPI_TXDR || !spi_shifting(s_spi.cr1.load(std::memory_order_relaxed))) return false;
    const uint32_t tail = g_spi_fifo_tail.load(std::memory_order_relaxed);
    if(tail - g_spi_fifo_head.load(std::memory_order_acquire) >= kSpiFifoBytes) return false;
    s_spi_fifo[tail % kSpiFifoBytes] = (uint8_t)value;
    g_spi_fifo_tail.store(tail + 1, std::memory_order_release);
    return true;
}

}  // namespace

void dma_service(uint32_t request) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        if((s_dma[c].ccr & CHIP_DMA_CCR_EN) && (s_dma[c].ctr2 & CHIP_DMA_CTR2_REQSEL_MASK) == request) run_channel(c);
    }
}

// The transfer steps read and write memory byte by byte with atomic
// accesses: the processor may change memory that a running channel reads
// (a circular table), as it may on the chip, where each byte is whole.
bool dma_give_byte(uint32_t request, uint8_t byte) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        Channel& ch = s_dma[c];
        if(!(ch.ccr & CHIP_DMA_CCR_EN) || (ch.ctr2 & CHIP_DMA_CTR2_REQSEL_MASK) != request) continue;
        if(ch.ccr & CHIP_DMA_CCR_SUSP) continue;
        if(bndt(ch) == 0) continue;
        __atomic_store_n(dma_memory(ch.cdar), byte, __ATOMIC_RELAXED);
        if(ch.ctr1 & CHIP_DMA_CTR1_DINC) ch.cdar++;
        unit_done(c, 1);
        return true;
    }
    (void)kUsartRxRequest;
    return false;
}

// An enabled channel addresses the range now or through the linked-list
// items still ahead of it (a circular list comes back to where it is): its
// next item, or the source or destination an item names. A channel whose
// items the clock moves on only when someone looks (the matrix's row scan)
// may not have touched them for a long while.
bool dma_range_in_use(uint32_t first, uint32_t size) {
    auto inside = [&](uint32_t address) { return address - first < size; };
    constexpr int kItemsLooked = 16;
    for(const Channel& ch : s_dma) {
        if(!(ch.ccr & CHIP_DMA_CCR_EN)) continue;
        if(inside(ch.csar) || inside(ch.cdar)) return true;
        Channel ahead = ch;
        for(int i = 0; i < kItemsLooked && has_linked_item(ahead); ++i) {
            const uint32_t item = linked_item_address(ahead);
            if(inside(item)) return true;
            if(!read_linked_item(ahead, dma_memory_if_mapped)) break;
            if(inside(ahead.csar) || inside(ahead.cdar)) return true;
            if(linked_item_address(ahead) == linked_item_address(ch)) break;  // round the circle
        }
    }
    return false;
}

bool dma_take(uint32_t request, uint32_t* value) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        Channel& ch = s_dma[c];
        if(!channel_serving(ch, request) || bndt(ch) == 0) continue;
        uint32_t width = 1u << (ch.ctr1 & CHIP_DMA_CTR1_SDW_MASK);
        const uint8_t* memory = dma_memory(ch.csar);
        uint32_t unit = 0;
        for(uint32_t b = 0; b < width; ++b) unit |= (uint32_t)__atomic_load_n(&memory[b], __ATOMIC_RELAXED) << (8 * b);
        if(ch.ctr1 & CHIP_DMA_CTR1_SINC) ch.csar += width;
        *value = unit;
        unit_done(c, width);
        return true;
    }
    return false;
}

namespace {

// Copies `count` bytes of memory the processor may be writing: every byte read whole, eight at a
// time where they are aligned.
void copy_whole_bytes(uint8_t* out, const uint8_t* memory, size_t count) {
    size_t i = 0;
    for(; i < count && ((uintptr_t)&memory[i] % 8) != 0; ++i) out[i] = __atomic_load_n(&memory[i], __ATOMIC_RELAXED);
    for(; i + 8 <= count; i += 8) {
        const uint64_t word = __atomic_load_n(reinterpret_cast<const uint64_t*>(&memory[i]), __ATOMIC_RELAXED);
        memcpy(&out[i], &word, 8);
    }
    for(; i < count; ++i) out[i] = __atomic_load_n(&memory[i], __ATOMIC_RELAXED);
}

}  // namespace

size_t dma_take_bytes(uint32_t request, uint8_t* out, size_t max) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        Channel& ch = s_dma[c];
        if(!channel_serving(ch, request) || bndt(ch) == 0) continue;
        if((ch.ctr1 & CHIP_DMA_CTR1_SDW_MASK) != 0) break;  // not bytes: unit by unit below
        size_t count = std::min<size_t>(max, bndt(ch));
        const uint8_t* memory = dma_memory(ch.csar);
        const bool increment = ch.ctr1 & CHIP_DMA_CTR1_SINC;
        if(increment) {
            copy_whole_bytes(out, memory, count);
        } else {
            for(size_t i = 0; i < count; ++i) out[i] = __atomic_load_n(&memory[0], __ATOMIC_RELAXED);
        }
        if(increment) ch.csar += (uint32_t)count;
        unit_done(c, (uint32_t)count);
        return count;
    }
    size_t count = 0;
    uint32_t value;
    while(count < max && dma_take(request, &value)) out[count++] = (uint8_t)value;
    return count;
}

uint32_t dma_units_to_event(uint32_t request) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        const Channel& ch = s_dma[c];
        if(!channel_serving(ch, request) || bndt(ch) == 0) continue;
        const uint32_t width = 1u << (ch.ctr1 & CHIP_DMA_CTR1_SDW_MASK);
        const uint32_t left = bndt(ch);
        uint32_t bytes = 0;
        if((ch.ccr & CHIP_DMA_CCR_TCIE) && !(ch.csr & CHIP_DMA_CSR_TCF)) bytes = left;
        const uint32_t half = ch.block_bytes / 2;
        if((ch.ccr & CHIP_DMA_CCR_HTIE) && !(ch.csr & CHIP_DMA_CSR_HTF) && ch.block_bytes >= 2 && left > half) {
            uint32_t to_half = left - half;
            if(bytes == 0 || to_half < bytes) bytes = to_half;
        }
        return (bytes + width - 1) / width;
    }
    return 0;
}

uint32_t dma_remaining(uint32_t request) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        if(channel_serving(s_dma[c], request)) return bndt(s_dma[c]);
    }
    return 0;
}

bool dma_block_unstarted(uint32_t request) {
    for(uint32_t c = 0; c < CHIP_GPDMA_CHANNELS; ++c) {
        const Channel& ch = s_dma[c];
        if(channel_serving(ch, request)) return bndt(ch) > 0 && bndt(ch) == ch.block_bytes;
    }
    return false;
}

Peripheral dma_peripheral() { return {CHIP_GPDMA1_BASE, 0x1000u, dma_read, dma_write}; }
Peripheral i2c_peripheral() { return {CHIP_I2C1_BASE, 0x400u, i2c_read, i2c_write}; }
Peripheral spi_peripheral() {
    return {CHIP_SPI1_BASE, 0x400u, spi_read, spi_write, spi_read_relaxed, spi_write_relaxed};
}

void spi_fifo_drain() {
    uint32_t head = g_spi_fifo_head.load(std::memory_order_relaxed);
    const uint32_t tail = g_spi_fifo_tail.load(std::memory_order_acquire);
    while(head != tail) {
        const uint32_t at = head % kSpiFifoBytes;
        const uint32_t size = std::min(tail - head, kSpiFifoBytes - at);
        spi_deliver(&s_spi_fifo[at], size);
        head += size;
    }
    g_spi_fifo_head.store(head, std::memory_order_release);
}

void bus_models_reset() {
    for(auto& ch : s_dma) ch = Channel{};
    s_i2c = I2c{};
    s_spi.cr1 = 0;
    s_spi.cr2 = s_spi.cfg1 = s_spi.cfg2 = s_spi.crcpoly = 0;  // the attached device stays
}

}  // namespace chip

using namespace chip;

void chip_i2c_attach(ChipI2cDevice device) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    s_i2c.device = nullptr;
    devices().push_back(std::move(device));
}

void chip_i2c_detach(uint8_t address7) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    s_i2c.device = nullptr;
    auto& all = devices();
    for(size_t i = 0; i < all.size(); ++i) {
        if(all[i].address7 == address7) {
            all.erase(all.begin() + (long)i);
            break;
        }
    }
}

void chip_spi_attach(ChipSpiDevice device) {
    ChipGuard guard;  // bytes still in the FIFO go to the device they were shifted to
    KernHostHeapScope host_heap;
    delete s_spi.device;
    s_spi.device = new ChipSpiDevice(std::move(device));
}

void chip_spi_flush() { ChipGuard guard; }
