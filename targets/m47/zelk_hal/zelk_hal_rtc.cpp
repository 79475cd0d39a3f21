/*
 * Runs the calendar clock from the LSE crystal and serves random words from the hardware
 * generator. The early init selects the clock source, zelk_hal_rtc_init() then sets the prescalers
 * and gives the calendar a start date if it has none, and after that the time can be read and set.
 * Calendar accesses run in critical sections, while the generator is shared through a mutex that
 * exists once zelk_hal_random_init() has run.
 */
#include "zelk_hal_rtc.h"

#include "zelk_hal_cortex.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <zelk/core/log.h>
#include <zelk/core/mutex.h>
#include <zelk/core/thread.h>

#include <cstdlib>

namespace {

// Kept in a backup register to show that the calendar has been given a date.
constexpr uint32_t kMarker = 0x10F1;
// The 32768 Hz crystal divided by (127 + 1) * (255 + 1) gives one tick per second, with
// sub-seconds in steps of 1/256 s.
constexpr uint32_t kPredivA = 127;
constexpr uint32_t kPredivS = 255;

// Holds for 0 to 99: 59 becomes 0x59, and from_bcd() turns it back.
uint32_t bcd(uint32_t v) { return ((v / 10) << 4) | (v % 10); }
uint32_t from_bcd(uint32_t v) { return (v >> 4) * 10 + (v & 0xF); }

// The RTC accepts these two keys in this order; another value, such as the one lock() writes,
// protects its registers again.
void unlock() {
    reg_write(CHIP_RTC_WPR, 0xCA);
    reg_write(CHIP_RTC_WPR, 0x53);
}
void lock() { reg_write(CHIP_RTC_WPR, 0xFF); }

// Null until zelk_hal_random_init(); rng_on() and rng_off() then work without locking.
ZelkMutex* zelk_hal_rng_mutex = nullptr;

}  // namespace

void zelk_hal_rtc_init_early() {
    // The setup below resets the backup domain and with it the running calendar, so it is skipped
    // when LSE is already selected and the time survives a reboot.
    if((reg_read(CHIP_RCC_BDCR) & CHIP_RCC_BDCR_RTCSEL_MASK) != CHIP_RCC_BDCR_RTCSEL_LSE) {
        bool pwr_was_on = reg_read(CHIP_RCC_AHB3ENR) & CHIP_RCC_AHB3ENR_PWREN;
        if(!pwr_was_on) reg_set(CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
        reg_set(CHIP_PWR_DBPR, CHIP_PWR_DBPR_DBP);
        while(!reg_is_set(CHIP_PWR_DBPR, CHIP_PWR_DBPR_DBP)) {
        }
        // The RTC clock source can be chosen once per backup-domain reset, so the reset comes
        // before the new selection.
        reg_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_BDRST);
        reg_clear(CHIP_RCC_BDCR, CHIP_RCC_BDCR_BDRST);
        reg_modify(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSEDRV_MASK, 0);
        reg_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSEON);
        while(!reg_is_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_LSERDY)) {
        }
        reg_modify(CHIP_RCC_BDCR, CHIP_RCC_BDCR_RTCSEL_MASK, CHIP_RCC_BDCR_RTCSEL_LSE);
        if(!pwr_was_on) reg_clear(CHIP_RCC_AHB3ENR, CHIP_RCC_AHB3ENR_PWREN);
    }
    reg_set(CHIP_RCC_BDCR, CHIP_RCC_BDCR_RTCEN);
    reg_set(CHIP_RCC_APB3ENR, CHIP_RCC_APB3ENR_RTCAPBEN);
    reg_clear(CHIP_RCC_APB3RSTR, CHIP_RCC_APB3ENR_RTCAPBEN);  // held since the bus early init
    reg_set(CHIP_RCC_APB3SMENR, CHIP_RCC_APB3ENR_RTCAPBEN);
}

void zelk_hal_rtc_deinit_early() {}

void zelk_hal_rtc_init() {
    ZELK_CRITICAL_ENTER();
    unlock();
    // Init mode stops the calendar; the prescalers may be written once INITF confirms it.
    reg_set(CHIP_RTC_ICSR, CHIP_RTC_ICSR_INIT | CHIP_RTC_ICSR_RSF);
    while(!reg_is_set(CHIP_RTC_ICSR, CHIP_RTC_ICSR_INITF)) {
    }
    // Selects the 24-hour format, which is why the reader decodes hours without a PM bit.
    reg_clear(CHIP_RTC_CR, CHIP_RTC_CR_FMT);
    reg_write(CHIP_RTC_PRER, (kPredivA << CHIP_RTC_PRER_PREDIV_A_SHIFT) | kPredivS);
    reg_write(CHIP_RTC_ICSR, reg_read(CHIP_RTC_ICSR) & ~CHIP_RTC_ICSR_INIT);
    lock();
    reg_write(CHIP_TAMP_SECCFGR, 0);
    reg_write(CHIP_TAMP_PRIVCFGR, 0);
    unlock();
    reg_write(CHIP_RTC_SECCFGR, 0);
    reg_write(CHIP_RTC_PRIVCFGR, 0);
    lock();
    ZELK_CRITICAL_EXIT();
    // A missing marker means the backup domain lost its contents, so the clock starts at
    // Wednesday, 1 January 2025. This stays outside the critical section, because the setter
    // refuses masked interrupts while the kernel runs.
    if(reg_read(CHIP_TAMP_BKP0R) != kMarker) {
        reg_write(CHIP_TAMP_BKP0R, kMarker);
        DateTime start{};
        start.year = 2025;
        start.month = 1;
        start.day = 1;
        start.weekday = 3;
        zelk_hal_rtc_set_datetime(&start);
    }
    ZELK_LOG_I("ZelkHalRtc", "Init OK");
}

// Callable from a thread, or from anywhere before the kernel runs. It waits for the shadow
// registers to be in step and crashes if that takes too long.
void zelk_hal_rtc_get_datetime(DateTime* datetime) {
    zelk_check(!zelk_kernel_is_irq_or_masked() || !zelk_kernel_is_running());
    zelk_check(datetime);
    uint32_t prediv, ssr, tr, dr;
    for(;;) {
        ZelkHalCortexTimer timer = zelk_hal_cortex_timer_get(1000000);
        while(!(reg_read(CHIP_RTC_ICSR) & CHIP_RTC_ICSR_RSF)) {
            if(zelk_hal_cortex_timer_is_expired(timer)) zelk_crash("RTC sync timeout: RS flag not set in time");
            if(zelk_kernel_is_running()) zelk_thread_yield();
        }
        ZELK_CRITICAL_ENTER();
        // Another thread may have read the time and cleared RSF since the loop above, so the flag
        // is tested again with interrupts off.
        if(!(reg_read(CHIP_RTC_ICSR) & CHIP_RTC_ICSR_RSF)) {
            ZELK_CRITICAL_EXIT();
            continue;
        }
        prediv = reg_read(CHIP_RTC_PRER) & CHIP_RTC_PRER_PREDIV_S_MASK;
        // Reading SSR freezes TR and DR until DR is read, so this order gives three values of one
        // moment.
        ssr = reg_read(CHIP_RTC_SSR);
        tr = reg_read(CHIP_RTC_TR);
        dr = reg_read(CHIP_RTC_DR);
        // Makes the next reader wait for a fresh copy of the calendar.
        reg_write(CHIP_RTC_ICSR, reg_read(CHIP_RTC_ICSR) & ~CHIP_RTC_ICSR_RSF);
        ZELK_CRITICAL_EXIT();
        break;
    }
    datetime->hour = (uint8_t)from_bcd((tr >> 16) & 0x3F);
    datetime->minute = (uint8_t)from_bcd((tr >> 8) & 0x7F);
    datetime->second = (uint8_t)from_bcd(tr & 0x7F);
    datetime->day = (uint8_t)from_bcd(dr & 0x3F);
    datetime->month = (uint8_t)from_bcd((dr >> 8) & 0x1F);
    datetime->weekday = (uint8_t)((dr >> 13) & 7);
    datetime->year = (uint16_t)(2000 + from_bcd((dr >> 16) & 0xFF));
    // With prediv 255 and ssr 300, one second is taken off, ssr becomes 44 and the result is 824
    // ms.
    if(ssr > prediv) {
        // A shift is still being applied: the calendar is one second ahead.
        time_t t = datetime_datetime_to_timestamp(datetime) - 1;
        datetime_timestamp_to_datetime(t, datetime);
        ssr %= prediv + 1;
    }
    // SSR counts down: 255 is the start of a second (0 ms) and 0 its end (996 ms).
    datetime->millis = (uint16_t)((prediv - ssr) * 1000 / (prediv + 1));
}

// Takes years from 2000 to 2099, as two digits are stored. Whole seconds are written in init mode,
// and the milliseconds are added afterwards by a shift.
void zelk_hal_rtc_set_datetime(DateTime* datetime) {
    zelk_check(!zelk_kernel_is_irq_or_masked() || !zelk_kernel_is_running());
    zelk_check(datetime);
    ZELK_CRITICAL_ENTER();
    unlock();
    reg_set(CHIP_RTC_ICSR, CHIP_RTC_ICSR_INIT | CHIP_RTC_ICSR_RSF);
    while(!reg_is_set(CHIP_RTC_ICSR, CHIP_RTC_ICSR_INITF)) {
    }
    uint32_t tr = (bcd(datetime->hour) << 16) | (bcd(datetime->minute) << 8) | bcd(datetime->second);
    reg_write(CHIP_RTC_TR, (reg_read(CHIP_RTC_TR) & CHIP_RTC_TR_RESERVED) | tr);
    uint32_t dr = (bcd((uint32_t)(datetime->year - 2000)) << 16) | ((uint32_t)(datetime->weekday & 7) << 13) |
                  (bcd(datetime->month) << 8) | bcd(datetime->day);
    reg_write(CHIP_RTC_DR, (reg_read(CHIP_RTC_DR) & CHIP_RTC_DR_RESERVED) | dr);
    reg_write(CHIP_RTC_ICSR, (reg_read(CHIP_RTC_ICSR) & ~CHIP_RTC_ICSR_INIT) | CHIP_RTC_ICSR_RSF);
    // Clearing RSF makes the loop below wait for a synchronisation that follows the new time.
    reg_write(CHIP_RTC_ICSR, reg_read(CHIP_RTC_ICSR) & ~CHIP_RTC_ICSR_RSF);
    while(!(reg_read(CHIP_RTC_ICSR) & CHIP_RTC_ICSR_RSF)) {
    }
    uint32_t p = reg_read(CHIP_RTC_PRER) & CHIP_RTC_PRER_PREDIV_S_MASK;
    // The shift adds a full second and takes subfs/256 s away. For 500 ms, subfs is 255 - 128 =
    // 127, which moves the clock on by 129/256 s, about 504 ms.
    uint32_t subfs = p - ((uint32_t)datetime->millis * (p + 1)) / 1000;
    reg_write(CHIP_RTC_SHIFTR, CHIP_RTC_SHIFTR_ADD1S | subfs);
    lock();
    ZELK_CRITICAL_EXIT();
}

time_t zelk_hal_rtc_get_timestamp() {
    DateTime now;
    zelk_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp(&now);
}

time_t zelk_hal_rtc_get_timestamp_ms() {
    DateTime now;
    zelk_hal_rtc_get_datetime(&now);
    return datetime_datetime_to_timestamp_ms(&now);
}

// ---------------------------------------------------------------------------
// Random numbers

namespace {

// Takes the mutex and keeps it until rng_off(), so the two calls must be paired and one user
// cannot switch the generator off under another.
void rng_on() {
    if(zelk_hal_rng_mutex) zelk_check(zelk_mutex_acquire(zelk_hal_rng_mutex, ZelkWaitForever) == ZelkStatusOk);
    reg_set(CHIP_RNG_CR, CHIP_RNG_CR_RNGEN);
}

void rng_off() {
    reg_clear(CHIP_RNG_CR, CHIP_RNG_CR_RNGEN);
    if(zelk_hal_rng_mutex) zelk_mutex_release(zelk_hal_rng_mutex);
}

// Needs the generator on, and polls until a word arrives with no clock or seed error present.
uint32_t rng_word() {
    for(;;) {
        uint32_t sr = reg_read(CHIP_RNG_SR);
        if(sr & CHIP_RNG_SR_CEIS) reg_write(CHIP_RNG_SR, sr & ~CHIP_RNG_SR_CEIS);
        if(sr & CHIP_RNG_SR_SEIS) {
            reg_write(CHIP_RNG_SR, sr & ~CHIP_RNG_SR_SEIS);
            // After a seed error the words still in the pipeline are read and thrown away before
            // polling starts again.
            for(int i = 0; i < 12; ++i) (void)reg_read(CHIP_RNG_DR);
            continue;
        }
        if((sr & CHIP_RNG_SR_DRDY) && !(sr & (CHIP_RNG_SR_CECS | CHIP_RNG_SR_SECS))) return reg_read(CHIP_RNG_DR);
    }
}

}  // namespace

void zelk_hal_random_init() {
    reg_set(CHIP_RCC_AHB2ENR1, CHIP_RCC_AHB2ENR1_RNGEN);
    reg_modify(CHIP_RCC_CCIPR2, CHIP_RCC_CCIPR2_RNGSEL_MASK, 0);  // HSI48
    // Created before the first word is drawn, so that draw already locks; the word seeds rand().
    zelk_hal_rng_mutex = zelk_mutex_alloc(ZelkMutexTypeNormal);
    srand(zelk_hal_random_get());
}

uint32_t zelk_hal_random_get() {
    rng_on();
    uint32_t word = rng_word();
    rng_off();
    return word;
}

// Holds the generator for the whole buffer. Bytes are taken from the low end of a word, and
// leftovers are dropped: 6 bytes use one word and half of a second.
void zelk_hal_random_fill_buf(uint8_t* buf, uint32_t len) {
    zelk_check(buf);
    zelk_check(len > 0);
    rng_on();
    for(uint32_t i = 0; i < len; i += 4) {
        uint32_t word = rng_word();
        for(uint32_t b = 0; b < 4 && i + b < len; ++b) buf[i + b] = (uint8_t)(word >> (8 * b));
    }
    rng_off();
}
