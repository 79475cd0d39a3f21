// The real-time clock and the tamper block's backup registers.
//
// The calendar is host UTC time plus an offset (microseconds) kept in the
// backup domain file, so it runs on while the process is down and survives
// restarts. The sub-second counter counts down from PREDIV_S once per
// 1/(PREDIV_S + 1) s. Setting the calendar (initialisation mode) and the
// shift register move the offset; so does the bench.
#include "model.h"

#include <chip/models.h>

#include <chrono>
#include <ctime>

namespace chip {
namespace {

struct Rtc {
    bool write_enabled;
    uint32_t wpr_step;
    bool init_mode;
    bool rsf;
    int64_t rsf_cleared_us;
    uint32_t pending_tr;
    uint32_t pending_dr;
    bool latched;
    uint32_t latched_tr;
    uint32_t latched_dr;
};
Rtc s_rtc;

int64_t host_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

int64_t steady_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }
uint32_t from_bcd(uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }

uint32_t prediv_s() { return backup_domain().rtc_prer & CHIP_RTC_PRER_PREDIV_S_MASK; }

int64_t calendar_us() { return host_us() + backup_domain().calendar_offset_us; }

// Registers for the calendar value at `us` (UTC microseconds since 1970).
void registers_at(int64_t us, uint32_t* tr, uint32_t* dr, uint32_t* ssr) {
    int64_t seconds = us >= 0 ? us / 1000000 : (us - 999999) / 1000000;
    int64_t fraction = us - seconds * 1000000;
    time_t t = (time_t)seconds;
    struct tm tm {};
    gmtime_r(&t, &tm);
    uint32_t weekday = (uint32_t)(tm.tm_wday == 0 ? 7 : tm.tm_wday);  // 1 Monday .. 7 Sunday
    int32_t delta = backup_domain().weekday_delta;
    weekday = (uint32_t)(((int32_t)weekday - 1 + delta + 70) % 7 + 1);
    *tr = (bcd((uint32_t)tm.tm_hour) << 16) | (bcd((uint32_t)tm.tm_min) << 8) | bcd((uint32_t)tm.tm_sec);
    *dr = (bcd((uint32_t)(tm.tm_year + 1900 - 2000) % 100) << 16) | (weekday << 13) |
          (bcd((uint32_t)tm.tm_mon + 1) << 8) | bcd((uint32_t)tm.tm_mday);
    uint32_t p = prediv_s();
    uint32_t steps = (uint32_t)(fraction * (p + 1) / 1000000);
    *ssr = p - steps;
}

void latch() {
    uint32_t ssr;
    registers_at(calendar_us(), &s_rtc.latched_tr, &s_rtc.latched_dr, &ssr);
    s_rtc.latched = true;
}

// Leaving initialisation mode starts the calendar at the whole second written.
void apply_pending() {
    uint32_t tr = s_rtc.pending_tr;
    uint32_t dr = s_rtc.pending_dr;
    struct tm tm {};
    tm.tm_sec = (int)from_bcd(tr & 0x7F);
    tm.tm_min = (int)from_bcd((tr >> 8) & 0x7F);
    tm.tm_hour = (int)from_bcd((tr >> 16) & 0x3F);
    tm.tm_mday = (int)from_bcd(dr & 0x3F);
    tm.tm_mon = (int)from_bcd((dr >> 8) & 0x1F) - 1;
    tm.tm_year = (int)from_bcd((dr >> 16) & 0xFF) + 100;
    time_t t = timegm(&tm);
    BackupDomain& bd = backup_domain();
    bd.calendar_offset_us = (int64_t)t * 1000000 - host_us();
    struct tm check {};
    gmtime_r(&t, &check);
    int32_t actual = check.tm_wday == 0 ? 7 : check.tm_wday;
    int32_t written = (int32_t)((dr >> 13) & 7);
    bd.weekday_delta = written == 0 ? 0 : written - actual;
}

uint32_t rtc_read(uint32_t offset) {
    BackupDomain& bd = backup_domain();
    uint32_t address = CHIP_RTC_BASE + offset;
    switch(address) {
    case CHIP_RTC_SSR: {
        // Reading SSR freezes TR and DR until DR is read.
        uint32_t tr, dr, ssr;
        registers_at(calendar_us(), &tr, &dr, &ssr);
        s_rtc.latched_tr = tr;
        s_rtc.latched_dr = dr;
        s_rtc.latched = true;
        return ssr;
    }
    case CHIP_RTC_TR:
        if(!s_rtc.latched) latch();
        return s_rtc.latched_tr;
    case CHIP_RTC_DR: {
        if(!s_rtc.latched) latch();
        s_rtc.latched = false;
        return s_rtc.latched_dr;
    }
    case CHIP_RTC_ICSR: {
        // The shadow registers are refreshed two RTC clock periods (61 us)
        // after RSF was cleared.
        if(!s_rtc.rsf && !s_rtc.init_mode && steady_us() - s_rtc.rsf_cleared_us >= 61) s_rtc.rsf = true;
        uint32_t v = CHIP_RTC_ICSR_INITS;
        if(s_rtc.init_mode) v |= CHIP_RTC_ICSR_INIT | CHIP_RTC_ICSR_INITF;
        if(s_rtc.rsf) v |= CHIP_RTC_ICSR_RSF;
        return v;
    }
    case CHIP_RTC_PRER: return bd.rtc_prer;
    case CHIP_RTC_CR: return bd.rtc_cr;
    case CHIP_RTC_PRIVCFGR: return bd.rtc_privcfgr;
    case CHIP_RTC_SECCFGR: return bd.rtc_seccfgr;
    default: return 0;
    }
}

void rtc_write(uint32_t offset, uint32_t value) {
    BackupDomain& bd = backup_domain();
    uint32_t address = CHIP_RTC_BASE + offset;
    if(address == CHIP_RTC_WPR) {
        value &= 0xFF;
        if(s_rtc.wpr_step == 0 && value == 0xCA) {
            s_rtc.wpr_step = 1;
        } else if(s_rtc.wpr_step == 1 && value == 0x53) {
            s_rtc.write_enabled = true;
            s_rtc.wpr_step = 0;
        } else {
            s_rtc.write_enabled = false;
            s_rtc.wpr_step = 0;
        }
        return;
    }
    if(address == CHIP_RTC_PRIVCFGR) {
        bd.rtc_privcfgr = value;
        return;
    }
    if(address == CHIP_RTC_SECCFGR) {
        bd.rtc_seccfgr = value;
        return;
    }
    if(address == CHIP_RTC_ICSR) {
        // RSF is cleared by writing 0; INIT needs the write protection off.
        if(!(value & CHIP_RTC_ICSR_RSF)) {
            s_rtc.rsf = false;
            s_rtc.rsf_cleared_us = steady_us();
        }
        if(!s_rtc.write_enabled) return;
        bool init = value & CHIP_RTC_ICSR_INIT;
        if(init && !s_rtc.init_mode) {
            uint32_t ssr;
            registers_at(calendar_us(), &s_rtc.pending_tr, &s_rtc.pending_dr, &ssr);
        }
        if(!init && s_rtc.init_mode) {
            apply_pending();
            s_rtc.rsf = false;
            s_rtc.rsf_cleared_us = steady_us();
        }
        s_rtc.init_mode = init;
        return;
    }
    if(!s_rtc.write_enabled) return;
    switch(address) {
    case CHIP_RTC_TR:
        if(s_rtc.init_mode) s_rtc.pending_tr = value & ~CHIP_RTC_TR_RESERVED;
        break;
    case CHIP_RTC_DR:
        if(s_rtc.init_mode) s_rtc.pending_dr = value & ~CHIP_RTC_DR_RESERVED;
        break;
    case CHIP_RTC_PRER:
        if(s_rtc.init_mode) bd.rtc_prer = value & 0x007F7FFFu;
        break;
    case CHIP_RTC_CR: bd.rtc_cr = value; break;
    case CHIP_RTC_SHIFTR: {
        // Moves the calendar by +1 s (ADD1S) minus SUBFS sub-second steps,
        // rounded so that the counter lands on the step asked for.
        uint32_t p = prediv_s();
        int64_t subfs = value & 0x7FFF;
        int64_t shift = ((value & CHIP_RTC_SHIFTR_ADD1S) ? 1000000 : 0) - (subfs * 1000000) / (p + 1);
        bd.calendar_offset_us += shift;
        break;
    }
    default: break;
    }
}

uint32_t tamp_read(uint32_t offset) {
    BackupDomain& bd = backup_domain();
    uint32_t address = CHIP_TAMP_BASE + offset;
    if(address == CHIP_TAMP_SECCFGR) return bd.tamp_seccfgr;
    if(address == CHIP_TAMP_PRIVCFGR) return bd.tamp_privcfgr;
    if(address >= CHIP_TAMP_BKP0R && address < CHIP_TAMP_BKP0R + 4 * CHIP_TAMP_BKP_COUNT) {
        return bd.bkp[(address - CHIP_TAMP_BKP0R) / 4];
    }
    return 0;
}

void tamp_write(uint32_t offset, uint32_t value) {
    BackupDomain& bd = backup_domain();
    uint32_t address = CHIP_TAMP_BASE + offset;
    if(address == CHIP_TAMP_SECCFGR) bd.tamp_seccfgr = value;
    if(address == CHIP_TAMP_PRIVCFGR) bd.tamp_privcfgr = value;
    if(address >= CHIP_TAMP_BKP0R && address < CHIP_TAMP_BKP0R + 4 * CHIP_TAMP_BKP_COUNT) {
        bd.bkp[(address - CHIP_TAMP_BKP0R) / 4] = value;
    }
}

}  // namespace

void rtc_backup_domain_reset() {
    // Called with the file mapped; the magic is already valid.
    auto* bd = reinterpret_cast<BackupDomain*>(persist_map("backup_domain.bin", sizeof(BackupDomain), 0, nullptr));
    for(auto& r : bd->bkp) r = 0;
    bd->rtc_prer = 0x007F00FFu;
    bd->rtc_cr = 0;
    bd->rtc_privcfgr = 0;
    bd->rtc_seccfgr = 0xE00Fu;  // secure and privileged after a backup-domain reset
    bd->tamp_seccfgr = 0;
    bd->tamp_privcfgr = 0x80000000u;
    // The calendar restarts at its reset value, Saturday 2000-01-01 00:00:00.
    bd->calendar_offset_us = (int64_t)946684800 * 1000000 - host_us();
    bd->weekday_delta = 0;
}

Peripheral rtc_peripheral() { return {CHIP_RTC_BASE, 0x400u, rtc_read, rtc_write}; }
Peripheral tamp_peripheral() { return {CHIP_TAMP_BASE, 0x400u, tamp_read, tamp_write}; }

void rtc_models_reset() { s_rtc = Rtc{}; }

}  // namespace chip

using namespace chip;

int64_t chip_rtc_get_offset_ms() {
    ChipGuard guard;
    return backup_domain().calendar_offset_us / 1000;
}

void chip_rtc_set_offset_ms(int64_t offset_ms) {
    ChipGuard guard;
    backup_domain().calendar_offset_us = offset_ms * 1000;
}

int64_t chip_rtc_now_ms() {
    ChipGuard guard;
    return calendar_us() / 1000;
}
