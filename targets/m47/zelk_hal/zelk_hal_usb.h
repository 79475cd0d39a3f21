// The high-speed USB controller and its internal PHY, prepared for the USB
// device stack. VBUS sensing is not used: the controller always sees a
// valid session, so the device is connected whenever a cable is.
#pragma once

#include "zelk_hal_interrupt.h"

// Hardware init (thread "Init"): PHY clock and pins, controller and PHY
// clocks, USB supply, PHY enable, VBUS-valid override.
void zelk_hal_usb_init();
// Installs (or, with NULL, removes) the USB HS interrupt handler at Normal
// priority.
void zelk_hal_usb_set_irq(ZelkHalInterruptISR isr, void* context);
