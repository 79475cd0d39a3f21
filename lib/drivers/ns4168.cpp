/*
 * Controls a speaker amplifier through one GPIO, where a counted pulse train both enables it and
 * picks its filter. An object from ns4168_alloc needs ns4168_init before its first
 * ns4168_power_on.
 */
#include "ns4168.h"

#include <zelk_hal_cortex.h>

#include <zelk/core/check.h>
#include <zelk/core/kernel.h>
#include <cstdlib>

NS4168* ns4168_alloc(const GpioPin* pin) {
    zelk_check(pin);
    auto* amplifier = static_cast<NS4168*>(malloc(sizeof(NS4168)));
    amplifier->gpio_pin = pin;
    return amplifier;
}

void ns4168_init(NS4168* amplifier) {
    zelk_check(amplifier);
    // The level is set before the pin becomes an output, so the line does not start high.
    zelk_hal_gpio_write(amplifier->gpio_pin, false);
    zelk_hal_gpio_init_simple(amplifier->gpio_pin, GpioModeOutputPushPull);
}

void ns4168_power_on(NS4168* amplifier, Ns4168Hpf mode) {
    zelk_check(amplifier);
    zelk_check(mode >= Ns4168Hpf_28Hz && mode <= Ns4168Hpf_20Hz);
    const GpioPin* pin = amplifier->gpio_pin;
    // The pulse train is timed in microseconds: nothing may stretch it.
    ZELK_CRITICAL_ENTER();
    zelk_hal_gpio_write(pin, false);
    zelk_hal_cortex_delay_us(120);
    zelk_hal_gpio_write(pin, true);
    // The edge above counts as the first, so mode 4 adds three more here.
    for(int i = 1; i < (int)mode; ++i) {
        zelk_hal_cortex_delay_us(5);
        zelk_hal_gpio_write(pin, false);
        zelk_hal_cortex_delay_us(5);
        zelk_hal_gpio_write(pin, true);
    }
    ZELK_CRITICAL_EXIT();
    zelk_delay_ms(10);
}

void ns4168_power_off(NS4168* amplifier) {
    zelk_check(amplifier);
    zelk_hal_gpio_write(amplifier->gpio_pin, false);
}
