/*
 * Configures pins through the port, PWR and EXTI registers and passes edge interrupts to
 * callbacks. A pin is a port base and a one-bit mask, but EXTI lines and callback slots go by pin
 * number alone, so PB12 and PC12 share both. An edge reaches its callback once the pin is
 * configured in an interrupt mode and a callback is attached, which unmasks the line;
 * zelk_hal_gpio_exti_vector then looks it up in gpio_interrupt. zelk_hal_gpio_init_ex and the
 * callback calls change this shared state in critical sections. The board's pin table and the
 * front display's power line build on the same calls.
 */
#include "zelk_hal_gpio.h"

#include "zelk_hal_interrupt.h"
#include "zelk_hal_reg.h"

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>

namespace {

// A null callback marks a free slot. The context is only passed back, so it must stay valid until
// the callback is removed.
struct GpioInterrupt {
    GpioExtiCallback callback;
    void* context;
};
GpioInterrupt gpio_interrupt[16];

// pin(C, 7) gives the third port's base, two strides above GPIOA, and the mask 0x0080.
constexpr GpioPin pin(uint32_t port, uint32_t n) {
    return GpioPin{CHIP_GPIOA_BASE + port * CHIP_GPIO_STRIDE, (uint16_t)(1u << n)};
}
enum : uint32_t { A, B, C, D, E, F, G, H };

// The reverse of pin(); valid only for a port that check_pin has accepted.
uint32_t port_index(const GpioPin* gpio) { return (gpio->port - CHIP_GPIOA_BASE) / CHIP_GPIO_STRIDE; }

// Accepts a port base exactly on a stride and a mask with exactly one bit. 0x0018 fails, since
// 0x0018 & 0x0017 leaves 0x0010. A null pointer crashes here too, without being read.
void check_pin(const GpioPin* gpio) {
    bool port_ok = gpio && gpio->port >= CHIP_GPIOA_BASE &&
                   gpio->port < CHIP_GPIOA_BASE + CHIP_GPIO_PORTS * CHIP_GPIO_STRIDE &&
                   (gpio->port - CHIP_GPIOA_BASE) % CHIP_GPIO_STRIDE == 0;
    bool pin_ok = gpio && gpio->pin != 0 && (gpio->pin & (gpio->pin - 1)) == 0;
    if(!port_ok || !pin_ok) zelk_crash("Invalid argument");
}

// Writes the n-th of a row of equal fields: n 5, width 2, value 1 gives mask 0xC00 and bits 0x400.
// The value is not cut to the width here, so callers must pass one that fits.
void modify_field(uint32_t address, uint32_t n, uint32_t width, uint32_t value) {
    uint32_t mask = ((1u << width) - 1u) << (n * width);
    reg_modify(address, mask, value << (n * width));
}

uint32_t exticr_address(uint32_t line) { return CHIP_EXTI_EXTICR1 + 4 * (line / 4); }
uint32_t exticr_port(uint32_t line) { return (reg_read(exticr_address(line)) >> (8 * (line % 4))) & 0xFFu; }

}  // namespace

// The board's wiring. Before giving a pin an interrupt, look for others with the same number here,
// since only one port at a time can feed an EXTI line.
const GpioPin gpio_917_irq = pin(A, 0), gpio_917_rst = pin(A, 4), gpio_917_swo = pin(C, 7), gpio_usart1_tx = pin(B, 6),
              gpio_usart1_rx = pin(B, 7), gpio_usart1_rts = pin(B, 3), gpio_usart1_cts = pin(B, 4),
              gpio_usart2_tx = pin(A, 2), gpio_usart2_rx = pin(A, 3), gpio_log_usart_tx = pin(C, 3),
              gpio_log_usart_rx = pin(C, 2), gpio_i2c_scl = pin(B, 8), gpio_i2c_sda = pin(B, 9),
              gpio_bq25798_irq = pin(C, 6), gpio_back_display_spi_sclk = pin(A, 5),
              gpio_back_display_spi_sdin = pin(A, 7), gpio_back_display_cs = pin(A, 6),
              gpio_back_display_dc = pin(C, 4), gpio_back_display_fr = pin(C, 5), gpio_back_display_vcc_en = pin(C, 0),
              gpio_front_display_dclk_ospi_clk = pin(B, 10), gpio_front_display_le_ospi_d1 = pin(B, 0),
              gpio_front_display_sdi_ospi_d0 = pin(B, 1), gpio_front_display_gclk = pin(B, 2),
              gpio_front_display_scan_latch = pin(A, 1), gpio_front_display_scan_clk = pin(B, 13),
              gpio_front_display_scan_sdi = pin(C, 1), gpio_front_display_power_en = pin(B, 12),
              gpio_i2s_sck = pin(A, 8), gpio_i2s_fs = pin(A, 9), gpio_i2s_sd = pin(A, 10), gpio_audio_en = pin(H, 3),
              gpio_sd_card_ck = pin(C, 12), gpio_sd_card_cmd = pin(D, 2), gpio_sd_card_d0 = pin(C, 8),
              gpio_sd_card_d1 = pin(C, 9), gpio_sd_card_d2 = pin(C, 10), gpio_sd_card_d3 = pin(C, 11),
              gpio_usb_dm = pin(A, 11), gpio_usb_dp = pin(A, 12), gpio_ucpd_cc1 = pin(A, 15),
              gpio_ucpd_cc2 = pin(B, 15);

// With a single bit set, the count of trailing zeros is the pin number: 0x0080 gives 7. The check
// also keeps out a zero mask, for which the builtin is undefined.
uint8_t zelk_hal_gpio_get_pin_num(const GpioPin* gpio) {
    check_pin(gpio);
    return (uint8_t)__builtin_ctz(gpio->pin);
}

void zelk_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn) {
    check_pin(gpio);
    uint32_t n = zelk_hal_gpio_get_pin_num(gpio);
    uint32_t port = port_index(gpio);
    uint32_t base = gpio->port;
    // The registers below are shared with other pins and changed by read-modify-write, so a
    // concurrent change could otherwise be lost.
    ZELK_CRITICAL_ENTER();
    modify_field(base + CHIP_GPIO_OSPEEDR, n, 2, (uint32_t)speed & 3u);
    // The PWR pull registers hold the pulls for low-power modes, one up and down pair per port, 8
    // bytes apart. They are kept in step with PUPDR, and no case leaves both pulls set.
    uint32_t pucr = CHIP_PWR_PUCRA + 8 * port;
    uint32_t pdcr = CHIP_PWR_PDCRA + 8 * port;
    switch(pull) {
    case GpioPullNo:
        reg_clear(pucr, gpio->pin);
        reg_clear(pdcr, gpio->pin);
        break;
    case GpioPullUp:
        reg_set(pucr, gpio->pin);
        reg_clear(pdcr, gpio->pin);
        break;
    case GpioPullDown:
        reg_clear(pucr, gpio->pin);
        reg_set(pdcr, gpio->pin);
        break;
    default: zelk_crash("Invalid argument");
    }
    modify_field(base + CHIP_GPIO_PUPDR, n, 2, (uint32_t)pull);
    uint32_t line_bit = 1u << n;
    // Relies on the order of GpioMode. These modes set up routing and edges but leave the
    // interrupt mask alone; attaching or enabling a callback unmasks the line.
    if(mode >= GpioModeInterruptRise && mode <= GpioModeEventRiseFall) {
        modify_field(base + CHIP_GPIO_MODER, n, 2, CHIP_GPIO_MODE_INPUT);
        bool rise = mode == GpioModeInterruptRise || mode == GpioModeInterruptRiseFall || mode == GpioModeEventRise ||
                    mode == GpioModeEventRiseFall;
        bool fall = mode == GpioModeInterruptFall || mode == GpioModeInterruptRiseFall || mode == GpioModeEventFall ||
                    mode == GpioModeEventRiseFall;
        // Each edge is set or cleared explicitly, so that nothing remains from an earlier mode.
        if(rise) {
            reg_set(CHIP_EXTI_RTSR1, line_bit);
        } else {
            reg_clear(CHIP_EXTI_RTSR1, line_bit);
        }
        if(fall) {
            reg_set(CHIP_EXTI_FTSR1, line_bit);
        } else {
            reg_clear(CHIP_EXTI_FTSR1, line_bit);
        }
        if(mode >= GpioModeEventRise) reg_set(CHIP_EXTI_EMR1, line_bit);
        // The pending flags are left alone: an edge that arrived while the
        // line was masked (a peer's request during a link resync, say) is
        // still delivered once the callback is attached again.
        reg_modify(exticr_address(n), 0xFFu << (8 * (n % 4)), port << (8 * (n % 4)));
    } else {
        // The line is shut down only if it is unmasked and routed to this very port. Setting up
        // PC12 for the SD card therefore leaves the edge detection of PB12 alone. It is masked
        // before its flags are cleared; the callback slot stays taken until it is removed.
        if(exticr_port(n) == port && (reg_read(CHIP_EXTI_IMR1) & line_bit)) {
            reg_clear(CHIP_EXTI_IMR1, line_bit);
            reg_write(CHIP_EXTI_RPR1, line_bit);
            reg_write(CHIP_EXTI_FPR1, line_bit);
            reg_clear(CHIP_EXTI_RTSR1, line_bit);
            reg_clear(CHIP_EXTI_FTSR1, line_bit);
        }
        uint32_t moder;
        switch(mode) {
        case GpioModeInput: moder = CHIP_GPIO_MODE_INPUT; break;
        case GpioModeOutputPushPull:
        case GpioModeOutputOpenDrain: moder = CHIP_GPIO_MODE_OUTPUT; break;
        case GpioModeAltFunctionPushPull:
        case GpioModeAltFunctionOpenDrain: moder = CHIP_GPIO_MODE_ALTERNATE; break;
        case GpioModeAnalog: moder = CHIP_GPIO_MODE_ANALOG; break;
        default: zelk_crash("Invalid argument");
        }
        // Pins 0 to 7 are in AFRL and 8 to 15 in AFRH, 4 bits each: PB10 uses AFRH bits 8 to 11.
        // GpioAltFnUnused, being 16, fails the check.
        if(moder == CHIP_GPIO_MODE_ALTERNATE) {
            zelk_check(alt_fn < 16);
            modify_field(base + (n < 8 ? CHIP_GPIO_AFRL : CHIP_GPIO_AFRH), n % 8, 4, alt_fn);
        }
        if(moder == CHIP_GPIO_MODE_OUTPUT || moder == CHIP_GPIO_MODE_ALTERNATE) {
            bool open_drain = mode == GpioModeOutputOpenDrain || mode == GpioModeAltFunctionOpenDrain;
            modify_field(base + CHIP_GPIO_OTYPER, n, 1, open_drain ? 1u : 0u);
        }
        // The mode comes last, so that the pin starts to drive with its function and output type
        // already in place.
        modify_field(base + CHIP_GPIO_MODER, n, 2, moder);
    }
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed) {
    // This call has no function number to pass on, so the alternate modes must use
    // zelk_hal_gpio_init_ex.
    zelk_check(mode != GpioModeAltFunctionPushPull && mode != GpioModeAltFunctionOpenDrain);
    zelk_hal_gpio_init_ex(gpio, mode, pull, speed, GpioAltFnUnused);
}

void zelk_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode) {
    zelk_hal_gpio_init(gpio, mode, GpioPullNo, GpioSpeedLow);
}

// The low half of BSRR sets pins and the high half resets them: false on PC7 writes 0x00800000.
// One plain write touches no other pin, so no critical section is needed. The pin is not checked.
void zelk_hal_gpio_write(const GpioPin* gpio, bool state) {
    reg_write(gpio->port + CHIP_GPIO_BSRR, state ? gpio->pin : (uint32_t)gpio->pin << 16);
}

// Reads the level on the line, which for an open-drain output can differ from the value written.
bool zelk_hal_gpio_read(const GpioPin* gpio) { return reg_read(gpio->port + CHIP_GPIO_IDR) & gpio->pin; }

void zelk_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context) {
    zelk_check(gpio);
    zelk_check(callback);
    uint32_t n = zelk_hal_gpio_get_pin_num(gpio);
    ZELK_CRITICAL_ENTER();
    // One callback per pin number, whatever the port; a second one crashes until the first is
    // removed.
    zelk_check(gpio_interrupt[n].callback == nullptr);
    // The slot is filled before the line is unmasked, because an edge already pending can fire as
    // soon as the critical section ends.
    gpio_interrupt[n] = {callback, context};
    reg_set(CHIP_EXTI_IMR1, 1u << n);
    ZELK_CRITICAL_EXIT();
}

// Pending flags are not cleared, so an edge latched while the line was masked is delivered now.
void zelk_hal_gpio_enable_int_callback(const GpioPin* gpio) {
    uint32_t n = zelk_hal_gpio_get_pin_num(gpio);
    ZELK_CRITICAL_ENTER();
    reg_set(CHIP_EXTI_IMR1, 1u << n);
    ZELK_CRITICAL_EXIT();
}

// Masks the line first and then drops both pending edges. The callback stays attached for a later
// enable.
void zelk_hal_gpio_disable_int_callback(const GpioPin* gpio) {
    uint32_t n = zelk_hal_gpio_get_pin_num(gpio);
    ZELK_CRITICAL_ENTER();
    reg_clear(CHIP_EXTI_IMR1, 1u << n);
    reg_write(CHIP_EXTI_RPR1, 1u << n);
    reg_write(CHIP_EXTI_FPR1, 1u << n);
    ZELK_CRITICAL_EXIT();
}

void zelk_hal_gpio_remove_int_callback(const GpioPin* gpio) {
    uint32_t n = zelk_hal_gpio_get_pin_num(gpio);
    ZELK_CRITICAL_ENTER();
    reg_clear(CHIP_EXTI_IMR1, 1u << n);
    reg_write(CHIP_EXTI_RPR1, 1u << n);
    reg_write(CHIP_EXTI_FPR1, 1u << n);
    // Frees the slot, so that another callback can be attached to this pin number.
    gpio_interrupt[n] = {nullptr, nullptr};
    ZELK_CRITICAL_EXIT();
}

// EXTI line n: rising edge first, then falling edge, each with its own call.
void zelk_hal_gpio_exti_vector(uint32_t line) {
    uint32_t bit = 1u << line;
    if(reg_read(CHIP_EXTI_RPR1) & bit) {
        // The callback is not told which edge it was. The flag is cleared even with no callback
        // attached, or the interrupt would be raised again without end.
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
        reg_write(CHIP_EXTI_RPR1, bit);
    }
    if(reg_read(CHIP_EXTI_FPR1) & bit) {
        if(gpio_interrupt[line].callback) gpio_interrupt[line].callback(gpio_interrupt[line].context);
        reg_write(CHIP_EXTI_FPR1, bit);
    }
}

// Must run before any pin is configured, as a port without its clock ignores register writes. The
// NVIC lines are opened here once; after that the EXTI mask alone decides which line interrupts.
void zelk_hal_resources_init_early() {
    reg_set(CHIP_RCC_AHB2ENR1, 0x3FFu);  // GPIOA to GPIOJ
    for(uint32_t line = 0; line < 16; ++line) zelk_hal_nvic_enable(CHIP_IRQ_EXTI0 + line, 10, 0);
}

void zelk_hal_resources_deinit_early() { reg_clear(CHIP_RCC_AHB2ENR1, 0x3FFu); }

void zelk_hal_display_power_pin_init() {
    zelk_hal_gpio_init(&gpio_front_display_power_en, GpioModeInterruptRiseFall, GpioPullUp, GpioSpeedLow);
    // Back to an open-drain output by the port registers alone, so that the
    // edge detection set up above keeps watching the line.
    uint32_t n = zelk_hal_gpio_get_pin_num(&gpio_front_display_power_en);
    // Open drain and a high level are set before the output mode, so the line is released, not
    // pulled low, when the pin becomes an output.
    modify_field(gpio_front_display_power_en.port + CHIP_GPIO_OTYPER, n, 1, 1);
    zelk_hal_gpio_write(&gpio_front_display_power_en, true);
    modify_field(gpio_front_display_power_en.port + CHIP_GPIO_MODER, n, 2, CHIP_GPIO_MODE_OUTPUT);
}
// High on an open-drain output only releases the line; the pull-up raises it unless something else
// holds it low.
void zelk_hal_display_power_enable() { zelk_hal_gpio_write(&gpio_front_display_power_en, true); }
void zelk_hal_display_power_disable() { zelk_hal_gpio_write(&gpio_front_display_power_en, false); }
// The real level, so false after an enable means that the line is still held low.
bool zelk_hal_display_power_pin_read() { return zelk_hal_gpio_read(&gpio_front_display_power_en); }
void zelk_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context) {
    zelk_hal_gpio_add_int_callback(&gpio_front_display_power_en, callback, context);
}
void zelk_hal_display_power_pin_interrupt_enable() { zelk_hal_gpio_enable_int_callback(&gpio_front_display_power_en); }
void zelk_hal_display_power_pin_interrupt_disable() {
    zelk_hal_gpio_disable_int_callback(&gpio_front_display_power_en);
}
