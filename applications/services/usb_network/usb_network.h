// USB networking: the device presents itself to a computer as a CDC-NCM
// network adapter with a small private network of its own. The device has
// a fixed address on the interface "EX"; a DHCP server hands the computer
// one of three pool addresses next to it; an mDNS responder announces
// "<host name>.local" with an HTTP service; an iperf server listens on
// port 5001.
//
// Threading: the service thread "USBSrv" runs the USB stack for ever; the
// interface, the DHCP server and mDNS live on the TCP/IP thread. The record
// "usb_network" is created once and never freed; its pool addresses are
// fixed once the interface is set up, so any thread may ask about them.
#pragma once

#include <cstdint>

#define RECORD_USB_NETWORK "usb_network"

typedef struct UsbNetwork UsbNetwork;

// The service entry (row "USBSrv"); never returns.
int32_t usb_srv(void* context);

// True when `address` (IPv4, 4 bytes in network order) is the address of
// one of the DHCP pool's three entries. NULL arguments halt the device.
bool usb_network_is_dhcp_addr(UsbNetwork* usb_network, const uint8_t* address);
