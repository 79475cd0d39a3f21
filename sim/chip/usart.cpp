// USART1, USART2, USART3, UART4, UART5 and USART6.
//
// Transmission is immediate: a byte written to TDR goes to the port's peer
// (USART6: standard output, an optional file, an optional test capture).
// With pacing on, the FIFO empties at the programmed byte rate instead, so
// the firmware waits as on the chip. Reception goes through an 8-byte FIFO
// or, with DMAR set, straight to the receive DMA channel.
//
// Flow control: with RTSE a full receiver refuses bytes (the peer holds
// them) instead of overrunning; with CTSE a peer that is not ready stalls
// the transmitter, DMA and FIFO alike.
#include "model.h"

#include <chip/models.h>

#include <kernel/host.h>

#include <uart_line/uart_line.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <string>

#include <fcntl.h>
#include <unistd.h>

namespace chip {
namespace {

constexpr uint32_t kBases[6] = {CHIP_USART1_BASE, CHIP_USART2_BASE, CHIP_USART3_BASE,
                                CHIP_UART4_BASE,  CHIP_UART5_BASE,  CHIP_USART6_BASE};
constexpr uint32_t kIrqs[6] = {CHIP_IRQ_USART1, CHIP_IRQ_USART2, CHIP_IRQ_USART3,
                               CHIP_IRQ_UART4,  CHIP_IRQ_UART5,  CHIP_IRQ_USART6};
constexpr uint32_t kTxRequest[6] = {25, 27, 29, 31, 33, 122};
constexpr uint32_t kRxRequest[6] = {24, 26, 28, 30, 32, 121};
constexpr size_t kFifo = 8;
constexpr uint32_t kKernelClockHz = 160000000;

struct Usart {
    uint32_t cr1, cr2, cr3, brr, presc;
    uint32_t flags;  // PE, FE, NE, ORE, ABRF, ABRE
    uint32_t next_error;
    std::deque<uint8_t>* rx;
    int64_t line_free_ns;  // pacing: when the last queued byte has left
    ChipUsartPeer* peer;
    bool peer_hold;                // the peer's RTS is off (our CTS input)
    std::deque<uint8_t>* tx_held;  // written while CTS holds the transmitter
    bool rx_refused;               // RTS refused bytes: tell the peer when there is room
    std::function<void()>* on_rx_space;
    bool abr_pending;  // an auto-baud measurement waits for the next character
};

Usart s_usart[6];
bool s_pacing = false;
// The serial log file (--serial-log): written with write(2), byte for byte
// as the console gets it, so that nothing waits in a buffer that a reset's
// exec or the process's end would drop; close-on-exec, so that a reset
// opens it afresh instead of handing the new image (and the programs it
// starts) a second descriptor.
int s_file = -1;
bool s_capture = false;
std::string* s_captured = nullptr;

std::deque<uint8_t>& tx_held(uint32_t i) {
    if(!s_usart[i].tx_held) {
        KernHostHeapScope host_heap;
        s_usart[i].tx_held = new std::deque<uint8_t>();
    }
    return *s_usart[i].tx_held;
}

bool cts_blocked(const Usart& u) { return (u.cr3 & CHIP_USART_CR3_CTSE) && u.peer_hold; }

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::deque<uint8_t>& rx(uint32_t i) {
    if(!s_usart[i].rx) {
        KernHostHeapScope host_heap;
        s_usart[i].rx = new std::deque<uint8_t>();
    }
    return *s_usart[i].rx;
}

uint32_t baud(const Usart& u) {
    static const uint32_t presc_div[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    uint32_t f = kKernelClockHz / presc_div[u.presc < 12 ? u.presc : 11];
    if(u.brr == 0) return 0;
    if(u.cr1 & CHIP_USART_CR1_OVER8) {
        uint32_t div = (u.brr & ~0xFu) | ((u.brr & 7u) << 1);
        return div ? 2 * f / div : 0;
    }
    return f / u.brr;
}

int64_t byte_ns(const Usart& u) {
    uint32_t rate = baud(u);
    return rate ? (int64_t)10 * 1000000000 / rate : 0;
}

bool running(const Usart& u, uint32_t enable) { return (u.cr1 & CHIP_USART_CR1_UE) && (u.cr1 & enable); }

// The receiver may have room again: a peer that was refused is told.
void rx_space(uint32_t i) {
    Usart& u = s_usart[i];
    if(!u.rx_refused) return;
    u.rx_refused = false;
    if(u.on_rx_space && *u.on_rx_space) (*u.on_rx_space)();
}

// Bytes that waited in the FIFO go first into a receive DMA that starts.
void drain_fifo_to_dma(uint32_t i) {
    auto& fifo = rx(i);
    while(!fifo.empty() && dma_give_byte(kRxRequest[i], fifo.front())) fifo.pop_front();
}

void update_irq(uint32_t i) {
    const Usart& u = s_usart[i];
    bool rx_ready = !rx(i).empty();
    bool line = false;
    if((u.cr1 & CHIP_USART_CR1_RXNEIE) && (rx_ready || (u.flags & CHIP_USART_ISR_ORE))) line = true;
    if((u.cr3 & CHIP_USART_CR3_EIE) && (u.flags & (CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_ORE)))
        line = true;
    if((u.cr1 & CHIP_USART_CR1_PEIE) && (u.flags & CHIP_USART_ISR_PE)) line = true;
    irq_level(kIrqs[i], line);
}

void emit(uint32_t i, uint8_t byte) {
    Usart& u = s_usart[i];
    if(s_pacing) {
        int64_t now = now_ns();
        if(u.line_free_ns < now) u.line_free_ns = now;
        u.line_free_ns += byte_ns(u);
    }
    if(i == 5) {
        kern_console_write(&byte, 1);
        if(s_file >= 0) {
            while(::write(s_file, &byte, 1) < 0 && errno == EINTR) {
            }
        }
        if(s_capture) {
            KernHostHeapScope host_heap;
            if(!s_captured) s_captured = new std::string();
            s_captured->push_back((char)byte);
        }
    }
    if(!u.peer) return;
    if(u.peer->on_tx_at) {
        u.peer->on_tx_at(byte, baud(u));
    } else if(u.peer->on_tx) {
        u.peer->on_tx(byte);
    }
}

// BRR (and OVER8 as set) for `rate`, as an auto-baud measurement leaves it.
void set_rate(Usart& u, uint32_t rate) {
    static const uint32_t presc_div[12] = {1, 2, 4, 6, 8, 10, 12, 16, 32, 64, 128, 256};
    const uint32_t f = kKernelClockHz / presc_div[u.presc < 12 ? u.presc : 11];
    if(u.cr1 & CHIP_USART_CR1_OVER8) {
        const uint32_t div = (2 * f + rate / 2) / rate;
        u.brr = (div & ~0xFu) | ((div & 0xFu) >> 1);
    } else {
        u.brr = (f + rate / 2) / rate;
    }
}

// A character sent at `rate` (0: unknown) as this receiver takes it: the
// auto-baud measurement it completes, or the garbling of another rate.
// False when the character is not received at all.
bool line_character(Usart& u, uint8_t& byte, uint32_t rate) {
    if(u.abr_pending && (u.cr2 & CHIP_USART_CR2_ABREN)) {
        u.abr_pending = false;
        const uint32_t mode = (u.cr2 & CHIP_USART_CR2_ABRMOD_MASK) >> CHIP_USART_CR2_ABRMOD_SHIFT;
        // The 0x55 and 0x7F frame modes measure on that pattern only; the
        // edge modes on any character that begins with a one bit.
        const bool pattern = mode == 3 ? byte == 0x55 : mode == 2 ? byte == 0x7F : (byte & 1) != 0;
        if(!pattern || rate == 0) {
            u.flags |= CHIP_USART_ISR_ABRE;
            return false;
        }
        set_rate(u, rate);
        u.flags |= CHIP_USART_ISR_ABRF;
        return true;
    }
    const UartLineSample sample = uart_line_sample(byte, rate, baud(u));
    byte = sample.byte;
    if(sample.framing_error) u.flags |= CHIP_USART_ISR_FE;
    return true;
}

// The transmitter may run again: bytes that CTS held leave in order.
void release_held(uint32_t i) {
    Usart& u = s_usart[i];
    if(!u.tx_held) return;
    while(!u.tx_held->empty()) {
        uint8_t byte = u.tx_held->front();
        u.tx_held->pop_front();
        if(running(u, CHIP_USART_CR1_TE)) emit(i, byte);
    }
}

uint32_t isr(uint32_t i) {
    const Usart& u = s_usart[i];
    uint32_t v = u.flags;
    size_t count = rx(i).size();
    if(count) v |= CHIP_USART_ISR_RXFNE;
    if(count >= kFifo) v |= CHIP_USART_ISR_RXFF;
    if(running(u, CHIP_USART_CR1_TE)) v |= CHIP_USART_ISR_TEACK;
    if(running(u, CHIP_USART_CR1_RE)) v |= CHIP_USART_ISR_REACK;
    size_t held = u.tx_held ? u.tx_held->size() : 0;
    int64_t backlog = s_pacing ? u.line_free_ns - now_ns() : 0;
    if(backlog <= 0 && held == 0) v |= CHIP_USART_ISR_TC | CHIP_USART_ISR_TXFE;
    if((backlog < (int64_t)kFifo * byte_ns(u) || !s_pacing) && held < kFifo) v |= CHIP_USART_ISR_TXFNF;
    return v;
}

uint32_t read(uint32_t i, uint32_t reg) {
    Usart& u = s_usart[i];
    switch(reg) {
    case CHIP_USART_CR1: return u.cr1;
    case CHIP_USART_CR2: return u.cr2;
    case CHIP_USART_CR3: return u.cr3;
    case CHIP_USART_BRR: return u.brr;
    case CHIP_USART_PRESC: return u.presc;
    case CHIP_USART_ISR: return isr(i);
    case CHIP_USART_RDR: {
        auto& fifo = rx(i);
        if(fifo.empty()) return 0;
        uint8_t byte = fifo.front();
        fifo.pop_front();
        update_irq(i);
        rx_space(i);
        return byte;
    }
    default: return 0;
    }
}

void write(uint32_t i, uint32_t reg, uint32_t value) {
    Usart& u = s_usart[i];
    switch(reg) {
    case CHIP_USART_CR1: u.cr1 = value; break;
    case CHIP_USART_CR2: u.cr2 = value; break;
    case CHIP_USART_CR3:
        u.cr3 = value;
        if(!cts_blocked(u)) release_held(i);
        if(value & CHIP_USART_CR3_DMAT) dma_service(kTxRequest[i]);
        if(value & CHIP_USART_CR3_DMAR) {
            drain_fifo_to_dma(i);
            rx_space(i);
        }
        break;
    case CHIP_USART_BRR: u.brr = value & 0xFFFFu; break;
    case CHIP_USART_PRESC: u.presc = value & 0xFu; break;
    case CHIP_USART_RQR:
        if(value & CHIP_USART_RQR_RXFRQ) {
            rx(i).clear();
            rx_space(i);
        }
        if(value & CHIP_USART_RQR_TXFRQ) tx_held(i).clear();
        if(value & CHIP_USART_RQR_ABRRQ) {
            // The next character is measured (see line_character).
            u.flags &= ~(CHIP_USART_ISR_ABRE | CHIP_USART_ISR_ABRF);
            u.abr_pending = (u.cr2 & CHIP_USART_CR2_ABREN) != 0;
        }
        break;
    case CHIP_USART_ICR:
        u.flags &= ~(value & (CHIP_USART_ISR_PE | CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_ORE));
        break;
    case CHIP_USART_TDR:
        if(!running(u, CHIP_USART_CR1_TE)) break;
        if(cts_blocked(u) || (u.tx_held && !u.tx_held->empty())) {
            auto& held = tx_held(i);
            KernHostHeapScope host_heap;
            if(held.size() < kFifo) held.push_back((uint8_t)value);
        } else {
            emit(i, (uint8_t)value);
        }
        break;
    default: break;
    }
    update_irq(i);
}

template <uint32_t I>
uint32_t read_port(uint32_t offset) {
    return read(I, offset);
}
template <uint32_t I>
void write_port(uint32_t offset, uint32_t value) {
    write(I, offset, value);
}

using ReadFn = uint32_t (*)(uint32_t);
using WriteFn = void (*)(uint32_t, uint32_t);
constexpr ReadFn kRead[6] = {read_port<0>, read_port<1>, read_port<2>, read_port<3>, read_port<4>, read_port<5>};
constexpr WriteFn kWrite[6] = {write_port<0>, write_port<1>, write_port<2>,
                               write_port<3>, write_port<4>, write_port<5>};

}  // namespace

void usart_transmit(uint32_t index, uint8_t byte) {
    if(running(s_usart[index], CHIP_USART_CR1_TE)) emit(index, byte);
}

bool usart_dma_tx_enabled(uint32_t index) {
    return (s_usart[index].cr3 & CHIP_USART_CR3_DMAT) && !cts_blocked(s_usart[index]);
}
bool usart_dma_rx_enabled(uint32_t index) { return s_usart[index].cr3 & CHIP_USART_CR3_DMAR; }

Peripheral usart_peripheral(uint32_t index) { return {kBases[index], 0x400u, kRead[index], kWrite[index]}; }

void usart_models_reset() {
    for(uint32_t i = 0; i < 6; ++i) {
        if(s_usart[i].rx) rx(i).clear();
        if(s_usart[i].tx_held) tx_held(i).clear();
        auto* keep_rx = s_usart[i].rx;
        auto* keep_tx_held = s_usart[i].tx_held;
        auto* keep_peer = s_usart[i].peer;
        auto* keep_rx_space = s_usart[i].on_rx_space;
        s_usart[i] = Usart{};
        s_usart[i].on_rx_space = keep_rx_space;
        s_usart[i].rx = keep_rx;
        s_usart[i].tx_held = keep_tx_held;
        s_usart[i].peer = keep_peer;
    }
}

}  // namespace chip

using namespace chip;

void chip_usart_attach(uint32_t index, ChipUsartPeer peer) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_usart[index].peer;
    s_usart[index].peer = new ChipUsartPeer(std::move(peer));
}

void chip_usart_set_rx_space_callback(uint32_t index, std::function<void()> on_rx_space) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_usart[index].on_rx_space;
    s_usart[index].on_rx_space = on_rx_space ? new std::function<void()>(std::move(on_rx_space)) : nullptr;
}

void chip_usart_detach(uint32_t index) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    delete s_usart[index].peer;
    s_usart[index].peer = nullptr;
}

size_t chip_usart_receive(uint32_t index, const uint8_t* data, size_t size) {
    return chip_usart_receive_at(index, data, size, 0);
}

size_t chip_usart_receive_at(uint32_t index, const uint8_t* data, size_t size, uint32_t rate) {
    ChipGuard guard;
    Usart& u = s_usart[index];
    size_t taken = 0;
    for(size_t n = 0; n < size; ++n) {
        if(!running(u, CHIP_USART_CR1_RE)) break;
        if(u.next_error) {
            u.flags |= u.next_error;
            u.next_error = 0;
        }
        uint8_t byte = data[n];
        if(!line_character(u, byte, rate)) {
            ++taken;
            continue;
        }
        if((u.cr3 & CHIP_USART_CR3_DMAR) && dma_give_byte(kRxRequest[index], byte)) {
            ++taken;
            continue;
        }
        auto& fifo = rx(index);
        if(fifo.size() >= kFifo) {
            if(u.cr3 & CHIP_USART_CR3_RTSE) {
                u.rx_refused = true;
                break;
            }
            u.flags |= CHIP_USART_ISR_ORE;
            continue;
        }
        KernHostHeapScope host_heap;
        fifo.push_back(byte);
        ++taken;
    }
    update_irq(index);
    return taken;
}

size_t chip_usart_rx_room(uint32_t index) {
    ChipGuard guard;
    const Usart& u = s_usart[index];
    if(!running(u, CHIP_USART_CR1_RE) || (u.cr3 & CHIP_USART_CR3_DMAR)) return kFifo;
    const size_t used = rx(index).size();
    return used >= kFifo ? 0 : kFifo - used;
}

void chip_usart_set_peer_ready(uint32_t index, bool ready) {
    ChipGuard guard;
    Usart& u = s_usart[index];
    u.peer_hold = !ready;
    if(cts_blocked(u)) return;
    release_held(index);
    dma_service(kTxRequest[index]);
}

void chip_usart_inject_error(uint32_t index, uint32_t isr_bits) {
    ChipGuard guard;
    s_usart[index].next_error |= isr_bits & (CHIP_USART_ISR_FE | CHIP_USART_ISR_NE | CHIP_USART_ISR_PE);
}

void chip_usart6_set_output_file(const char* path) {
    ChipGuard guard;
    if(s_file >= 0) close(s_file);
    s_file = path ? open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644) : -1;
}

void chip_usart_set_pacing(bool on) {
    ChipGuard guard;
    s_pacing = on;
}

void chip_usart6_capture(bool on) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    s_capture = on;
    if(!s_captured) s_captured = new std::string();
    if(on) s_captured->clear();
}

std::string chip_usart6_captured() {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    return s_captured ? *s_captured : std::string();
}
