// Clock and reset control (RCC), power control (PWR), the flash controller
// with option bytes and OTP programming, the instruction cache, SYSCFG and
// the random number generator.
#include "model.h"

#include <chip/bus.h>
#include <chip/models.h>

#include <kernel/host.h>

#include <power_cut/power_cut.h>

#include <cstring>

#include <sys/random.h>

namespace chip {
namespace {

// Keeps the registers of the chip's system blocks in one struct and gives them just enough
// behaviour for firmware that polls them. Reads work out ready and lock bits from the stored
// state, and writes carry out their operation before they return, so wait loops end on the first
// read. Flash programming runs from unlocking in flash_write through words gathered by
// flash_memory_write to program_quad. Option bytes and the backup domain live in persist_map
// storage outside the struct, so system_models_reset does not touch them. The chip_ functions at
// the end inject clock and random generator faults under the chip lock.
struct System {
    uint32_t rcc[0x100 / 4];
    uint32_t pwr[0x100 / 4];
    // flash
    uint32_t acr;
    bool locked = true;
    bool opt_locked = true;
    // Progress through the key sequence: 0 expects the first key, 1 the second, and 2 matches
    // neither, so it refuses all further keys.
    uint32_t key_step;
    uint32_t opt_key_step;
    uint32_t sr;
    uint32_t cr;
    // An option value waits here until OPTSTRT programs it; reads of OPTR keep showing the
    // programmed one.
    uint32_t optr_staged;
    bool optr_staged_valid;
    uint32_t quad[4];
    uint32_t quad_address;
    uint32_t quad_count;
    // misc
    uint32_t icache_cr;
    uint32_t syscfg[0x80 / 4];  // up to the high-speed PHY's registers
    // rng
    uint32_t rng_cr;
    uint32_t rng_sr;
    uint32_t rng_seed_reads;  // words still to read after a seed error
    bool lse_failed;
    bool hse_css_flag;
};

System s_sys;

uint32_t& rcc(uint32_t address) { return s_sys.rcc[(address - CHIP_RCC_BASE) / 4]; }
uint32_t& pwr(uint32_t address) { return s_sys.pwr[(address - CHIP_PWR_BASE) / 4]; }

void rcc_reset_values() {
    memset(s_sys.rcc, 0, sizeof(s_sys.rcc));
    rcc(CHIP_RCC_CR) = CHIP_RCC_CR_MSISON;  // the 4 MHz reset clock
    rcc(CHIP_RCC_ICSCR1) = 4u << CHIP_RCC_ICSCR1_MSIKRANGE_SHIFT;
    // Peripherals start clocked off and out of reset, as after a reset.
}

uint32_t* option_bytes() {
    bool created = false;
    auto* optr = reinterpret_cast<uint32_t*>(persist_map("option_bytes.bin", 4, 0, &created));
    // Only a newly created store gets the factory value; otherwise options programmed earlier
    // would be lost at the next start.
    if(created) *optr = 0x1FEFF8AAu | CHIP_FLASH_OPTR_PA15_PUPEN;  // factory value
    return optr;
}

uint32_t rcc_read(uint32_t offset) {
    uint32_t address = CHIP_RCC_BASE + offset;
    uint32_t v = s_sys.rcc[offset / 4];
    if(address == CHIP_RCC_CR) {
        // Oscillators and the PLL are ready as soon as they are on.
        v &= ~(CHIP_RCC_CR_HSIRDY | CHIP_RCC_CR_HSERDY | CHIP_RCC_CR_PLL1RDY | CHIP_RCC_CR_MSIKRDY |
               CHIP_RCC_CR_HSI48RDY);
        if(v & CHIP_RCC_CR_HSION) v |= CHIP_RCC_CR_HSIRDY;
        if(v & CHIP_RCC_CR_HSEON) v |= CHIP_RCC_CR_HSERDY;
        if(v & CHIP_RCC_CR_PLL1ON) v |= CHIP_RCC_CR_PLL1RDY;
        if(v & CHIP_RCC_CR_MSIKON) v |= CHIP_RCC_CR_MSIKRDY;
        if(v & CHIP_RCC_CR_HSI48ON) v |= CHIP_RCC_CR_HSI48RDY;
        return v;
    }
    if(address == CHIP_RCC_CFGR1) {
        // The switch status mirrors the selection: with SW written as 3, SWS reads 3 at once.
        return (v & ~(3u << CHIP_RCC_CFGR1_SWS_SHIFT)) | ((v & CHIP_RCC_CFGR1_SW_MASK) << CHIP_RCC_CFGR1_SWS_SHIFT);
    }
    if(address == CHIP_RCC_CIFR) return s_sys.hse_css_flag ? CHIP_RCC_CIFR_HSECSSF : 0u;
    if(address == CHIP_RCC_BDCR) {
        // BDCR is kept in the backup domain, not in the rcc array, so a system reset leaves the
        // LSE settings alone.
        uint32_t b = backup_domain().bdcr & ~CHIP_RCC_BDCR_LSERDY;
        if((b & CHIP_RCC_BDCR_LSEON) && !s_sys.lse_failed) b |= CHIP_RCC_BDCR_LSERDY;
        return b;
    }
    return v;
}

void rcc_write(uint32_t offset, uint32_t value) {
    uint32_t address = CHIP_RCC_BASE + offset;
    if(address == CHIP_RCC_CICR) {
        if(value & CHIP_RCC_CICR_HSECSSC) s_sys.hse_css_flag = false;
        return;
    }
    if(address == CHIP_RCC_BDCR) {
        // The backup domain is written only with its write protection off.
        if(!(pwr(CHIP_PWR_DBPR) & CHIP_PWR_DBPR_DBP)) return;
        BackupDomain& bd = backup_domain();
        if(value & CHIP_RCC_BDCR_BDRST) {
            rcc_backup_domain_reset();
            bd.bdcr = CHIP_RCC_BDCR_BDRST;
            return;
        }
        // The firmware cannot write the detection flag either way: it survives a write that keeps
        // LSECSSON set and falls with one that clears it, which also drops the interrupt line.
        uint32_t keep_detect = bd.bdcr & CHIP_RCC_BDCR_LSECSSD;
        bd.bdcr = (value & ~(CHIP_RCC_BDCR_LSERDY | CHIP_RCC_BDCR_LSECSSD)) | keep_detect;
        if(!(bd.bdcr & CHIP_RCC_BDCR_LSECSSON)) bd.bdcr &= ~CHIP_RCC_BDCR_LSECSSD;
        irq_level(CHIP_IRQ_TAMP, (bd.bdcr & CHIP_RCC_BDCR_LSECSSD) != 0);
        return;
    }
    s_sys.rcc[offset / 4] = value;
    // The value is stored first, so the GPIO update runs against the new clock and reset bits.
    if(address == CHIP_RCC_AHB2ENR1 || address == CHIP_RCC_AHB2RSTR1) gpio_update_all();
}

uint32_t pwr_read(uint32_t offset) {
    uint32_t address = CHIP_PWR_BASE + offset;
    uint32_t v = s_sys.pwr[offset / 4];
    if(address == CHIP_PWR_VOSR) return v | CHIP_PWR_VOSR_VOSRDY;
    return v;
}

void pwr_write(uint32_t offset, uint32_t value) { s_sys.pwr[offset / 4] = value; }

void program_quad() {
    uint32_t address = s_sys.quad_address;
    if(flash_main_contains(address)) {
        s_sys.sr |= flash_main_program_quad(address, s_sys.quad);
        return;
    }
    volatile uint8_t* target = chip_memory(address, 16);
    // All 16 bytes are checked before any is copied, so a refused quad leaves the target
    // unchanged.
    for(uint32_t i = 0; i < 16; ++i) {
        if(target[i] != 0xFF) {
            s_sys.sr |= CHIP_FLASH_SR_PROGERR;  // OTP cells are written once
            return;
        }
    }
    memcpy((void*)target, s_sys.quad, 16);
    s_sys.sr |= CHIP_FLASH_SR_EOP;
}

uint32_t flash_read(uint32_t offset) {
    uint32_t address = CHIP_FLASH_REG_BASE + offset;
    if(address == CHIP_FLASH_ACR) return s_sys.acr;
    if(address == CHIP_FLASH_NSSR) return s_sys.sr;
    if(address == CHIP_FLASH_NSCR) {
        // The lock bits come from the two flags; `cr` itself never holds them.
        return s_sys.cr | (s_sys.locked ? CHIP_FLASH_CR_LOCK : 0u) | (s_sys.opt_locked ? CHIP_FLASH_CR_OPTLOCK : 0u);
    }
    if(address == CHIP_FLASH_OPTR) return *option_bytes();
    return 0;
}

void flash_write(uint32_t offset, uint32_t value) {
    uint32_t address = CHIP_FLASH_REG_BASE + offset;
    if(address == CHIP_FLASH_ACR) {
        s_sys.acr = value;
    } else if(address == CHIP_FLASH_NSKEYR) {
        // Keys written while already unlocked are ignored and do not spoil the sequence.
        if(!s_sys.locked) return;
        if(s_sys.key_step == 0 && value == CHIP_FLASH_KEY1) {
            s_sys.key_step = 1;
        } else if(s_sys.key_step == 1 && value == CHIP_FLASH_KEY2) {
            s_sys.locked = false;
            s_sys.key_step = 0;
        } else {
            s_sys.key_step = 2;  // a wrong sequence keeps it locked until reset
        }
    } else if(address == CHIP_FLASH_OPTKEYR) {
        // The option lock opens only after the main one, so the NSKEYR keys have to come first.
        if(s_sys.locked || !s_sys.opt_locked) return;
        if(s_sys.opt_key_step == 0 && value == CHIP_FLASH_OPTKEY1) {
            s_sys.opt_key_step = 1;
        } else if(s_sys.opt_key_step == 1 && value == CHIP_FLASH_OPTKEY2) {
            s_sys.opt_locked = false;
            s_sys.opt_key_step = 0;
        } else {
            s_sys.opt_key_step = 2;
        }
    } else if(address == CHIP_FLASH_NSSR) {
        // Flags are cleared by writing 1, unlike those of the random number generator.
        s_sys.sr &= ~(value & (CHIP_FLASH_SR_ERRORS | CHIP_FLASH_SR_EOP));
    } else if(address == CHIP_FLASH_NSCR) {
        // LOCK closes both locks and drops every control bit, so PG has to be set again after the
        // next unlock.
        if(value & CHIP_FLASH_CR_LOCK) {
            s_sys.locked = true;
            s_sys.opt_locked = true;
            s_sys.cr = 0;
            return;
        }
        if(s_sys.locked) return;
        if(value & CHIP_FLASH_CR_OPTLOCK) s_sys.opt_locked = true;
        s_sys.cr =
            value & ~(CHIP_FLASH_CR_LOCK | CHIP_FLASH_CR_OPTLOCK | CHIP_FLASH_CR_OPTSTRT | CHIP_FLASH_CR_OBL_LAUNCH);
        // Clearing PG abandons a partly gathered quad; the next word must then start on a 16-byte
        // boundary.
        if(!(value & CHIP_FLASH_CR_PG)) s_sys.quad_count = 0;
        // The erase is complete when the write returns, so STRT is taken back and EOP set here.
        // With both bank bits set, both banks are erased in turn.
        if((value & CHIP_FLASH_CR_STRT) && (value & (CHIP_FLASH_CR_MER1 | CHIP_FLASH_CR_MER2))) {
            if(value & CHIP_FLASH_CR_MER1) flash_main_erase(false);
            if(value & CHIP_FLASH_CR_MER2) flash_main_erase(true);
            s_sys.cr &= ~CHIP_FLASH_CR_STRT;
            s_sys.sr |= CHIP_FLASH_SR_EOP;
        }
        if((value & CHIP_FLASH_CR_OPTSTRT) && !s_sys.opt_locked) {
            if(s_sys.optr_staged_valid) {
                // Called before the store, so the old option value still stands if power is cut at
                // this point.
                power_cut_before_write(PowerCutWrite::Flash);
                *option_bytes() = s_sys.optr_staged;
            }
            s_sys.optr_staged_valid = false;
            s_sys.sr |= CHIP_FLASH_SR_EOP;
        }
        // Comes after OPTSTRT, so one write with both bits programs the options before it requests
        // the reset.
        if((value & CHIP_FLASH_CR_OBL_LAUNCH) && !s_sys.opt_locked) request_system_reset();
    } else if(address == CHIP_FLASH_OPTR) {
        if(s_sys.opt_locked) return;
        s_sys.optr_staged = value;
        s_sys.optr_staged_valid = true;
    }
}

uint32_t icache_read(uint32_t offset) { return offset == 0 ? s_sys.icache_cr : 0u; }
void icache_write(uint32_t offset, uint32_t value) {
    // CACHEINV is never stored: the invalidation reads as finished at once.
    if(offset == 0) s_sys.icache_cr = value & ~CHIP_ICACHE_CR_CACHEINV;
}

uint32_t syscfg_read(uint32_t offset) { return s_sys.syscfg[offset / 4]; }
void syscfg_write(uint32_t offset, uint32_t value) { s_sys.syscfg[offset / 4] = value; }

uint32_t rng_read(uint32_t offset) {
    uint32_t address = CHIP_RNG_BASE + offset;
    bool on = s_sys.rng_cr & CHIP_RNG_CR_RNGEN;
    if(address == CHIP_RNG_CR) return s_sys.rng_cr;
    if(address == CHIP_RNG_SR) {
        uint32_t sr = s_sys.rng_sr;
        // DRDY is worked out on each read and held back while a seed or clock error stands.
        if(on && !(sr & (CHIP_RNG_SR_SECS | CHIP_RNG_SR_CECS))) sr |= CHIP_RNG_SR_DRDY;
        return sr;
    }
    if(address == CHIP_RNG_DR) {
        if(!on) return 0;
        if(s_sys.rng_sr & CHIP_RNG_SR_SECS) {
            // After a seed error the pipeline is flushed by reading 12 words.
            if(!(s_sys.rng_sr & CHIP_RNG_SR_SEIS) && s_sys.rng_seed_reads > 0 && --s_sys.rng_seed_reads == 0) {
                s_sys.rng_sr &= ~CHIP_RNG_SR_SECS;
            }
            return 0;
        }
        uint32_t word = 0;
        if(getrandom(&word, sizeof(word), 0) != (ssize_t)sizeof(word)) word = 0x9E3779B9u;
        return word;
    }
    return 0;
}

void rng_write(uint32_t offset, uint32_t value) {
    uint32_t address = CHIP_RNG_BASE + offset;
    if(address == CHIP_RNG_CR) s_sys.rng_cr = value;
    if(address == CHIP_RNG_SR) {
        // The interrupt flags are cleared by writing zero.
        if(!(value & CHIP_RNG_SR_CEIS)) s_sys.rng_sr &= ~(CHIP_RNG_SR_CEIS | CHIP_RNG_SR_CECS);
        if(!(value & CHIP_RNG_SR_SEIS)) s_sys.rng_sr &= ~CHIP_RNG_SR_SEIS;
    }
}

}  // namespace

uint32_t flash_option_bytes() { return *option_bytes(); }

bool rcc_lse_ready() { return (backup_domain().bdcr & CHIP_RCC_BDCR_LSEON) && !s_sys.lse_failed; }

// Clears BDCR and has the RTC model reset its part, but leaves the magic, so backup_domain does
// not take the block for a new one.
void rcc_backup_domain_reset() {
    BackupDomain& bd = backup_domain();
    bd.bdcr = 0;
    rtc_backup_domain_reset();
}

// Gathers four words into one 16-byte quad, the unit that is programmed. A quad begun at address A
// takes A, A+4, A+8 and A+12 in that order; nothing reaches the flash before the fourth.
void flash_memory_write(uint32_t address, uint32_t value) {
    if(s_sys.locked || !(s_sys.cr & CHIP_FLASH_CR_PG)) {
        s_sys.sr |= CHIP_FLASH_SR_PGSERR;
        return;
    }
    if(s_sys.quad_count == 0) {
        if(address % 16 != 0) {
            s_sys.sr |= CHIP_FLASH_SR_PGAERR;
            return;
        }
        s_sys.quad_address = address;
    } else if(address != s_sys.quad_address + 4 * s_sys.quad_count) {
        // A word out of order discards the words gathered so far and is itself dropped, so the
        // quad has to be written again from its start.
        s_sys.sr |= CHIP_FLASH_SR_PGAERR;
        s_sys.quad_count = 0;
        return;
    }
    s_sys.quad[s_sys.quad_count++] = value;
    if(s_sys.quad_count == 4) {
        program_quad();
        s_sys.quad_count = 0;
    }
}

BackupDomain& backup_domain() {
    bool created = false;
    auto* bd = reinterpret_cast<BackupDomain*>(persist_map("backup_domain.bin", sizeof(BackupDomain), 0, &created));
    // A new or unrecognised store is cleared like a first power-up. The magic is set before the
    // RTC reset, so a nested call would find the block valid.
    if(bd->magic != kBackupDomainMagic) {
        memset(bd, 0, sizeof(*bd));
        bd->magic = kBackupDomainMagic;
        rtc_backup_domain_reset();
    }
    return *bd;
}

Peripheral rcc_peripheral() { return {CHIP_RCC_BASE, 0x400u, rcc_read, rcc_write}; }
Peripheral pwr_peripheral() { return {CHIP_PWR_BASE, 0x400u, pwr_read, pwr_write}; }
Peripheral flash_peripheral() { return {CHIP_FLASH_REG_BASE, 0x400u, flash_read, flash_write}; }
Peripheral misc_peripheral_icache() { return {CHIP_ICACHE_CR, 0x400u, icache_read, icache_write}; }
// The window has the same 0x80 bytes as the syscfg array; enlarging one means enlarging the other.
Peripheral misc_peripheral_syscfg() { return {CHIP_SYSCFG_FPUIMR - 0x08u, 0x80u, syscfg_read, syscfg_write}; }
Peripheral rng_peripheral() { return {CHIP_RNG_BASE, 0x400u, rng_read, rng_write}; }

void system_models_reset() {
    // Members without an initialiser become zero and both flash locks close again, which also ends
    // a blocked key sequence.
    s_sys = System{};
    rcc_reset_values();
}

uint32_t rcc_register(uint32_t address) { return rcc(address); }

void rcc_set_lse_css(bool detected, bool lse_ready) {
    BackupDomain& bd = backup_domain();
    s_sys.lse_failed = !lse_ready;
    // The failure is latched only while the firmware has LSECSSON set, but the ready state changes
    // in either case. With no failure detected, an earlier latched flag stays.
    if(detected && (bd.bdcr & CHIP_RCC_BDCR_LSECSSON)) bd.bdcr |= CHIP_RCC_BDCR_LSECSSD;
    irq_level(CHIP_IRQ_TAMP, (bd.bdcr & CHIP_RCC_BDCR_LSECSSD) != 0);
}

}  // namespace chip

using namespace chip;

void chip_clock_security_hse() {
    {
        // The flag is set before the NMI so that its handler finds the cause, and the lock is
        // released first so that the handler can reach the registers.
        ChipGuard guard;
        s_sys.hse_css_flag = true;
    }
    exception_raise(CHIP_EXC_NMI);
}

void chip_clock_security_lse(bool lse_stays_ready) {
    ChipGuard guard;
    rcc_set_lse_css(true, lse_stays_ready);
}

void chip_rng_inject_seed_error() {
    ChipGuard guard;
    s_sys.rng_sr |= CHIP_RNG_SR_SECS | CHIP_RNG_SR_SEIS;
    // Each injection starts the count of flushing reads over.
    s_sys.rng_seed_reads = 12;
}

void chip_rng_inject_clock_error() {
    ChipGuard guard;
    // Lasts until the firmware writes the status register with CEIS as 0.
    s_sys.rng_sr |= CHIP_RNG_SR_CECS | CHIP_RNG_SR_CEIS;
}
