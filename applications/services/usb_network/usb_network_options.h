// Product settings of the USB device.
#pragma once

// pid.codes' vendor id with its test product id: the device is not a
// registered product.
#ifndef USB_NETWORK_VENDOR_ID
#define USB_NETWORK_VENDOR_ID 0x1209
#endif
#ifndef USB_NETWORK_PRODUCT_ID
#define USB_NETWORK_PRODUCT_ID 0x0001
#endif
#ifndef USB_NETWORK_MANUFACTURER
#define USB_NETWORK_MANUFACTURER "Kivo"
#endif
