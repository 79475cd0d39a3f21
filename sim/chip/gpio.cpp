// GPIO ports A to J and the external-interrupt controller (EXTI).
//
// A pin's level is what the chip drives (push-pull output, or open-drain
// output low), else what the board drives from outside, else its pull
// (up 1, down or none 0). Every change is run through the sixteen EXTI
// lines: edges set the pending flags, and a pending, unmasked line raises
// its interrupt (IRQ 11 + line).
#include "model.h"

#include <chip/models.h>

#include <kernel/host.h>

#include <vector>

namespace chip {
namespace {

// Constant-initialised (no constructor runs): board models put their
// drives on pins from constructors that may run before this file's own
// dynamic initialisation.
// Every member has its initialiser and the tables are constinit: a member
// left without one makes the initialisation dynamic, which the compiler
// may or may not fold away depending on the build.
struct Port {
    // Two bits per pin, so all ones gives the sixteen pins mode 3, CHIP_GPIO_MODE_ANALOG, in which
    // the chip drives nothing.
    uint32_t moder = 0xFFFFFFFFu;  // analog after reset
    uint32_t otyper = 0;
    uint32_t ospeedr = 0;
    uint32_t pupdr = 0;
    uint32_t odr = 0;
    uint32_t afr[2] = {};
    // One bit per pin. A bit of drive_level counts just while its bit here is set;
    // chip_gpio_release clears this one and leaves the old level behind.
    uint16_t driven = 0;  // pins driven from outside
    uint16_t drive_level = 0;
};

struct Exti {
    uint32_t rtsr = 0, ftsr = 0, rpr = 0, fpr = 0, imr = 0, emr = 0;
    uint32_t exticr[4] = {};
    // The level update_lines saw last. Edges are found by comparing with it, so a change that is
    // undone before update_lines runs leaves no flag.
    uint16_t last_level = 0;  // per line
};

constinit Port s_ports[CHIP_GPIO_PORTS];
constinit Exti s_exti;

// Forgets the board's drives too, but keeps the watches. Interrupt lines and watchers learn of the
// new state at the next update_lines, as none is run here.
void reset_ports() {
    for(uint32_t i = 0; i < CHIP_GPIO_PORTS; ++i) s_ports[i] = Port{};
    s_exti = Exti{};
}

bool pin_level(uint32_t port, uint32_t pin) {
    const Port& p = s_ports[port];
    uint32_t mode = (p.moder >> (2 * pin)) & 3u;
    bool open_drain = p.otyper & (1u << pin);
    bool out = p.odr & (1u << pin);
    // An alternate-function pin takes its level from odr like a plain output; afr is stored but
    // has no say here.
    if(mode == CHIP_GPIO_MODE_OUTPUT || mode == CHIP_GPIO_MODE_ALTERNATE) {
        if(!open_drain) return out;
        // An open-drain pin with its odr bit at 1 falls through to the board: with pull-up and no
        // drive it reads 1, with the board driving low it reads 0.
        if(!out) return false;
    }
    if(p.driven & (1u << pin)) return p.drive_level & (1u << pin);
    return ((p.pupdr >> (2 * pin)) & 3u) == CHIP_GPIO_PULL_UP;
}

// Unlike pin_level this ignores the outside drive and the pull, so the board's own changes do not
// wake a watcher.
ChipGpioDrive own_drive(uint32_t port, uint32_t pin) {
    const Port& p = s_ports[port];
    uint32_t mode = (p.moder >> (2 * pin)) & 3u;
    if(mode != CHIP_GPIO_MODE_OUTPUT && mode != CHIP_GPIO_MODE_ALTERNATE) return ChipGpioDrive::None;
    bool out = p.odr & (1u << pin);
    if(!out) return ChipGpioDrive::Low;
    return (p.otyper & (1u << pin)) ? ChipGpioDrive::None : ChipGpioDrive::High;
}

// Board models watching what the chip drives (the co-processor's lines).
struct Watch {
    uint32_t port, pin;
    ChipGpioDrive last;
    std::function<void(ChipGpioDrive)> on_change;
};
// A plain null pointer needs no constructor, so chip_gpio_watch can create the vector even during
// static initialisation.
std::vector<Watch>* s_watches = nullptr;

// A callback must not add a watch for another pin: push_back may move the vector that this loop is
// walking.
void update_watches() {
    if(!s_watches) return;
    for(auto& w : *s_watches) {
        ChipGpioDrive now = own_drive(w.port, w.pin);
        if(now == w.last) continue;
        // Stored before the call, so that a callback leading back into update_lines does not get
        // the same change twice.
        w.last = now;
        if(w.on_change) w.on_change(now);
    }
}

uint32_t line_port(uint32_t line) { return (s_exti.exticr[line / 4] >> (8 * (line % 4))) & 0xFFu; }

void update_lines() {
    for(uint32_t line = 0; line < 16; ++line) {
        uint32_t port = line_port(line);
        // Line n watches pin n of the selected port. The range check comes first because a
        // register byte can hold up to 0xFF; a port beyond J counts as low.
        bool level = port < CHIP_GPIO_PORTS && pin_level(port, line);
        bool was = s_exti.last_level & (1u << line);
        // Switching a line to another port in exticr can set a flag as well, when the new pin's
        // level differs from last_level.
        if(level && !was && (s_exti.rtsr & (1u << line))) s_exti.rpr |= 1u << line;
        if(!level && was && (s_exti.ftsr & (1u << line))) s_exti.fpr |= 1u << line;
        if(level) {
            s_exti.last_level |= (uint16_t)(1u << line);
        } else {
            s_exti.last_level &= (uint16_t) ~(1u << line);
        }
        // Worked out afresh on each pass, so clearing the flag or the mask drops the interrupt,
        // and unmasking a line with an old flag raises it at once.
        irq_level(CHIP_IRQ_EXTI0 + line, ((s_exti.rpr | s_exti.fpr) & s_exti.imr & (1u << line)) != 0);
    }
    update_watches();
}

// Offset 0x814 is port 2 (C), register 0x14 (ODR). BSRR and BRR have no case and read as 0.
uint32_t gpio_read(uint32_t offset) {
    uint32_t port = offset / CHIP_GPIO_STRIDE;
    uint32_t reg = offset % CHIP_GPIO_STRIDE;
    const Port& p = s_ports[port];
    switch(reg) {
    case CHIP_GPIO_MODER: return p.moder;
    case CHIP_GPIO_OTYPER: return p.otyper;
    case CHIP_GPIO_OSPEEDR: return p.ospeedr;
    case CHIP_GPIO_PUPDR: return p.pupdr;
    case CHIP_GPIO_ODR: return p.odr;
    case CHIP_GPIO_AFRL: return p.afr[0];
    case CHIP_GPIO_AFRH: return p.afr[1];
    case CHIP_GPIO_IDR: {
        uint32_t v = 0;
        for(uint32_t pin = 0; pin < 16; ++pin) {
            if(pin_level(port, pin)) v |= 1u << pin;
        }
        return v;
    }
    default: return 0;
    }
}

void gpio_write(uint32_t offset, uint32_t value) {
    uint32_t port = offset / CHIP_GPIO_STRIDE;
    uint32_t reg = offset % CHIP_GPIO_STRIDE;
    Port& p = s_ports[port];
    switch(reg) {
    case CHIP_GPIO_MODER: p.moder = value; break;
    case CHIP_GPIO_OTYPER: p.otyper = value & 0xFFFFu; break;
    case CHIP_GPIO_OSPEEDR: p.ospeedr = value; break;
    case CHIP_GPIO_PUPDR: p.pupdr = value; break;
    case CHIP_GPIO_ODR: p.odr = value & 0xFFFFu; break;
    case CHIP_GPIO_AFRL: p.afr[0] = value; break;
    case CHIP_GPIO_AFRH: p.afr[1] = value; break;
    case CHIP_GPIO_BSRR: p.odr = (p.odr | (value & 0xFFFFu)) & ~(value >> 16); break;
    case CHIP_GPIO_BRR: p.odr &= ~(value & 0xFFFFu); break;
    default: return;
    }
    // Mode, output type and pull change pin levels as much as odr does, so they go through the
    // edge check too.
    update_lines();
}

bool is_exticr(uint32_t address) { return address >= CHIP_EXTI_EXTICR1 && address < CHIP_EXTI_EXTICR1 + 16; }

uint32_t exti_read(uint32_t offset) {
    uint32_t address = CHIP_EXTI_BASE + offset;
    switch(address) {
    case CHIP_EXTI_RTSR1: return s_exti.rtsr;
    case CHIP_EXTI_FTSR1: return s_exti.ftsr;
    case CHIP_EXTI_RPR1: return s_exti.rpr;
    case CHIP_EXTI_FPR1: return s_exti.fpr;
    case CHIP_EXTI_IMR1: return s_exti.imr;
    case CHIP_EXTI_EMR1: return s_exti.emr;
    default:
        if(is_exticr(address)) return s_exti.exticr[(address - CHIP_EXTI_EXTICR1) / 4];
        return 0;
    }
}

void exti_write(uint32_t offset, uint32_t value) {
    uint32_t address = CHIP_EXTI_BASE + offset;
    // The flag and mask registers have one bit for each of the sixteen lines; EXTICR words use all
    // four bytes.
    value &= is_exticr(address) ? 0xFFFFFFFFu : 0xFFFFu;
    switch(address) {
    case CHIP_EXTI_RTSR1: s_exti.rtsr = value; break;
    case CHIP_EXTI_FTSR1: s_exti.ftsr = value; break;
    // A software trigger sets the rising flag without looking at rtsr; the mask still decides
    // whether update_lines raises the interrupt.
    case CHIP_EXTI_SWIER1: s_exti.rpr |= value; break;
    case CHIP_EXTI_RPR1: s_exti.rpr &= ~value; break;  // write one to clear
    case CHIP_EXTI_FPR1: s_exti.fpr &= ~value; break;
    case CHIP_EXTI_IMR1: s_exti.imr = value; break;
    case CHIP_EXTI_EMR1: s_exti.emr = value; break;
    default:
        if(is_exticr(address)) {
            s_exti.exticr[(address - CHIP_EXTI_EXTICR1) / 4] = value;
        }
        break;
    }
    update_lines();
}

}  // namespace

void gpio_update_all() { update_lines(); }

// The window is 10 * 0x400 = 0x2800 bytes, so an offset inside it gives a port index of at most 9.
Peripheral gpio_peripheral() { return {CHIP_GPIOA_BASE, CHIP_GPIO_STRIDE * CHIP_GPIO_PORTS, gpio_read, gpio_write}; }
Peripheral exti_peripheral() { return {CHIP_EXTI_BASE, 0x400u, exti_read, exti_write}; }

void gpio_models_reset() { reset_ports(); }

}  // namespace chip

using namespace chip;

// Port must be below CHIP_GPIO_PORTS and pin below 16; neither is checked. A drive on a pin the
// chip drives itself is kept and shows once the chip lets go.
void chip_gpio_drive(uint32_t port, uint32_t pin, bool level) {
    ChipGuard guard;
    Port& p = s_ports[port];
    p.driven |= (uint16_t)(1u << pin);
    if(level) {
        p.drive_level |= (uint16_t)(1u << pin);
    } else {
        p.drive_level &= (uint16_t) ~(1u << pin);
    }
    update_lines();
}

void chip_gpio_release(uint32_t port, uint32_t pin) {
    ChipGuard guard;
    s_ports[port].driven &= (uint16_t) ~(1u << pin);
    update_lines();
}

bool chip_gpio_level(uint32_t port, uint32_t pin) {
    ChipGuard guard;
    return pin_level(port, pin);
}

uint32_t chip_gpio_mode(uint32_t port, uint32_t pin) {
    ChipGuard guard;
    return (s_ports[port].moder >> (2 * pin)) & 3u;
}

ChipGpioDrive chip_gpio_drive_of(uint32_t port, uint32_t pin) {
    ChipGuard guard;
    return own_drive(port, pin);
}

void chip_gpio_watch(uint32_t port, uint32_t pin, std::function<void(ChipGpioDrive drive)> on_change) {
    ChipGuard guard;
    KernHostHeapScope host_heap;
    if(!s_watches) s_watches = new std::vector<Watch>();
    for(auto& w : *s_watches) {
        if(w.port == port && w.pin == pin) {
            // The entry keeps its last drive, so the new callback hears of the next change, not of
            // the present state.
            w.on_change = std::move(on_change);
            return;
        }
    }
    // Starting from the present drive means that registering does not call on_change.
    s_watches->push_back({port, pin, own_drive(port, pin), std::move(on_change)});
}
