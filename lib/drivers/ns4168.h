// Speaker amplifier driver: its one-wire enable line. The number of rising
// edges of a power-on sequence selects the amplifier's high-pass setting.
//
// Threading: one owner (the audio interface); power_on blocks about 10 ms.
#pragma once

#include <zelk_hal_gpio.h>

#include <cstdint>

typedef enum {
    Ns4168Hpf_28Hz = 1,
    Ns4168Hpf_40Hz = 3,
    Ns4168Hpf_65Hz = 4,
    Ns4168Hpf_120Hz = 5,
    Ns4168Hpf_240Hz = 6,
    Ns4168Hpf_458Hz = 7,
    Ns4168Hpf_910Hz = 8,
    Ns4168Hpf_1820Hz = 9,
    Ns4168Hpf_3500Hz = 10,
    Ns4168Hpf_6600Hz = 11,
    Ns4168Hpf_20Hz = 12,
} Ns4168Hpf;

typedef struct {
    const GpioPin* gpio_pin;
} NS4168;

NS4168* ns4168_alloc(const GpioPin* pin);
// Enable line low (amplifier off), push-pull output.
void ns4168_init(NS4168* amplifier);
// Low 120 us, then `mode` rising edges 5 us apart, then 10 ms to settle.
void ns4168_power_on(NS4168* amplifier, Ns4168Hpf mode);
void ns4168_power_off(NS4168* amplifier);
