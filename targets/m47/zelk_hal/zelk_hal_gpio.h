// GPIO pins: one configuration call for every mode, direct pin reads and
// writes, and per-pin-number interrupt callbacks on the sixteen EXTI lines.
// Configuration in thread context; callbacks run in interrupt context.
#pragma once

#include <cstdint>

// Names a pin by value. Configuration and callback calls crash on a malformed one;
// zelk_hal_gpio_write and zelk_hal_gpio_read use it unchecked.
typedef struct {
    uint32_t port;  // port register base (CHIP_GPIOA_BASE + n * 0x400)
    uint16_t pin;   // one bit set
} GpioPin;

typedef enum {
    GpioModeInput = 0,
    GpioModeOutputPushPull,
    GpioModeOutputOpenDrain,
    GpioModeAltFunctionPushPull,
    GpioModeAltFunctionOpenDrain,
    GpioModeAnalog,
    // Keep the six edge modes together, with the events after the interrupts:
    // zelk_hal_gpio_init_ex tests for them by range.
    GpioModeInterruptRise,
    GpioModeInterruptFall,
    GpioModeInterruptRiseFall,
    GpioModeEventRise,
    GpioModeEventFall,
    GpioModeEventRiseFall,
} GpioMode;

// The values go straight into the two-bit PUPDR field, so they must keep the hardware's encoding.
typedef enum { GpioPullNo = 0, GpioPullUp = 1, GpioPullDown = 2 } GpioPull;
// Also written as they are, into the two-bit OSPEEDR field.
typedef enum { GpioSpeedLow = 0, GpioSpeedMedium = 1, GpioSpeedHigh = 2, GpioSpeedVeryHigh = 3 } GpioSpeed;
// One above the highest real function, so that using it in an alternate mode crashes.
typedef enum { GpioAltFnUnused = 16 } GpioAltFnSpecial;
typedef uint8_t GpioAltFn;  // 0-15, or GpioAltFnUnused

typedef void (*GpioExtiCallback)(void* context);

// alt_fn counts only in the two alternate-function modes and must be 0 to 15 there.
void zelk_hal_gpio_init_ex(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed, GpioAltFn alt_fn);
// Crashes on the alternate-function modes.
void zelk_hal_gpio_init(const GpioPin* gpio, GpioMode mode, GpioPull pull, GpioSpeed speed);
void zelk_hal_gpio_init_simple(const GpioPin* gpio, GpioMode mode);
// Also unmasks the line. Crashes on a null callback, or if a pin of the same number on any port
// already has one.
void zelk_hal_gpio_add_int_callback(const GpioPin* gpio, GpioExtiCallback callback, void* context);
void zelk_hal_gpio_enable_int_callback(const GpioPin* gpio);
// Drops pending edges but keeps the callback; removing it also frees the slot.
void zelk_hal_gpio_disable_int_callback(const GpioPin* gpio);
void zelk_hal_gpio_remove_int_callback(const GpioPin* gpio);
uint8_t zelk_hal_gpio_get_pin_num(const GpioPin* gpio);
void zelk_hal_gpio_write(const GpioPin* gpio, bool state);
bool zelk_hal_gpio_read(const GpioPin* gpio);

// Board resources.
void zelk_hal_resources_init_early();
void zelk_hal_resources_deinit_early();
// Constant descriptions only: a pin does nothing until it is configured.
extern const GpioPin gpio_917_irq, gpio_917_rst, gpio_917_swo, gpio_usart1_tx, gpio_usart1_rx, gpio_usart1_rts,
    gpio_usart1_cts, gpio_usart2_tx, gpio_usart2_rx, gpio_log_usart_tx, gpio_log_usart_rx, gpio_i2c_scl, gpio_i2c_sda,
    gpio_bq25798_irq, gpio_back_display_spi_sclk, gpio_back_display_spi_sdin, gpio_back_display_cs,
    gpio_back_display_dc, gpio_back_display_fr, gpio_back_display_vcc_en, gpio_front_display_dclk_ospi_clk,
    gpio_front_display_le_ospi_d1, gpio_front_display_sdi_ospi_d0, gpio_front_display_gclk,
    gpio_front_display_scan_latch, gpio_front_display_scan_clk, gpio_front_display_scan_sdi,
    gpio_front_display_power_en, gpio_i2s_sck, gpio_i2s_fs, gpio_i2s_sd, gpio_audio_en, gpio_sd_card_ck,
    gpio_sd_card_cmd, gpio_sd_card_d0, gpio_sd_card_d1, gpio_sd_card_d2, gpio_sd_card_d3, gpio_usb_dm, gpio_usb_dp,
    gpio_ucpd_cc1, gpio_ucpd_cc2;

// Front display power pin (PB12).
void zelk_hal_display_power_pin_init();
// Enable releases the open-drain line and disable pulls it low; call the pin init first.
void zelk_hal_display_power_enable();
void zelk_hal_display_power_disable();
bool zelk_hal_display_power_pin_read();
// Takes the callback slot of pin number 12, and edges arrive from then on.
void zelk_hal_display_power_pin_attach_callback(GpioExtiCallback callback, void* context);
void zelk_hal_display_power_pin_interrupt_enable();
void zelk_hal_display_power_pin_interrupt_disable();
