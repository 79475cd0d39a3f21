// Build settings of the hardware layer.
#pragma once

// First three bytes of the USB MAC address when OTP1 holds none (a locally
// administered prefix: bit 1 of the first byte set).
#ifndef ZELK_HAL_USB_MAC_FALLBACK_PREFIX
#define ZELK_HAL_USB_MAC_FALLBACK_PREFIX "\x02\x4B\x56"
#endif
